// SPDX-License-Identifier: LGPL-2.1-or-later
// GLib as our C++ sources use it.
#pragma once

#include <gio/gio.h>

#include <atomic>

// GLib names a C++ function by its full signature in precondition reports;
// the library's callers call C functions and expect the plain name there.
#undef G_STRFUNC
#define G_STRFUNC (static_cast<const char *>(__func__))

namespace velmor
{

// The quark of a static name, looked up once: written by whichever thread
// comes first, and every thread stores the same value.
inline GQuark
cached_quark(std::atomic<GQuark> &cache, const char *name)
{
  GQuark quark = cache.load(std::memory_order_relaxed);
  if (G_UNLIKELY(quark == 0))
  {
    quark = g_quark_from_static_string(name);
    cache.store(quark, std::memory_order_relaxed);
  }
  return quark;
}

} // namespace velmor
