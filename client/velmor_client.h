/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* libvelmor: one-shot calls to the Velmor service on the system bus. */
#ifndef VELMOR_CLIENT_H
#define VELMOR_CLIENT_H

#include <limits.h>
#include <sys/time.h>

#include <velmor_generated.h>

/* struct timeval crosses the library's ABI. A program built with another
 * time_t width than the library (-D_TIME_BITS=64 on a 32-bit target against
 * a library built without it, or the reverse) would pass a record of another
 * layout, and the service would receive other times than the ones asked for.
 * Such a program is refused here, at compile time. */
#ifndef __GI_SCANNER__
#define _VELMOR_TIMEVAL_MATCHES_LIBRARY                                                            \
  (sizeof(((struct timeval *)0)->tv_sec) * CHAR_BIT == VELMOR_TIME_T_BITS                          \
   && sizeof(struct timeval) == VELMOR_TIMEVAL_SIZE)
#define _VELMOR_TIMEVAL_STRING_(x) #x
#define _VELMOR_TIMEVAL_STRING(x) _VELMOR_TIMEVAL_STRING_(x)
/* clang-format off */
#define _VELMOR_TIMEVAL_MISMATCH_MESSAGE                                                            \
  "libvelmor was built with a " _VELMOR_TIMEVAL_STRING(VELMOR_TIME_T_BITS) "-bit time_t "          \
  "(VELMOR_TIME_T_BITS in velmor_config.h), and this program's struct timeval differs: "          \
  "compile the program with the library's time_t flags (-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 "  \
  "for a 64-bit time_t on a 32-bit target, or neither), or use a libvelmor built with the "       \
  "program's flags"
/* clang-format on */
#if defined(__cplusplus) && __cplusplus >= 201103L
static_assert(_VELMOR_TIMEVAL_MATCHES_LIBRARY, _VELMOR_TIMEVAL_MISMATCH_MESSAGE);
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(_VELMOR_TIMEVAL_MATCHES_LIBRARY, _VELMOR_TIMEVAL_MISMATCH_MESSAGE);
#elif defined(__clang__)                                                                           \
    || (defined(__GNUC__) && (__GNUC__ > 4 || (__GNUC__ == 4 && __GNUC_MINOR__ >= 6)))
/* C99 with GCC or Clang, which know C11's assertion as an extension; the C
 * library's stand-in macro of that name would drop the message. */
#pragma push_macro("_Static_assert")
#undef _Static_assert
__extension__ _Static_assert(_VELMOR_TIMEVAL_MATCHES_LIBRARY, _VELMOR_TIMEVAL_MISMATCH_MESSAGE);
#pragma pop_macro("_Static_assert")
#else
/* Elsewhere the array size is negative when the widths differ. */
typedef char velmor_timeval_differs_from_the_library_rebuild_with_its_time_t_flags
    [_VELMOR_TIMEVAL_MATCHES_LIBRARY ? 1 : -1];
#endif
#undef _VELMOR_TIMEVAL_MATCHES_LIBRARY
#undef _VELMOR_TIMEVAL_MISMATCH_MESSAGE
#undef _VELMOR_TIMEVAL_STRING
#undef _VELMOR_TIMEVAL_STRING_
#endif

G_BEGIN_DECLS

/**
 * SECTION:one-shot
 * @title: One-shot calls
 * @short_description: one blocking call to the service per function, on the system bus
 * @include: velmor_client.h
 *
 * Each function builds a fresh proxy on the system bus, makes one blocking
 * call, drops the proxy and returns %TRUE on success. It blocks only the
 * calling thread and may be called from any thread. Errors of the bus and
 * of the service reach @error unchanged; only the failures the layer
 * detects itself carry %VELMOR_LIB_ERROR, and each of those is also logged
 * once as a warning (no log domain). Out locations are written only when a
 * reply arrives; strings are new copies for g_free(), and any out location
 * may be %NULL to skip that value. In values follow the type mapping of the
 * binding: a %NULL or invalid UTF-8 string, a %NULL string array or one
 * with an invalid entry, or a %NULL time value is refused before anything
 * goes on the bus, with GLib's precondition report naming the function,
 * %FALSE, @error left unset and the out locations untouched. No part of a
 * call is left for the host's main context: a blocking program that never
 * runs a main loop may make any number of calls.
 *
 * The calls go over a connection of the layer's own to the system bus,
 * never over GIO's shared one (g_bus_get_sync()), which stays the host's.
 * The layer connects on the first call, to the address that
 * g_dbus_address_get_for_bus_sync() gives for %G_BUS_TYPE_SYSTEM, in a main
 * context of its own and without exit on close, and connects again once
 * that connection has closed (the bus restarted) or the address has changed:
 * a new `DBUS_SYSTEM_BUS_ADDRESS` is followed from the next call on. All
 * threads share the connection; a call in flight ends on the connection it
 * began on. What a host can notice:
 *
 * - one more connection of the process to the system bus, from the first
 *   call on: the service sees the calls come from its unique name, not from
 *   the host's connections;
 * - no ordering between the host's own messages and one-shot calls in
 *   flight at the same time: they travel over different connections, so
 *   what the host sends while a one-shot call runs in another thread may
 *   reach the bus before or after that call; a one-shot call that has
 *   returned was answered before anything the host sends afterwards;
 * - a bus restart ends neither the calls nor the host, whether it runs a
 *   main loop or not: the next call connects again, and g_bus_get_sync()
 *   gives the host an open connection unless the host still holds the
 *   closed one itself.
 *
 * A one-shot call costs far more than a call on a kept proxy (a proxy is
 * built and dropped each time): a program that makes many calls keeps one
 * [class@Velmor.Proxy] instead (see [Calls on a proxy](calls.html)).
 *
 * @error follows GLib's rule: %NULL, or pointing to %NULL. One that already
 * holds an error is reported as a broken precondition; the function returns
 * %FALSE and builds, sends, frees and logs nothing else.
 *
 * What GIO decides and the layer cannot change:
 *
 * - a one-shot call made from inside a handler that the same thread serves
 *   (a service calling itself) blocks for two default time-outs, 50 s: the
 *   new proxy's Properties.GetAll to the service, then the call itself,
 *   neither of which the blocked thread can answer;
 * - connecting to the system bus has no time-out: with the bus's socket
 *   present but its daemon stopped, g_dbus_connection_new_for_address_sync()
 *   and so a one-shot call can block for ever, and the one-shot calls of
 *   other threads wait for that same connection.
 *
 * Every function has a page of its own in the reference, and the list
 * below links them all. Most are written from the interface's method
 * table, like the per-method functions of the binding (see
 * [The binding](binding.html)); the header declares those without a
 * comment each and documents the functions whose result follows a rule of
 * its own.
 *
 * ## Testing a program that uses them
 *
 * velmor-test-bus(1), installed with the stand-in service, runs a
 * program's tests against velmor-service on a private bus, as
 * dbus-run-session(1) does for the session bus: `velmor-test-bus
 * ./my-test`, or `velmor-test-bus python3 -m pytest`. It sets
 * `DBUS_SYSTEM_BUS_ADDRESS`, which the one-shot functions follow; it needs
 * no root and leaves the machine's buses alone, and its `--policy` option
 * applies the device's bus policy, so that a test sees the AccessDenied
 * that a caller outside the client group gets.
 *
 * g_test_init() makes every warning fatal, and the warning "Failed to get
 * velmor proxy" that comes with %VELMOR_LIB_ERROR_NO_PROXY is one: a GTest
 * test that checks that error expects the warning first, with
 * `g_test_expect_message (NULL, G_LOG_LEVEL_WARNING, "Failed to get velmor
 * proxy")`, or it ends with "Bail out!". The example test_client.c shows
 * both; it is installed with the reference in
 * share/doc/libvelmor-doc/examples (Debian package libvelmor-doc), whose
 * Makefile runs it, and
 * [Compiling and testing your program](compiling.html) explains it.
 *
 * ## Example
 *
 * A one-shot call whose failure is reported by its D-Bus error name (a
 * refusal of the service or of the bus) or by %VELMOR_LIB_ERROR (the
 * layer's own), the error cleared before the next call
 * (examples/one_shot.c):
 *
 * {{example examples/one_shot.c one-shot}}
 */

/**
 * VELMOR_LIB_ERROR:
 *
 * The error domain of the failures that the one-shot layer detects itself;
 * its codes are [error@Velmor.LibError]. Errors of the bus and of the
 * service keep their own domains.
 */
#define VELMOR_LIB_ERROR (velmor_lib_error_quark())

/**
 * VelmorLibError:
 * @VELMOR_LIB_ERROR_NO_PROXY: no proxy for the service could be built
 *   ("Failed to get velmor proxy")
 * @VELMOR_LIB_ERROR_SET_TIME: a time request failed ("Error while setting
 *   time", "Request to set time failed")
 *
 * The codes of the one-shot layer's error domain.
 *
 * The domain is %VELMOR_LIB_ERROR.
 */
typedef enum
{
  VELMOR_LIB_ERROR_NO_PROXY = 0,
  VELMOR_LIB_ERROR_SET_TIME = 1,
} VelmorLibError;

/**
 * velmor_lib_error_quark:
 *
 * The quark of the one-shot layer's error domain, "lib_velmor_error".
 *
 * That is the domain %VELMOR_LIB_ERROR.
 *
 * Returns: the error domain's quark
 */
VELMOR_API GQuark velmor_lib_error_quark(void);

VELMOR_API gboolean velmor_get_network_speed_duplex(gint *speed, gint *duplex, gint *auto_neg,
                                                    GError **error);
VELMOR_API gboolean velmor_read_log_file(const gchar *log_filename, gchar **log_file_content,
                                         GError **error);

/* The two time functions take the C library's struct timeval, which GObject
 * Introspection has no type for and whose layout depends on the platform
 * (on 32-bit ARM with 64-bit time_t it is not GTimeVal's). Their @tv is
 * therefore introspected as what it honestly is, the address of a struct
 * timeval; a language binding that cannot build one calls
 * velmor__call_set_time_of_day_sync() or velmor__call_adj_time_sync() on a
 * proxy, which take the two 32-bit fields as plain integers. */

/**
 * velmor_set_time_of_day:
 * @tv: (type gpointer) (not nullable): the address of the requested time, a struct timeval
 * @unused: (nullable): never read (any value, %NULL included)
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Asks the service to set the device clock to the given time.
 *
 * %TRUE when the service answered 0, or when its answer was lost (time-out,
 * no reply, the connection closed while the call waited) but the clock
 * already reads at least the requested seconds.
 * When no proxy for the service can be built, the failure is
 * %VELMOR_LIB_ERROR_NO_PROXY ("Failed to get velmor proxy"), as for every
 * one-shot function. Every other failure is reported as
 * %VELMOR_LIB_ERROR_SET_TIME: "Error while setting time" when the service
 * answered another value, "Request to set time failed" otherwise (an error
 * reply, a lost answer with the clock behind, or a time whose fields do not
 * fit the service's 32-bit fields, which is refused before any call).
 *
 * Returns: %TRUE when the clock was set, as above
 */
VELMOR_API gboolean velmor_set_time_of_day(const struct timeval *tv, gconstpointer unused,
                                           GError **error);
VELMOR_API gboolean velmor_update_release_file(const gchar *reset_string, GError **error);

/**
 * velmor_reboot:
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Reboots the device: Reboot in one blocking call on the system bus.
 *
 * velmor-service answers Reboot with no error name of its own; see
 * [Errors of the service](service-errors.html).
 *
 * Returns: %TRUE exactly when the service answered 0; %FALSE with @error
 *   set when the call failed, and with @error left empty when the service
 *   answered another value
 */
VELMOR_API gboolean velmor_reboot(GError **error);

/**
 * velmor_restart_httpd:
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Restarts the device's HTTP server: RestartHTTPD in one blocking call on
 * the system bus.
 *
 * velmor-service answers RestartHTTPD with no error name of its own; see
 * [Errors of the service](service-errors.html).
 *
 * Returns: %TRUE exactly when the service answered 0; %FALSE with @error
 *   set when the call failed, and with @error left empty when the service
 *   answered another value
 */
VELMOR_API gboolean velmor_restart_httpd(GError **error);

VELMOR_API gboolean velmor_rtsp_read_config(GError **error);

/**
 * velmor_iod:
 * @arguments: (array zero-terminated=1): the arguments of the request, in order
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Passes a request to the device's I/O daemon: Iod in one blocking call on
 * the system bus.
 *
 * velmor-service answers Iod with no error name of its own; see
 * [Errors of the service](service-errors.html).
 *
 * Returns: %TRUE exactly when the service answered a value above 0;
 *   %FALSE with @error set when the call failed, and with @error left empty
 *   when the service answered another value
 */
VELMOR_API gboolean velmor_iod(const gchar *const *arguments, GError **error);

VELMOR_API gboolean velmor_digest(const gchar *const *arguments, GError **error);
VELMOR_API gboolean velmor_auth_user_basic(const gchar *username, const gchar *clear,
                                           GError **error);

/**
 * velmor_adj_time:
 * @tv: (type gpointer) (not nullable): the address of the adjustment, a struct timeval
 * @unused: (nullable): never read (any value, %NULL included)
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Adjusts the device clock gradually by an offset: AdjTime in one blocking
 * call on the system bus. Passes the two fields unchanged. Fields that do
 * not fit the service's 32-bit fields are refused before any call, as
 * [func@Velmor.set_time_of_day] refuses them (%VELMOR_LIB_ERROR_SET_TIME,
 * "Request to set time failed").
 *
 * velmor-service refuses AdjTime with [InvalidArgs](service-errors.html);
 * see [Errors of the service](service-errors.html).
 *
 * Returns: %TRUE when the service answered; %FALSE with @error set
 *   otherwise
 */
VELMOR_API gboolean velmor_adj_time(const struct timeval *tv, gconstpointer unused, GError **error);
VELMOR_API gboolean velmor_notify_time_sync(GError **error);

VELMOR_API gboolean velmor_check_user(const gchar *username, gboolean *exists, GError **error);
VELMOR_API gboolean velmor_add_user(const gchar *username, const gchar *passwd,
                                    const gchar *primary_grp, const gchar *secondary_grp,
                                    const gchar *comment, GError **error);
VELMOR_API gboolean velmor_remove_user(const gchar *username, GError **error);
VELMOR_API gboolean velmor_chpasswd_user(const gchar *username, const gchar *passwd,
                                         GError **error);
VELMOR_API gboolean velmor_read_bootblock_param(const gchar *paramname, gchar **paramvalue,
                                                GError **error);
VELMOR_API gboolean velmor_read_serno(gchar **paramvalue, GError **error);
VELMOR_API gboolean velmor_add_bootblock_param(const gchar *paramname, const gchar *paramvalue,
                                               GError **error);
VELMOR_API gboolean velmor_disable_ecn(GError **error);
VELMOR_API gboolean velmor_restore_ecn(GError **error);

G_END_DECLS

#endif /* VELMOR_CLIENT_H */
