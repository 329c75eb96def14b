/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* libvelmor: binding of the Velmor D-Bus interface. */
#ifndef VELMOR_GENERATED_H
#define VELMOR_GENERATED_H

#include <gio/gio.h>

#include <velmor_config.h>

G_BEGIN_DECLS

/**
 * SECTION:binding
 * @title: The binding
 * @short_description: the interface type, the client proxy and the service skeleton
 * @include: velmor_generated.h
 *
 * The binding carries the service's one D-Bus interface for both ends: the
 * interface type [iface@Velmor.Velmor], the client proxy
 * [class@Velmor.Proxy] and the service skeleton [class@Velmor.Skeleton].
 * The service's bus name and object path are %VELMOR_SERVICE_NAME and
 * %VELMOR_OBJECT_PATH, from velmor_config.h.
 *
 * ## Per-method functions
 *
 * Every method of the interface has five functions and one signal, named by
 * the method's name stem NAME: the D-Bus name in lower case with "_"
 * between words, where a run of capitals stays one word (GetUser is
 * get_user, RTSPReadConfig is rtspread_config).
 *
 * - A client calls velmor__call_NAME() and velmor__call_NAME_finish(), or
 *   velmor__call_NAME_sync(), on a [class@Velmor.Proxy]: see
 *   [Calls on a proxy](calls.html).
 * - A service connects to the signal "handle-NAME" (NAME with "-" for "_")
 *   of a [class@Velmor.Skeleton] and answers with velmor__complete_NAME():
 *   see [Serving calls](skeleton.html) and [Completions](completions.html).
 *
 * Each of those functions and signals has a page of its own in the HTML
 * reference (installed in share/doc/Velmor-1.0, and in the libvelmor-doc
 * package), written from the interface's method table when the library is
 * built: what it does, its parameters and the GObject Introspection
 * annotations of its values, which Velmor-1.0.gir (share/gir-1.0) carries
 * too. The header declares them without a comment each. The pages named
 * above give the rules that a whole family shares and list its members.
 *
 * ## Threads and main contexts
 *
 * The library starts no thread and runs no main loop. Blocking calls block
 * only the calling thread, and several threads may share one proxy. Results
 * of asynchronous calls and constructors arrive in the thread-default main
 * context of the thread that started them; a proxy relays
 * [signal@Velmor.Velmor::user-database-updated] in the thread-default main
 * context of the thread that constructed it. A skeleton's handle signals run
 * where GIO delivers the calls of the export: the thread-default main
 * context of the thread that exported it.
 *
 * ## From other languages
 *
 * The typelib Velmor-1.0 names the interface Velmor.Velmor, the proxy
 * Velmor.Proxy and the skeleton Velmor.Skeleton. The calls and completions
 * are methods of the interface (`proxy.call_get_user_sync("alice", None)` in
 * Python, where out values come back as return values), the constructors
 * belong to the proxy (`Velmor.Proxy.new_for_bus_sync()`) and the one-shot
 * functions to the namespace (`Velmor.read_serno()`).
 *
 * ## Examples
 *
 * The examples that the reference quotes are complete programs, built and
 * run by the library's tests and installed with the reference in
 * share/doc/libvelmor-doc/examples, with a Makefile: see
 * [Compiling and testing your program](compiling.html).
 *
 * A client builds its proxy asynchronously and connects to the signal
 * (examples/watch_users.c):
 *
 * {{example examples/watch_users.c proxy}}
 *
 * A service connects its handlers and exports the skeleton when it has the
 * bus, before it owns the name (examples/service.c):
 *
 * {{example examples/service.c export}}
 */

/* ------------------------------------------------------------------------ */
/* The interface type */

#define VELMOR_TYPE_VELMOR (velmor__get_type())
#define VELMOR_VELMOR(o) (G_TYPE_CHECK_INSTANCE_CAST((o), VELMOR_TYPE_VELMOR, Velmor))
#define VELMOR_IS_VELMOR(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), VELMOR_TYPE_VELMOR))
#define VELMOR_VELMOR_GET_IFACE(o)                                                                 \
  (G_TYPE_INSTANCE_GET_INTERFACE((o), VELMOR_TYPE_VELMOR, VelmorIface))

/**
 * Velmor:
 *
 * The GObject interface of the Velmor D-Bus interface: any object that
 * implements it, a proxy on the client side or a skeleton in the service
 * ([class@Velmor.Proxy], [class@Velmor.Skeleton]).
 *
 * Its methods are the calls (velmor__call_NAME(), on a proxy) and the
 * completions (velmor__complete_NAME(), on a skeleton); its signals are one
 * "handle-NAME" per method, emitted by a skeleton for each incoming call,
 * and [signal@Velmor.Velmor::user-database-updated]. See
 * [The binding](binding.html) for the names and the threading rules.
 */
typedef struct _Velmor Velmor;
typedef struct _VelmorIface VelmorIface;

/* The class structure. The 34 handle slots are sorted by method name stem in
 * byte order and the signal slot comes last: this order is ABI. Its
 * documentation, slot by slot, is written from the method table with the
 * rest of the per-method reference (see SECTION:binding above). */
struct _VelmorIface
{
  GTypeInterface parent_iface;

  gboolean (*handle_add_bootblock_param)(Velmor *object, GDBusMethodInvocation *invocation,
                                         const gchar *paramname, const gchar *paramvalue);
  gboolean (*handle_add_group)(Velmor *object, GDBusMethodInvocation *invocation,
                               const gchar *groupname);
  gboolean (*handle_add_system_user)(Velmor *object, GDBusMethodInvocation *invocation,
                                     const gchar *username, const gchar *passwd,
                                     const gchar *primary_grp, const gchar *const *secondary_grps,
                                     const gchar *shell, const gchar *comment);
  gboolean (*handle_add_uid_user)(Velmor *object, GDBusMethodInvocation *invocation,
                                  const gchar *username, const gchar *passwd,
                                  const gchar *primary_grp, const gchar *secondary_grp,
                                  const gchar *comment, guint user_id);
  gboolean (*handle_add_user)(Velmor *object, GDBusMethodInvocation *invocation,
                              const gchar *username, const gchar *passwd, const gchar *primary_grp,
                              const gchar *secondary_grp, const gchar *comment);
  gboolean (*handle_adj_time)(Velmor *object, GDBusMethodInvocation *invocation, gint tv_sec,
                              gint tv_usec);
  gboolean (*handle_auth_user_basic)(Velmor *object, GDBusMethodInvocation *invocation,
                                     const gchar *username, const gchar *clear);
  gboolean (*handle_check_group)(Velmor *object, GDBusMethodInvocation *invocation,
                                 const gchar *groupname);
  gboolean (*handle_check_user)(Velmor *object, GDBusMethodInvocation *invocation,
                                const gchar *username);
  gboolean (*handle_chpasswd_user)(Velmor *object, GDBusMethodInvocation *invocation,
                                   const gchar *username, const gchar *passwd);
  gboolean (*handle_clear_user_fields)(Velmor *object, GDBusMethodInvocation *invocation,
                                       const gchar *username, gboolean clear_passwd,
                                       gboolean clear_secondary_grps, gboolean clear_comment);
  gboolean (*handle_digest)(Velmor *object, GDBusMethodInvocation *invocation,
                            const gchar *const *arguments);
  gboolean (*handle_disable_ecn)(Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_get_digest_list)(Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_get_group)(Velmor *object, GDBusMethodInvocation *invocation,
                               const gchar *groupname);
  gboolean (*handle_get_group_list)(Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_get_group_list_full)(Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_get_network_speed_duplex)(Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_get_user)(Velmor *object, GDBusMethodInvocation *invocation,
                              const gchar *username);
  gboolean (*handle_get_user_list)(Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_iod)(Velmor *object, GDBusMethodInvocation *invocation,
                         const gchar *const *arguments);
  gboolean (*handle_modify_user)(Velmor *object, GDBusMethodInvocation *invocation,
                                 const gchar *username, const gchar *passwd,
                                 const gchar *primary_grp, const gchar *const *secondary_grps,
                                 const gchar *shell, const gchar *comment);
  gboolean (*handle_notify_time_sync)(Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_read_bootblock_param)(Velmor *object, GDBusMethodInvocation *invocation,
                                          const gchar *paramname);
  gboolean (*handle_read_log_file)(Velmor *object, GDBusMethodInvocation *invocation,
                                   const gchar *log_filename);
  gboolean (*handle_read_serno)(Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_reboot)(Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_remove_group)(Velmor *object, GDBusMethodInvocation *invocation,
                                  const gchar *groupname);
  gboolean (*handle_remove_user)(Velmor *object, GDBusMethodInvocation *invocation,
                                 const gchar *username);
  gboolean (*handle_restart_httpd)(Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_restore_ecn)(Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_rtspread_config)(Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_set_time_of_day)(Velmor *object, GDBusMethodInvocation *invocation,
                                     gint seconds, gint microseconds);
  gboolean (*handle_update_release_file)(Velmor *object, GDBusMethodInvocation *invocation,
                                         const gchar *reset_string);

  void (*user_database_updated)(Velmor *object);
};

/**
 * velmor__get_type:
 *
 * The type of the interface, registered on first use.
 *
 * Returns: the type of the interface "Velmor"
 */
VELMOR_API GType velmor__get_type(void) G_GNUC_CONST;

/**
 * velmor__interface_info:
 *
 * The D-Bus interface's description: its 34 methods with their arguments
 * and annotations, and its signal. It is static data, never freed.
 *
 * Returns: (transfer none): the static description of the D-Bus interface;
 *   the same pointer on every call. Reference counting on it has no effect.
 */
VELMOR_API GDBusInterfaceInfo *velmor__interface_info(void);

/**
 * velmor__override_properties:
 * @klass: a class implementing the interface
 * @property_id_begin: the first free property ID
 *
 * Overrides the interface's properties in a class. The interface has no
 * properties: installs nothing in @klass.
 *
 * Returns: @property_id_begin - 1, so the caller's next free ID is unchanged
 */
VELMOR_API guint velmor__override_properties(GObjectClass *klass, guint property_id_begin);

/**
 * velmor__emit_user_database_updated:
 * @object: a [iface@Velmor.Velmor]
 *
 * Emits the signal "user-database-updated" on the object.
 *
 * That is [signal@Velmor.Velmor::user-database-updated] on @object. On a
 * [class@Velmor.Skeleton] it sends the D-Bus signal "UserDatabaseUpdated"
 * on every connection the skeleton is exported on; on a proxy only the
 * connected handlers run.
 */
VELMOR_API void velmor__emit_user_database_updated(Velmor *object);

/* ------------------------------------------------------------------------ */
/* The client proxy */

#define VELMOR_TYPE_PROXY (velmor__proxy_get_type())
#define VELMOR_PROXY(o) (G_TYPE_CHECK_INSTANCE_CAST((o), VELMOR_TYPE_PROXY, VelmorProxy))
#define VELMOR_PROXY_CLASS(k) (G_TYPE_CHECK_CLASS_CAST((k), VELMOR_TYPE_PROXY, VelmorProxyClass))
#define VELMOR_PROXY_GET_CLASS(o)                                                                  \
  (G_TYPE_INSTANCE_GET_CLASS((o), VELMOR_TYPE_PROXY, VelmorProxyClass))
#define VELMOR_IS_PROXY(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), VELMOR_TYPE_PROXY))
#define VELMOR_IS_PROXY_CLASS(k) (G_TYPE_CHECK_CLASS_TYPE((k), VELMOR_TYPE_PROXY))

typedef struct _VelmorProxy VelmorProxy;
typedef struct _VelmorProxyClass VelmorProxyClass;
typedef struct _VelmorProxyPrivate VelmorProxyPrivate;

/**
 * VelmorProxy:
 * @parent_instance: the parent instance
 *
 * The client side: a D-Bus proxy for the service object.
 *
 * A [class@Gio.DBusProxy] that implements [iface@Velmor.Velmor]. Make one
 * with [ctor@Velmor.Proxy.new_for_bus_sync] (or another of its
 * constructors) and keep it for many calls; each call is a method of
 * [iface@Velmor.Velmor], and [Calls on a proxy](calls.html) lists them all.
 * It relays the service's "UserDatabaseUpdated" as
 * [signal@Velmor.Velmor::user-database-updated].
 */
struct _VelmorProxy
{
  GDBusProxy parent_instance;
  /*< private >*/
  VelmorProxyPrivate *priv;
};

/**
 * VelmorProxyClass:
 * @parent_class: the parent class
 *
 * The class structure of the proxy; it adds nothing to
 * [struct@Gio.DBusProxyClass].
 */
struct _VelmorProxyClass
{
  GDBusProxyClass parent_class;
};

/**
 * VelmorProxyPrivate:
 *
 * The private data of a proxy; none of it is public.
 */

/**
 * velmor__proxy_get_type:
 *
 * The type of the client proxy, registered on first use.
 *
 * Returns: the type of [class@Velmor.Proxy]
 */
VELMOR_API GType velmor__proxy_get_type(void) G_GNUC_CONST;

/* The constructors. The interface name is always %VELMOR_SERVICE_NAME; a
 * constructor gives the new proxy or an error, never a half-initialised
 * proxy. The name and path are checked as g_dbus_proxy_new() checks them. */

/**
 * velmor__proxy_new:
 * @connection: a [class@Gio.DBusConnection]
 * @flags: flags for the underlying [class@Gio.DBusProxy]
 * @name: (nullable): the bus name of the service, usually %VELMOR_SERVICE_NAME, or
 *   %NULL on a peer-to-peer connection
 * @object_path: the object path, usually %VELMOR_OBJECT_PATH
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @callback: (scope async): called when the proxy is ready, in the thread-default main
 *   context of the calling thread
 * @user_data: data for @callback
 *
 * Creates a proxy for the service object on a connection, asynchronously.
 *
 * The proxy is for @connection; @callback finishes it with
 * [ctor@Velmor.Proxy.new_finish].
 */
VELMOR_API void velmor__proxy_new(GDBusConnection *connection, GDBusProxyFlags flags,
                                  const gchar *name, const gchar *object_path,
                                  GCancellable *cancellable, GAsyncReadyCallback callback,
                                  gpointer user_data);

/**
 * velmor__proxy_new_finish:
 * @res: the [iface@Gio.AsyncResult] given to the callback of
 *   [func@Velmor.Proxy.new]
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Finishes the asynchronous constructor on a connection.
 *
 * That is [func@Velmor.Proxy.new]. It is the same function as
 * [ctor@Velmor.Proxy.new_for_bus_finish]: either finishes either
 * constructor.
 *
 * Returns: (type VelmorProxy) (transfer full): the new proxy, or %NULL with
 *   @error set
 */
VELMOR_API Velmor *velmor__proxy_new_finish(GAsyncResult *res, GError **error);

/**
 * velmor__proxy_new_sync:
 * @connection: a [class@Gio.DBusConnection]
 * @flags: flags for the underlying [class@Gio.DBusProxy]
 * @name: (nullable): the bus name of the service, usually %VELMOR_SERVICE_NAME, or
 *   %NULL on a peer-to-peer connection
 * @object_path: the object path, usually %VELMOR_OBJECT_PATH
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Creates a proxy for the service object on a connection, blocking.
 *
 * The proxy is for @connection; the calling thread waits until it is
 * ready. A program that must outlive its bus makes its own connection
 * (g_dbus_connection_new_for_address_sync()) and its proxies with this
 * function.
 *
 * Returns: (type VelmorProxy) (transfer full): the new proxy, or %NULL with
 *   @error set
 */
VELMOR_API Velmor *velmor__proxy_new_sync(GDBusConnection *connection, GDBusProxyFlags flags,
                                          const gchar *name, const gchar *object_path,
                                          GCancellable *cancellable, GError **error);

/**
 * velmor__proxy_new_for_bus:
 * @bus_type: the bus to use, usually %G_BUS_TYPE_SYSTEM
 * @flags: flags for the underlying [class@Gio.DBusProxy]
 * @name: the bus name of the service, usually %VELMOR_SERVICE_NAME
 * @object_path: the object path, usually %VELMOR_OBJECT_PATH
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @callback: (scope async): called when the proxy is ready, in the thread-default main
 *   context of the calling thread
 * @user_data: data for @callback
 *
 * Creates a proxy for the service object on the bus that GIO shares in the
 * process for @bus_type, asynchronously. @callback finishes it with
 * [ctor@Velmor.Proxy.new_for_bus_finish]. GIO ends the process when that
 * shared connection closes (g_dbus_connection_set_exit_on_close()).
 */
VELMOR_API void velmor__proxy_new_for_bus(GBusType bus_type, GDBusProxyFlags flags,
                                          const gchar *name, const gchar *object_path,
                                          GCancellable *cancellable, GAsyncReadyCallback callback,
                                          gpointer user_data);

/**
 * velmor__proxy_new_for_bus_finish:
 * @res: the [iface@Gio.AsyncResult] given to the callback of
 *   [func@Velmor.Proxy.new_for_bus]
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Finishes the asynchronous constructor on a shared bus.
 *
 * That is [func@Velmor.Proxy.new_for_bus]. It is the same function as
 * [ctor@Velmor.Proxy.new_finish]: either finishes either constructor.
 *
 * Returns: (type VelmorProxy) (transfer full): the new proxy, or %NULL with
 *   @error set
 */
VELMOR_API Velmor *velmor__proxy_new_for_bus_finish(GAsyncResult *res, GError **error);

/**
 * velmor__proxy_new_for_bus_sync:
 * @bus_type: the bus to use, usually %G_BUS_TYPE_SYSTEM
 * @flags: flags for the underlying [class@Gio.DBusProxy]
 * @name: the bus name of the service, usually %VELMOR_SERVICE_NAME
 * @object_path: the object path, usually %VELMOR_OBJECT_PATH
 * @cancellable: (nullable): a [class@Gio.Cancellable], or %NULL
 * @error: return location for a [struct@GLib.Error], or %NULL
 *
 * Creates a proxy for the service object on the bus that GIO shares in the
 * process for @bus_type, blocking the calling thread until it is ready. GIO
 * ends the process when that shared connection closes
 * (g_dbus_connection_set_exit_on_close()).
 *
 * Returns: (type VelmorProxy) (transfer full): the new proxy, or %NULL with
 *   @error set
 */
VELMOR_API Velmor *velmor__proxy_new_for_bus_sync(GBusType bus_type, GDBusProxyFlags flags,
                                                  const gchar *name, const gchar *object_path,
                                                  GCancellable *cancellable, GError **error);

/* ------------------------------------------------------------------------ */
/* Method calls on a proxy: each function is documented in the reference,
 * from the method table (see SECTION:binding above). */

/**
 * SECTION:calls
 * @title: Calls on a proxy
 * @short_description: the three functions of each method on a VelmorProxy
 *
 * Three functions per method, NAME being the method's name stem:
 *
 * - velmor__call_NAME (proxy, in values..., cancellable, callback, user_data)
 *   sends the call and returns at once; @callback runs in the thread-default
 *   main context of the calling thread and hands its [iface@Gio.AsyncResult]
 *   to velmor__call_NAME_finish (proxy, out locations..., res, error). With a
 *   %NULL @callback the call is sent without asking for a reply, as
 *   g_dbus_proxy_call() sends it.
 * - velmor__call_NAME_sync (proxy, in values..., out locations...,
 *   cancellable, error) sends the call and blocks the calling thread until the
 *   reply.
 *
 * In values are borrowed: strings must be non-%NULL and valid UTF-8, string
 * arrays non-%NULL, %NULL-terminated and of valid UTF-8 entries. A value that
 * breaks these rules is refused before anything is sent, with GLib's
 * precondition report naming the function: _sync returns %FALSE with
 * @error left unset and the out locations untouched, and the asynchronous
 * start returns without calling @callback, as g_dbus_proxy_call() does for a
 * broken precondition.
 *
 * Finish and _sync return %TRUE when a reply came back and store the out
 * values: strings are new copies (g_free()), string arrays new arrays
 * (g_strfreev()), [struct@GLib.Variant] values new references (g_variant_unref()). Any
 * out location may be %NULL to skip that value. On failure they return
 * %FALSE with @error set as the bus or the service reported it, and leave
 * every out location untouched: an error reply of the service keeps its
 * D-Bus name (g_dbus_error_get_remote_error()). No call flags; the proxy's
 * default time-out.
 *
 * The reply's type is checked against the method's out arguments whatever
 * the proxy's interface info (which a host may clear, or which a plain
 * [class@Gio.DBusProxy] passed as [iface@Velmor.Velmor] lacks): a reply of another type fails with
 * %G_IO_ERROR_INVALID_ARGUMENT, "Method “CheckUser” returned type “(s)”,
 * but expected “(b)”", and a method without out values requires the empty
 * reply "()". @error follows GLib's rule: it must be %NULL or point to
 * %NULL; one that already holds an error is reported as a broken
 * precondition, and the function returns %FALSE without sending, freeing
 * or storing anything.
 *
 * What GIO decides: a default time-out of 0 (g_dbus_proxy_set_default_timeout())
 * means "expire at once", so the call fails with %G_IO_ERROR_TIMED_OUT,
 * yet it is still sent and the service still carries it out.
 *
 * ## Examples
 *
 * An asynchronous call and its finish function, started again each time the
 * service announces a change (examples/watch_users.c):
 *
 * {{example examples/watch_users.c async-call}}
 *
 * A blocking call that the service refuses, told by its D-Bus error name
 * (examples/test_client.c; the names of velmor-service are on
 * [Errors of the service](service-errors.html)):
 *
 * {{example examples/test_client.c refusal}}
 */

VELMOR_API void velmor__call_get_network_speed_duplex(Velmor *proxy, GCancellable *cancellable,
                                                      GAsyncReadyCallback callback,
                                                      gpointer user_data);
VELMOR_API gboolean velmor__call_get_network_speed_duplex_finish(Velmor *proxy, gint *out_speed,
                                                                 gint *out_duplex,
                                                                 gint *out_auto_neg,
                                                                 GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_get_network_speed_duplex_sync(Velmor *proxy, gint *out_speed,
                                                               gint *out_duplex, gint *out_auto_neg,
                                                               GCancellable *cancellable,
                                                               GError **error);

VELMOR_API void velmor__call_read_log_file(Velmor *proxy, const gchar *log_filename,
                                           GCancellable *cancellable, GAsyncReadyCallback callback,
                                           gpointer user_data);
VELMOR_API gboolean velmor__call_read_log_file_finish(Velmor *proxy, gchar **out_log_file_content,
                                                      GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_read_log_file_sync(Velmor *proxy, const gchar *log_filename,
                                                    gchar **out_log_file_content,
                                                    GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_set_time_of_day(Velmor *proxy, gint seconds, gint microseconds,
                                             GCancellable *cancellable,
                                             GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_set_time_of_day_finish(Velmor *proxy, gint *out_ret,
                                                        GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_set_time_of_day_sync(Velmor *proxy, gint seconds,
                                                      gint microseconds, gint *out_ret,
                                                      GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_update_release_file(Velmor *proxy, const gchar *reset_string,
                                                 GCancellable *cancellable,
                                                 GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_update_release_file_finish(Velmor *proxy, GAsyncResult *res,
                                                            GError **error);
VELMOR_API gboolean velmor__call_update_release_file_sync(Velmor *proxy, const gchar *reset_string,
                                                          GCancellable *cancellable,
                                                          GError **error);

VELMOR_API void velmor__call_reboot(Velmor *proxy, GCancellable *cancellable,
                                    GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_reboot_finish(Velmor *proxy, gint *out_ret, GAsyncResult *res,
                                               GError **error);
VELMOR_API gboolean velmor__call_reboot_sync(Velmor *proxy, gint *out_ret,
                                             GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_restart_httpd(Velmor *proxy, GCancellable *cancellable,
                                           GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_restart_httpd_finish(Velmor *proxy, gint *out_ret,
                                                      GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_restart_httpd_sync(Velmor *proxy, gint *out_ret,
                                                    GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_rtspread_config(Velmor *proxy, GCancellable *cancellable,
                                             GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_rtspread_config_finish(Velmor *proxy, GAsyncResult *res,
                                                        GError **error);
VELMOR_API gboolean velmor__call_rtspread_config_sync(Velmor *proxy, GCancellable *cancellable,
                                                      GError **error);

VELMOR_API void velmor__call_iod(Velmor *proxy, const gchar *const *arguments,
                                 GCancellable *cancellable, GAsyncReadyCallback callback,
                                 gpointer user_data);
VELMOR_API gboolean velmor__call_iod_finish(Velmor *proxy, gint *out_ret, GAsyncResult *res,
                                            GError **error);
VELMOR_API gboolean velmor__call_iod_sync(Velmor *proxy, const gchar *const *arguments,
                                          gint *out_ret, GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_digest(Velmor *proxy, const gchar *const *arguments,
                                    GCancellable *cancellable, GAsyncReadyCallback callback,
                                    gpointer user_data);
VELMOR_API gboolean velmor__call_digest_finish(Velmor *proxy, GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_digest_sync(Velmor *proxy, const gchar *const *arguments,
                                             GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_auth_user_basic(Velmor *proxy, const gchar *username,
                                             const gchar *clear, GCancellable *cancellable,
                                             GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_auth_user_basic_finish(Velmor *proxy, GAsyncResult *res,
                                                        GError **error);
VELMOR_API gboolean velmor__call_auth_user_basic_sync(Velmor *proxy, const gchar *username,
                                                      const gchar *clear, GCancellable *cancellable,
                                                      GError **error);

VELMOR_API void velmor__call_adj_time(Velmor *proxy, gint tv_sec, gint tv_usec,
                                      GCancellable *cancellable, GAsyncReadyCallback callback,
                                      gpointer user_data);
VELMOR_API gboolean velmor__call_adj_time_finish(Velmor *proxy, GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_adj_time_sync(Velmor *proxy, gint tv_sec, gint tv_usec,
                                               GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_notify_time_sync(Velmor *proxy, GCancellable *cancellable,
                                              GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_notify_time_sync_finish(Velmor *proxy, GAsyncResult *res,
                                                         GError **error);
VELMOR_API gboolean velmor__call_notify_time_sync_sync(Velmor *proxy, GCancellable *cancellable,
                                                       GError **error);

VELMOR_API void velmor__call_check_user(Velmor *proxy, const gchar *username,
                                        GCancellable *cancellable, GAsyncReadyCallback callback,
                                        gpointer user_data);
VELMOR_API gboolean velmor__call_check_user_finish(Velmor *proxy, gboolean *out_exists,
                                                   GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_check_user_sync(Velmor *proxy, const gchar *username,
                                                 gboolean *out_exists, GCancellable *cancellable,
                                                 GError **error);

VELMOR_API void velmor__call_check_group(Velmor *proxy, const gchar *groupname,
                                         GCancellable *cancellable, GAsyncReadyCallback callback,
                                         gpointer user_data);
VELMOR_API gboolean velmor__call_check_group_finish(Velmor *proxy, gboolean *out_exists,
                                                    GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_check_group_sync(Velmor *proxy, const gchar *groupname,
                                                  gboolean *out_exists, GCancellable *cancellable,
                                                  GError **error);

VELMOR_API void velmor__call_add_system_user(Velmor *proxy, const gchar *username,
                                             const gchar *passwd, const gchar *primary_grp,
                                             const gchar *const *secondary_grps, const gchar *shell,
                                             const gchar *comment, GCancellable *cancellable,
                                             GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_add_system_user_finish(Velmor *proxy, GAsyncResult *res,
                                                        GError **error);
VELMOR_API gboolean velmor__call_add_system_user_sync(Velmor *proxy, const gchar *username,
                                                      const gchar *passwd, const gchar *primary_grp,
                                                      const gchar *const *secondary_grps,
                                                      const gchar *shell, const gchar *comment,
                                                      GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_modify_user(Velmor *proxy, const gchar *username, const gchar *passwd,
                                         const gchar *primary_grp,
                                         const gchar *const *secondary_grps, const gchar *shell,
                                         const gchar *comment, GCancellable *cancellable,
                                         GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_modify_user_finish(Velmor *proxy, GAsyncResult *res,
                                                    GError **error);
VELMOR_API gboolean velmor__call_modify_user_sync(Velmor *proxy, const gchar *username,
                                                  const gchar *passwd, const gchar *primary_grp,
                                                  const gchar *const *secondary_grps,
                                                  const gchar *shell, const gchar *comment,
                                                  GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_clear_user_fields(Velmor *proxy, const gchar *username,
                                               gboolean clear_passwd, gboolean clear_secondary_grps,
                                               gboolean clear_comment, GCancellable *cancellable,
                                               GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_clear_user_fields_finish(Velmor *proxy, GAsyncResult *res,
                                                          GError **error);
VELMOR_API gboolean velmor__call_clear_user_fields_sync(Velmor *proxy, const gchar *username,
                                                        gboolean clear_passwd,
                                                        gboolean clear_secondary_grps,
                                                        gboolean clear_comment,
                                                        GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_add_user(Velmor *proxy, const gchar *username, const gchar *passwd,
                                      const gchar *primary_grp, const gchar *secondary_grp,
                                      const gchar *comment, GCancellable *cancellable,
                                      GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_add_user_finish(Velmor *proxy, GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_add_user_sync(Velmor *proxy, const gchar *username,
                                               const gchar *passwd, const gchar *primary_grp,
                                               const gchar *secondary_grp, const gchar *comment,
                                               GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_add_uid_user(Velmor *proxy, const gchar *username, const gchar *passwd,
                                          const gchar *primary_grp, const gchar *secondary_grp,
                                          const gchar *comment, guint user_id,
                                          GCancellable *cancellable, GAsyncReadyCallback callback,
                                          gpointer user_data);
VELMOR_API gboolean velmor__call_add_uid_user_finish(Velmor *proxy, GAsyncResult *res,
                                                     GError **error);
VELMOR_API gboolean velmor__call_add_uid_user_sync(Velmor *proxy, const gchar *username,
                                                   const gchar *passwd, const gchar *primary_grp,
                                                   const gchar *secondary_grp, const gchar *comment,
                                                   guint user_id, GCancellable *cancellable,
                                                   GError **error);

VELMOR_API void velmor__call_remove_user(Velmor *proxy, const gchar *username,
                                         GCancellable *cancellable, GAsyncReadyCallback callback,
                                         gpointer user_data);
VELMOR_API gboolean velmor__call_remove_user_finish(Velmor *proxy, GAsyncResult *res,
                                                    GError **error);
VELMOR_API gboolean velmor__call_remove_user_sync(Velmor *proxy, const gchar *username,
                                                  GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_get_user(Velmor *proxy, const gchar *username,
                                      GCancellable *cancellable, GAsyncReadyCallback callback,
                                      gpointer user_data);
VELMOR_API gboolean velmor__call_get_user_finish(Velmor *proxy, gboolean *out_passwd,
                                                 gchar **out_primary_grp,
                                                 gchar ***out_secondary_grps, gchar **out_comment,
                                                 guint *out_user_id, GAsyncResult *res,
                                                 GError **error);
VELMOR_API gboolean velmor__call_get_user_sync(Velmor *proxy, const gchar *username,
                                               gboolean *out_passwd, gchar **out_primary_grp,
                                               gchar ***out_secondary_grps, gchar **out_comment,
                                               guint *out_user_id, GCancellable *cancellable,
                                               GError **error);

VELMOR_API void velmor__call_chpasswd_user(Velmor *proxy, const gchar *username,
                                           const gchar *passwd, GCancellable *cancellable,
                                           GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_chpasswd_user_finish(Velmor *proxy, GAsyncResult *res,
                                                      GError **error);
VELMOR_API gboolean velmor__call_chpasswd_user_sync(Velmor *proxy, const gchar *username,
                                                    const gchar *passwd, GCancellable *cancellable,
                                                    GError **error);

VELMOR_API void velmor__call_add_group(Velmor *proxy, const gchar *groupname,
                                       GCancellable *cancellable, GAsyncReadyCallback callback,
                                       gpointer user_data);
VELMOR_API gboolean velmor__call_add_group_finish(Velmor *proxy, GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_add_group_sync(Velmor *proxy, const gchar *groupname,
                                                GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_remove_group(Velmor *proxy, const gchar *groupname,
                                          GCancellable *cancellable, GAsyncReadyCallback callback,
                                          gpointer user_data);
VELMOR_API gboolean velmor__call_remove_group_finish(Velmor *proxy, GAsyncResult *res,
                                                     GError **error);
VELMOR_API gboolean velmor__call_remove_group_sync(Velmor *proxy, const gchar *groupname,
                                                   GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_get_group(Velmor *proxy, const gchar *groupname,
                                       GCancellable *cancellable, GAsyncReadyCallback callback,
                                       gpointer user_data);
VELMOR_API gboolean velmor__call_get_group_finish(Velmor *proxy, gint *out_gid,
                                                  gchar ***out_members, GAsyncResult *res,
                                                  GError **error);
VELMOR_API gboolean velmor__call_get_group_sync(Velmor *proxy, const gchar *groupname,
                                                gint *out_gid, gchar ***out_members,
                                                GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_get_group_list(Velmor *proxy, GCancellable *cancellable,
                                            GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_get_group_list_finish(Velmor *proxy, gchar ***out_groupname,
                                                       GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_get_group_list_sync(Velmor *proxy, gchar ***out_groupname,
                                                     GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_get_digest_list(Velmor *proxy, GCancellable *cancellable,
                                             GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_get_digest_list_finish(Velmor *proxy, gchar ***out_digest_users,
                                                        GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_get_digest_list_sync(Velmor *proxy, gchar ***out_digest_users,
                                                      GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_get_group_list_full(Velmor *proxy, GCancellable *cancellable,
                                                 GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_get_group_list_full_finish(Velmor *proxy, gchar ***out_groupname,
                                                            GVariant **out_groupgids,
                                                            GVariant **out_groupmembers,
                                                            GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_get_group_list_full_sync(Velmor *proxy, gchar ***out_groupname,
                                                          GVariant **out_groupgids,
                                                          GVariant **out_groupmembers,
                                                          GCancellable *cancellable,
                                                          GError **error);

VELMOR_API void velmor__call_get_user_list(Velmor *proxy, GCancellable *cancellable,
                                           GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_get_user_list_finish(Velmor *proxy, gchar ***out_usernames,
                                                      GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_get_user_list_sync(Velmor *proxy, gchar ***out_usernames,
                                                    GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_read_bootblock_param(Velmor *proxy, const gchar *paramname,
                                                  GCancellable *cancellable,
                                                  GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_read_bootblock_param_finish(Velmor *proxy, gchar **out_paramvalue,
                                                             GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_read_bootblock_param_sync(Velmor *proxy, const gchar *paramname,
                                                           gchar **out_paramvalue,
                                                           GCancellable *cancellable,
                                                           GError **error);

VELMOR_API void velmor__call_add_bootblock_param(Velmor *proxy, const gchar *paramname,
                                                 const gchar *paramvalue, GCancellable *cancellable,
                                                 GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_add_bootblock_param_finish(Velmor *proxy, GAsyncResult *res,
                                                            GError **error);
VELMOR_API gboolean velmor__call_add_bootblock_param_sync(Velmor *proxy, const gchar *paramname,
                                                          const gchar *paramvalue,
                                                          GCancellable *cancellable,
                                                          GError **error);

VELMOR_API void velmor__call_read_serno(Velmor *proxy, GCancellable *cancellable,
                                        GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_read_serno_finish(Velmor *proxy, gchar **out_paramvalue,
                                                   GAsyncResult *res, GError **error);
VELMOR_API gboolean velmor__call_read_serno_sync(Velmor *proxy, gchar **out_paramvalue,
                                                 GCancellable *cancellable, GError **error);

VELMOR_API void velmor__call_disable_ecn(Velmor *proxy, GCancellable *cancellable,
                                         GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_disable_ecn_finish(Velmor *proxy, GAsyncResult *res,
                                                    GError **error);
VELMOR_API gboolean velmor__call_disable_ecn_sync(Velmor *proxy, GCancellable *cancellable,
                                                  GError **error);

VELMOR_API void velmor__call_restore_ecn(Velmor *proxy, GCancellable *cancellable,
                                         GAsyncReadyCallback callback, gpointer user_data);
VELMOR_API gboolean velmor__call_restore_ecn_finish(Velmor *proxy, GAsyncResult *res,
                                                    GError **error);
VELMOR_API gboolean velmor__call_restore_ecn_sync(Velmor *proxy, GCancellable *cancellable,
                                                  GError **error);

/* ------------------------------------------------------------------------ */
/* The service skeleton */

#define VELMOR_TYPE_SKELETON (velmor__skeleton_get_type())
#define VELMOR_SKELETON(o) (G_TYPE_CHECK_INSTANCE_CAST((o), VELMOR_TYPE_SKELETON, VelmorSkeleton))
#define VELMOR_SKELETON_CLASS(k)                                                                   \
  (G_TYPE_CHECK_CLASS_CAST((k), VELMOR_TYPE_SKELETON, VelmorSkeletonClass))
#define VELMOR_SKELETON_GET_CLASS(o)                                                               \
  (G_TYPE_INSTANCE_GET_CLASS((o), VELMOR_TYPE_SKELETON, VelmorSkeletonClass))
#define VELMOR_IS_SKELETON(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), VELMOR_TYPE_SKELETON))
#define VELMOR_IS_SKELETON_CLASS(k) (G_TYPE_CHECK_CLASS_TYPE((k), VELMOR_TYPE_SKELETON))

/**
 * SECTION:skeleton
 * @title: Serving calls
 * @short_description: the handle signals of a VelmorSkeleton and the rule for their handlers
 *
 * A service creates a [class@Velmor.Skeleton] with [ctor@Velmor.Skeleton.new],
 * connects handlers to its "handle-..." signals, exports it with
 * g_dbus_interface_skeleton_export() at %VELMOR_OBJECT_PATH and owns
 * %VELMOR_SERVICE_NAME. Each incoming call emits the method's handle signal in
 * the thread where GIO delivers the calls of the export, with the
 * [class@Gio.DBusMethodInvocation] and the method's in values.
 *
 * The rule for handlers: return %TRUE exactly when you take the call, and
 * then end the invocation exactly once, then or later, with
 * velmor__complete_NAME() (see [Completions](completions.html)) or an error
 * reply (g_dbus_method_invocation_return_error() and its kind); a handler
 * that declines returns %FALSE and does not touch the invocation. A call
 * that no handler takes is answered with %G_DBUS_ERROR_UNKNOWN_METHOD.
 *
 * What the skeleton does when a handler breaks the rule through the
 * library's own functions (the completions, see
 * [Completions](completions.html)): nothing it does can hurt the process.
 * A handler may complete a call 0 to 3 times, on any thread, during the
 * emission or later while it holds a reference of its own; it may use
 * another method's completion, or pass %NULL. The library never touches
 * freed memory, never spends a reference it does not own and sends at most
 * one answer of its own per call:
 *
 * - the first completion marks the call answered and spends the reference
 *   that the call came with; each later one is refused with a critical that
 *   names the function, the method and the handle signal, sends nothing and
 *   spends no reference, so a handler that took a reference of its own
 *   drops it as usual;
 * - a handler that completed the call and returned %FALSE is reported with
 *   a critical that names its handle signal, and the call keeps that answer.
 *
 * A handler that answers through GIO's own functions
 * (g_dbus_method_invocation_return_error() and its kind) is held to GIO's
 * rule, as in any GDBus service: it answers the call once, and each answer
 * spends one reference. GIO's answers show through no public call that does
 * not wait, so the skeleton neither sees nor counts them: an answer through
 * GIO together with any second answer (GIO's or a completion) or followed by
 * %FALSE is the handler's bug, and may end the invocation while the
 * skeleton or the handler still uses it. The skeleton takes no lock, waits
 * for nothing and adds no filter to the connection.
 *
 * In strings and string arrays given to a handler are valid only while it
 * runs: copy what you keep. The invocation stays valid until it is answered,
 * so a handler that answers later keeps the pointer and answers once; the
 * answer releases it.
 *
 * A class derived from [class@Velmor.Skeleton] may instead set the handle
 * slots of `VelmorIface`, which receive the same values; all slots are %NULL
 * by default.
 *
 * ## Examples
 *
 * A handler that takes the call and completes it later, from a timeout; the
 * skeleton stays alive until then (examples/service.c):
 *
 * {{example examples/service.c later-completion}}
 *
 * A handler that answers with error replies named under the service name,
 * or completes the call after it has sent the signal (examples/service.c):
 *
 * {{example examples/service.c error-reply}}
 */

typedef struct _VelmorSkeleton VelmorSkeleton;
typedef struct _VelmorSkeletonClass VelmorSkeletonClass;
typedef struct _VelmorSkeletonPrivate VelmorSkeletonPrivate;

/**
 * VelmorSkeleton:
 * @parent_instance: the parent instance
 *
 * The service side: the object that a service exports on its connection.
 *
 * A [class@Gio.DBusInterfaceSkeleton] that implements
 * [iface@Velmor.Velmor], turns each incoming call into the method's handle
 * signal, answers the calls that no handler takes with
 * %G_DBUS_ERROR_UNKNOWN_METHOD, and sends "UserDatabaseUpdated" when
 * [method@Velmor.Velmor.emit_user_database_updated] is called. See
 * [Serving calls](skeleton.html).
 */
struct _VelmorSkeleton
{
  GDBusInterfaceSkeleton parent_instance;
  /*< private >*/
  VelmorSkeletonPrivate *priv;
};

/**
 * VelmorSkeletonClass:
 * @parent_class: the parent class
 *
 * The class structure of the skeleton; it adds nothing to
 * [struct@Gio.DBusInterfaceSkeletonClass].
 */
struct _VelmorSkeletonClass
{
  GDBusInterfaceSkeletonClass parent_class;
};

/**
 * VelmorSkeletonPrivate:
 *
 * The private data of a skeleton; none of it is public.
 */

/**
 * velmor__skeleton_get_type:
 *
 * The type of the service skeleton, registered on first use.
 *
 * Returns: the type of [class@Velmor.Skeleton]
 */
VELMOR_API GType velmor__skeleton_get_type(void) G_GNUC_CONST;

/**
 * velmor__skeleton_new:
 *
 * Creates a skeleton, not yet exported: connect handlers to its
 * "handle-..." signals, then export it (see [Serving calls](skeleton.html)).
 *
 * Returns: (type VelmorSkeleton) (transfer full): the new skeleton
 */
VELMOR_API Velmor *velmor__skeleton_new(void);

/* ------------------------------------------------------------------------ */
/* Method completions: each function is documented in the reference, from
 * the method table (see SECTION:binding above). */

/**
 * SECTION:completions
 * @title: Completions
 * @short_description: the successful reply of each method
 *
 * velmor__complete_NAME (object, invocation, out values...) sends the
 * successful reply of the method whose handle signal the caller serves and
 * consumes @invocation: the reference that the call came with, not one of
 * the caller's own. Strings and string arrays are copied; a floating
 * [struct@GLib.Variant] is taken over, a non-floating one gains a reference and stays
 * the caller's. Strings must be non-%NULL and valid UTF-8, string arrays
 * non-%NULL with valid entries, [struct@GLib.Variant] values non-%NULL and of their out
 * argument's type: a completion given a value that breaks this is reported
 * as a broken precondition and answers the call with %G_DBUS_ERROR_FAILED
 * instead, so the client gets neither a placeholder value nor no answer.
 * The completion of another method's invocation is reported with a critical
 * that names both methods and answers %G_DBUS_ERROR_FAILED likewise; a
 * %NULL @invocation, or one that is no [class@Gio.DBusMethodInvocation], gets the
 * precondition report, and nothing is built (floating values are still
 * taken over). A completion of a call that an earlier completion (or the
 * skeleton's own %G_DBUS_ERROR_UNKNOWN_METHOD) answered is refused with a
 * critical and sends nothing; a refused completion spends no reference, so
 * it needs a live invocation: after the first answer the invocation may be
 * gone, unless the handler holds a reference of its own. An answer given
 * through GIO's own functions is not seen: a completion after it is the
 * handler's bug (see [Serving calls](skeleton.html)).
 *
 * ## Example
 *
 * A completion outside the handler: the handler keeps the invocation, whose
 * reference the completion consumes, and a reference of the skeleton
 * (examples/service.c):
 *
 * {{example examples/service.c later-completion}}
 */

VELMOR_API void velmor__complete_get_network_speed_duplex(Velmor *object,
                                                          GDBusMethodInvocation *invocation,
                                                          gint speed, gint duplex, gint auto_neg);
VELMOR_API void velmor__complete_read_log_file(Velmor *object, GDBusMethodInvocation *invocation,
                                               const gchar *log_file_content);
VELMOR_API void velmor__complete_set_time_of_day(Velmor *object, GDBusMethodInvocation *invocation,
                                                 gint ret);
VELMOR_API void velmor__complete_update_release_file(Velmor *object,
                                                     GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_reboot(Velmor *object, GDBusMethodInvocation *invocation,
                                        gint ret);
VELMOR_API void velmor__complete_restart_httpd(Velmor *object, GDBusMethodInvocation *invocation,
                                               gint ret);
VELMOR_API void velmor__complete_rtspread_config(Velmor *object, GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_iod(Velmor *object, GDBusMethodInvocation *invocation, gint ret);
VELMOR_API void velmor__complete_digest(Velmor *object, GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_auth_user_basic(Velmor *object, GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_adj_time(Velmor *object, GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_notify_time_sync(Velmor *object,
                                                  GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_check_user(Velmor *object, GDBusMethodInvocation *invocation,
                                            gboolean exists);
VELMOR_API void velmor__complete_check_group(Velmor *object, GDBusMethodInvocation *invocation,
                                             gboolean exists);
VELMOR_API void velmor__complete_add_system_user(Velmor *object, GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_modify_user(Velmor *object, GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_clear_user_fields(Velmor *object,
                                                   GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_add_user(Velmor *object, GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_add_uid_user(Velmor *object, GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_remove_user(Velmor *object, GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_get_user(Velmor *object, GDBusMethodInvocation *invocation,
                                          gboolean passwd, const gchar *primary_grp,
                                          const gchar *const *secondary_grps, const gchar *comment,
                                          guint user_id);
VELMOR_API void velmor__complete_chpasswd_user(Velmor *object, GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_add_group(Velmor *object, GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_remove_group(Velmor *object, GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_get_group(Velmor *object, GDBusMethodInvocation *invocation,
                                           gint gid, const gchar *const *members);
VELMOR_API void velmor__complete_get_group_list(Velmor *object, GDBusMethodInvocation *invocation,
                                                const gchar *const *groupname);
VELMOR_API void velmor__complete_get_digest_list(Velmor *object, GDBusMethodInvocation *invocation,
                                                 const gchar *const *digest_users);
VELMOR_API void velmor__complete_get_group_list_full(Velmor *object,
                                                     GDBusMethodInvocation *invocation,
                                                     const gchar *const *groupname,
                                                     GVariant *groupgids, GVariant *groupmembers);
VELMOR_API void velmor__complete_get_user_list(Velmor *object, GDBusMethodInvocation *invocation,
                                               const gchar *const *usernames);
VELMOR_API void velmor__complete_read_bootblock_param(Velmor *object,
                                                      GDBusMethodInvocation *invocation,
                                                      const gchar *paramvalue);
VELMOR_API void velmor__complete_add_bootblock_param(Velmor *object,
                                                     GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_read_serno(Velmor *object, GDBusMethodInvocation *invocation,
                                            const gchar *paramvalue);
VELMOR_API void velmor__complete_disable_ecn(Velmor *object, GDBusMethodInvocation *invocation);
VELMOR_API void velmor__complete_restore_ecn(Velmor *object, GDBusMethodInvocation *invocation);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(Velmor, g_object_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(VelmorProxy, g_object_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(VelmorSkeleton, g_object_unref)

G_END_DECLS

#endif /* VELMOR_GENERATED_H */
