// compare_options.cpp - the command line, every value checked.
#include "compare_options.h"

#include "arguments.h"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace compare {
namespace {

// Turns the command line into a CompareOptions. parse_options() walks the arguments, deals with
// those that take no value itself and gives each other pair to parse_value(), which stores the
// value in the matching field or refuses it. Once the walk is over it checks what the chosen mode
// needs. It returns 0 to go on, 2 after an error message, and -1 after printing the help, which
// main() turns into exit status 0.
void usage(std::FILE *to)
{
    std::fprintf(to, "usage: mtacli_compare [options]                       the canned-daemon comparison\n"
                     "       mtacli_compare --real-spamd --port N --spamd-pid PID [options] MESSAGE...\n"
                     "  --sizes LIST          message sizes in bytes (default 4096,102400)\n"
                     "  --threads LIST        client threads (default 1,2,4,... and the core count)\n"
                     "  --messages N          plug-in and floor messages per point at the first size (20000)\n"
                     "  --large-messages N    the same at every later size (5000)\n"
                     "  --spamc-messages N    spamc messages per point (1000)\n"
                     "  --repeats N           interleaved rounds; the median is shown (5)\n"
                     "  --daemon-threads N    the canned daemon's epoll threads (6)\n"
                     "  --plugin PATH         the plug-in to load (default: the one built beside this program)\n"
                     "  --spamc PATH          spamc (/usr/bin/spamc)\n"
                     "  --perf PATH|none      perf for the system calls per message (/usr/bin/perf)\n"
                     "  --strace PATH|none    strace to name the calls too; slow (none)\n"
                     "  --plot FILE.png       draw the plot there with gnuplot\n"
                     "  --real-spamd          against a running spamd: the plug-in and spamc on MESSAGE files\n"
                     "  --host ADDRESS        its address (127.0.0.1)\n"
                     "  --port N              its port\n"
                     "  --spamd-pid PID       its parent process, for its CPU time\n"
                     "  --real-threads LIST   messages at once (1,8)\n"
                     "  --real-messages N     messages per client and concurrency (200)\n");
}

using load::parse_list;
using load::parse_number;

// An unknown option and a refused value both return false, so the caller has one message for the
// two. A false result can leave *o partly changed, which does no harm as long as the caller then
// gives up.
bool parse_value(std::string_view arg, std::string_view value, CompareOptions *o)
{
    constexpr long kMost = 100000000;
    if (arg == "--sizes")
        return parse_list<std::size_t>(value, 256, 16 * 1024 * 1024, &o->sizes);
    if (arg == "--threads")
        return parse_list(value, 1, 256, &o->threads);
    if (arg == "--messages")
        return parse_number(value, 1L, kMost, &o->messages);
    if (arg == "--large-messages")
        return parse_number(value, 1L, kMost, &o->large_messages);
    if (arg == "--spamc-messages")
        return parse_number(value, 1L, kMost, &o->spamc_messages);
    if (arg == "--repeats")
        return parse_number(value, 1, 101, &o->repeats);
    if (arg == "--daemon-threads")
        return parse_number(value, 1, 64, &o->daemon_threads);
    if (arg == "--real-threads")
        return parse_list(value, 1, 256, &o->real_threads);
    if (arg == "--real-messages")
        return parse_number(value, 1L, kMost, &o->real_messages);
    // Zero is refused as a port, which leaves it free to mean "not given" in the checks at the end
    // of parse_options().
    if (arg == "--port")
        return parse_number<std::uint16_t>(value, 1, 65535, &o->port);
    if (arg == "--spamd-pid")
        return parse_number(value, 1L, 1L << 30, &o->spamd_pid);
    // Unlike the other message counts this one may be 0; count_pass() then does its set-up and
    // sends nothing.
    if (arg == "--count-messages")
        return parse_number(value, 0L, kMost, &o->count_messages);
    // Mode and name are stored before the name is checked, so a wrong name is rejected by the
    // return value alone.
    if (arg == "--count-pass") {
        o->mode = Mode::count_pass;
        o->count_client = value;
        return value == "plugin" || value == "floor" || value == "floor-hc";
    }
    // Picks the field for the options that take free text; a null pointer means that no option of
    // that name exists.
    std::string *text = arg == "--plugin"   ? &o->plugin
                        : arg == "--spamc"  ? &o->spamc
                        : arg == "--strace" ? &o->strace
                        : arg == "--perf"   ? &o->perf
                        : arg == "--plot"   ? &o->plot
                        : arg == "--host"   ? &o->host
                                            : nullptr;
    if (text == nullptr)
        return false;
    *text = value;
    // An empty value is an error, so --plot "" is refused and does not stand for "no plot".
    return !value.empty();
}

} // namespace

int parse_options(int argc, char **argv, CompareOptions *options)
{
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return -1;
        }
        if (arg == "--real-spamd") {
            options->mode = Mode::real_spamd;
            continue;
        }
        if (!arg.starts_with("--")) {
            options->message_files.emplace_back(arg);
            continue;
        }
        // The bounds test must come first, as it keeps parse_value() from being handed an argument
        // past the last one.
        if (i + 1 >= argc || !parse_value(arg, argv[i + 1], options)) {
            std::fprintf(stderr, "mtacli_compare: bad or missing value for %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
        // Steps over the value just used: in "--port 8000 mail.txt" the next round sees mail.txt.
        i++;
    }
    // Checked after the walk, so the options may come in any order. --spamd-pid is not demanded
    // here.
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
