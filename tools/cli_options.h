// cli_options.h - the command line of bmicheck and its help text, both
// from one table of option rows.
//
// Options take their value as the next argument or after '=' (--jobs 8,
// --jobs=8); "--" ends the options; "-" is standard input.  Every mistake
// is reported as one line naming the option; the caller exits with 2.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bmi_spamassassin.h"
#include "option_rows.h"

namespace bmicheck {

// Exit statuses, also listed in --help and in doc/administration.md.
enum ExitStatus : int {
    kExitClean = 0,       // every message checked, none spam; --check: the deployment works
    kExitSpam = 1,        // at least one message is spam (and none failed)
    kExitUsage = 2,       // bad command line, unreadable options file, plug-in not loadable or not starting
    kExitCheckFailed = 3, // a message could not be checked; --check: the daemon unreachable or wrong
                          // --learn: a message could not be learnt
};

inline constexpr int kMaxJobs = 256;

struct CliOptions {
    std::string plugin_path;
    std::string options_path;
    std::string log_path; // empty: the debug log goes to standard error
    std::string client_ip = "127.0.0.1";
    std::string from; // the null sender unless given
    std::vector<std::string> recipients;
    int jobs = 1;
    bool json = false;
    bool check = false;
    std::optional<BmiTellClass> learn; // --learn spam|ham|forget
    std::optional<std::string> user;   // --user, for --learn
    bool help = false;
    std::vector<std::string> inputs;
};

struct ParsedCommandLine {
    CliOptions options;
    std::string error; // empty when the command line is usable
};

// `arguments` without the program name.  `default_plugin` stands when
// --plugin is not given; "postmaster@localhost" when no --to is.
ParsedCommandLine parse_command_line(const std::vector<std::string> &arguments, const std::string &default_plugin);

// bmicheck's options, in the order --help lists them; `default_plugin` is
// named in --plugin's help line.
std::vector<hostkit::OptionRow<CliOptions>> option_rows(const std::string &default_plugin);

std::string help_text(const std::string &default_plugin);

} // namespace bmicheck
