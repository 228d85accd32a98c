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
#include "options_file.h"
#include "plot.h"
#include "plugin_loader.h"
#include "request_capture.h"
#include "spamc_client.h"
#include "syscall_count.h"
#include "system_session.h"

namespace compare {
namespace {

constexpr long kWarmUp = 200;
constexpr long kAllocationMessages = 2000;
constexpr long kTracedFew = 200;
constexpr long kTracedMany = 2200;
constexpr double kBusyDaemon = 0.8;

enum Client { kPlugin, kFloor, kSpamc, kClients };
const char *const kClientNames[kClients] = {"plug-in", "floor", "spamc"};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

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
    SizeSetup(const hostkit::PluginCalls &calls, std::size_t bytes, std::uint16_t port)
        : message(load::make_message(bytes)), request(spamc_request(message)), file(message_bytes(message)),
          options("127.0.0.1", port, plugin_settings(bytes)), system(calls, options.path(), "mtacli_compare")
    {
    }
    load::HostMessage message;
    std::string request;
    MessageFile file;
    load::OptionsFile options;
    hostkit::PluginSystem system;
};

struct Checks {
    bool same_bytes = false;
    std::size_t plugin_bytes = 0, floor_bytes = 0, spamc_bytes = 0;
    std::string spamc_first_line;
    double plugin_allocations = 0, floor_allocations = 0;
    std::vector<std::pair<std::string, long>> plugin_allocations_by_call;
    SyscallCount plugin_calls, floor_calls;
};

std::string first_line(const std::string &request) { return request.substr(0, request.find("\r\n")); }

Checks run_checks(const CompareOptions &options, const hostkit::PluginCalls &calls, SizeSetup &setup, std::size_t bytes,
                  std::uint16_t daemon_port)
{
    Checks checks;
    const std::string plugin_request = capture_request([&](std::uint16_t port) {
        const load::OptionsFile file("127.0.0.1", port, plugin_settings(bytes));
        const hostkit::PluginSystem system(calls, file.path(), "mtacli_compare");
        if (system.started())
            load::run_message(calls, system.get(), setup.message);
    });
    const std::string floor_request = capture_request([&](std::uint16_t port) { floor_exchange(port, setup.request); });
    const std::string spamc_request_bytes =
        capture_request([&](std::uint16_t port) { run_spamc(options.spamc, "127.0.0.1", port, setup.file.path()); });
    const std::string wanted = message_bytes(setup.message);
    const std::size_t spamc_body = spamc_request_bytes.find("\r\n\r\n");
    checks.plugin_bytes = plugin_request.size();
    checks.floor_bytes = floor_request.size();
    checks.spamc_bytes = spamc_request_bytes.size();
    checks.spamc_first_line = first_line(spamc_request_bytes);
    checks.same_bytes = plugin_request == setup.request && floor_request == setup.request &&
                        spamc_body != std::string::npos && spamc_request_bytes.substr(spamc_body + 4) == wanted;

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
        checks.plugin_allocations = allocations([&] { load::run_message(calls, setup.system.get(), setup.message); });
        checks.floor_allocations = allocations([&] { floor_exchange(daemon_port, setup.request); });
        checks.plugin_allocations_by_call = allocations_by_call(calls, setup.system.get(), setup.message);
    }).join();

    if (options.strace != "none") {
        std::vector<std::string> child{"--port", std::to_string(daemon_port), "--sizes", std::to_string(bytes)};
        if (!options.plugin.empty()) {
            child.push_back("--plugin");
            child.push_back(options.plugin);
        }
        std::vector<std::string> plugin_child = child, floor_child = child;
        plugin_child.insert(plugin_child.end(), {"--count-pass", "plugin"});
        floor_child.insert(floor_child.end(), {"--count-pass", "floor"});
        checks.plugin_calls = count_syscalls(options.strace, plugin_child, kTracedFew, kTracedMany);
        checks.floor_calls = count_syscalls(options.strace, floor_child, kTracedFew, kTracedMany);
    }
    return checks;
}

std::string call_list(const SyscallCount &count)
{
    if (!count.failure.empty())
        return "system calls not counted: " + count.failure;
    if (count.per_call.empty())
        return "system calls not counted (--strace none)";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f system calls:", count.per_message);
    std::string list = text;
    for (const auto &[name, calls] : count.per_call) {
        std::snprintf(text, sizeof text, " %s %.3g", name.c_str(), calls);
        list += text;
    }
    return list;
}

void print_checks(const Checks &c)
{
    std::printf("requests: plug-in %zu bytes, floor %zu bytes, spamc %zu bytes (\"%s\" and its own header lines); "
                "the message itself %s\n",
                c.plugin_bytes, c.floor_bytes, c.spamc_bytes, c.spamc_first_line.c_str(),
                c.same_bytes ? "identical in all three" : "DIFFERS  <- the comparison is not fair");
    std::string by_call;
    for (const auto &[call, made] : c.plugin_allocations_by_call)
        by_call += (by_call.empty() ? "" : ", ") + call + " " + std::to_string(made);
    std::printf("per message, plug-in: %.2f heap allocations (%s), %s\n", c.plugin_allocations,
                by_call.empty() ? "none" : by_call.c_str(), call_list(c.plugin_calls).c_str());
    std::printf("per message, floor:   %.2f heap allocations, %s\n", c.floor_allocations,
                call_list(c.floor_calls).c_str());
}

struct Point {
    int threads = 0;
    std::vector<double> rates[kClients];
    double busiest[kClients] = {0, 0, 0};
    long failures[kClients] = {0, 0, 0};
    double rate(int client) const { return median(rates[client]); }
};

void print_table(std::size_t bytes, const std::vector<Point> &points, int repeats, int daemon_threads)
{
    std::printf("\n%zu-byte messages, messages per second (median of %d interleaved rounds)\n", bytes, repeats);
    std::printf("%7s %10s %10s %9s %10s %10s %8s %8s %8s %12s %15s\n", "threads", "plug-in", "floor", "spamc",
                "plug/floor", "plug/spamc", "x1 plug", "x1 floor", "x1 spamc", "daemon busy", "failures p/f/s");
    const Point &one = points.front();
    for (const Point &p : points) {
        const double busiest = std::max(p.busiest[kPlugin], p.busiest[kFloor]);
        const std::string failures = std::to_string(p.failures[kPlugin]) + "/" + std::to_string(p.failures[kFloor]) +
                                     "/" + std::to_string(p.failures[kSpamc]);
        std::printf("%7d %10.0f %10.0f %9.0f %10.2f %10.1f %8.2f %8.2f %8.2f %11.0f%% %15s%s\n", p.threads,
                    p.rate(kPlugin), p.rate(kFloor), p.rate(kSpamc), p.rate(kPlugin) / p.rate(kFloor),
                    p.rate(kPlugin) / p.rate(kSpamc), p.rate(kPlugin) / one.rate(kPlugin),
                    p.rate(kFloor) / one.rate(kFloor), p.rate(kSpamc) / one.rate(kSpamc), busiest * 100,
                    failures.c_str(), busiest > kBusyDaemon ? "  <- the daemon may set the pace" : "");
    }
    std::printf("(x1: throughput over one thread's; daemon busy: the busiest plug-in or floor round's "
                "canned-daemon CPU over wall time x its %d threads; failures: messages without an answer, "
                "plug-in/floor/spamc, over all rounds)\n",
                daemon_threads);
}

} // namespace

std::string plugin_settings(std::size_t message_bytes)
{
    const std::size_t buffer = std::max<std::size_t>(100000, message_bytes + 1024);
    return "TIMEOUT=30\nDEBUG=0\nUSE_CHECK=1\nMESSAGE_BUFFER_SIZE=" + std::to_string(buffer) + "\n";
}

int count_pass(const CompareOptions &options)
{
    const std::size_t bytes = options.sizes.front();
    const load::HostMessage message = load::make_message(bytes);
    if (options.count_client == "floor") {
        const std::string request = spamc_request(message);
        for (long i = 0; i < options.count_messages; i++)
            if (!floor_exchange(options.port, request))
                return 1;
        return 0;
    }
    std::string error;
    const std::unique_ptr<hostkit::Plugin> plugin =
        hostkit::Plugin::load(options.plugin.empty() ? MTACLI_COMPARE_DEFAULT_PLUGIN : options.plugin, &error);
    if (!plugin)
        return 2;
    const load::OptionsFile file("127.0.0.1", options.port, plugin_settings(bytes));
    const hostkit::PluginSystem system(plugin->calls(), file.path(), "mtacli_compare");
    if (!system.started())
        return 2;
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

int run_canned_compare(const CompareOptions &options)
{
    const int cores = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    const std::vector<int> threads = options.threads.empty() ? default_threads(cores) : options.threads;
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
        const std::uint64_t broken_before = daemon.counts().broken();
        const Checks checks = run_checks(options, calls, setup, bytes, daemon.port());
        print_checks(checks);
        std::printf("daemon: %llu connections lost during the counting passes (strace slows the clients)\n",
                    static_cast<unsigned long long>(daemon.counts().broken() - broken_before));
        all_good = all_good && checks.same_bytes;
        std::fflush(stdout);

        const long fast_messages = s == 0 ? options.messages : options.large_messages;
        const OneMessage clients[kClients] = {
            [&](int, double *) { return load::run_message(calls, setup.system.get(), setup.message).call == nullptr; },
            [&](int, double *) { return floor_exchange(daemon.port(), setup.request); },
            [&](int, double *) { return run_spamc(options.spamc, "127.0.0.1", daemon.port(), setup.file.path()).ok; },
        };
        std::vector<Point> points;
        for (int t : threads) {
            Point point;
            point.threads = t;
            for (int round = 0; round < options.repeats; round++)
                for (int c = 0; c < kClients; c++) {
                    const PassResult pass =
                        run_pass(t, c == kSpamc ? options.spamc_messages : fast_messages, clients[c], &daemon);
                    point.rates[c].push_back(pass.per_second());
                    point.busiest[c] = std::max(point.busiest[c], pass.daemon_busy);
                    point.failures[c] += pass.failures;
                }
            std::fprintf(stderr, "%zu bytes, %d threads: plug-in %.0f, floor %.0f, spamc %.0f messages/s\n", bytes, t,
                         point.rate(kPlugin), point.rate(kFloor), point.rate(kSpamc));
            all_good = all_good && point.failures[kPlugin] + point.failures[kFloor] + point.failures[kSpamc] == 0;
            points.push_back(std::move(point));
        }
        print_table(bytes, points, options.repeats, daemon.workers());
        PlotPanel panel{bytes, {}};
        for (const Point &p : points)
            panel.points.push_back({p.threads, p.rate(kPlugin), p.rate(kFloor), p.rate(kSpamc)});
        panels.push_back(std::move(panel));
        std::fflush(stdout);
    }
    const load::CannedDaemon::Counts counts = daemon.counts();
    std::printf("\ndaemon over the whole run: %llu answers, %s, deepest accept queue %llu of %d\n",
                static_cast<unsigned long long>(counts.answered), load::CannedDaemon::describe_broken(counts).c_str(),
                static_cast<unsigned long long>(counts.deepest_queue), load::CannedDaemon::kBacklog);
    if (!options.plot.empty()) {
        const std::string failure = draw_plot(options.gnuplot, options.plot, panels, cores);
        if (!failure.empty()) {
            std::fprintf(stderr, "mtacli_compare: %s\n", failure.c_str());
            return 2;
        }
        std::printf("plot: %s\n", options.plot.c_str());
    }
    return all_good ? 0 : 1;
}

} // namespace compare
