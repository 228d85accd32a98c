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

} // namespace

void *allocate(std::size_t size) { return allocation_allowed() ? std::malloc(size) : nullptr; }

void *allocate_zeroed(std::size_t size) { return allocation_allowed() ? std::calloc(1, size) : nullptr; }

void release(void *block) { std::free(block); }

void fail_allocations_after(int successes)
{
    allocations_left.store(successes < 0 ? -1 : successes, std::memory_order_relaxed);
}

} // namespace mtacli
