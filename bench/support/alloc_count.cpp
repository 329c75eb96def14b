// SPDX-License-Identifier: LGPL-2.1-or-later
#include "alloc_count.hpp"

#include <atomic>
#include <cerrno>
#include <malloc.h>
#include <stdlib.h>

// glibc's own entry points, which the definitions below forward to.
extern "C"
{
  void *__libc_malloc(size_t size) noexcept;
  void *__libc_calloc(size_t n, size_t size) noexcept;
  void *__libc_realloc(void *ptr, size_t size) noexcept;
  void *__libc_memalign(size_t alignment, size_t size) noexcept;
}

namespace
{

// Initial-exec TLS in the executable: reading it never allocates.
thread_local bool t_counted = false;
// Constant-initialised, so allocations made before main() can already use it.
std::atomic<std::uint64_t> g_allocations{ 0 };

// Called by each wrapper before it forwards, so a request counts even when glibc then returns
// null, and a realloc() counts once whether or not the block moves. Relaxed order is enough
// because the number guards no other data.
inline void
note()
{
  if (t_counted)
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

namespace velmor_bench
{

void
count_allocations_of_this_thread()
{
  t_counted = true;
}

std::uint64_t
counted_allocations()
{
  // The counter is never reset, so a measurement takes the difference of two readings.
  return g_allocations.load(std::memory_order_relaxed);
}

} // namespace velmor_bench

extern "C"
{

  void *
  malloc(size_t size) noexcept
  {
    note();
    return __libc_malloc(size);
  }

  void *
  calloc(size_t n, size_t size) noexcept
  {
    note();
    return __libc_calloc(n, size);
  }

  void *
  realloc(void *ptr, size_t size) noexcept
  {
    note();
    return __libc_realloc(ptr, size);
  }

  void *
  memalign(size_t alignment, size_t size) noexcept
  {
    note();
    return __libc_memalign(alignment, size);
  }

  void *
  aligned_alloc(size_t alignment, size_t size) noexcept
  {
    note();
    return __libc_memalign(alignment, size);
  }

  int
  posix_memalign(void **out, size_t alignment, size_t size) noexcept
  {
    // With 8-byte pointers, 24 passes the first test but fails the second, as 24 & 23 is 16. A
    // rejected request is not counted.
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
      return EINVAL;
    note();
    void *ptr = __libc_memalign(alignment, size);
    // A null block for size 0 still counts as success, and *out is written only on success.
    if (ptr == nullptr && size != 0)
      return ENOMEM;
    *out = ptr;
    return 0;
  }
}
