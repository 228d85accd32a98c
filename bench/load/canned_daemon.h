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
// With a TlsAcceptor it speaks TLS 1.3 on the same terms: the handshake
// (a resumed one when the client offers a ticket of this acceptor's), the
// request read from the decrypted stream, the answer, a close_notify, and
// then the close, so that its FIN still goes first.  It counts the
// handshakes, how many of them resumed a session, and those that failed.
//
// It counts its own cost, so a report can show it was never the
// bottleneck: the CPU time of its threads, and the most connections that
// one accept pass found waiting (the accept queue's depth at that moment;
// the backlog is kBacklog).  It counts every connection it did not answer,
// by reason.
//
// Limits: loopback and IPv4 only; a delayed answer is held in a queue of
// its loop in arrival order, so all delays of a daemon are the same; a connection that sends an incomplete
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

class TlsAcceptor;

class CannedDaemon {
public:
    static constexpr int kWorkers = 6;
    static constexpr int kBacklog = 4096;

    // Listening when it returns, with `workers` epoll threads, over TLS
    // when `tls` is given (it must outlive the daemon); a daemon that could
    // not start has port() 0 and failure() says why.  With an
    // `answer_delay` (plain TCP only) each answer goes that long after its
    // request is whole, standing for spamd's work on it; the loop goes on
    // serving the others meanwhile.
    explicit CannedDaemon(int workers = kWorkers, const TlsAcceptor *tls = nullptr,
                          std::chrono::milliseconds answer_delay = std::chrono::milliseconds(0));
    ~CannedDaemon();
    CannedDaemon(const CannedDaemon &) = delete;
    CannedDaemon &operator=(const CannedDaemon &) = delete;

    std::uint16_t port() const { return port_; }
    int workers() const { return static_cast<int>(workers_.size()); }
    const std::string &failure() const { return failure_; }
    bool speaks_tls() const { return tls_ != nullptr; }

    struct Counts {
        std::uint64_t answered = 0;         // answers sent whole
        std::uint64_t reset = 0;            // a read failed (the peer reset the connection)
        std::uint64_t cut_short = 0;        // the peer's FIN came before the whole request
        std::uint64_t malformed = 0;        // a header too long or a Content-length that is no number
        std::uint64_t unsent = 0;           // the answer did not go out whole
        std::uint64_t failed_handshake = 0; // a TLS handshake that did not complete
        std::uint64_t handshakes = 0;       // TLS handshakes completed
        std::uint64_t resumed = 0;          // of them, those that resumed a session
        std::uint64_t deepest_queue = 0;    // most connections one accept pass took
        std::chrono::nanoseconds cpu{0};    // CPU time of all worker threads
        // Connections lost before or during the answer, for any reason.
        std::uint64_t broken() const { return reset + cut_short + malformed + unsent + failed_handshake; }
    };
    Counts counts() const;

    void stop();

    // "N broken connections" and, when N > 0, the reasons in parentheses
    // (failed handshakes among them only when there were any).
    static std::string describe_broken(const Counts &counts);

private:
    struct Worker;

    std::uint16_t port_ = 0;
    std::string failure_;
    const TlsAcceptor *tls_ = nullptr;
    std::vector<std::unique_ptr<Worker>> workers_;
};

} // namespace load
