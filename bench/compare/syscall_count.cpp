// syscall_count.cpp - two strace -c runs and the difference of their
// tables.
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

extern char **environ;

namespace compare {
namespace {

using Table = std::map<std::string, long>;

std::string own_path()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, n) : std::string();
}

// strace -c rows: "% time  seconds  usecs/call  calls  [errors]  syscall".
Table read_table(const std::string &path)
{
    Table table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::vector<std::string> words;
        for (std::string word; row >> word;)
            words.push_back(word);
        if (words.size() < 5 || words.back() == "total" || words.back() == "syscall")
            continue;
        char *end = nullptr;
        const long calls = std::strtol(words[3].c_str(), &end, 10);
        if (end != nullptr && *end == '\0')
            table[words.back()] += calls;
    }
    return table;
}

// The child's table, or a failure text.
bool traced_run(const std::string &strace, const std::vector<std::string> &child_args, long messages, Table *table,
                std::string *failure)
{
    char output[] = "/tmp/mtacli_compare_strace.XXXXXX";
    const int fd = mkstemp(output);
    if (fd < 0) {
        *failure = "cannot make a file for strace's table";
        return false;
    }
    close(fd);
    std::vector<std::string> words{strace, "-f", "-c", "-o", output, own_path()};
    words.insert(words.end(), child_args.begin(), child_args.end());
    words.push_back("--count-messages");
    words.push_back(std::to_string(messages));
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    bool ok = posix_spawn(&pid, strace.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
    if (ok) {
        pid_t got = 0;
        do
            got = waitpid(pid, &status, 0);
        while (got < 0 && errno == EINTR);
        ok = got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (ok)
        *table = read_table(output);
    unlink(output);
    if (!ok)
        *failure = "the traced pass failed (is strace installed and may it trace?)";
    else if (table->empty())
        *failure = "strace wrote no table";
    return failure->empty();
}

} // namespace

SyscallCount count_syscalls(const std::string &strace, const std::vector<std::string> &child_args, long few, long many)
{
    SyscallCount count;
    Table small, large;
    if (!traced_run(strace, child_args, few, &small, &count.failure) ||
        !traced_run(strace, child_args, many, &large, &count.failure))
        return count;
    const double messages = static_cast<double>(many - few);
    for (const auto &[name, calls] : large) {
        const auto before = small.find(name);
        const long extra = calls - (before == small.end() ? 0 : before->second);
        const double per_message = extra / messages;
        // Calls that happen a handful of times in the whole run (page
        // faults in the allocator, a lazy lookup) are noise, not per message.
        if (per_message >= 0.01) {
            count.per_call.emplace_back(name, per_message);
            count.per_message += per_message;
        }
    }
    std::sort(count.per_call.begin(), count.per_call.end(),
              [](const auto &a, const auto &b) { return a.second > b.second; });
    return count;
}

} // namespace compare
