// compare_options.cpp - the command line, every value checked.
#include "compare_options.h"

#include "arguments.h"

#include <cstdio>
#include <string>
#include <vector>

namespace compare {
namespace {

using Row = hostkit::OptionRow<CompareOptions>;
using hostkit::TakenOption;
using load::take_list;
using load::take_number;

// Returns an empty string, which read_option's caller takes as success. The mode is a plain
// assignment, so if --count-pass is given as well, the later of the two wins.
std::string take_real_spamd(CompareOptions &options, const TakenOption &)
{
    options.mode = Mode::real_spamd;
    return {};
}

// The name is stored before it is checked; that does no harm, as an error text makes parse_options
// return 2 and main then ends without using the options.
std::string take_count_pass(CompareOptions &options, const TakenOption &taken)
{
    options.mode = Mode::count_pass;
    options.count_client = taken.value;
    if (taken.value != "plugin" && taken.value != "floor" && taken.value != "floor-hc")
        return load::bad_value(taken);
    return {};
}

// The rows without help are the parent's for its --count-pass children.
std::vector<Row> option_rows()
{
    using hostkit::keep_text;
    // A common ceiling for the message counts, held as a long to match the type of those fields.
    constexpr long kMost = 100000000;
    // A nullptr in the third column marks an option that takes no value. --sizes and --port spell
    // out their template arguments because their bounds are int literals while the fields are
    // std::size_t and std::uint16_t. --count-messages is the one message count that may be 0.
    return {
        {"", "--sizes", "LIST", take_list<CompareOptions, std::size_t>(&CompareOptions::sizes, 256, 16 * 1024 * 1024),
         "message sizes in bytes (default 4096,102400)"},
        {"", "--threads", "LIST", take_list(&CompareOptions::threads, 1, 256),
         "client threads (default 1,2,4,... and the core count)"},
        {"", "--messages", "N", take_number(&CompareOptions::messages, 1L, kMost),
         "plug-in and floor messages per point at the first size (20000)"},
        {"", "--large-messages", "N", take_number(&CompareOptions::large_messages, 1L, kMost),
         "the same at every later size (5000)"},
        {"", "--spamc-messages", "N", take_number(&CompareOptions::spamc_messages, 1L, kMost),
         "spamc messages per point (1000)"},
        {"", "--repeats", "N", take_number(&CompareOptions::repeats, 1, 101),
         "interleaved rounds; the median is shown (5)"},
        {"", "--daemon-threads", "N", take_number(&CompareOptions::daemon_threads, 1, 64),
         "the canned daemon's epoll threads (6)"},
        {"", "--plugin", "PATH", keep_text(&CompareOptions::plugin),
         "the plug-in to load (default: the one built beside this program)"},
        {"", "--spamc", "PATH", keep_text(&CompareOptions::spamc), "spamc (/usr/bin/spamc)"},
        {"", "--perf", "PATH|none", keep_text(&CompareOptions::perf),
         "perf for the system calls per message (/usr/bin/perf)"},
        {"", "--strace", "PATH|none", keep_text(&CompareOptions::strace), "strace to name the calls too; slow (none)"},
        {"", "--plot", "FILE.png", keep_text(&CompareOptions::plot), "draw the plot there with gnuplot"},
        {"", "--real-spamd", nullptr, take_real_spamd,
         "against a running spamd: the plug-in and spamc on MESSAGE files"},
        {"", "--host", "ADDRESS", keep_text(&CompareOptions::host), "its address (127.0.0.1)"},
        {"", "--port", "N", take_number<CompareOptions, std::uint16_t>(&CompareOptions::port, 1, 65535), "its port"},
        {"", "--spamd-pid", "PID", take_number(&CompareOptions::spamd_pid, 1L, 1L << 30),
         "its parent process, for its CPU time"},
        {"", "--real-threads", "LIST", take_list(&CompareOptions::real_threads, 1, 256), "messages at once (1,8)"},
        {"", "--real-messages", "N", take_number(&CompareOptions::real_messages, 1L, kMost),
         "messages per client and concurrency (200)"},
        {"", "--count-pass", "CLIENT", take_count_pass, ""},
        {"", "--count-messages", "N", take_number(&CompareOptions::count_messages, 0L, kMost), ""},
        {"-h", "--help", nullptr, hostkit::set_true(&CompareOptions::help), ""},
    };
}

// The caller picks the stream: stdout when help was asked for, stderr after a mistake. The option
// list is built from the same rows the parser uses, so the two cannot drift apart.
void usage(std::FILE *to)
{
    std::fputs("usage: mtacli_compare [options]                       the canned-daemon comparison\n"
               "       mtacli_compare --real-spamd --port N --spamd-pid PID [options] MESSAGE...\n",
               to);
    std::fputs(hostkit::option_help(option_rows(), {.help_column = 24, .short_names = false}).c_str(), to);
}

} // namespace

// Reads all arguments first and judges combinations afterwards, so options may come in any order.
// The caller's defaults stay in place for whatever is not given.
int parse_options(int argc, char **argv, CompareOptions *options)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const std::vector<Row> rows = option_rows();
    hostkit::ArgumentCursor cursor(arguments);
    while (!cursor.done()) {
        const std::string &argument = cursor.take();
        // Whatever does not start with "--", apart from -h, is a message file, even a word such as
        // "-x". The value of an option does not end up here, because read_option gets the cursor
        // and takes it along: "--port 783" is used up in one turn of the loop.
        if (!argument.starts_with("--") && argument != "-h") {
            options->message_files.push_back(argument);
            continue;
        }
        if (std::string error = hostkit::read_option(cursor, argument, rows, *options); !error.empty()) {
            std::fprintf(stderr, "mtacli_compare: %s\n", error.c_str());
            usage(stderr);
            return 2;
        }
    }
    // Checked only after the loop, so a bad option anywhere on the line still gives 2, yet ahead
    // of the mode checks, so --real-spamd --help works without a port. main turns the -1 into exit
    // status 0.
    if (options->help) {
        usage(stdout);
        return -1;
    }
    // A port of 0 can only mean that none was given, since the --port row accepts 1 to 65535.
    if (options->mode == Mode::real_spamd && (options->port == 0 || options->message_files.empty())) {
        std::fprintf(stderr, "mtacli_compare: --real-spamd needs --port and MESSAGE files\n");
        return 2;
    }
    if (options->mode == Mode::count_pass && options->port == 0) {
        std::fprintf(stderr, "mtacli_compare: --count-pass needs --port\n");
        return 2;
    }
    return 0;
}

} // namespace compare
