// allocation.cpp - malloc, calloc and free behind a switch that tests use
// to reach the out-of-memory paths.
#include "allocation.h"

#include <atomic>
#include <cstdlib>

namespace mtacli {
namespace {

// Allocations still allowed before they start to fail; negative: no limit.
std::atomic<int> allocations_left{-1};

bool allocation_allowed()
{
    int left = allocations_left.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (left == 0)
            return false;
        if (allocations_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return true;
    }
    return true;
}

// The host strings given back, for the next ones: a few slots any thread
// takes from or puts into with one atomic exchange, so that no lock is
// needed and no thread keeps blocks of its own past its end.  What the
// slots hold is freed when the library is unloaded.
class SpareStrings {
public:
    ~SpareStrings()
    {
        for (std::atomic<char *> &slot : slots_)
            std::free(slot.exchange(nullptr, std::memory_order_acquire));
    }
    char *take()
    {
        for (std::atomic<char *> &slot : slots_)
            if (slot.load(std::memory_order_relaxed) != nullptr)
                if (char *block = slot.exchange(nullptr, std::memory_order_acquire))
                    return block;
        return nullptr;
    }
    bool keep(char *block)
    {
        for (std::atomic<char *> &slot : slots_) {
            char *empty = nullptr;
            if (slot.load(std::memory_order_relaxed) == nullptr &&
                slot.compare_exchange_strong(empty, block, std::memory_order_release, std::memory_order_relaxed))
                return true;
        }
        return false;
    }

private:
    static constexpr int kSlots = 16;
    std::atomic<char *> slots_[kSlots] = {};
};

SpareStrings spare_strings;

} // namespace

char *allocate_host_string(std::size_t size)
{
    if (size > kHostStringBlock || !allocation_allowed())
        return nullptr;
    if (char *spare = spare_strings.take())
        return spare;
    return static_cast<char *>(std::malloc(kHostStringBlock));
}

void release_host_string(char *block)
{
    if (block != nullptr && !spare_strings.keep(block))
        std::free(block);
}

void *allocate(std::size_t size) { return allocation_allowed() ? std::malloc(size) : nullptr; }

void *allocate_zeroed(std::size_t size) { return allocation_allowed() ? std::calloc(1, size) : nullptr; }

void release(void *block) { std::free(block); }

void fail_allocations_after(int successes)
{
    allocations_left.store(successes < 0 ? -1 : successes, std::memory_order_relaxed);
}

} // namespace mtacli
