// cli_options.cpp - parsing the command line.
#include "cli_options.h"

#include "argument_cursor.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace bmicheck {
namespace {

// Turns the argument list into CliOptions, or into one line of error text. Parser walks the
// arguments once through a cursor, fills the options as it goes and stops at the first mistake; an
// empty string means success throughout. parse_command_line then puts in the defaults and checks
// that the options fit together. That order matters, since the defaults depend on what was left
// empty and a request for help skips the later checks.
constexpr const char *kDefaultRecipient = "postmaster@localhost";

std::optional<int> parse_jobs(std::string_view text)
{
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "8x" stops before the end, an empty text or one too large
    // for int sets error, and "0", "-3" and "257" fall outside 1 to kMaxJobs. The text "256" is
    // still accepted.
    if (error != std::errc{} || end != text.data() + text.size() || value < 1 || value > kMaxJobs)
        return std::nullopt;
    return value;
}

// Writes straight into the caller's options, so after an error these hold whatever was read up to
// that point. Both the arguments and the options must outlive the parser.
class Parser {
public:
    Parser(const std::vector<std::string> &arguments, CliOptions &options) : cursor_(arguments), options_(options) {}

    std::string run()
    {
        bool options_ended = false;
        while (!cursor_.done()) {
            std::string argument = cursor_.take();
            // A lone "-" stands for standard input and is kept as an input. After "--" everything
            // is an input, so "-- --json" names a file called --json.
            if (options_ended || argument == "-" || !argument.starts_with("-")) {
                options_.inputs.push_back(argument);
                continue;
            }
            if (argument == "--") {
                options_ended = true;
                continue;
            }
            // An option may take the following argument from the cursor as its value, so one turn
            // of this loop can use up two arguments.
            if (std::string error = option(argument); !error.empty())
                return error;
        }
        return {};
    }

private:
    std::string option(const std::string &argument)
    {
        // The argument is split first, so that "--jobs=8" is matched by its name "--jobs" like the
        // form with a separate value.
        const hostkit::OptionArgument parts = hostkit::split_option(argument);
        const std::string &name = parts.name;
        auto flag = [&](bool &target) { return hostkit::set_flag(parts, target); };
        if (name == "--help" || name == "-h")
            return flag(options_.help);
        if (name == "--json")
            return flag(options_.json);
        if (name == "--check")
            return flag(options_.check);

        // Stays null for --to and --jobs, which do not simply store text. The final branch refuses
        // unknown names before any value is taken from the cursor.
        std::string *text_target = nullptr;
        if (name == "--plugin")
            text_target = &options_.plugin_path;
        else if (name == "--options" || name == "-o")
            text_target = &options_.options_path;
        else if (name == "--log")
            text_target = &options_.log_path;
        else if (name == "--client-ip")
            text_target = &options_.client_ip;
        else if (name == "--from")
            text_target = &options_.from;
        else if (name != "--to" && name != "--jobs" && name != "-j")
            return "unknown option " + name + " (see --help)";

        // No value at all and an empty value are different results: the first is refused for every
        // option here, the second is judged below.
        std::optional<std::string> given = cursor_.value_of(parts);
        if (!given)
            return name + " needs a value";
        if (text_target != nullptr) {
            // An empty --from is meaningful, it is the null sender. For the other text options
            // empty is the mark of "not given", so accepting it would hide the mistake.
            if (given->empty() && text_target != &options_.from)
                return name + " needs a value that is not empty";
            *text_target = *given;
        } else if (name == "--to") {
            if (given->empty())
                return "--to needs an address";
            // Recipients add up, whereas a repeated text option or --jobs replaces the earlier
            // value.
            options_.recipients.push_back(*given);
        } else {
            std::optional<int> jobs = parse_jobs(*given);
            // Both spellings report the long name: "-j 0" gives --jobs takes a whole number from 1
            // to 256, not "0".
            if (!jobs)
                return "--jobs takes a whole number from 1 to " + std::to_string(kMaxJobs) + ", not \"" + *given + "\"";
            options_.jobs = *jobs;
        }
        return {};
    }

    hostkit::ArgumentCursor cursor_;
    CliOptions &options_;
};

} // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string> &arguments, const std::string &default_plugin)
{
    ParsedCommandLine parsed;
    CliOptions &options = parsed.options;
    // Parsing runs to the end even after --help, so a wrong option elsewhere on the line is still
    // reported.
    parsed.error = Parser(arguments, options).run();
    // Help returns before the checks below, which lets --help work without --options or any
    // message.
    if (!parsed.error.empty() || options.help)
        return parsed;
    if (options.plugin_path.empty())
        options.plugin_path = default_plugin;
    // Filled in after parsing, so that a given --to replaces the default recipient instead of
    // joining it.
    if (options.recipients.empty())
        options.recipients.emplace_back(kDefaultRecipient);
    // One error is reported at a time, a missing options file first. The inputs are then judged by
    // mode: --check must have none, a normal run at least one.
    if (options.options_path.empty())
        parsed.error = "--options FILE is required";
    else if (options.check && !options.inputs.empty())
        parsed.error = "--check sends its own two messages; give no message files with it";
    else if (!options.check && options.inputs.empty())
        parsed.error = "no message to check: give message files, directories, mbox files or - for standard input";
    return parsed;
}

std::string help_text(const std::string &default_plugin)
{
    return "usage: bmicheck --options FILE [options] MESSAGE...\n"
           "       bmicheck --options FILE --check [--plugin PATH] [--log FILE]\n"
           "\n"
           "Runs mail messages through a spam-filter plug-in of the bmi interface the way\n"
           "a mail server does, and prints each verdict.  MESSAGE is a message file (LF or\n"
           "CR LF line ends), an mbox file (one message per \"From \" line), a directory\n"
           "(its files, sorted by name) or - for standard input.\n"
           "\n"
           "  -o, --options FILE  the plug-in's options file (required)\n"
           "      --plugin PATH   the plug-in to load (default " +
           default_plugin +
           ")\n"
           "      --check         review the options file, then send a built-in GTUBE\n"
           "                      message and a plain one, and say whether the daemon\n"
           "                      answers correctly\n"
           "      --json          one JSON object per message and line, for scripts\n"
           "  -j, --jobs N        check N messages at once, sharing one system (default 1)\n"
           "      --log FILE      append the plug-in's debug log to FILE (default: stderr)\n"
           "      --client-ip IP  the connecting client's address (default 127.0.0.1)\n"
           "      --from ADDRESS  the envelope sender (default: the null sender)\n"
           "      --to ADDRESS    a recipient; repeat for more (default postmaster@localhost)\n"
           "  -h, --help          this text\n"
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
           "     3 wins over 1.  --check: the daemon cannot be reached or answers wrongly\n";
}

} // namespace bmicheck
