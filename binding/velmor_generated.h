/* libvelmor: binding of the Velmor D-Bus interface.
 *
 * The interface type Velmor, the client proxy VelmorProxy, the service
 * skeleton VelmorSkeleton, and the per-method functions of both ends. The
 * service name and object path come from velmor_config.h.
 *
 * Threading: the library starts no thread and runs no main loop. Results of
 * asynchronous calls and constructors, and the signals a proxy relays, arrive
 * in the thread-default main context of the thread that started them (for a
 * proxy: the thread that constructed it). A skeleton's handle signals run
 * where GIO delivers the calls of the export.
 */
#ifndef VELMOR_GENERATED_H
#define VELMOR_GENERATED_H

#include <gio/gio.h>

#include <velmor_config.h>

G_BEGIN_DECLS

/* ------------------------------------------------------------------------ */
/* The interface type */

#define VELMOR_TYPE_VELMOR (velmor__get_type ())
#define VELMOR_VELMOR(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), VELMOR_TYPE_VELMOR, Velmor))
#define VELMOR_IS_VELMOR(o) (G_TYPE_CHECK_INSTANCE_TYPE ((o), VELMOR_TYPE_VELMOR))
#define VELMOR_VELMOR_GET_IFACE(o) \
  (G_TYPE_INSTANCE_GET_INTERFACE ((o), VELMOR_TYPE_VELMOR, VelmorIface))

/* Any object implementing the interface: a VelmorProxy or a VelmorSkeleton. */
typedef struct _Velmor Velmor;
typedef struct _VelmorIface VelmorIface;

/**
 * VelmorIface:
 * @parent_iface: the parent interface.
 *
 * One class handler per GObject signal of the interface. The 34 handle slots
 * are sorted by method name stem in byte order and the signal slot comes
 * last: this order is ABI. A handle slot receives the object, the invocation
 * and the method's in values; it returns %TRUE when it has taken the call.
 * All slots are %NULL by default; a class derived from #VelmorSkeleton may
 * set handle slots to serve methods without connecting handlers.
 */
struct _VelmorIface
{
  GTypeInterface parent_iface;

  gboolean (*handle_add_bootblock_param) (Velmor *object, GDBusMethodInvocation *invocation,
                                          const gchar *paramname, const gchar *paramvalue);
  gboolean (*handle_add_group) (Velmor *object, GDBusMethodInvocation *invocation,
                                const gchar *groupname);
  gboolean (*handle_add_system_user) (Velmor *object, GDBusMethodInvocation *invocation,
                                      const gchar *username, const gchar *passwd,
                                      const gchar *primary_grp, const gchar *const *secondary_grps,
                                      const gchar *shell, const gchar *comment);
  gboolean (*handle_add_uid_user) (Velmor *object, GDBusMethodInvocation *invocation,
                                   const gchar *username, const gchar *passwd,
                                   const gchar *primary_grp, const gchar *secondary_grp,
                                   const gchar *comment, guint user_id);
  gboolean (*handle_add_user) (Velmor *object, GDBusMethodInvocation *invocation,
                               const gchar *username, const gchar *passwd,
                               const gchar *primary_grp, const gchar *secondary_grp,
                               const gchar *comment);
  gboolean (*handle_adj_time) (Velmor *object, GDBusMethodInvocation *invocation, gint tv_sec,
                               gint tv_usec);
  gboolean (*handle_auth_user_basic) (Velmor *object, GDBusMethodInvocation *invocation,
                                      const gchar *username, const gchar *clear);
  gboolean (*handle_check_group) (Velmor *object, GDBusMethodInvocation *invocation,
                                  const gchar *groupname);
  gboolean (*handle_check_user) (Velmor *object, GDBusMethodInvocation *invocation,
                                 const gchar *username);
  gboolean (*handle_chpasswd_user) (Velmor *object, GDBusMethodInvocation *invocation,
                                    const gchar *username, const gchar *passwd);
  gboolean (*handle_clear_user_fields) (Velmor *object, GDBusMethodInvocation *invocation,
                                        const gchar *username, gboolean clear_passwd,
                                        gboolean clear_secondary_grps, gboolean clear_comment);
  gboolean (*handle_digest) (Velmor *object, GDBusMethodInvocation *invocation,
                             const gchar *const *arguments);
  gboolean (*handle_disable_ecn) (Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_get_digest_list) (Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_get_group) (Velmor *object, GDBusMethodInvocation *invocation,
                                const gchar *groupname);
  gboolean (*handle_get_group_list) (Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_get_group_list_full) (Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_get_network_speed_duplex) (Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_get_user) (Velmor *object, GDBusMethodInvocation *invocation,
                               const gchar *username);
  gboolean (*handle_get_user_list) (Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_iod) (Velmor *object, GDBusMethodInvocation *invocation,
                          const gchar *const *arguments);
  gboolean (*handle_modify_user) (Velmor *object, GDBusMethodInvocation *invocation,
                                  const gchar *username, const gchar *passwd,
                                  const gchar *primary_grp, const gchar *const *secondary_grps,
                                  const gchar *shell, const gchar *comment);
  gboolean (*handle_notify_time_sync) (Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_read_bootblock_param) (Velmor *object, GDBusMethodInvocation *invocation,
                                           const gchar *paramname);
  gboolean (*handle_read_log_file) (Velmor *object, GDBusMethodInvocation *invocation,
                                    const gchar *log_filename);
  gboolean (*handle_read_serno) (Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_reboot) (Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_remove_group) (Velmor *object, GDBusMethodInvocation *invocation,
                                   const gchar *groupname);
  gboolean (*handle_remove_user) (Velmor *object, GDBusMethodInvocation *invocation,
                                  const gchar *username);
  gboolean (*handle_restart_httpd) (Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_restore_ecn) (Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_rtspread_config) (Velmor *object, GDBusMethodInvocation *invocation);
  gboolean (*handle_set_time_of_day) (Velmor *object, GDBusMethodInvocation *invocation,
                                      gint seconds, gint microseconds);
  gboolean (*handle_update_release_file) (Velmor *object, GDBusMethodInvocation *invocation,
                                          const gchar *reset_string);

  void (*user_database_updated) (Velmor *object);
};

/**
 * velmor__get_type:
 *
 * Returns: the #GType of the interface "Velmor", registered on first use.
 */
VELMOR_API GType velmor__get_type (void) G_GNUC_CONST;

/**
 * velmor__interface_info:
 *
 * Returns: (transfer none): the static description of the D-Bus interface;
 * the same pointer on every call. Reference counting on it has no effect.
 */
VELMOR_API GDBusInterfaceInfo *velmor__interface_info (void);

/**
 * velmor__override_properties:
 * @klass: a class implementing the interface
 * @property_id_begin: the first free property ID
 *
 * The interface has no properties: installs nothing.
 *
 * Returns: @property_id_begin - 1, so the caller's next free ID is unchanged.
 */
VELMOR_API guint velmor__override_properties (GObjectClass *klass, guint property_id_begin);

/**
 * velmor__emit_user_database_updated:
 * @object: a #Velmor
 *
 * Emits "user-database-updated" on @object. On a #VelmorSkeleton this sends
 * the D-Bus signal "UserDatabaseUpdated" on every connection the skeleton is
 * exported on; on a proxy only the connected handlers run.
 */
VELMOR_API void velmor__emit_user_database_updated (Velmor *object);

/* ------------------------------------------------------------------------ */
/* The client proxy */

#define VELMOR_TYPE_PROXY (velmor__proxy_get_type ())
#define VELMOR_PROXY(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), VELMOR_TYPE_PROXY, VelmorProxy))
#define VELMOR_PROXY_CLASS(k) (G_TYPE_CHECK_CLASS_CAST ((k), VELMOR_TYPE_PROXY, VelmorProxyClass))
#define VELMOR_PROXY_GET_CLASS(o) \
  (G_TYPE_INSTANCE_GET_CLASS ((o), VELMOR_TYPE_PROXY, VelmorProxyClass))
#define VELMOR_IS_PROXY(o) (G_TYPE_CHECK_INSTANCE_TYPE ((o), VELMOR_TYPE_PROXY))
#define VELMOR_IS_PROXY_CLASS(k) (G_TYPE_CHECK_CLASS_TYPE ((k), VELMOR_TYPE_PROXY))

typedef struct _VelmorProxy VelmorProxy;
typedef struct _VelmorProxyClass VelmorProxyClass;
typedef struct _VelmorProxyPrivate VelmorProxyPrivate;

struct _VelmorProxy
{
  GDBusProxy parent_instance;
  VelmorProxyPrivate *priv;
};

struct _VelmorProxyClass
{
  GDBusProxyClass parent_class;
};

VELMOR_API GType velmor__proxy_get_type (void) G_GNUC_CONST;

/**
 * velmor__proxy_new:
 * @connection: a #GDBusConnection
 * @flags: flags for the underlying #GDBusProxy
 * @name: (nullable): the bus name of the service, or %NULL on a peer connection
 * @object_path: the object path, usually %VELMOR_OBJECT_PATH
 * @cancellable: (nullable): a #GCancellable
 * @callback: called when the proxy is ready, in the thread-default main
 *   context of the calling thread
 * @user_data: data for @callback
 *
 * Creates a proxy asynchronously; finish with velmor__proxy_new_finish() (or
 * velmor__proxy_new_for_bus_finish(), which is the same). The _for_bus
 * variants take a #GBusType instead of a connection; the _sync variants
 * block. The interface name is always %VELMOR_SERVICE_NAME.
 *
 * Returns (finish and _sync): (transfer full) (nullable): the new proxy, or
 * %NULL with @error set; never a half-initialised proxy.
 */
VELMOR_API void velmor__proxy_new (GDBusConnection *connection, GDBusProxyFlags flags,
                                   const gchar *name, const gchar *object_path,
                                   GCancellable *cancellable, GAsyncReadyCallback callback,
                                   gpointer user_data);
VELMOR_API Velmor *velmor__proxy_new_finish (GAsyncResult *res, GError **error);
VELMOR_API Velmor *velmor__proxy_new_sync (GDBusConnection *connection, GDBusProxyFlags flags,
                                           const gchar *name, const gchar *object_path,
                                           GCancellable *cancellable, GError **error);
VELMOR_API void velmor__proxy_new_for_bus (GBusType bus_type, GDBusProxyFlags flags,
                                           const gchar *name, const gchar *object_path,
                                           GCancellable *cancellable, GAsyncReadyCallback callback,
                                           gpointer user_data);
VELMOR_API Velmor *velmor__proxy_new_for_bus_finish (GAsyncResult *res, GError **error);
VELMOR_API Velmor *velmor__proxy_new_for_bus_sync (GBusType bus_type, GDBusProxyFlags flags,
                                                   const gchar *name, const gchar *object_path,
                                                   GCancellable *cancellable, GError **error);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (Velmor, g_object_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC (VelmorProxy, g_object_unref)

G_END_DECLS

#endif /* VELMOR_GENERATED_H */
