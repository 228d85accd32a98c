// syscall_count.h - system calls per message of one client.
//
// The client runs alone in a child process of this program (its
// --count-pass mode) at full speed against the canned daemon of this
// process, so none of the daemon's calls are in the count.  The total is
// counted by `perf stat -e raw_syscalls:sys_enter`, a kernel tracepoint
// that costs the client little, so the pass runs at the pace of the timed
// ones (strace stops the client at every call and slows it several times
// over).  The names of the calls, when asked for, come from a second pair
// of runs under `strace -f -c`.  Each count runs the child twice, with `few`
// and with `many` messages, and the figure is the difference over
// `many - few`: start-up (dlopen, bmiInitSystem, the options file) and
// whatever the first messages do once fall out.  Calls entered are
// counted, failed ones included.
#pragma once

#include <string>
#include <vector>

namespace compare {

struct SyscallCount {
    std::string failure; // empty when counted
    double per_message = 0;
    std::vector<std::pair<std::string, double>> per_call; // name, calls per message; most first; empty without strace
};

struct SyscallCounters {
    std::string perf = "/usr/bin/perf"; // "none": no total
    std::string strace = "none";        // "none": no names
};

// `child_args` are the child's arguments after the program's path; the
// message count is appended as "--count-messages N".
SyscallCount count_syscalls(const SyscallCounters &counters, const std::vector<std::string> &child_args, long few,
                            long many);

} // namespace compare
