/* libvelmor: one-shot calls to the Velmor service on the system bus.
 *
 * Each function builds a fresh proxy on the system bus, makes one blocking
 * call, drops the proxy and returns %TRUE on success. It blocks only the
 * calling thread and may be called from any thread. Errors of the bus and of
 * the service reach @error unchanged; only the failures the layer detects
 * itself carry %VELMOR_LIB_ERROR, and each of those is also logged once as a
 * warning (no log domain). Out locations are written only when a reply
 * arrives; strings are new copies for g_free(). In values follow the type
 * mapping of the binding: a %NULL or invalid UTF-8 string, a %NULL string
 * array or one with an invalid entry, or a %NULL time value is refused
 * before anything goes on the bus, with GLib's precondition report naming
 * the function, %FALSE, @error left unset and the out locations untouched.
 * No part of a call is left for the host's main context: a blocking program
 * that never runs a main loop may make any number of calls.
 */
#ifndef VELMOR_CLIENT_H
#define VELMOR_CLIENT_H

#include <sys/time.h>

#include <velmor_generated.h>

G_BEGIN_DECLS

/**
 * VELMOR_LIB_ERROR:
 *
 * The error domain of the failures that the one-shot layer detects itself.
 */
#define VELMOR_LIB_ERROR (velmor_lib_error_quark())

/**
 * VelmorLibError:
 * @VELMOR_LIB_ERROR_NO_PROXY: no proxy for the service could be built
 *   ("Failed to get velmor proxy")
 * @VELMOR_LIB_ERROR_SET_TIME: a time request failed ("Error while setting
 *   time", "Request to set time failed")
 */
typedef enum
{
  VELMOR_LIB_ERROR_NO_PROXY = 0,
  VELMOR_LIB_ERROR_SET_TIME = 1,
} VelmorLibError;

VELMOR_API GQuark velmor_lib_error_quark(void);

VELMOR_API gboolean velmor_get_network_speed_duplex(gint *speed, gint *duplex, gint *auto_neg,
                                                    GError **error);
VELMOR_API gboolean velmor_read_log_file(const gchar *log_filename, gchar **log_file_content,
                                         GError **error);

/**
 * velmor_set_time_of_day:
 * @tv: the requested time; not %NULL
 * @unused: never read (any value, %NULL included)
 * @error: return location for an error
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
 */
VELMOR_API gboolean velmor_set_time_of_day(const struct timeval *tv, gconstpointer unused,
                                           GError **error);
VELMOR_API gboolean velmor_update_release_file(const gchar *reset_string, GError **error);

/* %TRUE exactly when the service answered 0; another answer gives %FALSE
 * with @error left empty. */
VELMOR_API gboolean velmor_reboot(GError **error);
VELMOR_API gboolean velmor_restart_httpd(GError **error);

VELMOR_API gboolean velmor_rtsp_read_config(GError **error);

/* %TRUE exactly when the service answered a value above 0; another answer
 * gives %FALSE with @error left empty. */
VELMOR_API gboolean velmor_iod(const gchar *const *arguments, GError **error);

VELMOR_API gboolean velmor_digest(const gchar *const *arguments, GError **error);
VELMOR_API gboolean velmor_auth_user_basic(const gchar *username, const gchar *clear,
                                           GError **error);

/**
 * velmor_adj_time:
 * @tv: the adjustment to pass; not %NULL
 * @unused: never read (any value, %NULL included)
 * @error: return location for an error
 *
 * Passes the two fields unchanged. Fields that do not fit the service's
 * 32-bit fields are refused before any call, as velmor_set_time_of_day()
 * refuses them.
 */
VELMOR_API gboolean velmor_adj_time(const struct timeval *tv, gconstpointer unused, GError **error);
VELMOR_API gboolean velmor_notify_time_sync(GError **error);

/* %TRUE when the question was answered; the answer is in @exists. */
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
