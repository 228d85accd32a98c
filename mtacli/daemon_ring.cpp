// daemon_ring.cpp - leasing and publishing the sets of the ring.
#include "daemon_ring.h"

#include <utility>

namespace mtacli {

DaemonLease::DaemonLease(DaemonLease &&other) noexcept
    : view_(other.view_), readers_(std::exchange(other.readers_, nullptr))
{
}

DaemonLease::~DaemonLease()
{
    if (readers_ != nullptr)
        readers_->fetch_sub(1);
}

DaemonLease DaemonRing::lease() const
{
    for (;;) {
        const int32_t index = current_.load();
        const Slot &slot = slots_[index];
        slot.readers.fetch_add(1);
        // Counted in before the check: a writer that took this slot before
        // the count has also published another, and the check sees it.
        if (current_.load() == index)
            return DaemonLease(slot.set.view(), &slot.readers);
        slot.readers.fetch_sub(1);
    }
}

const DaemonSet &DaemonRing::current() const { return slots_[current_.load()].set; }

DaemonSet *DaemonRing::free_slot()
{
    const int32_t current = current_.load();
    for (int i = 1; i < kDaemonSetSlots; i++) {
        Slot &slot = slots_[(current + i) % kDaemonSetSlots];
        if (slot.readers.load() == 0)
            return &slot.set;
    }
    return nullptr;
}

void DaemonRing::publish(const DaemonSet *filled)
{
    for (int i = 0; i < kDaemonSetSlots; i++)
        if (&slots_[i].set == filled)
            current_.store(i);
}

} // namespace mtacli
