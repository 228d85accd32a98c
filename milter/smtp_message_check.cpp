// smtp_message_check.cpp - a message handed to the plug-in as the MTA hands it over.
#include "smtp_message_check.h"

#include <cstdint>

namespace bmimilter {

using hostkit::HostCall;

namespace {

// The plug-in's failures come back as -1 and its system errors as errno
// values; an unsigned 4294967295 in the log would hide that.
std::string code_text(BmiError code) { return std::to_string(static_cast<std::int32_t>(code)); }

} // namespace

MessageCheck::MessageCheck(const hostkit::PluginCalls &calls, BmiSystem *system, const std::string &client_ip,
                           const std::string &from)
    : calls_(calls), message_(hostkit::plugin_message(calls))
{
    BmiMessage *made = nullptr;
    const BmiError code = calls_.bmiInitMessage(system, &made);
    message_.reset(made);
    if (code != 0 || made == nullptr) {
        failure_ = "bmiInitMessage failed with code " + code_text(code);
        return;
    }
    if (check(HostCall::process_connection, calls_.bmiProcessConnection(client_ip.c_str(), made)))
        check(HostCall::process_from, calls_.bmiProcessFROM(from.c_str(), made));
}

bool MessageCheck::check(HostCall call, BmiError code)
{
    if (code == 0)
        return true;
    if (failed())
        return false;
    failure_ = std::string(hostkit::call_name(call)) + " failed with code " + code_text(code);
    hostkit::PluginString text = hostkit::plugin_string(calls_);
    const BmiError got = calls_.bmiCreateStrFromError(message_.get(), code, bmi::out(text));
    if (got == 0 && !hostkit::text_of(text).empty())
        failure_ += ": " + hostkit::text_of(text);
    return false;
}

void MessageCheck::reach(Stage stage)
{
    BmiMessage *message = message_.get();
    if (stage_ == Stage::envelope && stage > Stage::envelope) {
        stage_ = Stage::header;
        if (!failed())
            check(HostCall::end_to, calls_.bmiEndTO(message));
    }
    if (stage_ == Stage::header && stage > Stage::header) {
        stage_ = Stage::body;
        if (!failed() && !header_given_)
            check(HostCall::accumulate_headers, calls_.bmiAccumulateHeaders("", 0, message));
        if (!failed())
            check(HostCall::end_headers, calls_.bmiEndHeaders(message));
    }
    if (stage_ == Stage::body && stage > Stage::body) {
        stage_ = Stage::done;
        if (!failed() && !body_given_)
            check(HostCall::accumulate_body, calls_.bmiAccumulateBody("", 0, message));
    }
}

void MessageCheck::add_recipient(const std::string &address)
{
    if (!failed() && stage_ == Stage::envelope)
        check(HostCall::accumulate_to, calls_.bmiAccumulateTO(address.c_str(), nullptr, message_.get()));
}

void MessageCheck::add_header(std::string_view field)
{
    reach(Stage::header);
    if (failed() || stage_ != Stage::header)
        return;
    header_given_ = true;
    check(HostCall::accumulate_headers,
          calls_.bmiAccumulateHeaders(field.data(), static_cast<unsigned>(field.size()), message_.get()));
}

void MessageCheck::end_headers() { reach(Stage::body); }

void MessageCheck::add_body(std::string_view piece)
{
    reach(Stage::body);
    if (failed() || stage_ != Stage::body)
        return;
    body_given_ = true;
    check(HostCall::accumulate_body,
          calls_.bmiAccumulateBody(piece.data(), static_cast<unsigned>(piece.size()), message_.get()));
}

CheckResult MessageCheck::finish()
{
    reach(Stage::done);
    CheckResult result;
    BmiMessage *message = message_.get();
    if (!failed() && check(HostCall::end_body, calls_.bmiEndBody(message)))
        check(HostCall::end_message, calls_.bmiEndMessage(message));
    if (failed()) {
        result.failure = failure_;
        return result;
    }
    const BmiVerdict *verdict = nullptr;
    hostkit::PluginString line = hostkit::plugin_string(calls_);
    if (calls_.bmiAccessFirstVerdict(message, &verdict) == 0 && verdict != nullptr)
        calls_.bmiCreateStrFromVerdict(verdict, bmi::out(line)); // always 0: a failed copy leaves `line` empty
    if (!line) {
        result.failure = "the plug-in gave no verdict";
        return result;
    }
    result.checked = true;
    result.verdict_line = hostkit::text_of(line);
    result.destination_is_default = calls_.bmiVerdictDestinationIsDefault(verdict) == BMI_TRUE;
    return result;
}

} // namespace bmimilter
