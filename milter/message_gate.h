// message_gate.h - the messages in flight, so that a stop lets them finish.
//
// Every message passes the gate when it starts (the envelope sender) and
// leaves it when it ends (end of message, abort, or the connection's end).
// Once the gate is closed no message starts, and the one who closed it can
// wait, for a bounded time, until the last message has left.  The plug-in's
// system may be freed only then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bmimilter {

class GateTicket;

class MessageGate {
public:
    // A ticket for a message that starts, or an empty one once the gate is
    // closed: the message must not start.
    GateTicket enter();
    // No message starts from now on.
    void close();
    bool closed() const;
    // True when no message is in flight, at once or within `limit`.
    bool wait_until_empty(std::chrono::seconds limit);
    int in_flight() const;

private:
    friend class GateTicket;
    void leave();

    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    int in_flight_ = 0;
    bool closed_ = false;
};

// A message's place in the gate, left when the ticket goes; moves with
// the message that holds it.
class GateTicket {
public:
    GateTicket() = default;
    GateTicket(GateTicket &&other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    GateTicket &operator=(GateTicket &&) = delete;
    GateTicket(const GateTicket &) = delete;
    ~GateTicket()
    {
        if (gate_ != nullptr)
            gate_->leave();
    }
    explicit operator bool() const { return gate_ != nullptr; }

private:
    friend class MessageGate;
    explicit GateTicket(MessageGate *gate) : gate_(gate) {}
    MessageGate *gate_ = nullptr;
};

} // namespace bmimilter
