// syscall_count.cpp - two runs under perf stat (and under strace -c when
// the names are wanted) and the difference of their counts.
#include "syscall_count.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

// Finds the system calls per message by running this same program under a counting tool twice,
// with few and with many messages. What start-up costs is in both counts and drops out of the
// difference. count_syscalls() calls count_with() for each tool that is not "none", and that takes
// its two tables from counted_run(), which spawns the tool and parses its output file. The first
// failure text ends the work and reaches the caller in the result.
extern char **environ;

namespace compare {
namespace {

using Table = std::map<std::string, long>;

// Serves as the event asked of perf, the text looked for in its output and the key in the table,
// so the three stay equal.
constexpr const char *kTotal = "raw_syscalls:sys_enter";

std::string own_path()
{
    char path[4096];
    // readlink adds no closing zero, so the text is built from the returned length. Going through
    // /proc/self/exe makes the child the same binary however it was started.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, n) : std::string();
}

// strace -c rows: "% time  seconds  usecs/call  calls  [errors]  syscall".
Table read_strace_table(std::istream &in)
{
    Table table;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::vector<std::string> words;
        for (std::string word; row >> word;)
            words.push_back(word);
        // A row has 5 words, or 6 with an error count; the calls are the fourth and the name the
        // last either way. The total row would count everything twice. The line of dashes falls
        // out below, where its fourth word is no number.
        if (words.size() < 5 || words.back() == "total" || words.back() == "syscall")
            continue;
        char *end = nullptr;
        const long calls = std::strtol(words[3].c_str(), &end, 10);
        if (end != nullptr && *end == '\0')
            table[words.back()] += calls;
    }
    return table;
}

// perf stat -x, rows: "count,unit,event,...".
Table read_perf_table(std::istream &in)
{
    Table table;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t first = line.find(',');
        // A missing comma carries npos through to third, so one test there refuses every short
        // line.
        const std::size_t second = first == std::string::npos ? first : line.find(',', first + 1);
        const std::size_t third = second == std::string::npos ? second : line.find(',', second + 1);
        if (third == std::string::npos || line.compare(second + 1, third - second - 1, kTotal) != 0)
            continue;
        char *end = nullptr;
        const std::string count = line.substr(0, first);
        const long calls = std::strtol(count.c_str(), &end, 10);
        // perf puts a text such as "<not counted>" in place of a number it lacks. Such a row is
        // left out, and the empty table then becomes a failure in counted_run().
        if (!count.empty() && *end == '\0')
            table[kTotal] += calls;
    }
    return table;
}

enum class Counter { perf, strace };

// The child's table under one counter, or a failure text.
bool counted_run(Counter counter, const std::string &tool, const std::vector<std::string> &child_args, long messages,
                 Table *table, std::string *failure)
{
    char output[] = "/tmp/mtacli_compare_count.XXXXXX";
    const int fd = mkstemp(output);
    if (fd < 0) {
        *failure = "cannot make a file for the count";
        return false;
    }
    // Only the unique name is needed; the tool opens the file itself through -o.
    close(fd);
    std::vector<std::string> words =
        counter == Counter::perf
            ? std::vector<std::string>{tool, "stat", "-x", ",", "-e", kTotal, "-o", output, "--", own_path()}
            : std::vector<std::string>{tool, "-f", "-c", "-o", output, own_path()};
    words.insert(words.end(), child_args.begin(), child_args.end());
    words.push_back("--count-messages");
    words.push_back(std::to_string(messages));
    // The pointers lead into the strings of words, so words must not change from here until the
    // spawn.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    bool ok = posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
    if (ok) {
        pid_t got = 0;
        do
            got = waitpid(pid, &status, 0);
        while (got < 0 && errno == EINTR);
        ok = got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (ok) {
        std::ifstream in(output);
        *table = counter == Counter::perf ? read_perf_table(in) : read_strace_table(in);
    }
    unlink(output);
    if (!ok)
        *failure = "the counted pass under " + tool + " failed (is it installed and may it trace?)";
    else if (table->empty())
        *failure = tool + " wrote no count";
    // Success is read from the text, so the caller must pass an empty one in; two runs can share
    // it because the first failure stops the second.
    return failure->empty();
}

// Calls per message of each name: the difference of two runs.
bool count_with(Counter counter, const std::string &tool, const std::vector<std::string> &child_args, long few,
                long many, std::vector<std::pair<std::string, double>> *per_call, std::string *failure)
{
    Table small, large;
    if (!counted_run(counter, tool, child_args, few, &small, failure) ||
        !counted_run(counter, tool, child_args, many, &large, failure))
        return false;
    // many must be larger than few. With 1000 and 3000 messages, a call counted 1010 and 3010
    // times gives 2000 / 2000 = 1 per message, its 10 start-up calls gone. One with 15 extra calls
    // gives 0.0075 and is dropped below.
    const double messages = static_cast<double>(many - few);
    for (const auto &[name, calls] : large) {
        const auto before = small.find(name);
        const long extra = calls - (before == small.end() ? 0 : before->second);
        const double per_message = extra / messages;
        // Calls that happen a handful of times in the whole run (page
        // faults in the allocator, a lazy lookup) are noise, not per message.
        if (per_message >= 0.01)
            per_call->emplace_back(name, per_message);
    }
    std::sort(per_call->begin(), per_call->end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    return true;
}

} // namespace

SyscallCount count_syscalls(const SyscallCounters &counters, const std::vector<std::string> &child_args, long few,
                            long many)
{
    SyscallCount count;
    if (counters.perf != "none") {
        std::vector<std::pair<std::string, double>> total;
        if (!count_with(Counter::perf, counters.perf, child_args, few, many, &total, &count.failure))
            return count;
        // perf's table has a single name, so the first entry is the total; it is absent when it
        // fell under the noise limit.
        count.per_message = total.empty() ? 0 : total.front().second;
    }
    if (counters.strace != "none") {
        if (!count_with(Counter::strace, counters.strace, child_args, few, many, &count.per_call, &count.failure))
            return count;
        // The names are added up only when perf gave no total, as they would otherwise count the
        // same calls again.
        if (counters.perf == "none")
            for (const auto &[name, calls] : count.per_call)
                count.per_message += calls;
    }
    return count;
}

} // namespace compare
