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

// The host strings this thread has given back, for its next ones.  Kept
// per thread so that taking one needs no lock; freed when the thread ends.
class SpareStrings {
public:
    ~SpareStrings()
    {
        while (count_ > 0)
            std::free(blocks_[--count_]);
    }
    char *take() { return count_ > 0 ? blocks_[--count_] : nullptr; }
    bool keep(char *block)
    {
        if (count_ == kMostKept)
            return false;
        blocks_[count_++] = block;
        return true;
    }

private:
    static constexpr int kMostKept = 4;
    char *blocks_[kMostKept] = {};
    int count_ = 0;
};

thread_local SpareStrings spare_strings;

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
