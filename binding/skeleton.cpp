// SPDX-License-Identifier: LGPL-2.1-or-later
// VelmorSkeleton: the service-side object. Every incoming call becomes an
// emission of the method's handle signal; one generic dispatch serves all
// methods from the method record that GIO hands back.
#include "answers.hpp"
#include "interface_records.hpp"
#include "velmor_generated.h"

#include <gio/gunixfdlist.h>

namespace
{

// A changed-property entry; the interface has no properties, so none is ever
// made, but finalisation releases the list all the same.
struct ChangedProperty
{
  GValue value;
};

void
changed_property_free(gpointer data)
{
  ChangedProperty *entry = static_cast<ChangedProperty *>(data);
  g_value_unset(&entry->value);
  g_free(entry);
}

} // namespace

struct _VelmorSkeletonPrivate
{
  GList *pending_changes;
  GSource *pending_source;
  GMainContext *context;
  GMutex lock; // initialised and cleared; no field changes after creation
};

static void velmor__skeleton_iface_init(VelmorIface *iface);

G_DEFINE_TYPE_WITH_CODE(VelmorSkeleton, velmor__skeleton, G_TYPE_DBUS_INTERFACE_SKELETON,
                        G_ADD_PRIVATE(VelmorSkeleton)
                            G_IMPLEMENT_INTERFACE(VELMOR_TYPE_VELMOR, velmor__skeleton_iface_init))

namespace velmor
{
namespace
{

// A broken precondition of the vtable handlers: GIO's own checks keep every
// request from the bus from getting here.
#define VELMOR_REQUIRE_INFO(info)                                                                  \
  do                                                                                               \
  {                                                                                                \
    if (G_UNLIKELY((info) == nullptr))                                                             \
      g_assertion_message_expr(nullptr, "velmor_generated", __LINE__, __func__, "info != NULL");   \
  } while (0)

// No handler took the call. values[1] still holds the invocation here, so
// the mark can be read even when a handler answered and spent the
// reference that GIO gave.
[[gnu::cold]] void
answer_declined(GDBusMethodInvocation *invocation, const char *signal_name, const char *method_name,
                const char *interface_name)
{
  if (!claim_answer(invocation))
    g_critical("A handler of \"%s\" answered the call of %s and returned FALSE; a handler "
               "returns TRUE exactly when it takes the call",
               signal_name, method_name);
  else
    // Spends the reference that GIO gave the dispatch for the answer.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "Method %s is not implemented on interface %s",
                                          method_name, interface_name);
}

void
_velmor__skeleton_handle_method_call(GDBusConnection *, const gchar *, const gchar *,
                                     const gchar *interface_name, const gchar *method_name,
                                     GVariant *parameters, GDBusMethodInvocation *invocation,
                                     gpointer user_data)
{
  VelmorSkeleton *skeleton = VELMOR_SKELETON(user_data);
  const GDBusMethodInfo *info = g_dbus_method_invocation_get_method_info(invocation);
  VELMOR_REQUIRE_INFO(info);
  const MethodRecord *record = method_record(info);

  // One allocation, freed before the dispatch returns: the values the
  // signal is emitted with, then the children of the in tuple that they
  // borrow from. Strings and string arrays are lent to the handlers straight
  // from the message instead of being copied; they are valid while the
  // handlers run, as copies freed afterwards would be. values[1] holds a
  // reference to the invocation of its own, so no answer given during the
  // emission ends it under the dispatch.
  struct Borrowed
  {
    GVariant *child;
    const gchar **strv; // the array of pointers into child, for "as"
  };
  gsize n = g_variant_n_children(parameters);
  guint extra = record->pass_fdlist ? 3 : 2;
  gsize values_size = sizeof(GValue) * (n + extra);
  guint8 *block = static_cast<guint8 *>(g_malloc0(values_size + sizeof(Borrowed) * n));
  GValue *values = reinterpret_cast<GValue *>(block);
  Borrowed *borrowed = reinterpret_cast<Borrowed *>(block + values_size);

  g_value_init(&values[0], VELMOR_TYPE_VELMOR);
  g_value_set_object(&values[0], skeleton);
  g_value_init(&values[1], G_TYPE_DBUS_METHOD_INVOCATION);
  g_value_set_object(&values[1], invocation);
  if (record->pass_fdlist)
  {
    g_value_init(&values[2], G_TYPE_UNIX_FD_LIST);
    g_value_set_object(&values[2], g_dbus_message_get_unix_fd_list(
                                       g_dbus_method_invocation_get_message(invocation)));
  }

  GVariantIter iter;
  g_variant_iter_init(&iter, parameters);
  for (gsize i = 0; i < n; i++)
  {
    GVariant *child = borrowed[i].child = g_variant_iter_next_value(&iter);
    GValue *value = &values[extra + i];
    gboolean use_gvariant = arg_record(info->in_args[i])->use_gvariant;
    if (!use_gvariant && g_variant_is_of_type(child, G_VARIANT_TYPE_STRING))
    {
      g_value_init(value, G_TYPE_STRING);
      g_value_set_static_string(value, g_variant_get_string(child, nullptr));
    }
    else if (!use_gvariant && g_variant_is_of_type(child, G_VARIANT_TYPE_STRING_ARRAY))
    {
      // Not g_variant_get_strv(): it serialises the whole array first, and
      // GDBus hands the body over unserialised.
      gsize len = g_variant_n_children(child);
      borrowed[i].strv = g_new(const gchar *, len + 1);
      for (gsize j = 0; j < len; j++)
      {
        GVariant *entry = g_variant_get_child_value(child, j);
        borrowed[i].strv[j] = g_variant_get_string(entry, nullptr);
        g_variant_unref(entry);
      }
      borrowed[i].strv[len] = nullptr;
      g_value_init(value, G_TYPE_STRV);
      g_value_set_static_boxed(value, borrowed[i].strv);
    }
    else
      value_from_variant(child, use_gvariant, value);
  }

  guint signal_id = g_signal_lookup(record->signal_name, VELMOR_TYPE_VELMOR);
  GValue handled = G_VALUE_INIT;
  g_value_init(&handled, G_TYPE_BOOLEAN);
  g_signal_emitv(values, signal_id, 0, &handled);
  if (G_UNLIKELY(!g_value_get_boolean(&handled)))
    answer_declined(invocation, record->signal_name, method_name, interface_name);

  g_value_unset(&handled);
  for (gsize i = 0; i < n + extra; i++)
    g_value_unset(&values[i]);
  for (gsize i = 0; i < n; i++)
  {
    g_free(borrowed[i].strv);
    g_variant_unref(borrowed[i].child);
  }
  g_free(block);
}

// The class's property that stands for a record; NULL with the error set
// when the class has none.
GParamSpec *
class_property(VelmorSkeleton *skeleton, const PropertyRecord *record, GError **error)
{
  GParamSpec *pspec
      = g_object_class_find_property(G_OBJECT_GET_CLASS(skeleton), record->hyphen_name);
  if (pspec == nullptr)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No property with name %s",
                record->parent.name);
  return pspec;
}

GVariant *
_velmor__skeleton_handle_get_property(GDBusConnection *, const gchar *, const gchar *,
                                      const gchar *, const gchar *property_name, GError **error,
                                      gpointer user_data)
{
  VelmorSkeleton *skeleton = VELMOR_SKELETON(user_data);
  const GDBusPropertyInfo *info
      = g_dbus_interface_info_lookup_property(velmor__interface_info(), property_name);
  VELMOR_REQUIRE_INFO(info);
  const PropertyRecord *record = property_record(info);
  GParamSpec *pspec = class_property(skeleton, record, error);
  if (pspec == nullptr)
    return nullptr;

  GValue value = G_VALUE_INIT;
  g_value_init(&value, pspec->value_type);
  g_object_get_property(G_OBJECT(skeleton), record->hyphen_name, &value);
  GVariant *ret = g_dbus_gvalue_to_gvariant(&value, G_VARIANT_TYPE(record->parent.signature));
  g_value_unset(&value);
  return ret;
}

gboolean
_velmor__skeleton_handle_set_property(GDBusConnection *, const gchar *, const gchar *,
                                      const gchar *, const gchar *property_name, GVariant *variant,
                                      GError **error, gpointer user_data)
{
  VelmorSkeleton *skeleton = VELMOR_SKELETON(user_data);
  const GDBusPropertyInfo *info
      = g_dbus_interface_info_lookup_property(velmor__interface_info(), property_name);
  VELMOR_REQUIRE_INFO(info);
  const PropertyRecord *record = property_record(info);
  if (class_property(skeleton, record, error) == nullptr)
    return FALSE;

  GValue value = G_VALUE_INIT;
  value_from_variant(variant, record->use_gvariant, &value);
  g_object_set_property(G_OBJECT(skeleton), record->hyphen_name, &value);
  g_value_unset(&value);
  return TRUE;
}

#undef VELMOR_REQUIRE_INFO

constinit GDBusInterfaceVTable kSkeletonVTable = {
  _velmor__skeleton_handle_method_call,
  _velmor__skeleton_handle_get_property,
  _velmor__skeleton_handle_set_property,
  { nullptr },
};

} // namespace
} // namespace velmor

/* ------------------------------------------------------------------------ */

static GDBusInterfaceInfo *
velmor__skeleton_get_info(GDBusInterfaceSkeleton *)
{
  return velmor__interface_info();
}

static GDBusInterfaceVTable *
velmor__skeleton_get_vtable(GDBusInterfaceSkeleton *)
{
  return &velmor::kSkeletonVTable;
}

static GVariant *
velmor__skeleton_get_properties(GDBusInterfaceSkeleton *)
{
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  return g_variant_builder_end(&builder);
}

static void
velmor__skeleton_flush(GDBusInterfaceSkeleton *)
{
}

// Sends "UserDatabaseUpdated" on every connection the skeleton is exported
// on; a failure on one connection does not keep the others from it.
static void
velmor__skeleton_user_database_updated(Velmor *object)
{
  GDBusInterfaceSkeleton *skeleton = G_DBUS_INTERFACE_SKELETON(VELMOR_SKELETON(object));
  GList *connections = g_dbus_interface_skeleton_get_connections(skeleton);
  GVariant *body = g_variant_ref_sink(g_variant_new("()"));
  const GDBusSignalInfo *signal = velmor__interface_info()->signals[0];
  for (GList *l = connections; l != nullptr; l = l->next)
    g_dbus_connection_emit_signal(G_DBUS_CONNECTION(l->data), nullptr,
                                  g_dbus_interface_skeleton_get_object_path(skeleton),
                                  VELMOR_SERVICE_NAME, signal->name, body, nullptr);
  g_variant_unref(body);
  g_list_free_full(connections, g_object_unref);
}

static void
velmor__skeleton_finalize(GObject *object)
{
  VelmorSkeletonPrivate *priv = VELMOR_SKELETON(object)->priv;
  g_list_free_full(priv->pending_changes, changed_property_free);
  if (priv->pending_source != nullptr)
    g_source_destroy(priv->pending_source);
  g_main_context_unref(priv->context);
  g_mutex_clear(&priv->lock);
  G_OBJECT_CLASS(velmor__skeleton_parent_class)->finalize(object);
}

static void
velmor__skeleton_init(VelmorSkeleton *skeleton)
{
  skeleton->priv
      = static_cast<VelmorSkeletonPrivate *>(velmor__skeleton_get_instance_private(skeleton));
  g_mutex_init(&skeleton->priv->lock);
  skeleton->priv->context = g_main_context_ref_thread_default();
}

static void
velmor__skeleton_class_init(VelmorSkeletonClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = velmor__skeleton_finalize;

  GDBusInterfaceSkeletonClass *skeleton_class = G_DBUS_INTERFACE_SKELETON_CLASS(klass);
  skeleton_class->get_info = velmor__skeleton_get_info;
  skeleton_class->get_properties = velmor__skeleton_get_properties;
  skeleton_class->flush = velmor__skeleton_flush;
  skeleton_class->get_vtable = velmor__skeleton_get_vtable;
}

static void
velmor__skeleton_iface_init(VelmorIface *iface)
{
  iface->user_database_updated = velmor__skeleton_user_database_updated;
}

Velmor *
velmor__skeleton_new(void)
{
  return VELMOR_VELMOR(g_object_new(VELMOR_TYPE_SKELETON, nullptr));
}
