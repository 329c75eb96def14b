/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A host program as users write one: both public headers, the library
 * linked through pkg-config or find_package. */
#include <velmor_client.h>
#include <velmor_generated.h>

int
main (void)
{
  GDBusInterfaceInfo *info = velmor__interface_info ();
  return g_strcmp0 (info->name, VELMOR_SERVICE_NAME) == 0
             && g_type_is_a (VELMOR_TYPE_PROXY, VELMOR_TYPE_VELMOR)
             && velmor_lib_error_quark () != 0
           ? 0
           : 1;
}
