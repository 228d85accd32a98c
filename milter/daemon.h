// daemon.h - leaving the terminal.
//
// become_daemon() forks twice and starts a new session, so the daemon is
// no session leader and can never get a controlling terminal again.  The
// program that was started waits until the daemon says it is ready (or
// dies), and ends with the status the daemon reports: 0 once it serves, so
// an init script that starts bmimilter knows it runs, or the failure's
// status.
#pragma once

#include <string>

namespace bmimilter {

class DaemonStart {
public:
    // Returns in the daemon only; `*error` is set when the fork failed
    // (the caller is then still the first process, and in the foreground).
    bool become_daemon(std::string *error);
    // Tells the waiting first process how the start went and lets it end.
    // Call once, after the daemon's set-up; a no-op in the foreground.
    void report(int exit_status);
    // Standard input, output and error to /dev/null.
    static void detach_standard_streams();

private:
    int ready_fd_ = -1;
};

} // namespace bmimilter
