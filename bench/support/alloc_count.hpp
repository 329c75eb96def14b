// SPDX-License-Identifier: LGPL-2.1-or-later
// Counts the heap allocations (malloc, calloc, realloc and the aligned
// variants) made by the threads that opted in. Link alloc_count.cpp into the
// program itself: its definitions of malloc and friends take the place of
// the C library's for every shared library too.
//
// GLib 2.74 allocates with the system malloc, except GSlice blocks, which
// reach malloc only with G_SLICE=always-malloc in the environment.
#pragma once

#include <cstdint>

namespace velmor_bench
{

// From now on the calling thread's allocations are counted.
void count_allocations_of_this_thread();
// All counted allocations so far.
std::uint64_t counted_allocations();

} // namespace velmor_bench
