// SPDX-License-Identifier: LGPL-2.1-or-later
// GLib as our C++ sources use it.
#pragma once

#include <gio/gio.h>

// GLib names a C++ function by its full signature in precondition reports;
// the library's callers call C functions and expect the plain name there.
#undef G_STRFUNC
#define G_STRFUNC (static_cast<const char *>(__func__))
