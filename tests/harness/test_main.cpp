// SPDX-License-Identifier: LGPL-2.1-or-later
// gtest main for every libvelmor test program: one private bus per program.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>

int
main(int argc, char **argv)
{
  // Threadsafe death tests re-execute the binary, so a child never inherits
  // GIO state (cached bus connections, worker threads) from the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);

  // Before any test (and so before GIO opens a bus).
  GError *error = nullptr;
  if (!velmor_test::harness_init(&error))
  {
    fprintf(stderr, "velmor test harness: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  const int ret = RUN_ALL_TESTS();
  velmor_test::harness_shutdown();
  return ret;
}
