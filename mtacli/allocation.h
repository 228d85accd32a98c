// allocation.h - where the plug-in takes its memory from.
//
// The system record, each message record with its buffer, and the strings
// handed to the host come from malloc and calloc, never from operator new:
// the plug-in is built without exceptions, so a failed allocation must come
// back as a null pointer that the caller turns into a result code.  The
// strings go back through bmiFreeStr, so the host never needs to know
// which allocator made them.
//
// Out-of-memory paths cannot be reached by asking for too much (the kernel
// grants nearly anything lazily), so tests can make allocations fail on
// purpose with fail_allocations_after(); a host string kept for reuse
// counts as an allocation too, so that switch reaches it alike.
#pragma once

#include <cstddef>

namespace mtacli {

// malloc: null when no memory can be had (or a test asked for a failure).
void *allocate(std::size_t size);
// calloc for one block of `size` zeroed bytes.
void *allocate_zeroed(std::size_t size);
// free; null is fine.
void release(void *block);

// The strings handed to the host (bmiCreateStrFromVerdict,
// bmiCreateStrFromError) are blocks of one size, kHostStringBlock bytes,
// room for any vstring text and its NUL.  bmiFreeStr keeps a few of them
// for the next strings instead of freeing them, so that a host
// that asks for every verdict line costs the heap nothing beyond each
// message's own record.  Null when `size` does not fit a block or no
// memory can be had.
inline constexpr std::size_t kHostStringBlock = 264;
char *allocate_host_string(std::size_t size);
// bmiFreeStr's half: a block from allocate_host_string, or null.
void release_host_string(char *block);

// For tests: let the next `successes` allocations succeed and fail every one
// after them; a negative count turns failing off again.
void fail_allocations_after(int successes);

} // namespace mtacli
