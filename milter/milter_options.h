// milter_options.h - the command line of bmimilter and its help text, both
// from one table of option rows.
//
// Every mistake is reported as one line naming the option; the caller
// exits with 2.  Options take their value as the next argument or after
// '=' (--on-spam=reject), as bmicheck's do.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "message_skip.h"
#include "option_rows.h"

namespace bmimilter {

// What happens to a message whose verdict names a destination other than
// the default one (spam, under the usual MODE).  Every checked message
// gets the verdict header whatever is chosen, except a discarded one.
enum class SpamAction {
    tag,        // the header only
    quarantine, // the header, and the MTA holds the message
    reject,     // 550 to the SMTP client
    discard,    // accepted, then dropped
};

// What happens to a message the plug-in could not check.
enum class ErrorPolicy {
    accept,   // it goes on without a verdict header
    tempfail, // 451 to the SMTP client, who tries again later
};

inline constexpr int kDefaultStopWaitSeconds = 300;
inline constexpr int kMaxStopWaitSeconds = 86400;

// What bmimilter does with the messages it serves, as its options set it;
// the callbacks read it as it was given (milter_callbacks.h).
struct MilterPolicy {
    SpamAction on_spam = SpamAction::tag;
    ErrorPolicy on_error = ErrorPolicy::accept;
    std::optional<double> action_score; // --on-spam only for spam scoring at least this
    SkipRules skip;
    bool spam_headers = false; // SpamAssassin's X-Spam-* fields besides the verdict
    std::string subject_tag;   // empty: the Subject stays as it is
    // A recipient of another spamd user than the transaction's first is
    // answered 452 4.5.3 at RCPT (transaction_user.h).
    bool defer_other_users = false;
};

// The whole command line: the policy, and how bmimilter starts and serves.
struct MilterOptions : MilterPolicy {
    std::string options_path;
    std::string socket_spec; // libmilter's form: inet:PORT@ADDRESS, inet6:..., local:/path
    std::string plugin_path;
    std::string log_path; // empty: the plug-in's debug log goes where bmimilter logs
    std::string pid_file;
    std::string user;                    // empty: keep the user bmimilter was started as
    std::string group;                   // empty: --user's own group
    std::string socket_group;            // empty: a local socket keeps the group it was made with
    std::optional<unsigned> socket_mode; // a local socket's permission bits; none: what the umask leaves
    bool allow_root = false;             // keep serving as root without --user
    bool foreground = false;
    int stop_wait_seconds = kDefaultStopWaitSeconds;
    std::string metrics_address;    // empty: no metrics, no port (metrics_service.h)
    std::string metrics_token_file; // empty: /metrics asks for no token
    bool help = false;
};

struct ParsedMilterCommandLine {
    MilterOptions options;
    std::string error; // empty when the command line is usable
};

// `arguments` without the program name; `default_plugin` stands when
// --plugin is not given.
ParsedMilterCommandLine parse_milter_command_line(const std::vector<std::string> &arguments,
                                                  const std::string &default_plugin);

// bmimilter's options, in the order --help lists them; `default_plugin`
// is named in --plugin's help line.
std::vector<hostkit::OptionRow<MilterOptions>> milter_option_rows(const std::string &default_plugin);

// The path of a "local:" or "unix:" socket address; nullopt for another.
std::optional<std::string> local_socket_path(const std::string &socket_spec);

std::string milter_help_text(const std::string &default_plugin);

const char *spam_action_name(SpamAction action);
const char *error_policy_name(ErrorPolicy policy);

} // namespace bmimilter
