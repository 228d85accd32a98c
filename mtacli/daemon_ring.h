// daemon_ring.h - the sets of a pool that is looked up again, swapped
// while other threads' messages read them.
//
// A fixed ring of kDaemonSetSlots sets, made with the system and freed
// with it: nothing is allocated after the start.  One set is current.  A
// message leases it for its connect (a count of readers on its slot) and
// reads it without a lock; the one refresh that runs at a time (pool
// refresh's flag) fills a slot that is neither current nor read, then
// publishes it, and the set before stays whole for the messages still
// reading it.  A reader counts itself in first and then checks that the
// slot is still current, and a writer takes only a slot whose count is 0,
// so a slot is never written while it is read (the counts and the current
// index are sequentially consistent atomics).  When every other slot is
// still read (slow connects across several refreshes) no slot is free:
// the refresh waits for a later message, and the current set stands.
#pragma once

#include <atomic>
#include <cstdint>

#include "daemon_set.h"

namespace mtacli {

inline constexpr int kDaemonSetSlots = 4;

class DaemonRing;

// A message's hold on a set, for its connect: move-only, released when it
// ends.  A lease of a pool that is never looked up again holds nothing.
class DaemonLease {
public:
    explicit DaemonLease(const DaemonView &fixed) : view_(fixed) {}
    DaemonLease(DaemonLease &&other) noexcept;
    DaemonLease &operator=(DaemonLease &&) = delete;
    DaemonLease(const DaemonLease &) = delete;
    ~DaemonLease();

    const DaemonView &view() const { return view_; }

private:
    friend class DaemonRing;
    DaemonLease(const DaemonView &view, std::atomic<int32_t> *readers) : view_(view), readers_(readers) {}

    DaemonView view_;
    std::atomic<int32_t> *readers_ = nullptr;
};

class DaemonRing {
public:
    DaemonRing() = default;
    DaemonRing(const DaemonRing &) = delete;
    DaemonRing &operator=(const DaemonRing &) = delete;

    DaemonLease lease() const;

    // For the one writer at a time: the current set, a slot to fill (null
    // when none is free), and publishing the filled slot.
    const DaemonSet &current() const;
    DaemonSet *free_slot();
    void publish(const DaemonSet *filled);
    // Calls visit(set) for the current set and every other one a message
    // still reads, but `filling`.  A set the writer finds unread cannot be
    // read later, since only the current one is leased anew.
    template <typename Visit> void visit_read_sets(const DaemonSet *filling, Visit visit) const
    {
        const int32_t current = current_.load();
        for (int i = 0; i < kDaemonSetSlots; i++)
            if (&slots_[i].set != filling && (i == current || slots_[i].readers.load() > 0))
                visit(slots_[i].set);
    }

private:
    struct Slot {
        mutable std::atomic<int32_t> readers{0};
        DaemonSet set{};
    };
    Slot slots_[kDaemonSetSlots];
    std::atomic<int32_t> current_{0};
};

} // namespace mtacli
