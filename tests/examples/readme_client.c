/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The README's client block as a program: the block (extracted by
 * readme_blocks.sh) defines show_device(), which this main() calls. The
 * test runs it with DBUS_SYSTEM_BUS_ADDRESS set to a private bus. */
#include "readme_client.inc"

int
main(void)
{
  show_device();
  return 0;
}
