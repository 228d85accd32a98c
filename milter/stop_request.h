// stop_request.h - SIGTERM, SIGHUP and SIGINT as a request to stop that
// the main thread waits for, before libmilter hears of it.
//
// libmilter catches those signals itself (a thread of its own waits for
// them) and stops at once: its loop no longer reads any connection, so a
// message in flight would be lost.  bmimilter therefore runs libmilter's
// loop on a thread of its own and keeps the signals for the main thread,
// which closes the gate, lets the messages in flight finish and only then
// calls smfi_stop().  Linux hands a signal sent to the process to its main
// thread whenever that thread does not block it, so the main thread, with
// a handler and the signals unblocked, hears each one before libmilter's
// thread can.
#pragma once

namespace bmimilter {

enum class StopReason {
    signal,       // SIGTERM, SIGHUP or SIGINT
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
    StopReason wait();
    // Called by the thread that ran libmilter's loop once it returned.
    void loop_returned();

private:
    int pipe_[2] = {-1, -1};
};

} // namespace bmimilter
