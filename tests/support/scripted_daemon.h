// scripted_daemon.h - a fake spamd on loopback that plays a script.
//
// A ScriptedDaemon listens on 127.0.0.1 at a port of the system's choice
// (port()), accepts up to `connections` connections one after the other
// and plays the same script on each (or, given a script per connection,
// the one of its turn, the last for every connection after).  It records what the client sent, so
// a test can assert the bytes on the wire, and answers with exactly the
// bytes, pauses and endings the script names, so a test can pin down how
// the plug-in reads them.
//
//     ScriptedDaemon daemon({ScriptedDaemon::read_request(),
//                            ScriptedDaemon::send("SPAMD/1.1 0 EX_OK\r\n"
//                                                 "Spam: True ; 7.5 / 5.0\r\n\r\n")});
//     ... point HOST=127.0.0.1, PORT=daemon.port() at it, run a message ...
//     ASSERT_TRUE(daemon.wait_until_served());
//     EXPECT_EQ(daemon.request().header, "CHECK SPAMC/1.2\r\n...");
//
// Steps, played in order on each connection:
//  - read_request(): read as a SPAMC/1.2 daemon does: until the header's
//    Content-length bytes of content have come after it (a header without
//    one: until end of stream), the client shuts its sending direction,
//    a receive fails, or the read bound passes.  Records the header (up to
//    and including the first CR LF CR LF), the content (every byte after
//    it) and whether end of stream was seen.
//  - read_until_end(): the same, but only end of stream (the client's
//    half-close), a failed receive or the read bound end it: what a daemon
//    that needs the half-close does.
//  - send(bytes): send the bytes; a failure to send is not fatal.
//  - pause(duration): wait; cut short when the daemon stops.
//  - send_in_pieces(bytes, piece, gap): a Script of send/pause steps to
//    splice into a script, so a line arrives over several receives.
//  - read_part(count): read until `count` bytes of the request have come
//    (or end of stream, a failed receive, the read bound), recorded like
//    read_request(); the rest stays unread, so a reset or close after it
//    hits a client that is still sending.
//  - send_forever(bytes, gap): send `bytes` again and again, `gap` apart
//    (0: as fast as the client takes them), until a send fails because the
//    client went away or the daemon stops.  Sends never block past a poll
//    slice, so a client that stops reading cannot hold the daemon.
//  - close(): close the connection now.  With client bytes still unread
//    (e.g. as the first step, or before read_request()), the kernel answers
//    further client data with a reset: "closes before reading everything".
//  - reset(): abortive close (SO_LINGER 0): the client gets ECONNRESET.
//  - half_close(): shut the daemon's sending direction; the client sees
//    end of stream and may go on sending.  A reset after it reaches a
//    client whose next send fails with EPIPE, the error that raises SIGPIPE.
//  - stall(): hold the connection open and say nothing until the daemon is
//    stopped (destructor) or its lifetime passes.
//  - await_close(): wait until the client has closed the connection, found
//    by sending a one-byte probe every 20 ms until a send fails; records
//    peer_closed.  Gives up at the read bound.
// After the last step the connection is closed (if the script did not).
//
// Bounds: the daemon stops by itself once `lifetime` has passed since it
// started, whatever the script is doing, and after the last connection it
// stops listening, so a further connect is refused.  The destructor stops
// it and joins its thread.  It cannot be copied or moved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_socket.h" // unused_loopback_port
#include "mtahost.hpp"

namespace testing_support {

// What the daemon saw on one connection.
struct ReceivedRequest {
    std::string header;             // up to and including the first CR LF CR LF (all, if none)
    std::string content;            // every byte after the header
    bool saw_end_of_stream = false; // the client shut its sending direction
    bool peer_closed = false;       // await_close() saw the client close

    std::string raw() const { return header + content; }
};

class ScriptedDaemon {
public:
    struct Step {
        enum class Kind {
            read_request,
            read_until_end,
            read_part,
            send,
            send_forever,
            pause,
            close,
            reset,
            half_close,
            stall,
            await_close
        };
        Kind kind;
        std::string bytes;
        std::chrono::milliseconds duration{0};
        std::size_t count = 0; // read_part: how many request bytes to take
    };
    using Script = std::vector<Step>;

    static Step read_request() { return {Step::Kind::read_request, {}, {}}; }
    static Step read_until_end() { return {Step::Kind::read_until_end, {}, {}}; }
    static Step read_part(std::size_t count) { return {Step::Kind::read_part, {}, {}, count}; }
    static Step send(std::string bytes) { return {Step::Kind::send, std::move(bytes), {}}; }
    static Step send_forever(std::string bytes, std::chrono::milliseconds gap)
    {
        return {Step::Kind::send_forever, std::move(bytes), gap};
    }
    static Step pause(std::chrono::milliseconds duration) { return {Step::Kind::pause, {}, duration}; }
    static Step close() { return {Step::Kind::close, {}, {}}; }
    static Step reset() { return {Step::Kind::reset, {}, {}}; }
    static Step half_close() { return {Step::Kind::half_close, {}, {}}; }
    static Step stall() { return {Step::Kind::stall, {}, {}}; }
    static Step await_close() { return {Step::Kind::await_close, {}, {}}; }
    // The plain exchange: read the request, send `answer`, close.
    static Script answers(const std::string &answer) { return {read_request(), send(answer)}; }
    // Send `bytes` in pieces of `piece` bytes with `gap` between them.
    static Script send_in_pieces(const std::string &bytes, std::size_t piece, std::chrono::milliseconds gap);

    struct Limits {
        int connections = 1;                        // served one after the other, then the listener closes
        std::chrono::milliseconds lifetime{20000};  // the daemon stops itself after this
        std::chrono::milliseconds read_bound{5000}; // longest wait of read_request() and await_close()
    };

    explicit ScriptedDaemon(Script script);
    ScriptedDaemon(Script script, Limits limits);
    // Connection i plays scripts[i], the last script for all after it.
    ScriptedDaemon(std::vector<Script> scripts, Limits limits);
    // Listens on `bound`, a TCP socket already bound to a loopback port:
    // while a test holds such a socket unlistened, a connect to its port is
    // refused, so a daemon can come back at the port where one was down.
    ScriptedDaemon(Script script, Limits limits, mtahost::Descriptor bound);
    ~ScriptedDaemon();

    ScriptedDaemon(const ScriptedDaemon &) = delete;
    ScriptedDaemon &operator=(const ScriptedDaemon &) = delete;

    // False when the listening socket could not be set up; port() is 0 then.
    bool listening() const { return port_ != 0; }
    uint16_t port() const { return port_; }

    // Wait until `connections` connections have run their script to the end
    // (or the daemon stopped); true when they have.
    bool wait_until_served(int connections = 1,
                           std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) const;
    int served() const;

    // What connection `index` (in the order accepted) received; empty when
    // there is none.
    ReceivedRequest request(std::size_t index = 0) const;

private:
    void run();
    void serve(mtahost::Descriptor connection, const Script &script);
    void read_into(int connection, std::string &raw, std::size_t most, ReceivedRequest &seen, bool by_length = false);
    void send_until_gone(int connection, const Step &step);
    bool sleep_unless_stopped(std::chrono::steady_clock::time_point until);
    bool stopping() const;

    std::vector<Script> scripts_; // never empty
    Limits limits_;
    std::chrono::steady_clock::time_point deadline_;
    mtahost::Descriptor listener_; // closed by run() after the last connection
    uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stop_ = false;
    int served_ = 0;
    std::vector<ReceivedRequest> requests_;

    std::thread thread_; // last: starts once everything above is set
};

} // namespace testing_support
