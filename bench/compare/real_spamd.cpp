// real_spamd.cpp - the runs, spamd's CPU from /proc, and the table.
#include "real_spamd.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "canned_compare.h"
#include "client_pass.h"
#include "host_message.h"
#include "message_file.h"
#include "written_options_file.h"
#include "plugin_loader.h"
#include "spamc_client.h"
#include "system_session.h"

namespace compare {
namespace {

// One reading of the daemon's processes. CPU time in it only means something as the difference
// between two readings, since it counts from the start of each process.
struct ProcessTimes {
    long parent = 0; // the process whose times these are
    double cpu = 0;  // seconds: own user and system, and that of its reaped children
    int children = 0;
};

// utime, stime, cutime and cstime of /proc/<pid>/stat, in seconds; its
// parent's pid in *ppid.  False when the process is gone.
bool read_stat(long pid, bool with_reaped, double *cpu, long *ppid)
{
    // A process can end at any time, so a failed open or an empty read is an ordinary outcome here
    // and just gives false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return false;
    // Searching for the last parenthesis also copes with a name that contains one: in "7 (a) b) S
    // 1" the fields start at S.
    const std::size_t name_end = line.rfind(')'); // the command name may hold blanks
    if (name_end == std::string::npos)
        return false;
    std::istringstream fields(line.substr(name_end + 1));
    std::vector<std::string> field; // field[0] is the state, stat's third field
    // Sixteen words are enough, because the highest index used below is 14.
    for (std::string word; fields >> word && field.size() < 16;)
        field.push_back(word);
    if (field.size() < 15)
        return false;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    // Counting from the state as stat's field 3, index 11 is field 14 (utime), 12 is stime, 13
    // cutime and 14 cstime; index 1 is the parent's pid.
    double ticks = std::stod(field[11]) + std::stod(field[12]);
    if (with_reaped)
        ticks += std::stod(field[13]) + std::stod(field[14]);
    *cpu = ticks / tick;
    *ppid = std::stol(field[1]);
    return true;
}

// Adds the parent's own and reaped time to the own time of each live direct child. A child that
// ends between two readings moves from the second part to the first once it is reaped, so its work
// still shows in the difference. If the parent cannot be read, CPU and children stay 0.
ProcessTimes spamd_times(long spamd)
{
    ProcessTimes times;
    times.parent = spamd;
    long ppid = 0;
    if (!read_stat(spamd, true, &times.cpu, &ppid))
        return times;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return times;
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        double cpu = 0;
        // The tests run left to right, so stat is read only for names that are wholly a number.
        // "self" gives 0 and is skipped, as is a process that ended since the directory was read.
        if (pid <= 0 || *end != '\0' || pid == spamd || !read_stat(pid, false, &cpu, &ppid) || ppid != spamd)
            continue;
        times.cpu += cpu;
        times.children++;
    }
    closedir(proc);
    return times;
}

struct Row {
    int threads = 0;
    const char *client = "";
    PassResult pass;
    // Seconds spamd used between the readings just before and just after the pass.
    double spamd_cpu = 0;
    int spamd_children = 0;
};

void print_rows(const std::vector<Row> &rows)
{
    std::printf("\n%7s %-8s %9s %8s %10s %14s %14s %12s %9s\n", "at once", "client", "messages", "msg/s", "ms/msg",
                "client CPU ms", "spamd CPU ms", "client share", "failures");
    for (const Row &r : rows) {
        const double n = static_cast<double>(r.pass.messages);
        // With 0.5 s in the client's threads and 1.5 s extra over 1000 messages this is 2 ms; 38 s
        // of spamd CPU gives 38 ms, and the share is 2 / 40 = 5 %.
        const double client_ms = (r.pass.client_cpu + r.pass.extra_cpu) * 1000 / n;
        const double spamd_ms = r.spamd_cpu * 1000 / n;
        // The ms/msg column divides the whole pass by its messages, so it falls as concurrency
        // rises: 1000 messages in 5 s print 5 ms however many ran at once.
        std::printf("%7d %-8s %9ld %8.1f %10.2f %14.3f %14.2f %11.2f%% %9ld\n", r.threads, r.client, r.pass.messages,
                    r.pass.per_second(), r.pass.seconds * 1000 / n, client_ms, spamd_ms,
                    100 * client_ms / (client_ms + spamd_ms), r.pass.failures);
    }
    std::printf("(ms/msg: wall time per message; client and spamd CPU: user and system per message; client "
                "share: the client's part of the two)\n");
}

} // namespace

int run_real_spamd(const CompareOptions &options)
{
    std::vector<load::HostMessage> messages;
    // Same order as `messages`, so one index picks the same message for both clients. Each entry
    // removes its file when destroyed, so the vector has to outlive the last pass.
    std::vector<std::unique_ptr<MessageFile>> files;
    std::size_t largest = 0;
    for (const std::string &path : options.message_files) {
        std::optional<load::HostMessage> message = read_message(path);
        if (!message) {
            std::fprintf(stderr, "mtacli_compare: cannot read %s\n", path.c_str());
            return 2;
        }
        // read_message() leaves out the empty line, so it is put back here. This must come before
        // the move below, which empties `message`.
        files.push_back(std::make_unique<MessageFile>(message->header + "\r\n" + message->body));
        if (files.back()->path().empty()) {
            std::fprintf(stderr, "mtacli_compare: cannot write a message file\n");
            return 2;
        }
        // The 2 is the CR LF of the empty line. The plug-in's settings are made from this maximum,
        // so all files are read before it starts.
        largest = std::max(largest, message->header.size() + 2 + message->body.size());
        messages.push_back(std::move(*message));
    }
    const std::unique_ptr<hostkit::Plugin> plugin = load_compared_plugin(options);
    if (!plugin)
        return 2;
    const load::WrittenOptionsFile options_file(options.host, options.port, plugin_settings(largest));
    // Declared after the plug-in and the options file, so it is destroyed before both.
    const hostkit::PluginSystem system(plugin->calls(), options_file.path(), "mtacli_compare");
    if (!system.started()) {
        std::fprintf(stderr, "mtacli_compare: %s\n", system.failure().c_str());
        return 2;
    }
    const ProcessTimes start = spamd_times(options.spamd_pid);
    std::printf("plug-in: %s\nspamc: %s\nspamd: %s:%u, pid %ld, %d children at the start\n",
                compared_plugin_path(options).c_str(), options.spamc.c_str(), options.host.c_str(), options.port,
                options.spamd_pid, start.children);
    std::printf("messages: %zu files in turn, %ld per client and concurrency\n", messages.size(),
                options.real_messages);

    const hostkit::PluginCalls &calls = plugin->calls();
    // Shared by both clients and never reset, so a pass carries on where the last one stopped:
    // with 3 files and 10 messages per pass, the second pass starts at index 10 % 3 = 1. The
    // atomic add gives each concurrent caller its own number.
    std::atomic<long> next_message{0};
    auto pick = [&] { return static_cast<std::size_t>(next_message.fetch_add(1)) % messages.size(); };
    const OneMessage clients[2] = {
        [&](int, double *) { return load::run_message(calls, system.get(), messages[pick()]).call == nullptr; },
        [&](int, double *extra_cpu) {
            // spamc's CPU is spent in another process, so it is handed back through `extra_cpu`;
            // the plug-in works in the calling thread and leaves that argument alone.
            const SpamcRun run = run_spamc(options.spamc, options.host, options.port, files[pick()]->path());
            auto seconds = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
            *extra_cpu += seconds(run.usage.ru_utime) + seconds(run.usage.ru_stime);
            return run.ok;
        },
    };
    const char *const names[2] = {"plug-in", "spamc"};
    std::vector<Row> rows;
    bool all_good = true;
    for (int threads : options.real_threads)
        for (int c = 0; c < 2; c++) {
            Row row;
            row.threads = threads;
            row.client = names[c];
            // The two readings enclose nothing but the pass, but they cover all that spamd does
            // meanwhile, so other clients' mail would be counted too.
            const ProcessTimes before = spamd_times(options.spamd_pid);
            row.pass = run_pass(threads, options.real_messages, clients[c]);
            const ProcessTimes after = spamd_times(options.spamd_pid);
            row.spamd_cpu = after.cpu - before.cpu;
            row.spamd_children = after.children;
            // A failure does not end the run: the remaining passes still go ahead and the table is
            // printed, and only the exit status tells.
            all_good = all_good && row.pass.failures == 0;
            std::fprintf(stderr, "%d at once, %s: %.1f messages/s\n", threads, names[c], row.pass.per_second());
            rows.push_back(row);
        }
    print_rows(rows);
    return all_good ? 0 : 1;
}

} // namespace compare
