// alloc_counter.cpp - the allocation functions, forwarded to glibc's.
#include "alloc_counter.h"

#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
// Replaces the C allocation functions with versions that add one to a per-thread counter and then
// forward to glibc's internal names. Calling those names instead of the public ones keeps a
// wrapper from calling itself. thread_allocations() reads the same counter, so a caller takes two
// readings on one thread and subtracts.
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Initial-exec TLS of the executable: reading it never allocates, so the
// counter cannot recurse into malloc.
thread_local std::uint64_t allocations = 0;

} // namespace

extern "C" {

void *malloc(std::size_t size) noexcept
{
    allocations++;
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) noexcept
{
    allocations++;
    return __libc_calloc(count, size);
}

void *realloc(void *block, std::size_t size) noexcept
{
    allocations++;
    return __libc_realloc(block, size);
}

void *memalign(std::size_t alignment, std::size_t size) noexcept
{
    allocations++;
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    allocations++;
    return __libc_memalign(alignment, size);
}

// Errors come back as the return value, and *out is written only on success. The mask test lets
// powers of two through: 16 & 15 is 0, while 24 & 23 is 16 and gives EINVAL.
int posix_memalign(void **out, std::size_t alignment, std::size_t size) noexcept
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    allocations++;
    void *block = __libc_memalign(alignment, size);
    if (block == nullptr)
        return ENOMEM;
    *out = block;
    return 0;
}

} // extern "C"

namespace compare {

std::uint64_t thread_allocations() { return allocations; }

} // namespace compare
