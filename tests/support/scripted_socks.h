// scripted_socks.h - a fake SOCKS5 server on loopback for the answers a
// real one will not give.
//
// A ScriptedSocks listens on 127.0.0.1 at a port of the system's choice
// (port()) and serves connections one after the other, each with the same
// script.  It reads each client message whole, by its SOCKS5 framing,
// records it, and only then plays the scripted reply:
//
//     1. greeting: VER NMETHODS METHODS...      -> script.greeting
//     2. authentication (only when the greeting reply's second byte is
//        0x02): VER ULEN USER PLEN PASSWORD     -> script.authentication
//     3. request: VER CMD RSV ATYP ADDR PORT    -> script.connect
//     4. with script.relay_port set, it then connects to 127.0.0.1 at that
//        port and relays both ways, passing a half-close on; otherwise it
//        waits until the client closes.
//
// A reply is bytes and what follows them: go on, close the connection,
// stall (say nothing more until the client closes or the server stops), or
// hold (say nothing more until the server stops, even after the client has
// shut its sending side: a proxy whose far side never answers).
// With `in_pieces` the bytes go out one at a time with a pause of `gap`
// between them, for a client that must read a reply whole (drip() for a
// gap of its own, to pace a reply against the client's time-out).  An empty reply that
// goes on is not sent at all: use it with stall or close.
//
// It also notes whether the client sent anything before it had the reply
// to its last message (early_bytes): a client must not send ahead.
//
// Bounds: the server stops by itself after `lifetime`; the destructor
// stops it and joins its thread.  It cannot be copied or moved.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mtahost.hpp"

namespace testing_support {

class ScriptedSocks {
public:
    struct Reply {
        enum class Then { go_on, close, stall, hold };
        std::string bytes;
        Then then = Then::go_on;
        bool in_pieces = false;
        std::chrono::milliseconds gap{30};

        static Reply send(std::string bytes) { return {std::move(bytes), Then::go_on, false}; }
        static Reply send_then_close(std::string bytes) { return {std::move(bytes), Then::close, false}; }
        static Reply send_in_pieces(std::string bytes) { return {std::move(bytes), Then::go_on, true}; }
        static Reply drip(std::string bytes, std::chrono::milliseconds gap)
        {
            return {std::move(bytes), Then::go_on, true, gap};
        }
        static Reply stall() { return {{}, Then::stall, false}; }
        static Reply send_then_hold(std::string bytes) { return {std::move(bytes), Then::hold, false}; }
    };

    struct Script {
        Reply greeting = Reply::send(std::string("\x05\x00", 2));
        Reply authentication = Reply::send(std::string("\x01\x00", 2));
        Reply connect = Reply::send(ipv4_reply(0));
        uint16_t relay_port = 0;
        std::chrono::milliseconds lifetime{10000};
    };

    // A CONNECT reply with `code` and a bound address of each type.
    static std::string ipv4_reply(unsigned char code);
    static std::string domain_reply(unsigned char code, const std::string &name);
    static std::string ipv6_reply(unsigned char code);

    // What one connection brought, each message as it came on the wire.
    struct Received {
        std::string greeting;
        std::string authentication;
        std::string request;
        bool early_bytes = false;
    };

    explicit ScriptedSocks(Script script);
    ~ScriptedSocks();
    ScriptedSocks(const ScriptedSocks &) = delete;
    ScriptedSocks &operator=(const ScriptedSocks &) = delete;

    uint16_t port() const { return port_; }
    int connections() const;
    // The messages of connection `index`; empty when there is none.
    Received received(std::size_t index = 0) const;

private:
    void run();
    void serve(int client, std::size_t index);
    bool read_exact(int fd, std::string *out, std::size_t count);
    bool read_greeting(int client, std::string *out);
    bool read_authentication(int client, std::string *out);
    bool read_request(int client, std::string *out);
    bool play(int client, const Reply &reply);
    void note_early_bytes(int client, Received *record);
    void hold_until_closed(int client);
    void hold_until_stopped();
    bool pause_unless_stopped(std::chrono::milliseconds pause);
    void relay(int client);
    bool stopping() const;
    void store(std::size_t index, const Received &record);

    Script script_;
    std::chrono::steady_clock::time_point deadline_;
    mtahost::Descriptor listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;
    std::vector<Received> received_; // one entry per accepted connection

    std::thread thread_; // last: starts once everything above is set
};

} // namespace testing_support
