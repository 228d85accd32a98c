// cli_options.cpp - parsing the command line.
#include "cli_options.h"

#include "option_rows.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace bmicheck {
namespace {

// Turns bmicheck's arguments into a CliOptions and builds the help text, both from the rows that
// option_rows() returns. parse_command_line() has read_arguments() walk the arguments once; option
// arguments go to hostkit::read_option() with the rows, and the rest are collected as inputs.
// Defaults are filled in only after that walk, and the checks on how options combine come last,
// because they need the finished set. Mistakes travel as text: an empty string means success, and
// the first message found ends the parsing.
constexpr const char *kDefaultRecipient = "postmaster@localhost";

// The whole text must be a decimal number within 1 to kMaxJobs; otherwise the result is empty. "8"
// gives 8, while "", "8x", "+8", " 8", "0" and "257" are refused.
std::optional<int> parse_jobs(std::string_view text)
{
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit and still reports success, so "8x"
    // is caught only by comparing end with the end of the text. A number too large for int sets
    // error, and "-3" parses but fails the lower bound.
    if (error != std::errc{} || end != text.data() + text.size() || value < 1 || value > kMaxJobs)
        return std::nullopt;
    return value;
}

using Row = hostkit::OptionRow<CliOptions>;
using hostkit::TakenOption;

// A refused value leaves options.jobs as it was; the message quotes what was typed.
std::string take_jobs(CliOptions &options, const TakenOption &taken)
{
    std::optional<int> jobs = parse_jobs(taken.value);
    if (!jobs)
        return "--jobs takes a whole number from 1 to " + std::to_string(kMaxJobs) + ", not \"" + taken.value + "\"";
    options.jobs = *jobs;
    return {};
}

// Appends instead of replacing, so repeated --to options build up the list in the order given.
std::string take_recipient(CliOptions &options, const TakenOption &taken)
{
    if (taken.value.empty())
        return "--to needs an address";
    options.recipients.push_back(taken.value);
    return {};
}

// The class names match exactly, in lower case only. A later --learn replaces an earlier one.
std::string take_learn(CliOptions &options, const TakenOption &taken)
{
    if (taken.value == "spam")
        options.learn = BMI_TELL_SPAM;
    else if (taken.value == "ham")
        options.learn = BMI_TELL_HAM;
    else if (taken.value == "forget")
        options.learn = BMI_TELL_FORGET;
    else
        return "--learn takes spam, ham or forget, not \"" + taken.value + "\"";
    return {};
}

// Refuses an empty name, so a user that is set here always has text. parse_command_line() tests
// only whether the user is set, not what it holds.
std::string take_user(CliOptions &options, const TakenOption &taken)
{
    if (taken.value.empty())
        return "--user needs a spamd user name";
    options.user = taken.value;
    return {};
}

// The options, then the messages: "-" and every argument that does not
// start with '-' is one, and so is every argument after "--".
std::string read_arguments(const std::vector<std::string> &arguments, const std::vector<Row> &rows, CliOptions &options)
{
    hostkit::ArgumentCursor cursor(arguments);
    // Goes from false to true once, at the first "--", and never back.
    bool options_ended = false;
    while (!cursor.done()) {
        const std::string &argument = cursor.take();
        // options_ended is tested first, so after "--" even "-x" or a second "--" is an input. An
        // empty argument does not start with '-' and is an input too.
        if (options_ended || argument == "-" || !argument.starts_with("-"))
            options.inputs.push_back(argument);
        else if (argument == "--")
            options_ended = true;
        else if (std::string error = hostkit::read_option(cursor, argument, rows, options); !error.empty())
            return error;
    }
    return {};
}

} // namespace

// Builds the rows afresh on each call, since the help line of --plugin contains default_plugin.
// Parsing and help both call this, so an option added here appears in both.
std::vector<Row> option_rows(const std::string &default_plugin)
{
    using hostkit::keep_any_text;
    using hostkit::keep_text;
    using hostkit::set_true;
    // A row holds the short name ("" for none), the long name, the name of the value, the action
    // and the help text. Options without a value have nullptr as the value name and set_true as
    // the action. --from uses keep_any_text because an empty sender has a meaning: the null
    // sender.
    return {
        {"-o", "--options", "FILE", keep_text(&CliOptions::options_path), "the plug-in's options file (required)"},
        {"", "--plugin", "PATH", keep_text(&CliOptions::plugin_path),
         "the plug-in to load (default " + default_plugin + ")"},
        {"", "--check", nullptr, set_true(&CliOptions::check),
         "review the options file, then send a built-in GTUBE\n"
         "message and a plain one, and say whether the daemon\n"
         "answers correctly"},
        {"", "--learn", "CLASS", take_learn,
         "teach spamd the messages instead of checking them:\n"
         "spam, ham, or forget what it learnt of them (spamd\n"
         "must be started to allow TELL requests)"},
        {"", "--user", "NAME", take_user,
         "--learn: the spamd user to learn for (default: the first recipient's, else USERNAME)"},
        {"", "--json", nullptr, set_true(&CliOptions::json), "one JSON object per message and line, for scripts"},
        {"-j", "--jobs", "N", take_jobs, "check N messages at once, sharing one system (default 1)"},
        {"", "--log", "FILE", keep_text(&CliOptions::log_path),
         "append the plug-in's debug log to FILE (default: stderr)"},
        {"", "--client-ip", "IP", keep_text(&CliOptions::client_ip),
         "the connecting client's address (default 127.0.0.1)"},
        {"", "--from", "ADDRESS", keep_any_text(&CliOptions::from), "the envelope sender (default: the null sender)"},
        {"", "--to", "ADDRESS", take_recipient, "a recipient; repeat for more (default postmaster@localhost)"},
        {"-h", "--help", nullptr, set_true(&CliOptions::help), "this text"},
    };
}

// Options and error are returned together; the options are ready for use only when error is empty.
// After an error or --help they lack the defaults.
ParsedCommandLine parse_command_line(const std::vector<std::string> &arguments, const std::string &default_plugin)
{
    ParsedCommandLine parsed;
    CliOptions &options = parsed.options;
    parsed.error = read_arguments(arguments, option_rows(default_plugin), options);
    // Help returns before the checks below, so --help works without --options. A mistake anywhere
    // in the arguments still wins: "--help --jobs 0" reports the --jobs error, because reading
    // goes on after --help.
    if (!parsed.error.empty() || options.help)
        return parsed;
    if (options.plugin_path.empty())
        options.plugin_path = default_plugin;
    // The default stands only when no --to was given; a single --to replaces it instead of adding
    // to it. The help row of --to spells the same address out, so the two must change together.
    if (options.recipients.empty())
        options.recipients.emplace_back(kDefaultRecipient);
    // Only the first matching complaint is reported, so the order decides the wording: "--options
    // f --check --user bob msg" is told about --user, not about the message file. learn and user
    // are optionals, and these tests ask whether they were given, not which value they hold.
    if (options.options_path.empty())
        parsed.error = "--options FILE is required";
    else if (options.check && options.learn)
        parsed.error = "--check and --learn do not go together";
    else if (options.user && !options.learn)
        parsed.error = "--user names the spamd user for --learn; give --learn too";
    else if (options.check && !options.inputs.empty())
        parsed.error = "--check sends its own two messages; give no message files with it";
    else if (!options.check && options.inputs.empty())
        parsed.error = "no message to check: give message files, directories, mbox files, Maildir folders or - for "
                       "standard input";
    return parsed;
}

// Only the option list in the middle comes from the rows. The usage lines, the verdict rule and
// the exit statuses are written by hand and must be kept in step with parse_command_line() and
// ExitStatus.
std::string help_text(const std::string &default_plugin)
{
    return "usage: bmicheck --options FILE [options] MESSAGE...\n"
           "       bmicheck --options FILE --check [--plugin PATH] [--log FILE]\n"
           "       bmicheck --options FILE --learn spam|ham|forget [--user NAME] [options] MESSAGE...\n"
           "\n"
           "Runs mail messages through a spam-filter plug-in of the bmi interface the way\n"
           "a mail server does, and prints each verdict.  MESSAGE is a message file (LF or\n"
           "CR LF line ends), an mbox file (one message per \"From \" line), a directory\n"
           "(its files, sorted by name), a Maildir folder (new/, then cur/) or - for\n"
           "standard input.\n"
           "\n" +
           hostkit::option_help(option_rows(default_plugin), {.help_column = 22, .short_names = true}) +
           "\n"
           "Without --plugin, bmicheck loads the plug-in installed beside it, found from\n"
           "its own location, or in a build tree the one built beside it.  See bmicheck(1)\n"
           "and mtacli-spamassassin.options(5).\n"
           "\n"
           "A message is spam when its verdict line, after the FIELD prefix of the options\n"
           "file, starts with a capital T (spamd's \"True\").  Results go to standard output\n"
           "in input order; a summary (counts, messages per second, latency median, 95th\n"
           "percentile and maximum) and, on a terminal, a progress line go to standard\n"
           "error.\n"
           "\n"
           "Exit status:\n"
           "  0  every message was checked and none is spam (--check: the deployment works)\n"
           "  1  at least one message is spam\n"
           "  2  usage error, unreadable options file, a plug-in that does not load, or a\n"
           "     bmiInitSystem that refuses the options file (cannot open it, no HOST)\n"
           "  3  at least one message could not be checked (missing, empty or binary input,\n"
           "     or a failed call), or bmiInitSystem failed otherwise (HOST not found);\n"
           "     3 wins over 1.  --check: the daemon cannot be reached or answers wrongly\n"
           "\n"
           "With --learn each message goes to spamd as a TELL request; a Message-ID seen\n"
           "before in the same run is not sent again.  Each message is reported as\n"
           "learned, already known (spamd changed nothing) or failed (with spamd's own\n"
           "words), and so is the summary.  Exit status: 0 every message learned or\n"
           "already known, 3 at least one failed, 2 as above (and a plug-in that cannot\n"
           "learn).\n";
}

} // namespace bmicheck
