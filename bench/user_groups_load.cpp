// user_groups_load.cpp - mtacli_user_groups_load: what a message for
// several spamd users costs next to one for a single user.
//
// A pool of canned daemons (bench/load/canned_daemon.h) on 127.0.0.1,
// each answering every request a fixed time after it is whole (standing
// for spamd's work on it), and the plug-in, loaded with dlopen, with
// HOST listing them all, USER_BY_RECIPIENT=local_part and MAX_USER_GROUPS
// at its ceiling.  For each count of users, messages one at a time on one
// thread, each to that many recipients of as many users; every message's
// wall time and the CPU time of the host thread (which is the plug-in's,
// as the daemons run on threads of their own) are taken, and the row
// shows their medians and the wall time against the first row's.  The
// groups' requests are all sent before any answer is read, so a message
// for N users should take about one daemon's time, not N of them.
//
// --soak N then runs N messages for the largest count of users with no
// delay and prints the descriptors and resident memory before and after:
// every connection of every group closed, nothing kept per message.
//
// --no-mapping runs the rows without USER_BY_RECIPIENT (every row is then
// one request of one user): with --plugin naming another build, the CPU
// figure of one user compares the two (bench/user_groups_compare.sh).
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "arguments.h"
#include "canned_daemon.h"
#include "option_rows.h"
#include "plugin_loader.h"
#include "process_census.h"
#include "system_session.h"
#include "verdict_reading.h"
#include "written_options_file.h"
#include "run_figures.h"

namespace {

struct Options {
    std::vector<int> users{1, 2, 4, 8};
    long messages = 200;
    long delay_ms = 20;
    int daemons = 8;
    long soak = 0;
    bool no_mapping = false;
    std::string plugin = USER_GROUPS_LOAD_DEFAULT_PLUGIN;
    bool help = false;
};

using Row = hostkit::OptionRow<Options>;

std::vector<Row> option_rows()
{
    using hostkit::keep_text;
    using hostkit::set_true;
    using load::take_list;
    using load::take_number;
    return {
        {"", "--users", "LIST", take_list(&Options::users, 1, 32),
         "users a message goes to, one row each (default 1,2,4,8)"},
        {"", "--messages", "N", take_number(&Options::messages, 1L, 100000000L), "messages a row (default 200)"},
        {"", "--delay", "MS", take_number(&Options::delay_ms, 0L, 10000L),
         "each daemon answers this long after a request (default 20)"},
        {"", "--daemons", "N", take_number(&Options::daemons, 1, 32), "canned daemons in the pool (default 8)"},
        {"", "--soak", "N", take_number(&Options::soak, 0L, 1000000000L),
         "then N messages for the most users, no delay, with the census (default 0)"},
        {"", "--no-mapping", nullptr, set_true(&Options::no_mapping), "no USER_BY_RECIPIENT: one request a message"},
        {"", "--plugin", "PATH", keep_text(&Options::plugin),
         "the plug-in to load (default: the one built beside this program)"},
        {"-h", "--help", nullptr, set_true(&Options::help), ""},
    };
}

int parse_options(int argc, char **argv, Options *options)
{
    if (const std::string error = load::read_arguments(argc, argv, option_rows(), *options); !error.empty()) {
        std::fprintf(stderr, "mtacli_user_groups_load: %s\n", error.c_str());
        return 2;
    }
    if (options->help) {
        std::fputs("usage: mtacli_user_groups_load [--users LIST] [--messages N] [--delay MS] [--daemons N]\n"
                   "                               [--soak N] [--no-mapping] [--plugin PATH]\n",
                   stdout);
        std::fputs(hostkit::option_help(option_rows(), {.help_column = 17, .short_names = false}).c_str(), stdout);
        return -1;
    }
    return 0;
}

// One message through the calling order, every verdict read as a host
// reads it; false when a call failed.
bool run_message(const hostkit::PluginCalls &calls, BmiSystem *system, const hostkit::Envelope &envelope,
                 const std::string &header, const std::string &body, std::string *failure)
{
    hostkit::MessageCalls message(calls, system);
    hostkit::hand_over(message, envelope, {header, body});
    hostkit::VerdictReader ignored;
    if (!message.failed())
        hostkit::walk_verdicts(message, calls, {64, true, 64}, ignored);
    if (message.failed() && failure->empty()) {
        const hostkit::CallFailure &f = message.failure();
        *failure = std::string(f.call) + " returned " + std::to_string(f.code) + ": " + f.text;
    }
    return !message.failed();
}

hostkit::Envelope envelope_for(int users)
{
    hostkit::Envelope envelope{"127.0.0.1", "load@example.invalid", {}};
    for (int i = 1; i <= users; i++)
        envelope.recipients.push_back("user" + std::to_string(i) + "@example.invalid");
    return envelope;
}

struct RowResult {
    double wall_ms = 0;
    double cpu_us = 0;
    long failures = 0;
    std::string first_failure;
};

// `messages` messages for `users` users; with `timed` false no figure is
// kept, so that a soak's census sees only what the plug-in keeps.
RowResult run_row(const hostkit::PluginCalls &calls, BmiSystem *system, int users, long messages, bool timed = true)
{
    const hostkit::Envelope envelope = envelope_for(users);
    const std::string header = "From: load@example.invalid\r\nTo: users@example.invalid\r\nSubject: users\r\n";
    // Made once: a message's figures are the plug-in's work alone.
    const std::string body = std::string(4000, 'x') + "\r\n";
    RowResult row;
    std::vector<double> wall;
    std::vector<double> cpu;
    if (timed) {
        wall.reserve(static_cast<std::size_t>(messages));
        cpu.reserve(static_cast<std::size_t>(messages));
    }
    for (long i = 0; i < messages; i++) {
        const auto started = std::chrono::steady_clock::now();
        const long long cpu_started = load::thread_cpu_ns();
        if (!run_message(calls, system, envelope, header, body, &row.first_failure))
            row.failures++;
        if (timed) {
            cpu.push_back(static_cast<double>(load::thread_cpu_ns() - cpu_started) / 1e3);
            wall.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        }
    }
    row.wall_ms = load::median(wall);
    row.cpu_us = load::median(cpu);
    return row;
}

std::string pool_host(const std::vector<std::unique_ptr<load::CannedDaemon>> &daemons)
{
    std::string host = "HOST=";
    for (std::size_t i = 0; i < daemons.size(); i++)
        host += (i > 0 ? "," : "") + std::string("127.0.0.1:") + std::to_string(daemons[i]->port());
    return host + "\n";
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (int status = parse_options(argc, argv, &options); status != 0)
        return status < 0 ? 0 : status;
    std::string error;
    std::unique_ptr<hostkit::Plugin> plugin = hostkit::Plugin::load(options.plugin, &error);
    if (!plugin) {
        std::fprintf(stderr, "mtacli_user_groups_load: %s\n", error.c_str());
        return 2;
    }

    const auto make_pool = [&](long delay_ms) {
        std::vector<std::unique_ptr<load::CannedDaemon>> daemons;
        for (int i = 0; i < options.daemons; i++)
            daemons.push_back(std::make_unique<load::CannedDaemon>(2, nullptr, std::chrono::milliseconds(delay_ms)));
        return daemons;
    };
    const std::string mapping = options.no_mapping ? "" : "USER_BY_RECIPIENT=local_part\nMAX_USER_GROUPS=32\n";
    const auto settings_for = [&](const std::vector<std::unique_ptr<load::CannedDaemon>> &daemons) {
        return pool_host(daemons) + "TIMEOUT=30\nDEBUG=0\n" + mapping;
    };

    bool pass = true;
    {
        const auto daemons = make_pool(options.delay_ms);
        for (const auto &daemon : daemons)
            if (daemon->port() == 0) {
                std::fprintf(stderr, "mtacli_user_groups_load: a daemon did not start: %s\n",
                             daemon->failure().c_str());
                return 2;
            }
        const load::WrittenOptionsFile file("127.0.0.1", daemons.front()->port(), settings_for(daemons));
        hostkit::PluginSystem system(plugin->calls(), file.path(), "mtacli_user_groups_load");
        if (!system.started()) {
            std::fprintf(stderr, "mtacli_user_groups_load: %s\n", system.failure().c_str());
            return 2;
        }
        std::printf("%d daemons answering %ld ms after each request, %ld messages a row, %s\n", options.daemons,
                    options.delay_ms, options.messages, options.no_mapping ? "no mapping" : "USER_BY_RECIPIENT");
        std::printf("%6s %12s %14s %12s %9s\n", "users", "median_ms", "cpu_us/msg", "vs_1_user", "failures");
        run_row(plugin->calls(), system.get(), 1, std::min(options.messages, 20L)); // warm-up
        double first_wall = 0;
        for (const int users : options.users) {
            const RowResult row = run_row(plugin->calls(), system.get(), users, options.messages);
            if (first_wall == 0)
                first_wall = row.wall_ms;
            std::printf("%6d %12.2f %14.1f %11.2fx %9ld\n", users, row.wall_ms, row.cpu_us, row.wall_ms / first_wall,
                        row.failures);
            if (!row.first_failure.empty())
                std::printf("       first failure: %s\n", row.first_failure.c_str());
            pass = pass && row.failures == 0;
        }
    }

    if (options.soak > 0) {
        const auto daemons = make_pool(0);
        const load::WrittenOptionsFile file("127.0.0.1", daemons.front()->port(), settings_for(daemons));
        hostkit::PluginSystem system(plugin->calls(), file.path(), "mtacli_user_groups_load");
        if (!system.started()) {
            std::fprintf(stderr, "mtacli_user_groups_load: %s\n", system.failure().c_str());
            return 2;
        }
        const int users = *std::max_element(options.users.begin(), options.users.end());
        run_row(plugin->calls(), system.get(), users, 1000); // the allocator's and the node cache's first use
        const load::Census before = load::take_census(daemons.front()->port());
        const RowResult row = run_row(plugin->calls(), system.get(), users, options.soak, false);
        const load::Census after = load::take_census(daemons.front()->port());
        std::printf("soak: %ld messages for %d users: %ld failures, descriptors %ld -> %ld, resident %ld -> %ld KiB, "
                    "client TIME_WAIT %ld\n",
                    options.soak, users, row.failures, before.descriptors, after.descriptors, before.resident_kib,
                    after.resident_kib, after.client_time_wait);
        if (!row.first_failure.empty())
            std::printf("      first failure: %s\n", row.first_failure.c_str());
        pass = pass && row.failures == 0 && after.descriptors == before.descriptors &&
               after.resident_kib - before.resident_kib <= 512;
    }
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
