// SPDX-License-Identifier: LGPL-2.1-or-later
// The completion functions: one template packs the out values with the
// method's out format; each exported function is a one-line forward, and its
// own name selects the row of the method table that its types must match.
//
// A completion answers only a call that no answer of the library's own has
// claimed (answers.hpp), and only with its own method's reply: out values
// that break the type mapping's rules, or an invocation of another method,
// are answered with an error instead of a reply that GIO would refuse or
// that would carry GLib's placeholder text as if it were the service's
// answer. A refused completion spends no reference.
#include "answers.hpp"
#include "value_checks.hpp"

namespace velmor
{
namespace
{

// A completion that sends nothing still takes over the floating values it
// was given, as the reply would have.
template <typename T>
inline void
drop_floating([[maybe_unused]] T value)
{
  // Sinking a floating value turns its floating reference into an ordinary one without raising the
  // count, so the unref that follows releases it. A value that is not floating belongs to the
  // caller and is left alone, and for types other than GVariant * the body compiles to nothing.
  if constexpr (std::is_same_v<T, GVariant *>)
    if (value != nullptr && g_variant_is_floating(value))
      g_variant_unref(g_variant_ref_sink(value));
}

// The library's error answer, when the claim is its own.
void
answer_failed(GDBusMethodInvocation *invocation, const char *text, const char *function,
              const char *signal)
{
  if (claim_answer_or_report(invocation, function, signal))
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               text);
}

template <std::size_t M, typename... Values>
inline void
complete(GDBusMethodInvocation *invocation, Values... values)
{
  static_assert(std::is_same_v<std::tuple<Values...>, typename Derived<M>::CompletionTypes>,
                "the completion's parameters disagree with the method's out arguments");
  const char *function = FunctionNames<M>::complete.c_str();
  const char *signal = Derived<M>::signal_name.c_str();
  const char *method = Derived<M>::row.name.data();
  if (G_UNLIKELY(!G_IS_DBUS_METHOD_INVOCATION(invocation)))
  {
    g_return_if_fail_warning(G_LOG_DOMAIN, function, "G_IS_DBUS_METHOD_INVOCATION (invocation)");
    (drop_floating(values), ...);
    return;
  }
  const char *called = g_dbus_method_invocation_get_method_name(invocation);
  if (G_UNLIKELY(g_strcmp0(called, method) != 0))
  {
    g_critical("%s: the call of %s was given the completion of %s; a handler of \"%s\" completes "
               "its own method's calls",
               function, called, method, signal);
    (drop_floating(values), ...);
    g_autofree gchar *text
        = g_strdup_printf("The service answered %s with the reply of %s", called, method);
    answer_failed(invocation, text, function, signal);
    return;
  }
  if (!values_ok<M, Direction::out>(function, values...))
  {
    (drop_floating(values), ...);
    g_autofree gchar *text
        = g_strdup_printf("The service's reply to %s held an invalid value", method);
    answer_failed(invocation, text, function, signal);
    return;
  }
  if (G_UNLIKELY(!claim_answer_or_report(invocation, function, signal)))
  {
    (drop_floating(values), ...);
    return;
  }
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new(Derived<M>::out_format.c_str(), values...));
}

} // namespace
} // namespace velmor

using velmor::complete;
// This must be a macro, so that __func__ is the name of the exported function that uses it. In
// velmor__complete_rtspread_config the prefix is cut off and rtspread_config finds the row of
// RTSPReadConfig; a name that matches no row stops the build.
#define THIS_METHOD velmor::method_of_function(__func__, "velmor__complete_", "")

// clang-format off
void velmor__complete_get_network_speed_duplex (Velmor *, GDBusMethodInvocation *invocation, gint speed, gint duplex, gint auto_neg) { complete<THIS_METHOD> (invocation, speed, duplex, auto_neg); }
void velmor__complete_read_log_file (Velmor *, GDBusMethodInvocation *invocation, const gchar *log_file_content) { complete<THIS_METHOD> (invocation, log_file_content); }
void velmor__complete_set_time_of_day (Velmor *, GDBusMethodInvocation *invocation, gint ret) { complete<THIS_METHOD> (invocation, ret); }
void velmor__complete_update_release_file (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_reboot (Velmor *, GDBusMethodInvocation *invocation, gint ret) { complete<THIS_METHOD> (invocation, ret); }
void velmor__complete_restart_httpd (Velmor *, GDBusMethodInvocation *invocation, gint ret) { complete<THIS_METHOD> (invocation, ret); }
void velmor__complete_rtspread_config (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_iod (Velmor *, GDBusMethodInvocation *invocation, gint ret) { complete<THIS_METHOD> (invocation, ret); }
void velmor__complete_digest (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_auth_user_basic (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_adj_time (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_notify_time_sync (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_check_user (Velmor *, GDBusMethodInvocation *invocation, gboolean exists) { complete<THIS_METHOD> (invocation, exists); }
void velmor__complete_check_group (Velmor *, GDBusMethodInvocation *invocation, gboolean exists) { complete<THIS_METHOD> (invocation, exists); }
void velmor__complete_add_system_user (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_modify_user (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_clear_user_fields (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_add_user (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_add_uid_user (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_remove_user (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
// The parameters follow the order of the row's out arguments. Swapping primary_grp and comment
// would still compile, as both are const gchar *.
void velmor__complete_get_user (Velmor *, GDBusMethodInvocation *invocation, gboolean passwd, const gchar *primary_grp, const gchar *const *secondary_grps, const gchar *comment, guint user_id) { complete<THIS_METHOD> (invocation, passwd, primary_grp, secondary_grps, comment, user_id); }
void velmor__complete_chpasswd_user (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_add_group (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_remove_group (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_get_group (Velmor *, GDBusMethodInvocation *invocation, gint gid, const gchar *const *members) { complete<THIS_METHOD> (invocation, gid, members); }
void velmor__complete_get_group_list (Velmor *, GDBusMethodInvocation *invocation, const gchar *const *groupname) { complete<THIS_METHOD> (invocation, groupname); }
void velmor__complete_get_digest_list (Velmor *, GDBusMethodInvocation *invocation, const gchar *const *digest_users) { complete<THIS_METHOD> (invocation, digest_users); }
// The two GVariant values must have the types ai and aas. If floating, they are consumed whether
// or not the reply is sent; otherwise the caller keeps its own references.
void velmor__complete_get_group_list_full (Velmor *, GDBusMethodInvocation *invocation, const gchar *const *groupname, GVariant *groupgids, GVariant *groupmembers) { complete<THIS_METHOD> (invocation, groupname, groupgids, groupmembers); }
void velmor__complete_get_user_list (Velmor *, GDBusMethodInvocation *invocation, const gchar *const *usernames) { complete<THIS_METHOD> (invocation, usernames); }
void velmor__complete_read_bootblock_param (Velmor *, GDBusMethodInvocation *invocation, const gchar *paramvalue) { complete<THIS_METHOD> (invocation, paramvalue); }
void velmor__complete_add_bootblock_param (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_read_serno (Velmor *, GDBusMethodInvocation *invocation, const gchar *paramvalue) { complete<THIS_METHOD> (invocation, paramvalue); }
void velmor__complete_disable_ecn (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
void velmor__complete_restore_ecn (Velmor *, GDBusMethodInvocation *invocation) { complete<THIS_METHOD> (invocation); }
// clang-format on
