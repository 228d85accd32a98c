// syscall_count.h - system calls per message of one client, counted by
// strace.
//
// The client runs alone in a child process of this program (its
// --count-pass mode) under `strace -f -c`, against the canned daemon of
// this process, so none of the daemon's calls are in the count.  The
// child runs twice, with `few` and with `many` messages, and the figure is
// the difference over `many - few`: start-up (dlopen, bmiInitSystem, the
// options file) and whatever the first messages do once fall out.  The
// count is of calls entered, failed ones included (strace's "calls").
#pragma once

#include <string>
#include <vector>

namespace compare {

struct SyscallCount {
    std::string failure; // empty when counted
    double per_message = 0;
    std::vector<std::pair<std::string, double>> per_call; // name, calls per message; most first
};

// `child_args` are the child's arguments after the program's path; the
// message count is appended as "--count-messages N".
SyscallCount count_syscalls(const std::string &strace, const std::vector<std::string> &child_args, long few, long many);

} // namespace compare
