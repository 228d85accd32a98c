// alloc_counter.h - how many heap allocations this thread has made.
//
// The program defines malloc, calloc, realloc, aligned_alloc,
// posix_memalign and memalign itself and hands each to glibc's own
// (__libc_malloc and its siblings), so every allocation in the process is
// counted: the harness's, the C++ runtime's (operator new ends in malloc)
// and those of a plug-in loaded with dlopen, whose references bind to the
// executable's definitions first.  The count is per thread, so a client
// thread's figure holds no allocation of the canned daemon's threads.
// A realloc counts as one allocation, as it may move the block.
#pragma once

#include <cstdint>

namespace compare {

std::uint64_t thread_allocations();

} // namespace compare
