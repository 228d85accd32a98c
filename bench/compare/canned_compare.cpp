// canned_compare.cpp - the interleaved rounds, the checks and the table.
#include "canned_compare.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "alloc_counter.h"
#include "allocation_census.h"
#include "canned_daemon.h"
#include "client_pass.h"
#include "floor_client.h"
#include "host_message.h"
#include "message_file.h"
#include "written_options_file.h"
#include "plot.h"
#include "plugin_loader.h"
#include "request_capture.h"
#include "spamc_client.h"
#include "spread.h"
#include "syscall_count.h"
#include "system_session.h"

namespace compare {
namespace {

// Calls made before the allocation counter is first read, so that work a client does once does not
// show up as a cost of each message. The 2000 calls after them are averaged, so one stray
// allocation moves the figure by only 0.0005.
constexpr long kWarmUp = 200;
constexpr long kAllocationMessages = 2000;
// Two message counts for one and the same child command, 5000 apart, so that what the child does
// once (loading the plug-in, building the message) can be told from what it does for each message.
constexpr long kCountedFew = 200;
constexpr long kCountedMany = 5200;
// Share of the daemon threads' CPU capacity above which print_table marks a row. With six daemon
// threads, 0.8 stands for 4.8 CPU seconds spent in each second of wall time.
constexpr double kBusyDaemon = 0.8;

// The values index every per-client array, so the order is part of the code: tables filled by
// position, such as the clients and the plot series in run_canned_compare, must follow it. kSpamc
// has to stay last of the four, because arrays sized kSpamc hold just the three clients before it,
// and kClients is the count.
enum Client { kPlugin, kFloor, kFloorHalfClose, kSpamc, kClients };
// As the count pass and the plot's data name them.
const char *const kClientNames[kClients] = {"plug-in", "floor", "floor-hc", "spamc"};
// Runs parallel to kFloors: index f picks the client there and its way of closing here, so a
// change to one list needs the same change in the other.
constexpr FloorClose kFloorClose[] = {FloorClose::after_daemon, FloorClose::half_close};
constexpr Client kFloors[] = {kFloor, kFloorHalfClose};

// Powers of two below the core count, then the core count itself: 6 cores give 1, 2, 4, 6 and 8
// cores give 1, 2, 4, 8. The strict comparison in the loop keeps a core count that is a power of
// two from appearing twice, and the last push keeps the list from being empty, even for one core.
std::vector<int> default_threads(int cores)
{
    std::vector<int> threads;
    for (int t = 1; t < cores; t *= 2)
        threads.push_back(t);
    threads.push_back(cores);
    return threads;
}

// Everything one message size needs: the message, the plug-in's system.
struct SizeSetup {
    // Members are initialised in the order they are declared below, not in the order written here,
    // and each step leans on an earlier one: request and file are made from message, and system
    // starts from the options file, which must be written by then. Moving a declaration can
    // therefore break the start. Destruction runs the other way, so the system goes first.
    SizeSetup(const hostkit::PluginCalls &calls, std::size_t bytes, std::uint16_t port)
        : message(load::make_message(bytes)), request(spamc_request(message)), file(message_bytes(message)),
          options("127.0.0.1", port, plugin_settings(bytes)), system(calls, options.path(), "mtacli_compare")
    {
    }
    load::HostMessage message;
    std::string request;
    MessageFile file;
    load::WrittenOptionsFile options;
    hostkit::PluginSystem system;
};

// What run_checks found for one message size. The arrays sized kSpamc have no slot for spamc, so
// indexing them with kSpamc would run past their end.
struct Checks {
    bool same_bytes = false;
    std::size_t bytes[kClients] = {};
    std::string spamc_first_line;
    double allocations[kSpamc] = {};
    std::vector<std::pair<std::string, long>> plugin_allocations_by_call;
    SyscallCount calls[kSpamc];
};

// Without a line end, find returns npos and substr hands back the whole text, so an empty capture
// simply gives an empty line.
std::string first_line(const std::string &request) { return request.substr(0, request.find("\r\n")); }

// Works in three steps: capture what each client sends, count heap allocations in this process,
// then count system calls in child processes. The captures use ports that capture_request
// supplies; only the two counting steps talk to the daemon at daemon_port.
Checks run_checks(const CompareOptions &options, const hostkit::PluginCalls &calls, SizeSetup &setup, std::size_t bytes,
                  std::uint16_t daemon_port)
{
    Checks checks;
    // The plug-in learns its port from its options file, and setup.system is already bound to the
    // daemon's port, so the capture needs a file and a system of its own. The settings are the
    // same as in the timed rounds, which makes the captured bytes stand for those runs.
    const std::string plugin_request = capture_request([&](std::uint16_t port) {
        const load::WrittenOptionsFile file("127.0.0.1", port, plugin_settings(bytes));
        const hostkit::PluginSystem system(calls, file.path(), "mtacli_compare");
        if (system.started())
            load::run_message(calls, system.get(), setup.message);
    });
    const std::string spamc_request_bytes =
        capture_request([&](std::uint16_t port) { run_spamc(options.spamc, "127.0.0.1", port, setup.file.path()); });
    const std::string wanted = message_bytes(setup.message);
    // The first blank line ends spamc's header, and the message starts 4 bytes later. The npos
    // test below has to come before the substr, since npos + 4 wraps around to 3 and would compare
    // the wrong part of the request.
    const std::size_t spamc_body = spamc_request_bytes.find("\r\n\r\n");
    checks.bytes[kPlugin] = plugin_request.size();
    checks.bytes[kSpamc] = spamc_request_bytes.size();
    checks.spamc_first_line = first_line(spamc_request_bytes);
    checks.same_bytes = plugin_request == setup.request && spamc_body != std::string::npos &&
                        spamc_request_bytes.substr(spamc_body + 4) == wanted;
    // The floors send setup.request as it is, so this checks that neither way of closing cuts the
    // request short. One difference leaves same_bytes false for good.
    for (int f = 0; f < 2; f++) {
        const std::string floor_request =
            capture_request([&](std::uint16_t port) { floor_exchange(port, setup.request, kFloorClose[f]); });
        checks.bytes[kFloors[f]] = floor_request.size();
        checks.same_bytes = checks.same_bytes && floor_request == setup.request;
    }

    // Gives the mean number of allocations per call: 6000 over the 2000 counted calls gives 3.00.
    // The counter belongs to the calling thread, so this must run on the same thread as `one`;
    // work that `one` handed to another thread would not be seen.
    auto allocations = [&](const std::function<void()> &one) {
        for (long i = 0; i < kWarmUp; i++)
            one();
        const std::uint64_t before = thread_allocations();
        for (long i = 0; i < kAllocationMessages; i++)
            one();
        return static_cast<double>(thread_allocations() - before) / kAllocationMessages;
    };
    // On a thread of its own, as the timed passes run; the main thread's
    // count would hold nothing else either, but this keeps it plain.
    std::thread([&] {
        // The references captured here stay valid because the thread is joined before run_checks
        // goes on, and that join also makes its writes to checks visible to this thread.
        checks.allocations[kPlugin] = allocations([&] { load::run_message(calls, setup.system.get(), setup.message); });
        for (int f = 0; f < 2; f++)
            checks.allocations[kFloors[f]] =
                allocations([&] { floor_exchange(daemon_port, setup.request, kFloorClose[f]); });
        // By now the plug-in has handled 2200 messages on this thread and this system, so the
        // census shows the steady state and should be read beside the average above.
        checks.plugin_allocations_by_call = allocations_by_call(calls, setup.system.get(), setup.message);
    }).join();

    // With both tools set to "none" no child is started, and the calls entries keep their default
    // values, which call_list reports as not counted.
    const SyscallCounters counters{options.perf, options.strace};
    if (counters.perf != "none" || counters.strace != "none") {
        // The child talks to this process's daemon and gets exactly one size, the one count_pass
        // takes from the front of its list. --plugin is passed on only when it was given;
        // otherwise the child falls back to the same default path as the parent.
        std::vector<std::string> child{"--port", std::to_string(daemon_port), "--sizes", std::to_string(bytes)};
        if (!options.plugin.empty()) {
            child.push_back("--plugin");
            child.push_back(options.plugin);
        }
        // In Client order, and spelled as take_count_pass accepts them. kClientNames will not do
        // here, as "plug-in" would be refused.
        const char *const pass_names[kSpamc] = {"plugin", "floor", "floor-hc"};
        for (int c = 0; c < kSpamc; c++) {
            std::vector<std::string> client_child = child;
            client_child.insert(client_child.end(), {"--count-pass", pass_names[c]});
            checks.calls[c] = count_syscalls(counters, client_child, kCountedFew, kCountedMany);
        }
    }
    return checks;
}

// A failure is reported first, then a zero total as "not counted", and only then figures, for
// example "7.00 system calls: socket 1 connect 1". The names follow the total only when per_call
// holds some. Each piece is cut at 63 characters by snprintf, so a long name cannot overrun the
// buffer.
std::string call_list(const SyscallCount &count)
{
    if (!count.failure.empty())
        return "system calls not counted: " + count.failure;
    if (count.per_message == 0)
        return "system calls not counted (--perf none)";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f system calls%s", count.per_message, count.per_call.empty() ? "" : ":");
    std::string list = text;
    for (const auto &[name, calls] : count.per_call) {
        std::snprintf(text, sizeof text, " %s %.3g", name.c_str(), calls);
        list += text;
    }
    return list;
}

void print_checks(const Checks &c)
{
    std::printf("requests: plug-in %zu bytes, floor %zu bytes, floor-hc %zu bytes, spamc %zu bytes (\"%s\" and its "
                "own header lines); the message itself %s\n",
                c.bytes[kPlugin], c.bytes[kFloor], c.bytes[kFloorHalfClose], c.bytes[kSpamc],
                c.spamc_first_line.c_str(),
                c.same_bytes ? "identical in all four" : "DIFFERS  <- the comparison is not fair");
    std::string by_call;
    for (const auto &[call, made] : c.plugin_allocations_by_call)
        by_call += (by_call.empty() ? "" : ", ") + call + " " + std::to_string(made);
    std::printf("per message, plug-in:  %.2f heap allocations (%s), %s\n", c.allocations[kPlugin],
                by_call.empty() ? "none" : by_call.c_str(), call_list(c.calls[kPlugin]).c_str());
    // The width of 9 is that of "floor-hc:", so the figures of both floors line up.
    for (Client f : kFloors)
        std::printf("per message, %-9s %.2f heap allocations, %s\n", (std::string(kClientNames[f]) + ":").c_str(),
                    c.allocations[f], call_list(c.calls[f]).c_str());
}

// One row of the table: all rounds at one thread count. rates holds one entry per round, busiest
// the highest daemon share of a round, and failures the sum over the rounds.
struct Point {
    int threads = 0;
    std::vector<double> rates[kClients];
    double busiest[kClients] = {};
    long failures[kClients] = {};
    double rate(int client) const { return spread_of(rates[client]).median; }
    // The widest round-to-round range of a client, over its median.
    double widest_range() const
    {
        // Rounds of 90, 100 and 110 messages per second give (110 - 90) / 100 = 0.2, shown as 20%.
        // A client whose median is zero is passed over, as the division would have no meaning.
        double widest = 0;
        for (const std::vector<double> &r : rates) {
            const Spread spread = spread_of(r);
            if (spread.median > 0)
                widest = std::max(widest, (spread.high - spread.low) / spread.median);
        }
        return widest;
    }
};

void print_table(std::size_t bytes, const std::vector<Point> &points, int repeats, int daemon_threads)
{
    std::printf("\n%zu-byte messages, messages per second (median of %d interleaved rounds)\n", bytes, repeats);
    std::printf("%7s %9s %9s %9s %8s %10s %8s %9s %8s %8s %8s %8s %11s %8s %17s\n", "threads", "plug-in", "floor",
                "floor-hc", "spamc", "plug/floor", "plug/hc", "plug/spamc", "x1 plug", "x1 floor", "x1 hc", "x1 spamc",
                "daemon busy", "range", "failures p/f/h/s");
    // The x1 columns divide by the first row, so the order of the thread list decides what they
    // mean. The list is never empty here, because an empty option is replaced by default_threads.
    const Point &one = points.front();
    for (const Point &p : points) {
        double busiest = 0;
        std::string failures;
        for (int c = 0; c < kClients; c++) {
            // spamc's share is left out, so the mark speaks only for the plug-in and the floors. A
            // share of 0.85 prints as 85% with the mark; exactly 0.80 prints without it.
            if (c != kSpamc)
                busiest = std::max(busiest, p.busiest[c]);
            failures += (c == 0 ? "" : "/") + std::to_string(p.failures[c]);
        }
        std::printf("%7d %9.0f %9.0f %9.0f %8.0f %10.2f %8.2f %9.1f %8.2f %8.2f %8.2f %8.2f %10.0f%% %7.0f%% %17s%s\n",
                    p.threads, p.rate(kPlugin), p.rate(kFloor), p.rate(kFloorHalfClose), p.rate(kSpamc),
                    p.rate(kPlugin) / p.rate(kFloor), p.rate(kPlugin) / p.rate(kFloorHalfClose),
                    p.rate(kPlugin) / p.rate(kSpamc), p.rate(kPlugin) / one.rate(kPlugin),
                    p.rate(kFloor) / one.rate(kFloor), p.rate(kFloorHalfClose) / one.rate(kFloorHalfClose),
                    p.rate(kSpamc) / one.rate(kSpamc), busiest * 100, p.widest_range() * 100, failures.c_str(),
                    busiest > kBusyDaemon ? "  <- the daemon may set the pace" : "");
    }
    std::printf("(floor: no half-close, waits for the daemon's close; floor-hc (hc): half-closes; x1: throughput "
                "over one thread's; daemon busy: the busiest plug-in or floor round's canned-daemon CPU over wall "
                "time x its %d threads; range: the widest (highest - lowest) / median of one client over the rounds; "
                "failures: messages without an answer, plug-in/floor/floor-hc/spamc, over all rounds)\n",
                daemon_threads);
}

} // namespace

std::string plugin_settings(std::size_t message_bytes)
{
    // Small messages get the fixed 100000 bytes, larger ones their own size plus 1024: 4096 gives
    // 100000, and 102400 gives 103424. The template argument is needed because the literal is an
    // int and std::max wants both operands of one type.
    const std::size_t buffer = std::max<std::size_t>(100000, message_bytes + 1024);
    return "TIMEOUT=30\nDEBUG=0\nUSE_CHECK=1\nMESSAGE_BUFFER_SIZE=" + std::to_string(buffer) + "\n";
}

// Everything before the loops costs the same whatever count_messages is; only the loops grow with
// it. The first failed message ends the pass with 1, since a shortened run would give a wrong
// figure per message.
int count_pass(const CompareOptions &options)
{
    const std::size_t bytes = options.sizes.front();
    const load::HostMessage message = load::make_message(bytes);
    // parse_options lets only three names through, so whatever is neither "plugin" nor "floor"
    // here is "floor-hc". This branch returns without loading the plug-in, which keeps the
    // loader's calls out of the floors' totals.
    if (options.count_client != "plugin") {
        const FloorClose how = options.count_client == "floor" ? FloorClose::after_daemon : FloorClose::half_close;
        const std::string request = spamc_request(message);
        for (long i = 0; i < options.count_messages; i++)
            if (!floor_exchange(options.port, request, how))
                return 1;
        return 0;
    }
    std::string error;
    const std::unique_ptr<hostkit::Plugin> plugin =
        hostkit::Plugin::load(options.plugin.empty() ? MTACLI_COMPARE_DEFAULT_PLUGIN : options.plugin, &error);
    if (!plugin)
        return 2;
    const load::WrittenOptionsFile file("127.0.0.1", options.port, plugin_settings(bytes));
    const hostkit::PluginSystem system(plugin->calls(), file.path(), "mtacli_compare");
    if (!system.started())
        return 2;
    // run_message leaves `call` null when the message went through; the timed plug-in client below
    // relies on the same test.
    for (long i = 0; i < options.count_messages; i++)
        if (load::run_message(plugin->calls(), system.get(), message).call != nullptr)
            return 1;
    return 0;
}

std::string compared_plugin_path(const CompareOptions &options)
{
    return options.plugin.empty() ? MTACLI_COMPARE_DEFAULT_PLUGIN : options.plugin;
}

std::unique_ptr<hostkit::Plugin> load_compared_plugin(const CompareOptions &options)
{
    std::string error;
    std::unique_ptr<hostkit::Plugin> plugin = hostkit::Plugin::load(compared_plugin_path(options), &error);
    if (!plugin)
        std::fprintf(stderr, "mtacli_compare: %s\n", error.c_str());
    return plugin;
}

// For each size it builds the set-up, runs the checks, times the rounds and prints the table, and
// it draws the plot last. Start-up errors return 2 at once, while differing bytes and failed
// messages are only noted in all_good, so every table is still printed before the status becomes
// 1.
int run_canned_compare(const CompareOptions &options)
{
    // sysconf returns -1 when it cannot tell; the lower bound turns that into one core, so
    // default_threads still gets a usable number.
    const int cores = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    const std::vector<int> threads = options.threads.empty() ? default_threads(cores) : options.threads;
    // Declared ahead of the daemon and of each SizeSetup, and so destroyed after them: the systems
    // call into this plug-in until their own end.
    const std::unique_ptr<hostkit::Plugin> plugin = load_compared_plugin(options);
    if (!plugin)
        return 2;
    const load::CannedDaemon daemon(options.daemon_threads);
    if (daemon.port() == 0) {
        std::fprintf(stderr, "mtacli_compare: the canned daemon did not start: %s\n", daemon.failure().c_str());
        return 2;
    }
    const hostkit::PluginCalls &calls = plugin->calls();
    std::printf("plug-in: %s\nspamc: %s\nmachine: %d cores\n", compared_plugin_path(options).c_str(),
                options.spamc.c_str(), cores);
    std::printf("daemon: canned, 127.0.0.1:%u, %d epoll threads, backlog %d, answers at once\n", daemon.port(),
                daemon.workers(), load::CannedDaemon::kBacklog);
    std::printf("per point: %ld messages (%ld at larger sizes) for the plug-in and the floor, %ld for spamc; "
                "%d interleaved rounds\n",
                options.messages, options.large_messages, options.spamc_messages, options.repeats);

    bool all_good = true;
    std::vector<PlotPanel> panels;
    for (std::size_t s = 0; s < options.sizes.size(); s++) {
        const std::size_t bytes = options.sizes[s];
        SizeSetup setup(calls, bytes, daemon.port());
        if (!setup.system.started() || setup.file.path().empty()) {
            std::fprintf(stderr, "mtacli_compare: %s\n",
                         setup.system.started() ? "cannot write the message file" : setup.system.failure().c_str());
            return 2;
        }
        std::printf("\n== %zu-byte messages ==\n", bytes);
        // The daemon's counters run on for its whole life, so the losses of the checks are the
        // difference between two readings.
        const std::uint64_t broken_before = daemon.counts().broken();
        const Checks checks = run_checks(options, calls, setup, bytes, daemon.port());
        print_checks(checks);
        std::printf("daemon: %llu connections lost during the checks and the counting passes\n",
                    static_cast<unsigned long long>(daemon.counts().broken() - broken_before));
        all_good = all_good && checks.same_bytes;
        // Progress goes to stderr during the long rounds; without the flush, a redirected stdout
        // would hold the checks back until much later.
        std::fflush(stdout);

        // Goes by position in --sizes, not by the number of bytes: the first size listed gets the
        // full message count.
        const long fast_messages = s == 0 ? options.messages : options.large_messages;
        // Listed in Client order, because the loops below pick a client by its index. Every thread
        // of a pass calls the same function, so the threads share one plug-in system and one
        // request text.
        const OneMessage clients[kClients] = {
            [&](int, double *) { return load::run_message(calls, setup.system.get(), setup.message).call == nullptr; },
            [&](int, double *) { return floor_exchange(daemon.port(), setup.request, FloorClose::after_daemon); },
            [&](int, double *) { return floor_exchange(daemon.port(), setup.request, FloorClose::half_close); },
            [&](int, double *) { return run_spamc(options.spamc, "127.0.0.1", daemon.port(), setup.file.path()).ok; },
        };
        std::vector<Point> points;
        for (int t : threads) {
            Point point;
            point.threads = t;
            // Rounds are the outer loop and clients the inner one, giving p f h s, p f h s and so
            // on. Swapped, all rounds of one client would run back to back, and a slow spell of
            // the machine would fall on that client alone.
            for (int round = 0; round < options.repeats; round++)
                for (int c = 0; c < kClients; c++) {
                    const PassResult pass =
                        run_pass(t, c == kSpamc ? options.spamc_messages : fast_messages, clients[c], &daemon);
                    point.rates[c].push_back(pass.per_second());
                    point.busiest[c] = std::max(point.busiest[c], pass.daemon_busy);
                    point.failures[c] += pass.failures;
                }
            std::fprintf(
                stderr, "%zu bytes, %d threads: plug-in %.0f, floor %.0f, floor-hc %.0f, spamc %.0f messages/s\n",
                bytes, t, point.rate(kPlugin), point.rate(kFloor), point.rate(kFloorHalfClose), point.rate(kSpamc));
            // A single failed message in any round is enough for exit status 1, though the run
            // carries on.
            for (long failures : point.failures)
                all_good = all_good && failures == 0;
            points.push_back(std::move(point));
        }
        print_table(bytes, points, options.repeats, daemon.workers());
        PlotPanel panel{bytes, {}};
        for (const Point &p : points) {
            PlotPoint plotted{p.threads, {}};
            // Keeps Client order, which the series list handed to draw_plot must match entry by
            // entry.
            for (const std::vector<double> &rates : p.rates)
                plotted.rates.push_back(spread_of(rates));
            panel.points.push_back(std::move(plotted));
        }
        panels.push_back(std::move(panel));
        std::fflush(stdout);
    }
    const load::CannedDaemon::Counts counts = daemon.counts();
    std::printf("\ndaemon over the whole run: %llu answers, %s, deepest accept queue %llu of %d\n",
                static_cast<unsigned long long>(counts.answered), load::CannedDaemon::describe_broken(counts).c_str(),
                static_cast<unsigned long long>(counts.deepest_queue), load::CannedDaemon::kBacklog);
    // Comes after all the tables, so a plot that cannot be drawn changes the status to 2 but loses
    // no figures.
    if (!options.plot.empty()) {
        const std::vector<PlotSeries> series = {
            {kClientNames[kPlugin], "plug-in (dlopen, host calls)"},
            {kClientNames[kFloor], "floor, no half-close (waits for the daemon to close)"},
            {kClientNames[kFloorHalfClose], "floor, half-closes after the request"},
            {kClientNames[kSpamc], "spamc started per message"},
        };
        const std::string failure = draw_plot(options.gnuplot, options.plot, series, panels, cores);
        if (!failure.empty()) {
            std::fprintf(stderr, "mtacli_compare: %s\n", failure.c_str());
            return 2;
        }
        std::printf("plot: %s\n", options.plot.c_str());
    }
    return all_good ? 0 : 1;
}

} // namespace compare
