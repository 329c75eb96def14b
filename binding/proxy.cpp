// SPDX-License-Identifier: LGPL-2.1-or-later
// VelmorProxy: the client-side stand-in for the service object.
#include "interface_records.hpp"
#include "velmor_generated.h"

struct _VelmorProxyPrivate
{
  // Cached property values by name quark. The interface has no properties,
  // so nothing is ever stored; entries are only removed.
  GData *qdata;
};

// Declared early because the type definition below names it before its body appears.
static void velmor__proxy_iface_init(VelmorIface *iface);

// The macro also supplies velmor__proxy_get_instance_private and velmor__proxy_parent_class, which
// init and finalize rely on.
G_DEFINE_TYPE_WITH_CODE(VelmorProxy, velmor__proxy, G_TYPE_DBUS_PROXY,
                        G_ADD_PRIVATE(VelmorProxy)
                            G_IMPLEMENT_INTERFACE(VELMOR_TYPE_VELMOR, velmor__proxy_iface_init))

/* ------------------------------------------------------------------------ */

static void
velmor__proxy_finalize(GObject *object)
{
  VelmorProxy *proxy = VELMOR_PROXY(object);
  // The private data is part of the instance, so it must be cleared before the parent's finalize,
  // which comes last.
  g_datalist_clear(&proxy->priv->qdata);
  G_OBJECT_CLASS(velmor__proxy_parent_class)->finalize(object);
}

// The class installs no properties of its own, and GObject sends those of GDBusProxy to the class
// that owns them.
static void
velmor__proxy_get_property(GObject *, guint, GValue *, GParamSpec *)
{
}

static void
velmor__proxy_set_property(GObject *, guint, const GValue *, GParamSpec *)
{
}

// True when the signal's body has exactly the arguments its record declares.
static bool
carries_declared_args(const GDBusSignalInfo *info, GVariant *parameters)
{
  // For a signal declared without arguments, the body "()" gives n = 0 and is accepted, while
  // "(s)" fails on the first pass.
  gsize n = g_variant_n_children(parameters);
  for (gsize i = 0; i < n; i++)
  {
    // The body has more values than the record declares; stopping here keeps the index from
    // passing the list's null terminator.
    if (info->args == nullptr || info->args[i] == nullptr)
      return false;
    g_autoptr(GVariant) child = g_variant_get_child_value(parameters, i);
    if (!g_variant_is_of_type(child, G_VARIANT_TYPE(info->args[i]->signature)))
      return false;
  }
  // The loop has shown that the first n entries exist, so args[n] is either the terminator or a
  // declared argument that the body lacks.
  return info->args == nullptr || info->args[n] == nullptr;
}

// Relays a D-Bus signal that the interface declares as its GObject signal.
// GDBusProxy drops signals whose arguments do not match only while it has
// interface info, which a host may clear; so the relay checks for itself.
static void
velmor__proxy_g_signal(GDBusProxy *proxy, const gchar *, const gchar *signal_name,
                       GVariant *parameters)
{
  // Looked up in the static description, not in the proxy's own info, so the result is one of our
  // records and may be read as a SignalRecord below.
  const GDBusSignalInfo *info
      = g_dbus_interface_info_lookup_signal(velmor__interface_info(), signal_name);
  if (info == nullptr || !carries_declared_args(info, parameters))
    return;

  // One value more than the arguments, because g_signal_emitv expects the instance first. The
  // memory must be zeroed, as g_value_init demands.
  gsize n = g_variant_n_children(parameters);
  GValue *values = g_new0(GValue, n + 1);
  g_value_init(&values[0], VELMOR_TYPE_VELMOR);
  // The value holds a reference, so the proxy outlives the emission even if a handler drops the
  // last other one.
  g_value_set_object(&values[0], proxy);

  GVariantIter iter;
  g_variant_iter_init(&iter, parameters);
  for (gsize i = 0; i < n; i++)
  {
    // The iterator hands over a reference; the GValue keeps its own copy or reference, so this one
    // is released in the same pass.
    GVariant *child = g_variant_iter_next_value(&iter);
    velmor::value_from_variant(child, velmor::arg_record(info->args[i])->use_gvariant,
                               &values[i + 1]);
    g_variant_unref(child);
  }

  // The D-Bus name UserDatabaseUpdated has led to the record; here the record gives the GObject
  // name.
  guint signal_id = g_signal_lookup(velmor::signal_record(info)->signal_name, VELMOR_TYPE_VELMOR);
  g_signal_emitv(values, signal_id, 0, nullptr);

  for (gsize i = 0; i < n + 1; i++)
    g_value_unset(&values[i]);
  g_free(values);
}

static void
velmor__proxy_forget_property(VelmorProxy *proxy, const gchar *name)
{
  const GDBusPropertyInfo *info
      = g_dbus_interface_info_lookup_property(velmor__interface_info(), name);
  // A name that was never interned gives quark 0, for which removing does nothing.
  g_datalist_id_set_data_full(&proxy->priv->qdata, g_quark_try_string(name), nullptr, nullptr);
  // A name outside the interface has no GObject property to notify, so it is passed over.
  if (info != nullptr)
    g_object_notify(G_OBJECT(proxy), velmor::property_record(info)->hyphen_name);
}

static void
velmor__proxy_g_properties_changed(GDBusProxy *_proxy, GVariant *changed_properties,
                                   const gchar *const *invalidated_properties)
{
  VelmorProxy *proxy = VELMOR_PROXY(_proxy);

  GVariantIter *iter;
  const gchar *key;
  // The iterator is allocated here and freed after the loop. The keys are borrowed from
  // changed_properties, and the values are skipped.
  g_variant_get(changed_properties, "a{sv}", &iter);
  while (g_variant_iter_next(iter, "{&sv}", &key, nullptr))
    velmor__proxy_forget_property(proxy, key);
  g_variant_iter_free(iter);

  for (const gchar *const *name = invalidated_properties; name && *name; name++)
    velmor__proxy_forget_property(proxy, *name);
}

static void
velmor__proxy_init(VelmorProxy *proxy)
{
  proxy->priv = static_cast<VelmorProxyPrivate *>(velmor__proxy_get_instance_private(proxy));
  // Set at construction, so GDBusProxy knows the expected signatures from the start.
  g_dbus_proxy_set_interface_info(G_DBUS_PROXY(proxy), velmor__interface_info());
}

static void
velmor__proxy_class_init(VelmorProxyClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  gobject_class->finalize = velmor__proxy_finalize;
  gobject_class->get_property = velmor__proxy_get_property;
  gobject_class->set_property = velmor__proxy_set_property;

  GDBusProxyClass *proxy_class = G_DBUS_PROXY_CLASS(klass);
  // Class handlers serve every proxy without a connection per instance.
  proxy_class->g_signal = velmor__proxy_g_signal;
  proxy_class->g_properties_changed = velmor__proxy_g_properties_changed;
}

// The handler slots stay null: a proxy sends calls and does not serve them.
static void
velmor__proxy_iface_init(VelmorIface *)
{
}

/* ------------------------------------------------------------------------ */
/* Constructors
 *
 * The preconditions are those of g_dbus_proxy_new(): through GInitable the
 * properties are taken unchecked, and a bad name or path would otherwise
 * give a proxy that GIO complains about later instead of no proxy. */

static bool
valid_on_connection(GDBusConnection *connection, const gchar *name, const gchar *object_path)
{
  // A null name is accepted only on a connection without a unique name, that is, a peer-to-peer
  // one. The type test comes first because the next call needs a real connection.
  return G_IS_DBUS_CONNECTION(connection)
         && ((name == nullptr && g_dbus_connection_get_unique_name(connection) == nullptr)
             || g_dbus_is_name(name))
         && g_variant_is_object_path(object_path);
}

static bool
valid_on_bus(const gchar *name, const gchar *object_path)
{
  // On a message bus there must be a destination, so null is refused.
  return g_dbus_is_name(name) && g_variant_is_object_path(object_path);
}

void
velmor__proxy_new(GDBusConnection *connection, GDBusProxyFlags flags, const gchar *name,
                  const gchar *object_path, GCancellable *cancellable, GAsyncReadyCallback callback,
                  gpointer user_data)
{
  // When this fails, the callback is not called.
  g_return_if_fail(valid_on_connection(connection, name, object_path));
  g_async_initable_new_async(VELMOR_TYPE_PROXY, G_PRIORITY_DEFAULT, cancellable, callback,
                             user_data, "g-flags", flags, "g-name", name, "g-connection",
                             connection, "g-object-path", object_path, "g-interface-name",
                             VELMOR_SERVICE_NAME, nullptr);
}

// Either asynchronous constructor ends here.
static Velmor *
velmor__proxy_finish(GAsyncResult *res, GError **error)
{
  // The source object is the proxy under construction, returned with a reference of its own, which
  // is dropped once the result has been taken.
  GObject *source = g_async_result_get_source_object(res);
  GObject *ret = g_async_initable_new_finish(G_ASYNC_INITABLE(source), res, error);
  g_object_unref(source);
  return ret != nullptr ? VELMOR_VELMOR(ret) : nullptr;
}

Velmor *
velmor__proxy_new_finish(GAsyncResult *res, GError **error)
{
  g_return_val_if_fail(error == NULL || *error == NULL, nullptr);
  return velmor__proxy_finish(res, error);
}

Velmor *
velmor__proxy_new_sync(GDBusConnection *connection, GDBusProxyFlags flags, const gchar *name,
                       const gchar *object_path, GCancellable *cancellable, GError **error)
{
  g_return_val_if_fail(valid_on_connection(connection, name, object_path), nullptr);
  g_return_val_if_fail(error == NULL || *error == NULL, nullptr);
  // Blocks until the proxy is initialised; null means failure, with the reason in error.
  GInitable *ret = static_cast<GInitable *>(g_initable_new(
      VELMOR_TYPE_PROXY, cancellable, error, "g-flags", flags, "g-name", name, "g-connection",
      connection, "g-object-path", object_path, "g-interface-name", VELMOR_SERVICE_NAME, nullptr));
  return ret != nullptr ? VELMOR_VELMOR(ret) : nullptr;
}

void
velmor__proxy_new_for_bus(GBusType bus_type, GDBusProxyFlags flags, const gchar *name,
                          const gchar *object_path, GCancellable *cancellable,
                          GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail(valid_on_bus(name, object_path));
  // Given a bus type instead of a connection, GDBusProxy connects to the bus by itself as part of
  // the initialisation.
  g_async_initable_new_async(VELMOR_TYPE_PROXY, G_PRIORITY_DEFAULT, cancellable, callback,
                             user_data, "g-flags", flags, "g-name", name, "g-bus-type", bus_type,
                             "g-object-path", object_path, "g-interface-name", VELMOR_SERVICE_NAME,
                             nullptr);
}

Velmor *
velmor__proxy_new_for_bus_finish(GAsyncResult *res, GError **error)
{
  g_return_val_if_fail(error == NULL || *error == NULL, nullptr);
  return velmor__proxy_finish(res, error);
}

Velmor *
velmor__proxy_new_for_bus_sync(GBusType bus_type, GDBusProxyFlags flags, const gchar *name,
                               const gchar *object_path, GCancellable *cancellable, GError **error)
{
  g_return_val_if_fail(valid_on_bus(name, object_path), nullptr);
  g_return_val_if_fail(error == NULL || *error == NULL, nullptr);
  GInitable *ret = static_cast<GInitable *>(g_initable_new(
      VELMOR_TYPE_PROXY, cancellable, error, "g-flags", flags, "g-name", name, "g-bus-type",
      bus_type, "g-object-path", object_path, "g-interface-name", VELMOR_SERVICE_NAME, nullptr));
  return ret != nullptr ? VELMOR_VELMOR(ret) : nullptr;
}
