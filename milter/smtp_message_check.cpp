// smtp_message_check.cpp - a message handed to the plug-in as the MTA hands it over.
#include "smtp_message_check.h"

#include <string_view>
#include <vector>

#include "verdict_reading.h"

namespace bmimilter {

// `calls` is kept by reference and `system` as a bare pointer, so both must outlive this object. A
// failure here is not reported at once; it stays in `message_` until finish() reads it.
MessageCheck::MessageCheck(const hostkit::PluginCalls &calls, BmiSystem *system, const std::string &client_ip,
                           const std::string &from)
    : calls_(calls), system_(system), message_(calls, system)
{
    message_.connection(client_ip);
    message_.sender(from);
}

namespace {

// The plug-in's fixed texts of the two steps before a daemon has the
// connection.
constexpr std::string_view kSocketFailed = "Error acquiring socket for SpamAssassin connection";
constexpr std::string_view kConnectFailed = "Error connecting to SpamAssassin server";

// bmiEndMessage is reached only after bmiEndBody succeeded, so its failure implies a connection.
// Within bmiEndBody the text decides: the two fixed texts mean no connection, any other one means
// a daemon was reached.
DaemonReach reach_of(const hostkit::CallFailure &failure)
{
    // A null `call` becomes an empty view, as a string_view must not be built from a null pointer;
    // it then yields `none`.
    const std::string_view call = failure.call != nullptr ? failure.call : "";
    if (call == "bmiEndMessage")
        return DaemonReach::connected;
    if (call != "bmiEndBody" || failure.text == kSocketFailed)
        return DaemonReach::none;
    return failure.text == kConnectFailed ? DaemonReach::connect_failed : DaemonReach::connected;
}

} // namespace

RecipientAnswer MessageCheck::add_recipient(const std::string &address, const RecipientRules &rules)
{
    std::optional<std::string> user;
    // The address is mapped only when its user can matter to the answer; otherwise `user` stays
    // empty when users_.take() decides.
    if (!rules.refused_by_mta && users_.wants_user_of_next(rules.defer_other_users))
        user = mapped_user(calls_, system_, address);
    const RecipientAnswer answer = users_.take(user, rules);
    if (answer == RecipientAnswer::go_on)
        message_.recipient(address);
    return answer;
}

void MessageCheck::set_user()
{
    const std::optional<std::string> &user = users_.user();
    if (!user || calls_.bmiSetMessageUser == nullptr || message_.message() == nullptr || message_.failed())
        return;
    message_.note("bmiSetMessageUser", calls_.bmiSetMessageUser(message_.message(), user->c_str()));
}

CheckResult MessageCheck::finish()
{
    CheckResult result;
    {
        // The block ends the scope before the verdict is read, so the notes cover just the calls
        // made inside it.
        DaemonNotesScope scope(&result.daemons);
        set_user();
        message_.finish();
    }
    if (message_.failed()) {
        result.failure = hostkit::failure_sentence(message_.failure());
        result.reach = reach_of(message_.failure());
        return result;
    }
    result.reach = DaemonReach::connected;
    // The first verdict's line and default flag alone: the plug-in logs a
    // destination or a recipient as it is read.
    const std::vector<hostkit::VerdictRead> verdicts = hostkit::read_verdicts(message_, calls_, {});
    // `reach` is already `connected` here, so a missing verdict is told apart from an unreachable
    // daemon.
    if (verdicts.empty() || verdicts.front().line.empty()) {
        result.failure = "the plug-in gave no verdict";
        return result;
    }
    result.checked = true;
    result.verdict_line = verdicts.front().line;
    result.destination_is_default = verdicts.front().is_default == BMI_TRUE;
    return result;
}

} // namespace bmimilter
