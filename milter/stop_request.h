// stop_request.h - SIGTERM and SIGINT as a request to stop, and SIGHUP as
// one to read the options file again, that the main thread waits for; and
// the hold on libmilter's own stop.
//
// libmilter catches those signals itself: a thread of its own waits for
// them with sigwait() and stops the milter at once, after which its loop
// reads no connection any more, so a message in flight would be lost.
// bmimilter therefore keeps the signals for the main thread, the only one
// that does not block them (libmilter's loop runs on a thread started with
// them blocked, and its threads inherit that), and holds libmilter's
// signal thread (milter/libmilter_sigwait.cpp): its sigwait() waits for
// release_libmilter_stop() rather than for a signal.  The main thread
// closes the gate, lets the messages in flight finish, and then releases
// the hold; libmilter's thread then stops the milter as it would on
// SIGTERM, from its own thread, as libmilter expects.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace bmimilter {

enum class MainEvent {
    stop,         // SIGTERM or SIGINT
    reload,       // SIGHUP
    loop_stopped, // libmilter's loop returned by itself
};

class StopRequest {
public:
    // Installs the handlers and unblocks the signals in the calling
    // thread.  One per process.
    StopRequest();
    ~StopRequest();
    StopRequest(const StopRequest &) = delete;
    StopRequest &operator=(const StopRequest &) = delete;

    bool ready() const { return pipe_[0] >= 0; }
    // Blocks until a signal came or loop_returned() was called.
    MainEvent wait();
    // Called by the thread that ran libmilter's loop once it returned.
    void loop_returned();

private:
    int pipe_[2] = {-1, -1};
};

// A thread for `work` that never takes the stop signals: it starts with
// them blocked, and so do the threads it starts (libmilter's loop runs here).
std::thread start_without_stop_signals(std::function<void()> work);
// True for a set that holds every stop signal: the one libmilter waits for.
bool holds_every_stop_signal(const sigset_t *set);

// What libmilter's signal thread gets instead of sigwait(): blocks until
// release_libmilter_stop(), then gives SIGTERM.
int hold_libmilter_signal_thread();
// Lets the held thread (or the one that comes later) stop libmilter.
void release_libmilter_stop();

} // namespace bmimilter
