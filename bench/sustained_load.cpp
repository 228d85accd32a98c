// sustained_load.cpp - does the plug-in hold its pace and its resources
// over hundreds of thousands of messages?
//
// Starts a canned daemon in this process on 127.0.0.1, loads the plug-in
// as a mail server does (dlopen; this program does not link the host
// layer, so the plug-in brings its own), and for each thread count drives
// one system with that many host threads, messages back to back at full
// speed.  Every interval it prints a sample row; at the end of each run a
// summary against the targets (no failure, last block within 1.2x of the
// first, descriptors flat, resident memory flat within kResidentMarginKib),
// and PASS or FAIL.  The runs follow each other in one process, so the
// TIME_WAIT sockets one run leaves weigh on the next.
//
// --private-net runs it all in a network namespace of its own (loopback
// alone, the kernel's defaults), so nothing of an earlier run or of the
// machine weighs on it.  --no-reuse does the same with
// net.ipv4.tcp_tw_reuse=0 in that namespace: a port in TIME_WAIT is then
// never reused for a new connection, as with a daemon on another host, so
// a client that leaves a TIME_WAIT socket per message runs out of ports
// within a minute (about 28,000 with the default port range) and its
// messages fail.  That mode also holds the client's TIME_WAIT sockets at
// the end of each run to kMostClientTimeWait.
//
// --tls runs every thread count twice, first over plain TCP and then over
// TLS to a second canned daemon (TLS 1.3 with session tickets, a private
// CA made at start), and prints the TLS pace against the plain one; the
// TLS run's summary also shows how many of its handshakes resumed a
// session.
//
// --baseline PATH loads a second plug-in (an older build) beside the
// first and, for each thread count, runs the two in turn, --rounds times,
// each on a system of its own against the same daemon; it ends with the
// median host CPU time a message of each and their ratio, so that two
// builds are compared under the same load on the same machine at the
// same time.
//
// Exit status: 0 every run passed, 1 a run failed, 2 usage or start-up
// error.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "canned_daemon.h"
#include "load_run.h"
#include "written_options_file.h"
#include "plugin_loader.h"
#include "private_network.h"
#include "system_session.h"
#include "tls_acceptor.h"
#include "run_figures.h"

namespace {

constexpr double kMostSlowdown = 1.2;
constexpr long kResidentMarginKib = 512;
constexpr double kBusyDaemon = 0.8;
constexpr long kMostClientTimeWait = 1000;
// A TLS handshake costs the daemon about as much as the client, so the TLS
// daemon gets more threads than the plain one to stay out of the pace.
constexpr int kTlsWorkers = 10;

struct Options {
    long messages = 200000;
    std::vector<int> threads{1, 8};
    std::size_t message_bytes = 4096;
    long interval = 20000;
    std::string plugin = SUSTAINED_LOAD_DEFAULT_PLUGIN;
    bool symbols = false;
    bool private_net = false;
    bool no_reuse = false;
    bool tls = false;
    std::string baseline; // empty: no comparison
    long rounds = 3;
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
        {"", "--messages", "N", take_number(&Options::messages, 1L, 1000000000L), "messages per run (default 200000)"},
        {"", "--threads", "LIST", take_list(&Options::threads, 1, 256),
         "host threads of each run, in order (default 1,8)"},
        {"", "--size", "BYTES", take_number<Options, std::size_t>(&Options::message_bytes, 64, 64 * 1024 * 1024),
         "bytes per message, header and body (default 4096)"},
        {"", "--interval", "N", take_number(&Options::interval, 1L, 1000000000L),
         "messages per sample row (default 20000)"},
        {"", "--plugin", "PATH", keep_text(&Options::plugin),
         "the plug-in to load (default: the one built beside this program)"},
        {"", "--symbols", nullptr, set_true(&Options::symbols), "ask for SYMBOLS (USE_CHECK=0) instead of CHECK"},
        {"", "--private-net", nullptr, set_true(&Options::private_net),
         "run in a network namespace of its own (needs root)"},
        {"", "--no-reuse", nullptr, set_true(&Options::no_reuse),
         "the same, with net.ipv4.tcp_tw_reuse=0 there, as for a daemon on\n"
         "another host; the client's TIME_WAIT at the end is held to " +
             std::to_string(kMostClientTimeWait)},
        {"", "--tls", nullptr, set_true(&Options::tls),
         "each run over plain TCP and then over TLS (TLS=1, resumed sessions)"},
        {"", "--baseline", "PATH", keep_text(&Options::baseline),
         "another plug-in run in turn with the first, for the host CPU\n"
         "time a message of each side by side"},
        {"", "--rounds", "N", take_number(&Options::rounds, 1L, 100L),
         "rounds of the two in turn with --baseline (default 3)"},
        {"-h", "--help", nullptr, set_true(&Options::help), ""},
    };
}

void usage(std::FILE *to)
{
    std::fputs("usage: mtacli_sustained_load [--messages N] [--threads N[,N...]] [--size BYTES]\n"
               "                             [--interval N] [--plugin PATH] [--symbols]\n"
               "                             [--private-net | --no-reuse] [--tls]\n"
               "                             [--baseline PATH [--rounds N]]\n",
               to);
    std::fputs(hostkit::option_help(option_rows(), {.help_column = 17, .short_names = false}).c_str(), to);
}

// 0: go on; otherwise the exit status.
int parse_options(int argc, char **argv, Options *options)
{
    if (const std::string error = load::read_arguments(argc, argv, option_rows(), *options); !error.empty()) {
        std::fprintf(stderr, "mtacli_sustained_load: %s\n", error.c_str());
        usage(stderr);
        return 2;
    }
    if (options->help) {
        usage(stdout);
        return -1;
    }
    return 0;
}

std::string kernel_setting(const char *path)
{
    std::ifstream in(path);
    std::string value;
    std::getline(in, value);
    for (char &c : value)
        if (c == '\t')
            c = ' ';
    return value.empty() ? "?" : value;
}

void print_header()
{
    std::printf("%9s %11s %11s %11s %9s %5s %9s %10s %10s %7s\n", "messages", "us/msg*thr", "us/msg", "cpu_us/msg",
                "failures", "fds", "rss_KiB", "tw_client", "tw_daemon", "daemon");
}

void print_sample(const load::Sample &s, const load::RunResult &result)
{
    std::printf("%9ld %11.1f %11.1f %11.2f %9ld %5ld %9ld %10ld %10ld %6.0f%%\n", s.messages, s.thread_us, s.wall_us,
                s.host_cpu_us, s.failures, s.census.descriptors, s.census.resident_kib, s.census.client_time_wait,
                s.census.daemon_time_wait, s.daemon_busy * 100);
    // The first failure is shown once, under the row where it appears.
    const std::size_t rows = result.samples.size();
    const bool first_row_with_failures = s.failures > 0 && (rows < 2 || result.samples[rows - 2].failures == 0);
    if (result.first_failure && first_row_with_failures) {
        const load::FirstFailure &f = *result.first_failure;
        std::printf("          first failure: message %ld, %s returned %u: %s\n", f.message, f.call.c_str(), f.code,
                    f.text.c_str());
    }
    std::fflush(stdout);
}

struct Verdict {
    bool pass = false;
    double per_second = 0;
    double host_cpu_us = 0; // a message, over the whole run
};

// The summary of one run against the targets; `before` is the daemon's
// counts at the run's start.
Verdict judge(const load::RunResult &result, const load::CannedDaemon &daemon, const load::CannedDaemon::Counts &before,
              bool no_reuse)
{
    const load::Sample &first = result.samples.front();
    const load::Sample &last = result.samples.back();
    const double ratio = last.thread_us / first.thread_us;
    const long resident_growth = last.census.resident_kib - first.census.resident_kib;
    double busiest = 0;
    for (const load::Sample &s : result.samples)
        busiest = std::max(busiest, s.daemon_busy);
    const load::CannedDaemon::Counts counts = daemon.counts();

    const bool no_failure = result.failures == 0;
    const bool steady = ratio <= kMostSlowdown;
    const bool descriptors_flat = last.census.descriptors == first.census.descriptors;
    const bool resident_flat = resident_growth <= kResidentMarginKib;
    const bool few_time_wait = !no_reuse || last.census.client_time_wait < kMostClientTimeWait;
    double seconds = 0;
    for (const load::Sample &s : result.samples)
        seconds += s.seconds;
    const double per_second = seconds > 0 ? last.messages / seconds : 0;
    double host_cpu_us = 0;
    for (const load::Sample &s : result.samples)
        host_cpu_us += s.host_cpu_us * static_cast<double>(s.block);
    host_cpu_us /= static_cast<double>(last.messages);
    std::printf("pace: %ld messages in %.1f s, %.0f messages a second; host CPU %.2f us a message\n", last.messages,
                seconds, per_second, host_cpu_us);
    std::printf("failures: %ld%s\n", result.failures, no_failure ? "" : "  <- target 0");
    std::printf("last block / first block: %.1f / %.1f us = %.2fx%s\n", last.thread_us, first.thread_us, ratio,
                steady ? "" : "  <- target 1.20x at most");
    std::printf("descriptors: %ld before, %ld after the first block, %ld after the last%s\n", result.before.descriptors,
                first.census.descriptors, last.census.descriptors, descriptors_flat ? "" : "  <- target flat");
    std::printf("resident: %ld KiB before, %ld after the first block, %ld after the last (%+ld KiB)",
                result.before.resident_kib, first.census.resident_kib, last.census.resident_kib, resident_growth);
    if (!resident_flat)
        std::printf("  <- target flat within %ld KiB", kResidentMarginKib);
    std::printf("\n");
    std::printf("client TIME_WAIT sockets at the end: %ld", last.census.client_time_wait);
    if (!few_time_wait)
        std::printf("  <- target below %ld", kMostClientTimeWait);
    std::printf("\n");
    std::printf("daemon: busiest block %.0f%% of its %d threads, deepest accept queue %llu of %d, "
                "%s so far%s\n",
                busiest * 100, daemon.workers(), static_cast<unsigned long long>(counts.deepest_queue),
                load::CannedDaemon::kBacklog, load::CannedDaemon::describe_broken(counts).c_str(),
                busiest > kBusyDaemon ? "  <- the daemon may set the pace" : "");
    if (daemon.speaks_tls()) {
        const std::uint64_t handshakes = counts.handshakes - before.handshakes;
        const std::uint64_t resumed = counts.resumed - before.resumed;
        std::printf("TLS: %llu handshakes, %llu of them resumed (%.2f%%)\n",
                    static_cast<unsigned long long>(handshakes), static_cast<unsigned long long>(resumed),
                    handshakes > 0 ? 100.0 * static_cast<double>(resumed) / static_cast<double>(handshakes) : 0);
    }
    const bool pass = no_failure && steady && descriptors_flat && resident_flat && few_time_wait;
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return {pass, per_second, host_cpu_us};
}

// A canned daemon and the options file that points the plug-in at it.
struct Target {
    const char *name;
    const load::CannedDaemon &daemon;
    const load::WrittenOptionsFile &options_file;
};

bool started(const load::CannedDaemon &daemon, const load::WrittenOptionsFile &options_file)
{
    if (daemon.port() == 0) {
        std::fprintf(stderr, "mtacli_sustained_load: the canned daemon did not start: %s\n", daemon.failure().c_str());
        return false;
    }
    if (options_file.path().empty()) {
        std::fprintf(stderr, "mtacli_sustained_load: cannot write the options file\n");
        return false;
    }
    return true;
}

// One plug-in to drive: the one under test, or the baseline beside it.
struct Contender {
    std::string label;
    std::string path;
    std::unique_ptr<hostkit::Plugin> plugin;
};

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (int status = parse_options(argc, argv, &options); status != 0)
        return status < 0 ? 0 : status;
    if (options.private_net || options.no_reuse) {
        if (const std::string failure = load::enter_private_network(options.no_reuse); !failure.empty()) {
            std::fprintf(stderr, "mtacli_sustained_load: %s\n", failure.c_str());
            return 2;
        }
    }

    const std::string settings = std::string("TIMEOUT=30\nDEBUG=0\nUSE_CHECK=") + (options.symbols ? "0" : "1") + "\n";
    const load::CannedDaemon daemon;
    const load::WrittenOptionsFile options_file("127.0.0.1", daemon.port(), settings);
    if (!started(daemon, options_file))
        return 2;
    std::vector<Target> targets{{"plain", daemon, options_file}};

    // Made only with --tls: the PKI, the second daemon and its options.
    std::unique_ptr<load::TlsAcceptor> acceptor;
    std::unique_ptr<load::CannedDaemon> tls_daemon;
    std::unique_ptr<load::WrittenOptionsFile> tls_options_file;
    if (options.tls) {
        acceptor = std::make_unique<load::TlsAcceptor>();
        if (acceptor->ca_file().empty()) {
            std::fprintf(stderr, "mtacli_sustained_load: %s\n", acceptor->failure().c_str());
            return 2;
        }
        tls_daemon = std::make_unique<load::CannedDaemon>(kTlsWorkers, acceptor.get());
        tls_options_file =
            std::make_unique<load::WrittenOptionsFile>("127.0.0.1", tls_daemon->port(),
                                                       settings + "TLS=1\nTLS_CA_FILE=" + acceptor->ca_file() +
                                                           "\nTLS_SERVER_NAME=" + load::PrivatePki::kServerName + "\n");
        if (!started(*tls_daemon, *tls_options_file))
            return 2;
        targets.push_back({"TLS", *tls_daemon, *tls_options_file});
    }

    std::vector<Contender> contenders;
    contenders.push_back({"", options.plugin, nullptr});
    if (!options.baseline.empty()) {
        contenders.front().label = "this";
        contenders.insert(contenders.begin(), Contender{"baseline", options.baseline, nullptr});
    }
    for (Contender &contender : contenders) {
        std::string error;
        contender.plugin = hostkit::Plugin::load(contender.path, &error);
        if (!contender.plugin) {
            std::fprintf(stderr, "mtacli_sustained_load: %s\n", error.c_str());
            return 2;
        }
    }
    const long rounds = options.baseline.empty() ? 1 : options.rounds;

    const load::Census start = load::take_census(daemon.port());
    for (const Contender &contender : contenders)
        std::printf("plug-in%s%s: %s\n", contender.label.empty() ? "" : " ", contender.label.c_str(),
                    contender.path.c_str());
    // Without --tls the lines read as they do for one daemon alone.
    const bool both = targets.size() > 1;
    for (const Target &target : targets)
        std::printf("daemon%s%s%s: 127.0.0.1:%u, %d epoll threads, backlog %d; %s%s\n", both ? " (" : "",
                    both ? target.name : "", both ? ")" : "", target.daemon.port(), target.daemon.workers(),
                    load::CannedDaemon::kBacklog, options.symbols ? "SYMBOLS" : "CHECK",
                    target.daemon.speaks_tls() ? ", TLS 1.3 with session tickets, a private CA" : "");
    std::printf("load: %ld messages of %zu bytes per run, a sample every %ld\n", options.messages,
                options.message_bytes, options.interval);
    std::printf("kernel: ip_local_port_range %s, tcp_max_tw_buckets %s, tcp_tw_reuse %s\n",
                kernel_setting("/proc/sys/net/ipv4/ip_local_port_range").c_str(),
                kernel_setting("/proc/sys/net/ipv4/tcp_max_tw_buckets").c_str(),
                kernel_setting("/proc/sys/net/ipv4/tcp_tw_reuse").c_str());
    std::printf("network namespace: %s; TIME_WAIT sockets at the start: %ld in it\n",
                options.no_reuse      ? "a private one, tcp_tw_reuse set to 0"
                : options.private_net ? "a private one"
                                      : "this process's",
                start.all_time_wait);

    bool all_pass = true;
    for (int threads : options.threads) {
        std::vector<double> per_second;
        for (const Target &target : targets) {
            std::vector<std::vector<double>> host_cpu(contenders.size());
            for (long round = 0; round < rounds; round++) {
                for (std::size_t c = 0; c < contenders.size(); c++) {
                    const Contender &contender = contenders[c];
                    const hostkit::PluginCalls &calls = contender.plugin->calls();
                    hostkit::PluginSystem system(calls, target.options_file.path(), "mtacli_sustained_load");
                    if (!system.started()) {
                        std::fprintf(stderr, "mtacli_sustained_load: %s\n", system.failure().c_str());
                        return 2;
                    }
                    std::printf("\n== %d host thread%s%s%s%s%s ==\n", threads, threads == 1 ? "" : "s",
                                both ? ", " : "", both ? target.name : "", contender.label.empty() ? "" : ", ",
                                contender.label.c_str());
                    print_header();
                    const load::RunShape shape{options.messages, threads, options.message_bytes, options.interval};
                    const load::CannedDaemon::Counts before = target.daemon.counts();
                    const load::RunResult result =
                        load::run_load(calls, system.get(), target.daemon, shape, print_sample);
                    const Verdict verdict = judge(result, target.daemon, before, options.no_reuse);
                    all_pass = verdict.pass && all_pass;
                    host_cpu[c].push_back(verdict.host_cpu_us);
                    if (c + 1 == contenders.size() && round == 0)
                        per_second.push_back(verdict.per_second);
                }
            }
            if (contenders.size() == 2) {
                const double base = load::median(host_cpu[0]);
                const double ours = load::median(host_cpu[1]);
                std::printf("\nhost CPU a message on %d host thread%s%s%s, median of %ld rounds: baseline %.2f us, "
                            "this %.2f us = %.3fx\n",
                            threads, threads == 1 ? "" : "s", both ? ", " : "", both ? target.name : "", rounds, base,
                            ours, base > 0 ? ours / base : 0);
            }
        }
        if (per_second.size() == 2)
            std::printf("\nTLS against plain on %d host thread%s: %.0f / %.0f messages a second = %.2fx\n", threads,
                        threads == 1 ? "" : "s", per_second[1], per_second[0],
                        per_second[0] > 0 ? per_second[1] / per_second[0] : 0);
    }
    std::printf("\nsustained load: %s\n", all_pass ? "PASS" : "FAIL");
    return all_pass ? 0 : 1;
}
