// SPDX-License-Identifier: LGPL-2.1-or-later
// RUNNING_ON_VALGRIND from valgrind's header where configure found it. A
// machine without the header has no valgrind to run the tests under.
#pragma once

#if VELMOR_HAVE_VALGRIND_H
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif
