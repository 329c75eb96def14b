/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The public header from C99: it compiles alone (included first) under
 * -std=c99 -pedantic -Werror, and a C program links against the library and
 * sees the same layout and names as the C++ side. */
#include <velmor_generated.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* The version check works in the preprocessor, as GLIB_CHECK_VERSION does. */
#if !VELMOR_CHECK_VERSION(VELMOR_VERSION_MAJOR, VELMOR_VERSION_MINOR, VELMOR_VERSION_MICRO)      \
    || !VELMOR_CHECK_VERSION(1, 0, 0) || !VELMOR_CHECK_VERSION(0, 99, 99)                        \
    || VELMOR_CHECK_VERSION(VELMOR_VERSION_MAJOR, VELMOR_VERSION_MINOR, VELMOR_VERSION_MICRO + 1)  \
    || VELMOR_CHECK_VERSION(VELMOR_VERSION_MAJOR, VELMOR_VERSION_MINOR + 1, 0)                     \
    || VELMOR_CHECK_VERSION(VELMOR_VERSION_MAJOR + 1, 0, 0)
#error "VELMOR_CHECK_VERSION disagrees with the version macros"
#endif

/* Every constructor has the declared type. */
static Velmor *(*const new_sync)(GDBusConnection *, GDBusProxyFlags, const gchar *, const gchar *,
                                 GCancellable *, GError **)
    = velmor__proxy_new_sync;
static Velmor *(*const new_for_bus_sync)(GBusType, GDBusProxyFlags, const gchar *, const gchar *,
                                         GCancellable *, GError **)
    = velmor__proxy_new_for_bus_sync;
static void (*const new_async)(GDBusConnection *, GDBusProxyFlags, const gchar *, const gchar *,
                               GCancellable *, GAsyncReadyCallback, gpointer)
    = velmor__proxy_new;
static Velmor *(*const new_finish)(GAsyncResult *, GError **) = velmor__proxy_new_finish;

static int failures = 0;

static void
check(int ok, const char *what)
{
  if (!ok)
  {
    fprintf(stderr, "FAILED: %s\n", what);
    failures++;
  }
}

int
main(void)
{
  /* String literals, usable in concatenation. */
  static const char name[] = "" VELMOR_SERVICE_NAME;
  static const char path[] = "" VELMOR_OBJECT_PATH;
  GDBusInterfaceInfo *info;
  GType type;

  check(g_dbus_is_interface_name(name), "VELMOR_SERVICE_NAME is an interface name");
  check(g_variant_is_object_path(path), "VELMOR_OBJECT_PATH is an object path");

  type = velmor__get_type();
  check(G_TYPE_IS_INTERFACE(type), "velmor__get_type () is an interface");
  check(strcmp(g_type_name(type), "Velmor") == 0, "the interface is named Velmor");
  check(g_type_is_a(VELMOR_TYPE_PROXY, VELMOR_TYPE_VELMOR), "the proxy implements Velmor");

  info = velmor__interface_info();
  check(info != NULL && strcmp(info->name, VELMOR_SERVICE_NAME) == 0,
        "the interface description names the service");

  /* The C compiler sees the layout that the C++ side checks. */
  check(offsetof(VelmorIface, handle_add_bootblock_param) == sizeof(GTypeInterface),
        "first slot follows the parent");
  check(sizeof(VelmorIface) == sizeof(GTypeInterface) + 35 * sizeof(gpointer), "35 slots");
  check(offsetof(VelmorIface, user_database_updated) == sizeof(VelmorIface) - sizeof(gpointer),
        "signal slot last");

  check(new_sync != NULL && new_for_bus_sync != NULL && new_async != NULL && new_finish != NULL,
        "constructors resolve");

  return failures == 0 ? 0 : 1;
}
