// canned_daemon.h - a stand-in for spamd that answers at once, so that a
// load run measures the client and not the daemon.
//
// It listens on 127.0.0.1 at a port of the system's choice, with a few
// worker threads, each with its own listening socket on that port
// (SO_REUSEPORT, so the kernel spreads connections over them) and its own
// epoll loop.  Per connection it reads the request by its Content-length
// (SpamcRequestReader; a client that half-closes works as well, and a
// request without a Content-length ends at the half-close), answers with a
// fixed ham result (and a symbols line when the request's method was
// SYMBOLS), and closes as soon as the answer is out, as spamd does.  Which
// side keeps the TIME_WAIT is the client's choice: one that half-closes
// sends the first FIN and keeps it; one that waits for the daemon's close
// leaves it to the daemon.  Nothing of the request is looked at beyond its
// method and its length.
//
// It counts its own cost, so a report can show it was never the
// bottleneck: the CPU time of its threads, and the most connections that
// one accept pass found waiting (the accept queue's depth at that moment;
// the backlog is kBacklog).  It counts every connection it did not answer,
// by reason.
//
// Limits: loopback and IPv4 only; a connection that sends an incomplete
// request and no FIN is held until stop().  stop(), also run by the
// destructor, wakes and joins every thread and closes every socket it
// holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace load {

class CannedDaemon {
public:
    static constexpr int kWorkers = 6;
    static constexpr int kBacklog = 4096;

    // Listening when it returns, with `workers` epoll threads; a daemon that
    // could not start has port() 0 and failure() says why.
    explicit CannedDaemon(int workers = kWorkers);
    ~CannedDaemon();
    CannedDaemon(const CannedDaemon &) = delete;
    CannedDaemon &operator=(const CannedDaemon &) = delete;

    std::uint16_t port() const { return port_; }
    int workers() const { return static_cast<int>(workers_.size()); }
    const std::string &failure() const { return failure_; }

    struct Counts {
        std::uint64_t answered = 0;      // answers sent whole
        std::uint64_t reset = 0;         // a read failed (the peer reset the connection)
        std::uint64_t cut_short = 0;     // the peer's FIN came before the whole request
        std::uint64_t malformed = 0;     // a header too long or a Content-length that is no number
        std::uint64_t unsent = 0;        // the answer did not go out whole
        std::uint64_t deepest_queue = 0; // most connections one accept pass took
        std::chrono::nanoseconds cpu{0}; // CPU time of all worker threads
        // Connections lost before or during the answer, for any reason.
        std::uint64_t broken() const { return reset + cut_short + malformed + unsent; }
    };
    Counts counts() const;

    void stop();

    // "N broken connections" and, when N > 0, the reasons in parentheses.
    static std::string describe_broken(const Counts &counts);

private:
    struct Worker;

    std::uint16_t port_ = 0;
    std::string failure_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

} // namespace load
