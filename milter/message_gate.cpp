// message_gate.cpp - counting the messages in flight.
#include "message_gate.h"

namespace bmimilter {

// The closed check and the count share one lock, so after close() returns no call can raise
// in_flight_. The ticket's destructor calls leave().
GateTicket MessageGate::enter()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return GateTicket();
    in_flight_++;
    return GateTicket(this);
}

void MessageGate::leave()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // With two messages in flight, the first to leave makes this 1 and wakes nobody.
    if (--in_flight_ == 0)
        emptied_.notify_all();
}

void MessageGate::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

bool MessageGate::closed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

bool MessageGate::wait_until_empty(std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is tested before sleeping, so an empty gate gives true even with a zero limit.
    return emptied_.wait_for(lock, limit, [this] { return in_flight_ == 0; });
}

int MessageGate::in_flight() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_;
}

} // namespace bmimilter
