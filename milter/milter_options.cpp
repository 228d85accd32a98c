// milter_options.cpp - parsing bmimilter's command line.
#include "milter_options.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>

#include "metrics_options.h"
#include "option_numbers.h"
#include "subject_tag.h"

namespace bmimilter {
namespace {

// Turns the argument list into a MilterOptions or a single error line. One table of rows drives
// both the parser and the help text: each row names an option and the function that stores its
// value, and the small parsers here turn the text into enums, numbers and modes. Checks that
// concern a single value run as the option is read; those that need several options, such as a
// socket mode with a local socket, run after the last argument. Only a command line that passes
// them gets its paths made absolute.
struct SpamActionName {
    const char *name;
    SpamAction action;
};
// Read in both directions: parse_spam_action looks up the action by name, spam_action_name the
// name by action. A new SpamAction needs a row here, or it can't be chosen and is reported as
// "tag".
constexpr SpamActionName kSpamActions[] = {
    {"tag", SpamAction::tag},
    {"quarantine", SpamAction::quarantine},
    {"reject", SpamAction::reject},
    {"discard", SpamAction::discard},
};

// Compares the whole text, case included, so "Reject" or "rej" gives nullopt and the caller words
// the error.
std::optional<SpamAction> parse_spam_action(const std::string &text)
{
    for (const SpamActionName &entry : kSpamActions)
        if (text == entry.name)
            return entry.action;
    return std::nullopt;
}

std::optional<ErrorPolicy> parse_error_policy(const std::string &text)
{
    if (text == "accept")
        return ErrorPolicy::accept;
    if (text == "tempfail")
        return ErrorPolicy::tempfail;
    return std::nullopt;
}

// Takes plain decimal from 0 to kMaxStopWaitSeconds (86400). from_chars skips no blanks and takes
// no '+', so " 5" and "+5" fail, as does empty text; it does take a minus sign, hence the test for
// a value below 0.
std::optional<int> parse_seconds(const std::string &text)
{
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text: "300s" parses as 300 but stops at the 's'. A number too
    // large for int comes back as an error, not a wrapped value.
    if (error != std::errc{} || end != text.data() + text.size() || value < 0 || value > kMaxStopWaitSeconds)
        return std::nullopt;
    return value;
}

// A file mode in octal, as chmod(1) takes it: "660" or "0660", at most
// 0777 (set-id and sticky bits mean nothing on a socket).
std::optional<unsigned> parse_socket_mode(const std::string &text)
{
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
    // "660" gives 0660, which is 432 in decimal. "689" stops at the 8 and fails the end check,
    // "1777" is above 0777, and "00660" is refused for its five characters though its value would
    // fit.
    if (text.empty() || text.size() > 4 || error != std::errc{} || end != text.data() + text.size() || value > 0777)
        return std::nullopt;
    return value;
}

// The port of an "inet:" or "inet6:" socket address, the text before its
// '@'.  libmilter reads one that starts with a digit as a number, quietly
// cut to 16 bits ("inet:99999" listens on 34463) and ending at the first
// byte that is no digit, so such a port must be all digits and 1..65535.
// Anything else is a service name, looked up when the socket opens.
bool is_port(std::string_view port)
{
    if (port.empty())
        return false;
    // A service name passes here unchecked; whether it exists shows only when the socket opens.
    if (port.front() < '0' || port.front() > '9')
        return true;
    // Parsed into an int so that the range test sees the full number: 99999 stays 99999 and is
    // refused, where a 16-bit value could not show the excess. "25x" fails because parsing ends
    // before the x.
    int value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    return error == std::errc{} && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// The length of the "local:" or "unix:" in front of a local socket's path;
// 0 for any other address.
std::size_t local_prefix_length(const std::string &spec)
{
    // "local:/run/m.sock" gives 6 and "unix:/run/m.sock" gives 5; a bare "/run/m.sock" gives 0.
    // Callers use the result both as the test for a local socket and as the place to split off the
    // path.
    for (std::string_view kind : {"local:", "unix:"})
        if (spec.starts_with(kind))
            return kind.size();
    return 0;
}

// libmilter takes "inet:", "inet6:", "local:" and "unix:" socket addresses;
// anything else it would read as a local socket path, which is never what
// a mistyped "inet" meant.
bool is_socket_spec(const std::string &spec)
{
    // "inet6:" does not begin with "inet:", as its fifth character is '6', so the order of the two
    // doesn't matter.
    for (std::string_view kind : {"inet:", "inet6:"})
        if (spec.starts_with(kind)) {
            const std::string_view rest = std::string_view(spec).substr(kind.size());
            return is_port(rest.substr(0, rest.find('@')));
        }
    // A prefix with nothing after it, such as "local:", has no path and is refused.
    const std::size_t local = local_prefix_length(spec);
    return local > 0 && spec.size() > local;
}

// A daemon works in "/", and libmilter removes a local socket by the path
// it was given when it stops: both paths must not depend on where
// bmimilter was started.
std::string absolute_path(const std::string &path)
{
    // The error_code overload reports failure without throwing, for instance when the current
    // directory can't be read; the path then stays as it was given. The file itself need not exist
    // yet, and symbolic links are not resolved.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.string();
}

// Must run while the current directory is still the one bmimilter was started in. From /srv,
// "local:run/m.sock" becomes "local:/srv/run/m.sock"; the prefix is cut off first and put back,
// since it is no part of the path. An empty pid_file means none was asked for and stays empty.
void make_paths_absolute(MilterOptions &options)
{
    if (!options.pid_file.empty())
        options.pid_file = absolute_path(options.pid_file);
    if (const std::size_t local = local_prefix_length(options.socket_spec); local > 0)
        options.socket_spec = options.socket_spec.substr(0, local) + absolute_path(options.socket_spec.substr(local));
}

using Row = hostkit::OptionRow<MilterOptions>;
using hostkit::TakenOption;

// Like the other take_ functions, returns the error line, or an empty string once the value is
// stored. on_spam changes only after the text has parsed, so a refused value leaves the earlier
// setting.
std::string take_on_spam(MilterOptions &options, const TakenOption &taken)
{
    std::optional<SpamAction> action = parse_spam_action(taken.value);
    if (!action)
        return "--on-spam takes tag, quarantine, reject or discard, not \"" + taken.value + "\"";
    options.on_spam = *action;
    return {};
}

std::string take_on_error(MilterOptions &options, const TakenOption &taken)
{
    std::optional<ErrorPolicy> policy = parse_error_policy(taken.value);
    if (!policy)
        return "--on-error takes accept or tempfail, not \"" + taken.value + "\"";
    options.on_error = *policy;
    return {};
}

// Stores the result before testing it, so a refused score leaves action_score empty; the error
// returned ends the parse in any case.
std::string take_action_score(MilterOptions &options, const TakenOption &taken)
{
    options.action_score = parse_score(taken.value);
    if (!options.action_score)
        return "--action-score takes a score of at least 0, such as 15 or 7.5, not \"" + taken.value + "\"";
    return {};
}

// The row gives this option no value, so the second parameter goes unused.
std::string take_skip_authenticated(MilterOptions &options, const TakenOption &)
{
    options.skip.authenticated = true;
    return {};
}

// The wording of a refusal comes from ClientNetworks::parse through `error`, since only it knows
// which part of the list was wrong.
std::string take_skip_networks(MilterOptions &options, const TakenOption &taken)
{
    std::string error;
    options.skip.networks = ClientNetworks::parse(taken.value, &error);
    return options.skip.networks ? std::string() : error;
}

// The optional stays empty when the option isn't given, which keeps "no limit" apart from any
// number; 0 is refused rather than read as no limit.
std::string take_skip_larger_than(MilterOptions &options, const TakenOption &taken)
{
    options.skip.larger_than = parse_byte_count(taken.value);
    if (!options.skip.larger_than)
        return "--skip-larger-than takes a whole number of bytes above 0, not \"" + taken.value + "\"";
    return {};
}

std::string take_subject_tag(MilterOptions &options, const TakenOption &taken)
{
    // An empty subject_tag is how the policy says "leave the Subject alone", so an empty value
    // would quietly switch the option off instead of being reported.
    if (taken.value.empty())
        return "--subject-tag needs a value that is not empty";
    if (std::string problem = subject_tag_problem(taken.value); !problem.empty())
        return problem;
    options.subject_tag = taken.value;
    return {};
}

// Mode 0 is accepted and differs from no mode at all, because the optional then holds a value; the
// local-socket check after parsing counts it as given.
std::string take_socket_mode(MilterOptions &options, const TakenOption &taken)
{
    options.socket_mode = parse_socket_mode(taken.value);
    if (!options.socket_mode)
        return "--socket-mode takes an octal mode from 0 to 0777, such as 0660, not \"" + taken.value + "\"";
    return {};
}

std::string take_stop_wait(MilterOptions &options, const TakenOption &taken)
{
    // Parsed into a local optional because stop_wait_seconds is a plain int that already holds the
    // default of 300; it is overwritten only by a valid number.
    std::optional<int> seconds = parse_seconds(taken.value);
    if (!seconds)
        return "--stop-wait takes a whole number of seconds from 0 to " + std::to_string(kMaxStopWaitSeconds) +
               ", not \"" + taken.value + "\"";
    options.stop_wait_seconds = *seconds;
    return {};
}

} // namespace

// Each row holds the short name (empty for none), the long name, the value's placeholder, the
// function that stores it and the help text. A nullptr placeholder marks an option without a
// value, so its function must not expect one. The line breaks inside the help texts are set by
// hand to fit the help column.
std::vector<Row> milter_option_rows(const std::string &default_plugin)
{
    using hostkit::keep_text;
    using hostkit::set_true;
    return {
        {"-o", "--options", "FILE", keep_text(&MilterOptions::options_path), "the plug-in's options file (required)"},
        {"-s", "--socket", "SPEC", keep_text(&MilterOptions::socket_spec),
         "where to listen: inet:PORT@ADDRESS, inet6:PORT@ADDRESS\nor local:/path (required)"},
        {"", "--plugin", "PATH", keep_text(&MilterOptions::plugin_path),
         "the plug-in to load (default " + default_plugin + ")"},
        {"", "--on-spam", "ACTION", take_on_spam,
         "for a message whose destination is not the default:\n"
         "tag (the header only; the default), quarantine (the\n"
         "mail server holds it), reject (550) or discard"},
        {"", "--on-error", "POLICY", take_on_error,
         "when the plug-in fails: accept (the message goes on\n"
         "without the header; the default) or tempfail (451)"},
        {"", "--action-score", "SCORE", take_action_score,
         "take the --on-spam action only for spam scoring at\nleast SCORE; spam below it is tagged"},
        {"", "--skip-authenticated", nullptr, take_skip_authenticated,
         "let mail from clients that authenticated (SMTP AUTH)\ngo on unchecked"},
        {"", "--skip-networks", "LIST", take_skip_networks,
         "let mail from clients in these networks go on\nunchecked: 10.0.0.0/8,2001:db8::/32,192.0.2.7"},
        {"", "--skip-larger-than", "BYTES", take_skip_larger_than,
         "let a message larger than BYTES (header and\nbody) go on unchecked"},
        {"", "--spam-headers", nullptr, set_true(&MilterOptions::spam_headers),
         "also add X-Spam-Flag, X-Spam-Score, X-Spam-Level and\n"
         "X-Spam-Status as SpamAssassin writes them (incoming\n"
         "ones are removed)"},
        {"", "--subject-tag", "TEXT", take_subject_tag, "put TEXT in front of the Subject of spam, once"},
        {"", "--defer-other-users", nullptr, set_true(&MilterOptions::defer_other_users),
         "when the options file maps recipients to spamd\n"
         "users, answer a recipient whose user is not the first\n"
         "recipient's with 452 4.5.3, so that it comes again in\n"
         "a transaction of its own"},
        {"-f", "--foreground", nullptr, set_true(&MilterOptions::foreground),
         "stay in the foreground and log to standard error;\n"
         "otherwise bmimilter becomes a daemon and logs to syslog"},
        {"", "--pid-file", "FILE", keep_text(&MilterOptions::pid_file),
         "write the process id to FILE and hold it locked while\n"
         "bmimilter runs; a second bmimilter on it refuses to\n"
         "start; removed at exit (a symbolic link is refused)"},
        {"", "--user", "USER", keep_text(&MilterOptions::user),
         "serve as USER once the socket and the pid file are\n"
         "set up (and a local socket is made USER's)"},
        {"", "--group", "GROUP", keep_text(&MilterOptions::group), "serve with GROUP rather than USER's own group"},
        {"", "--allow-root", nullptr, set_true(&MilterOptions::allow_root),
         "keep serving as root; without it, bmimilter started\n"
         "as root refuses to start unless --user is given"},
        {"", "--socket-mode", "MODE", take_socket_mode, "give a local socket the octal MODE, such as 0660"},
        {"", "--socket-group", "GROUP", keep_text(&MilterOptions::socket_group), "give a local socket the group GROUP"},
        {"", "--log", "FILE", keep_text(&MilterOptions::log_path),
         "append the plug-in's debug log and bmimilter's own\n"
         "lines to FILE (default: the debug log goes with\n"
         "bmimilter's own log)"},
        {"", "--stop-wait", "SECONDS", take_stop_wait,
         "on SIGTERM, how long messages in flight may take to\nfinish (default 300)"},
        {"", "--metrics", "ADDRESS:PORT", take_metrics_address,
         "serve Prometheus metrics, /healthz and /readyz over\n"
         "HTTP there; a PORT alone listens on 127.0.0.1, any\n"
         "other address is written out (0.0.0.0:PORT for IPv4,\n[::]:PORT for IPv6 alone)"},
        {"", "--metrics-token-file", "FILE", keep_text(&MilterOptions::metrics_token_file),
         "ask scrapes of /metrics for the bearer token on\nFILE's first line"},
        {"-h", "--help", nullptr, set_true(&MilterOptions::help), "this text"},
    };
}

// Stops at the first mistake, so `error` holds one line and the options after it are not read.
// `options` is ready for use only when `error` is empty; after an error it may be partly filled,
// with its paths as they were typed.
ParsedMilterCommandLine parse_milter_command_line(const std::vector<std::string> &arguments,
                                                  const std::string &default_plugin)
{
    ParsedMilterCommandLine parsed;
    MilterOptions &options = parsed.options;
    const std::vector<Row> rows = milter_option_rows(default_plugin);
    hostkit::ArgumentCursor cursor(arguments);
    while (!cursor.done()) {
        const std::string &argument = cursor.take();
        // Also refuses an empty argument, as a shell passes for an unset quoted variable.
        if (!argument.starts_with("-")) {
            parsed.error = "bmimilter takes no arguments but options, not \"" + argument + "\"";
            return parsed;
        }
        // read_option gets the cursor as well as the argument, because the value may be the next
        // argument and must then be consumed too.
        if (parsed.error = hostkit::read_option(cursor, argument, rows, options); !parsed.error.empty())
            return parsed;
    }
    // Comes before the checks for required options, so --help works on its own. It comes after the
    // loop, so a mistake elsewhere on the line is still reported, even one after --help.
    if (options.help)
        return parsed;
    if (options.plugin_path.empty())
        options.plugin_path = default_plugin;
    if (options.options_path.empty())
        parsed.error = "--options FILE is required";
    else if (options.socket_spec.empty())
        parsed.error = "--socket SPEC is required (inet:PORT@127.0.0.1 or local:/path)";
    else if (!is_socket_spec(options.socket_spec))
        parsed.error =
            "--socket takes inet:PORT@ADDRESS, inet6:PORT@ADDRESS or local:/path, not \"" + options.socket_spec + "\"";
    else if ((options.socket_mode || !options.socket_group.empty()) && local_prefix_length(options.socket_spec) == 0)
        parsed.error = "--socket-mode and --socket-group are for a local socket (local:/path) only";
    else
        make_paths_absolute(options);
    return parsed;
}

// Cuts off the prefix and leaves the path as it stands; the path is absolute when the address
// comes from a successful parse and the current directory could be read.
std::optional<std::string> local_socket_path(const std::string &socket_spec)
{
    const std::size_t local = local_prefix_length(socket_spec);
    return local > 0 ? std::optional<std::string>(socket_spec.substr(local)) : std::nullopt;
}

const char *spam_action_name(SpamAction action)
{
    for (const SpamActionName &entry : kSpamActions)
        if (entry.action == action)
            return entry.name;
    // Reached only by a value outside the table; each SpamAction of the header has a row. Either
    // way the pointer is to a literal and stays valid.
    return "tag";
}

const char *error_policy_name(ErrorPolicy policy) { return policy == ErrorPolicy::tempfail ? "tempfail" : "accept"; }

std::string milter_help_text(const std::string &default_plugin)
{
    // The option list comes from the same rows the parser reads, so it follows the table. The
    // paragraphs around it are plain text: an option renamed in the table, or a changed exit
    // status, must be changed here by hand.
    return "usage: bmimilter --options FILE --socket SPEC [options]\n"
           "\n"
           "A milter for Postfix and Sendmail: every message the mail server hands over\n"
           "is run through a spam-filter plug-in of the bmi interface, and the plug-in's\n"
           "verdict line is added to it as a header (FIELD of the options file names it;\n"
           "a header of that name that came with the message is removed first).\n"
           "\n" +
           hostkit::option_help(milter_option_rows(default_plugin), {.help_column = 26, .short_names = true}) +
           "\n"
           "When the options file maps recipients to spamd users (USER_BY_RECIPIENT), the\n"
           "first recipient's user judges the whole message; --defer-other-users keeps\n"
           "the other users' recipients for transactions of their own.\n"
           "\n"
           "Without --plugin, bmimilter loads the plug-in installed beside it, as bmicheck\n"
           "does.  SIGHUP reads the options file again; a file that does not start keeps\n"
           "the running system.  See bmimilter(8).\n"
           "\n"
           "Exit status:\n"
           "  0  stopped by SIGTERM (or SIGINT) after the messages in flight\n"
           "  1  stopped, but messages were still unfinished after --stop-wait seconds\n"
           "  2  usage error (an unknown --user or group, or root without --user or\n"
           "     --allow-root among them), unreadable options file, a FIELD that is no\n"
           "     header name, a plug-in that does not load, or a bmiInitSystem that\n"
           "     refuses the options file\n"
           "  3  bmiInitSystem failed otherwise (HOST not found); the socket, the pid\n"
           "     file, the change of user or the milter library could not be set up;\n"
           "     another bmimilter holds the pid file, or another process listens on\n"
           "     the local socket\n";
}

} // namespace bmimilter
