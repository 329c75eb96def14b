/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* libvelmor: one-shot calls to the Velmor service on the system bus. */
#ifndef VELMOR_CLIENT_H
#define VELMOR_CLIENT_H

#include <sys/time.h>

#include <velmor_generated.h>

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
 * The calls go over GIO's shared system-bus connection (g_bus_get_sync()),
 * which the layer keeps open from one call to the next. It is made in the
 * thread-default main context of the thread that first needs it, and its
 * #GDBusConnection::closed signal and exit on close come there, as for any
 * user of g_bus_get(). When it has closed and the host has not run that
 * context yet, GIO goes on returning the closed connection; the calls then
 * go over a connection of the layer's own to the same bus address, without
 * exit on close, until GIO gives an open one again.
 *
 * A one-shot call costs far more than a call on a kept proxy (a proxy is
 * built and dropped each time): a program that makes many calls keeps one
 * #VelmorProxy instead (see [Calls on a proxy](calls.html)).
 *
 * Most functions are declared below without a comment each: like the
 * per-method functions of the binding, they are documented in the
 * reference from the interface's method table (see [The binding](binding.html)).
 * The functions whose result follows a rule of their own are documented
 * here.
 */

/**
 * VELMOR_LIB_ERROR:
 *
 * The error domain of the failures that the one-shot layer detects itself;
 * its codes are #VelmorLibError. Errors of the bus and of the service keep
 * their own domains.
 */
#define VELMOR_LIB_ERROR (velmor_lib_error_quark())

/**
 * VelmorLibError:
 * @VELMOR_LIB_ERROR_NO_PROXY: no proxy for the service could be built
 *   ("Failed to get velmor proxy")
 * @VELMOR_LIB_ERROR_SET_TIME: a time request failed ("Error while setting
 *   time", "Request to set time failed")
 *
 * The codes of %VELMOR_LIB_ERROR.
 */
typedef enum
{
  VELMOR_LIB_ERROR_NO_PROXY = 0,
  VELMOR_LIB_ERROR_SET_TIME = 1,
} VelmorLibError;

/**
 * velmor_lib_error_quark:
 *
 * The quark of the error domain %VELMOR_LIB_ERROR ("lib_velmor_error").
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
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to set the clock. %TRUE when the service answered 0, or
 * when its answer was lost (time-out, no reply) but the clock already reads
 * at least the requested seconds. When no proxy for the service can be
 * built, the failure is %VELMOR_LIB_ERROR_NO_PROXY ("Failed to get velmor
 * proxy"), as for every one-shot function. Every other failure is reported
 * as %VELMOR_LIB_ERROR_SET_TIME: "Error while setting time" when the
 * service answered another value, "Request to set time failed" otherwise
 * (an error reply, a lost answer with the clock behind, or a time whose
 * fields do not fit the service's 32-bit fields, which is refused before
 * any call).
 *
 * Returns: %TRUE when the clock was set, as above
 */
VELMOR_API gboolean velmor_set_time_of_day(const struct timeval *tv, gconstpointer unused,
                                           GError **error);
VELMOR_API gboolean velmor_update_release_file(const gchar *reset_string, GError **error);

/**
 * velmor_reboot:
 * @error: return location for a #GError, or %NULL
 *
 * Reboots the device: Reboot in one blocking call on the system bus.
 *
 * Returns: %TRUE exactly when the service answered 0; %FALSE with @error
 *   set when the call failed, and with @error left empty when the service
 *   answered another value
 */
VELMOR_API gboolean velmor_reboot(GError **error);

/**
 * velmor_restart_httpd:
 * @error: return location for a #GError, or %NULL
 *
 * Restarts the device's HTTP server: RestartHTTPD in one blocking call on
 * the system bus.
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
 * @error: return location for a #GError, or %NULL
 *
 * Passes a request to the device's I/O daemon: Iod in one blocking call on
 * the system bus.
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
 * @error: return location for a #GError, or %NULL
 *
 * Adjusts the device clock gradually by an offset: AdjTime in one blocking
 * call on the system bus. Passes the two fields unchanged. Fields that do
 * not fit the service's 32-bit fields are refused before any call, as
 * velmor_set_time_of_day() refuses them (%VELMOR_LIB_ERROR_SET_TIME,
 * "Request to set time failed").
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
