/*
 * Drives one message through the plug-in linked into the test program and gathers in a HostRun
 * what a host would see. In run_message, hostkit::MessageCalls reports to a Recorder before and
 * after its calls; the Recorder writes codes, timings and failure texts into the HostRun it refers
 * to, and read_outcome adds the verdict walk while the message still exists. exchange_succeeds and
 * exchanges_on_threads go through the same calling order without a Recorder, so concurrent
 * exchanges have only the system in common.
 */
#include "host_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "calling_order.h"
#include "message_source.h"
#include "plugin_system.h"
#include "records.h"
#include "test_support.h"

namespace testing_support {

namespace {

// A file under the source tree, e.g. "examples/messages/gtube.eml".
std::string read_source_file(std::string_view relative_path)
{
    // Binary mode keeps the line ends as they are stored. A file that cannot be opened gives an
    // empty string and no error.
    std::ifstream in(std::string(MTACLI_SOURCE_DIR) + "/" + std::string(relative_path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Records every result of the calling order, which goes on after a
// failure, as a host that checks nothing would; times the two calls of the
// exchange and follows the connection bmiEndBody opened.
class Recorder : public hostkit::CallWatcher {
public:
    explicit Recorder(HostRun &run) : run_(run) {}

    // The message whose record the exchange's calls look into.
    void follow(BmiMessage *message) { message_ = message; }

    // One start time is enough because the calls of a message do not overlap; each call overwrites
    // the time of the one before.
    void before(hostkit::HostCall) override { started_ = Clock::now(); }

    // Steps that may be made several times append their code, the others set a single field.
    // message_ is still null when init_message is reported, so that case must not touch it;
    // end_body reads through it and therefore needs follow() to have been called.
    void after(hostkit::HostCall call, BmiError code) override
    {
        using hostkit::HostCall;
        switch (call) {
        case HostCall::init_message:
            run_.init_message = code;
            break;
        case HostCall::process_connection:
            run_.process_connection = code;
            break;
        case HostCall::process_from:
            run_.process_from = code;
            break;
        case HostCall::accumulate_to:
            run_.accumulate_to.push_back(code);
            break;
        case HostCall::end_to:
            run_.end_to = code;
            break;
        case HostCall::accumulate_headers:
            run_.accumulate_headers.push_back(code);
            break;
        case HostCall::end_headers:
            run_.end_headers = code;
            break;
        case HostCall::accumulate_body:
            run_.accumulate_body.push_back(code);
            break;
        case HostCall::end_body:
            run_.end_body = code;
            // The time is taken before error_text makes plug-in calls of its own, so that only
            // bmiEndBody is measured.
            run_.end_body_seconds = seconds_since(started_);
            run_.end_body_error = error_text(message_);
            // The one look inside the record: which descriptor the connection is.
            run_.connection_opened = message_->tcp_sd >= 0;
            // Taken while the connection may still be open: a descriptor number can be reused
            // after a close, so the number alone would not tell later whether this connection is
            // gone.
            connection_ = identify_descriptor(message_->tcp_sd);
            break;
        case HostCall::end_message:
            run_.end_message = code;
            run_.end_message_seconds = seconds_since(started_);
            run_.end_message_error = error_text(message_);
            // connection_opened is tested first, so a message whose tcp_sd was -1 after bmiEndBody
            // is not reported as leaving a connection open, whatever its recorded identity holds.
            run_.connection_left_open = run_.connection_opened && !descriptor_was_closed(connection_);
            break;
        case HostCall::tell_message: // the tests of TELL drive the plug-in themselves
            break;
        case HostCall::free_message:
            run_.free_message = code;
            break;
        }
    }

private:
    HostRun &run_;
    BmiMessage *message_ = nullptr;
    Clock::time_point started_{};
    DescriptorIdentity connection_{};
};

// The outcome as a host reads it, once the message is finished.
void read_outcome(BmiMessage *handle, const HostMessage &message, HostRun &run)
{
    const BmiVerdict *verdict = nullptr;
    run.first_verdict = bmiAccessFirstVerdict(handle, &verdict);
    run.first_verdict_is_message = verdict == handle;
    const BmiVerdict *next = handle; // must be overwritten with null
    run.next_verdict = bmiAccessNextVerdict(handle, verdict, &next);
    run.next_verdict_is_null = next == nullptr;
    // Without a verdict there is nothing more to read: destination and verdict_line stay nullopt
    // and recipients stays empty.
    if (verdict == nullptr)
        return;
    if (const char *destination = bmiVerdictAccessDestination(verdict))
        run.destination = destination;
    run.destination_is_default = bmiVerdictDestinationIsDefault(verdict);
    run.verdict_error = bmiVerdictError(verdict);
    // Bounded by the recipients handed in, so a broken list cannot loop.
    const BmiRecipient *recipient = bmiVerdictAccessFirstRecipient(verdict);
    // The limit lets through one entry more than was handed in: with 2 recipients up to 3 are
    // collected, so a surplus one shows in the result instead of being cut off unseen.
    for (std::size_t n = 0; recipient != nullptr && n <= message.recipients.size(); n++) {
        const char *address = bmiRecipientAccessAddress(recipient);
        run.recipients.push_back(address != nullptr ? address : "<null>");
        recipient = bmiVerdictAccessNextRecipient(verdict, recipient);
    }
    char *line = nullptr;
    run.create_str = bmiCreateStrFromVerdict(verdict, &line);
    // Whether there is a line to copy and free depends on the pointer, not on create_str, so a
    // line handed out together with a failure code is still released.
    if (line != nullptr) {
        run.verdict_line = line;
        bmiFreeStr(line);
    }
}

bool all_zero(const std::vector<BmiError> &codes)
{
    // An empty list counts as all zero, so a step that was not needed does not make an exchange
    // fail.
    return std::all_of(codes.begin(), codes.end(), [](BmiError c) { return c == 0; });
}

// "3 calls: 0,0,0", or for many calls only the ones that failed.
std::string join_codes(const std::vector<BmiError> &codes)
{
    std::string out = std::to_string(codes.size()) + (codes.size() == 1 ? " call:" : " calls:");
    // Up to 8 codes are listed in full. Beyond that only the first eight failures appear, each
    // with its zero-based index: 20 codes with a 5 at index 3 give "20 calls: #3=5".
    const bool list_all = codes.size() <= 8;
    int failed = 0;
    for (std::size_t i = 0; i < codes.size(); i++) {
        if (list_all)
            out += (i == 0 ? " " : ",") + std::to_string(codes[i]);
        else if (codes[i] != 0 && failed++ < 8)
            out += " #" + std::to_string(i) + "=" + std::to_string(codes[i]);
    }
    if (!list_all && failed == 0)
        out += " all 0";
    return out;
}

} // namespace

// The tests hand messages over through the same calling order as bmicheck
// and bmimilter.
const hostkit::PluginCalls &linked_calls()
{
    // A function-local static is initialised once even when several threads arrive together, which
    // exchanges_on_threads relies on.
    static const hostkit::PluginCalls calls = [] {
        hostkit::PluginCalls table;
// The list macros apply this to each call name they hold, filling the table member of that name.
// The leading :: takes the global function, the one linked into this program.
#define TESTING_SUPPORT_LINK_CALL(name) table.name = &::name;
        HOSTKIT_PLUGIN_CALLS(TESTING_SUPPORT_LINK_CALL)
        HOSTKIT_OPTIONAL_PLUGIN_CALLS(TESTING_SUPPORT_LINK_CALL)
#undef TESTING_SUPPORT_LINK_CALL
        return table;
    }();
    return calls;
}

HostMessage sample_message(std::string_view name)
{
    // As bmicheck reads a message file, bare LFs made CR LF.
    const bmicheck::WireMessage wire =
        bmicheck::to_wire(read_source_file("examples/messages/" + std::string(name)), false);
    // Only header and body are set; the envelope and piece sizes keep their defaults, so the
    // header goes in one call and the body in pieces of 4096 bytes.
    HostMessage message;
    message.header = std::string(wire.header());
    message.body = std::string(wire.body());
    return message;
}

std::string submitted_bytes(const HostMessage &message) { return message.header + "\r\n" + message.body; }

bool HostRun::exchange_succeeded() const
{
    // Codes start at 0, so a step that was never reached counts as a success; after a failed
    // bmiInitMessage it is init_message that makes the result false. The codes of reading the
    // verdict and of bmiFreeMessage do not count here.
    return init_message == 0 && process_connection == 0 && process_from == 0 && all_zero(accumulate_to) &&
           end_to == 0 && all_zero(accumulate_headers) && end_headers == 0 && all_zero(accumulate_body) &&
           end_body == 0 && end_message == 0;
}

std::string HostRun::summary() const
{
    std::ostringstream out;
    // The quotes keep an empty destination or verdict line, shown as '', apart from one that was
    // not handed out, shown as null.
    out << "init_message=" << init_message << " connection=" << process_connection << " from=" << process_from
        << " to=[" << join_codes(accumulate_to) << "] end_to=" << end_to << " headers=["
        << join_codes(accumulate_headers) << "] end_headers=" << end_headers << " body=[" << join_codes(accumulate_body)
        << "] end_body=" << end_body << " (" << end_body_error << ") end_message=" << end_message << " ("
        << end_message_error << ") destination=" << (destination ? "'" + *destination + "'" : std::string("null"))
        << " default=" << destination_is_default
        << " verdict_line=" << (verdict_line ? "'" + *verdict_line + "'" : std::string("null"));
    return out.str();
}

HostRun run_message(BmiSystem *system, const HostMessage &message)
{
    HostRun run;
    Recorder recorder(run);
    {
        // run and recorder are declared outside this block because leaving it destroys calls,
        // which frees the message and reports that to the recorder. The block must end before run
        // is returned, or free_message would be missing from the result.
        hostkit::MessageCalls calls(linked_calls(), system, hostkit::AfterFailure::go_on, &recorder);
        if (BmiMessage *handle = calls.message(); handle != nullptr) {
            // Must come before hand_over, since the recorder looks into the message when
            // bmiEndBody returns.
            recorder.follow(handle);
            const hostkit::Envelope envelope{message.client_address, message.envelope_from, message.recipients};
            hostkit::hand_over(calls, envelope,
                               {message.header, message.body, message.header_piece, message.body_piece});
            // Runs even after a failed step, and must stay inside the block, where the handle is
            // still valid.
            read_outcome(handle, message, run);
        }
    } // bmiFreeMessage, recorded
    return run;
}

bool exchange_succeeds(BmiSystem *system)
{
    hostkit::MessageCalls message(linked_calls(), system);
    hostkit::hand_over(message, {"127.0.0.1", "", {"postmaster@localhost"}}, {"Subject: exchange\r\n", "body\r\n"});
    // The result is worked out before message is destroyed, so it says nothing about the freeing.
    return !message.failed();
}

int exchanges_on_threads(BmiSystem *system, int threads, int each)
{
    std::atomic<int> succeeded{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++)
        running.emplace_back([&] {
            for (int i = 0; i < each; i++)
                if (exchange_succeeds(system))
                    succeeded++;
        });
    // The threads use system, each and succeeded by reference, so all must be joined before this
    // function returns. With 4 threads of 25 exchanges, full success gives 100.
    for (std::thread &thread : running)
        thread.join();
    return succeeded.load();
}

} // namespace testing_support
