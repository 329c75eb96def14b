// SPDX-License-Identifier: LGPL-2.1-or-later
// The call functions: three templates (start, finish, blocking) build the in
// tuple and read the out tuple with the method's formats; each exported
// function is a one-line forward, and its own name selects the row of the
// method table that its types must match. In values that break the type
// mapping's rules are refused before anything is sent.
#include "value_checks.hpp"

namespace velmor
{
namespace
{

// Returns null or a reference that the caller must release; both callers hold it in a g_autoptr,
// which accepts either. For SetTimeOfDay, the values 5 and 250 become the tuple (5, 250).
template <std::size_t M, typename... Ins>
inline GVariant *
pack_in(Ins... ins)
{
  // g_variant_new takes variadic arguments and trusts the format, so a wrong type would be misread
  // at run time. The comparison is exact: gint and guint differ, and so do gchar * and const gchar
  // *.
  static_assert(std::is_same_v<std::tuple<Ins...>, typename Derived<M>::InTypes>,
                "the call's in values disagree with the method's in arguments");
  // The empty tuple goes as a message without a body, which the receiver
  // reads as "()" all the same; building and serialising an empty body
  // costs a call about 18,000 instructions.
  if constexpr (sizeof...(Ins) == 0)
    return nullptr;
  // A reference of our own: GIO leaves a floating tuple unsunk when a call
  // fails before anything is sent (no name owner with DO_NOT_AUTO_START).
  else
    return g_variant_ref_sink(g_variant_new(Derived<M>::in_format.c_str(), ins...));
}

// Stores the out values only when a reply of the method's type came, so a
// failed call leaves the caller's locations as they were. GDBusProxy checks
// the type only while it has the interface info; a host may clear that, or
// pass a plain GDBusProxy, so the type is checked here whatever the proxy.
template <std::size_t M, typename... Outs>
inline gboolean
unpack_out(GVariant *reply, GError **error, Outs... outs)
{
  // As with the in values, g_variant_get writes through whatever pointers it is given, so their
  // types are settled here at compile time.
  static_assert(std::is_same_v<std::tuple<Outs...>, typename Derived<M>::OutTypes>,
                "the call's out locations disagree with the method's out arguments");
  // GDBus has already set the error when it returns no reply, so nothing is added here.
  if (reply == nullptr)
    return FALSE;
  const char *expected = Derived<M>::out_signature.c_str();
  // The whole tuple is compared at once. GetGroup needs an int followed by a string array; a reply
  // with only the int is refused before a single location is written.
  if (G_UNLIKELY(!g_variant_is_of_type(reply, G_VARIANT_TYPE(expected))))
  {
    // GDBusProxy's own words for the same mistake.
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Method “%s” returned type “%s”, but expected “%s”", Derived<M>::row.name.data(),
                g_variant_get_type_string(reply), expected);
    // The type string in the message belongs to the reply, so the reply may be released only after
    // the error is built.
    g_variant_unref(reply);
    return FALSE;
  }
  // Fills all locations in one step; a null location skips its value. The reply is released right
  // after, so the format must give results that do not point into it.
  g_variant_get(reply, Derived<M>::out_format.c_str(), outs...);
  g_variant_unref(reply);
  return TRUE;
}

// The in values come last because a parameter pack can be deduced only at the end; the exported
// functions reorder their parameters to suit. M has to be named, since nothing in the arguments
// tells it.
template <std::size_t M, typename... Ins>
inline void
call(Velmor *proxy, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data,
     Ins... ins)
{
  // As g_dbus_proxy_call() does for a broken precondition: report and
  // return; the callback is never called.
  if (!values_ok<M, Direction::in>(FunctionNames<M>::call.c_str(), ins...))
    return;
  // Our reference ends with this function. The message, if one was made, holds its own, so the
  // tuple lasts as long as the sending needs it.
  g_autoptr(GVariant) in = pack_in<M>(ins...);
  // The method name has no dot, so the proxy adds its own interface name. A timeout of -1 means
  // the proxy's default.
  g_dbus_proxy_call(G_DBUS_PROXY(proxy), Derived<M>::row.name.data(), in, G_DBUS_CALL_FLAGS_NONE,
                    -1, cancellable, callback, user_data);
}

// Must be paired with the start function of the same method. A mismatch shows only when the reply
// types differ: CheckUser and CheckGroup both answer one boolean, so exchanging their finish
// functions goes unnoticed.
template <std::size_t M, typename... Outs>
inline gboolean
call_finish(Velmor *proxy, GAsyncResult *res, GError **error, Outs... outs)
{
  // Tested before the result is taken, because from here on both GDBus and unpack_out may write to
  // error.
  if (!error_location_ok(FunctionNames<M>::call_finish.c_str(), error))
    return FALSE;
  // Only one of the two sets the error: either GDBus does and returns null, or a reply arrives and
  // unpack_out judges its type.
  return unpack_out<M>(g_dbus_proxy_call_finish(G_DBUS_PROXY(proxy), res, error), error, outs...);
}

// The blocking call takes the in values, then the out locations.
template <std::size_t M, typename Args, std::size_t... I, std::size_t... O>
inline gboolean
call_sync_split(Velmor *proxy, GCancellable *cancellable, GError **error,
                [[maybe_unused]] Args args, std::index_sequence<I...>, std::index_sequence<O...>)
{
  // The first n_in elements of the tuple are in values; the out locations are reached by adding
  // n_in to each index of the second sequence.
  constexpr std::size_t n_in = sizeof...(I);
  const char *function = FunctionNames<M>::call_sync.c_str();
  // A refused in value ends the call with FALSE and leaves error unset, so a caller must not read
  // error->message on FALSE without testing error first. The in values are tested first, and a
  // failure there skips the second test.
  if (!values_ok<M, Direction::in>(function, std::get<I>(args)...)
      || !error_location_ok(function, error))
    return FALSE;
  g_autoptr(GVariant) in = pack_in<M>(std::get<I>(args)...);
  // Blocks the calling thread until a reply, a failure, the timeout or a cancellation.
  GVariant *reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(proxy), Derived<M>::row.name.data(), in,
                                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable, error);
  // Null is passed on as it is; unpack_out turns it into FALSE.
  return unpack_out<M>(reply, error, std::get<n_in + O>(args)...);
}

// Takes in values and out locations as one pack, because two neighbouring packs could not be told
// apart. The row's counts then say where to divide it.
template <std::size_t M, typename... Args>
inline gboolean
call_sync(Velmor *proxy, GCancellable *cancellable, GError **error, Args... args)
{
  // SetTimeOfDay has two in arguments and one out argument: indices 0 and 1 are packed, and the
  // out index 0 becomes 2.
  constexpr std::size_t n_in = Derived<M>::row.in.size;
  // Only the count is compared here; the types follow in pack_in and unpack_out.
  static_assert(sizeof...(Args) == n_in + Derived<M>::row.out.size,
                "the blocking call takes one value per in and out argument");
  // The tuple copies the pointers, not what they point to. This is enough because the caller's
  // data outlives a blocking call. With no arguments at all, as for DisableEcn, both sequences are
  // empty.
  return call_sync_split<M>(proxy, cancellable, error, std::tuple<Args...>(args...),
                            std::make_index_sequence<n_in>(),
                            std::make_index_sequence<sizeof...(Args) - n_in>());
}

} // namespace
} // namespace velmor

using velmor::call;
using velmor::call_finish;
using velmor::call_sync;
// These are macros because __func__ must be that of the exported function in which they are
// written; inside a helper it would give the helper's name. Here velmor__call_get_user leads to
// the stem get_user.
#define START velmor::method_of_function(__func__, "velmor__call_", "")
// The suffix must go as well, so that velmor__call_get_user_finish leads to the same row as its
// start function.
#define FINISH velmor::method_of_function(__func__, "velmor__call_", "_finish")
// Only the final "_sync" is the suffix, which matters for NotifyTimeSync, whose stem itself ends
// in "_sync".
#define SYNC velmor::method_of_function(__func__, "velmor__call_", "_sync")

// clang-format off
void velmor__call_get_network_speed_duplex (Velmor *proxy, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data); }
// The three locations have the same type, so the compile-time check cannot see them exchanged;
// they must keep the order speed, duplex, auto_neg.
gboolean velmor__call_get_network_speed_duplex_finish (Velmor *proxy, gint *out_speed, gint *out_duplex, gint *out_auto_neg, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_speed, out_duplex, out_auto_neg); }
// The C signature ends with cancellable and error, while the template takes them before the
// values, so that the pack comes last.
gboolean velmor__call_get_network_speed_duplex_sync (Velmor *proxy, gint *out_speed, gint *out_duplex, gint *out_auto_neg, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, out_speed, out_duplex, out_auto_neg); }

void velmor__call_read_log_file (Velmor *proxy, const gchar *log_filename, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, log_filename); }
// The string must not depend on the reply, which has been released by the time this returns.
gboolean velmor__call_read_log_file_finish (Velmor *proxy, gchar **out_log_file_content, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_log_file_content); }
gboolean velmor__call_read_log_file_sync (Velmor *proxy, const gchar *log_filename, gchar **out_log_file_content, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, log_filename, out_log_file_content); }

// Both values are gint, so only their order tells seconds from microseconds.
void velmor__call_set_time_of_day (Velmor *proxy, gint seconds, gint microseconds, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, seconds, microseconds); }
// TRUE means that a reply came, not that the clock was set; the service's own status is in
// out_ret, 0 on success.
gboolean velmor__call_set_time_of_day_finish (Velmor *proxy, gint *out_ret, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_ret); }
gboolean velmor__call_set_time_of_day_sync (Velmor *proxy, gint seconds, gint microseconds, gint *out_ret, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, seconds, microseconds, out_ret); }

void velmor__call_update_release_file (Velmor *proxy, const gchar *reset_string, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, reset_string); }
// Without out arguments the reply must still be the empty tuple; one that carries values gives
// FALSE and an error.
gboolean velmor__call_update_release_file_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_update_release_file_sync (Velmor *proxy, const gchar *reset_string, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, reset_string); }

void velmor__call_reboot (Velmor *proxy, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data); }
// Two results to test: the return value for the call, and out_ret for whether the reboot was
// started (0).
gboolean velmor__call_reboot_finish (Velmor *proxy, gint *out_ret, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_ret); }
gboolean velmor__call_reboot_sync (Velmor *proxy, gint *out_ret, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, out_ret); }

void velmor__call_restart_httpd (Velmor *proxy, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data); }
// As for Reboot, a restart that failed in the service can still return TRUE here, with a status
// other than 0 in out_ret.
gboolean velmor__call_restart_httpd_finish (Velmor *proxy, gint *out_ret, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_ret); }
gboolean velmor__call_restart_httpd_sync (Velmor *proxy, gint *out_ret, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, out_ret); }

// The stem writes "rtspread" as one word, as the class slot does. Writing it as in the CSymbol
// annotation, rtsp_read_config, would no longer match the method.
void velmor__call_rtspread_config (Velmor *proxy, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data); }
gboolean velmor__call_rtspread_config_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_rtspread_config_sync (Velmor *proxy, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error); }

// The array is a null-terminated list of strings and travels as one argument of type "as",
// whatever its length.
void velmor__call_iod (Velmor *proxy, const gchar *const *arguments, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, arguments); }
// Success is a value above 0 here, unlike the status of SetTimeOfDay, Reboot and RestartHTTPD,
// where it is 0.
gboolean velmor__call_iod_finish (Velmor *proxy, gint *out_ret, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_ret); }
gboolean velmor__call_iod_sync (Velmor *proxy, const gchar *const *arguments, gint *out_ret, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, arguments, out_ret); }

// One array serves two requests: user, realm and HA1 store credentials, while the user alone
// removes them. The length of the list therefore decides what happens.
void velmor__call_digest (Velmor *proxy, const gchar *const *arguments, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, arguments); }
gboolean velmor__call_digest_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_digest_sync (Velmor *proxy, const gchar *const *arguments, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, arguments); }

// Name and password have the same type; exchanging them would compile.
void velmor__call_auth_user_basic (Velmor *proxy, const gchar *username, const gchar *clear, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, username, clear); }
// A wrong password comes back as an error reply, so FALSE covers both a refusal and a failed call;
// only the error tells them apart.
gboolean velmor__call_auth_user_basic_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_auth_user_basic_sync (Velmor *proxy, const gchar *username, const gchar *clear, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, username, clear); }

// Both parts are signed, since an offset may be negative to slow the clock.
void velmor__call_adj_time (Velmor *proxy, gint tv_sec, gint tv_usec, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, tv_sec, tv_usec); }
gboolean velmor__call_adj_time_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_adj_time_sync (Velmor *proxy, gint tv_sec, gint tv_usec, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, tv_sec, tv_usec); }

void velmor__call_notify_time_sync (Velmor *proxy, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data); }
gboolean velmor__call_notify_time_sync_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
// The doubled ending is right: the first "_sync" belongs to the method, the second marks the
// blocking form. Without the second, the name would be that of the start function.
gboolean velmor__call_notify_time_sync_sync (Velmor *proxy, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error); }

void velmor__call_check_user (Velmor *proxy, const gchar *username, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, username); }
// The return value says whether an answer came, out_exists what it was. On FALSE the location
// keeps its old content, so it must not be taken for "no such user".
gboolean velmor__call_check_user_finish (Velmor *proxy, gboolean *out_exists, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_exists); }
gboolean velmor__call_check_user_sync (Velmor *proxy, const gchar *username, gboolean *out_exists, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, username, out_exists); }

void velmor__call_check_group (Velmor *proxy, const gchar *groupname, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, groupname); }
gboolean velmor__call_check_group_finish (Velmor *proxy, gboolean *out_exists, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_exists); }
// Differs from the CheckUser form only in its names; the function's own name selects CheckGroup.
gboolean velmor__call_check_group_sync (Velmor *proxy, const gchar *groupname, gboolean *out_exists, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, groupname, out_exists); }

// Fills all six places of kMaxArgs. The array must stay fourth, which the type check enforces, but
// the five strings around it could be exchanged without an error.
void velmor__call_add_system_user (Velmor *proxy, const gchar *username, const gchar *passwd, const gchar *primary_grp, const gchar *const *secondary_grps, const gchar *shell, const gchar *comment, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, username, passwd, primary_grp, secondary_grps, shell, comment); }
gboolean velmor__call_add_system_user_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_add_system_user_sync (Velmor *proxy, const gchar *username, const gchar *passwd, const gchar *primary_grp, const gchar *const *secondary_grps, const gchar *shell, const gchar *comment, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, username, passwd, primary_grp, secondary_grps, shell, comment); }

// The parameter types are those of AddSystemUser, yet an empty value means something else: there
// it stands for none or a default, here it keeps the present setting. Removing a field takes
// ClearUserFields.
void velmor__call_modify_user (Velmor *proxy, const gchar *username, const gchar *passwd, const gchar *primary_grp, const gchar *const *secondary_grps, const gchar *shell, const gchar *comment, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, username, passwd, primary_grp, secondary_grps, shell, comment); }
gboolean velmor__call_modify_user_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_modify_user_sync (Velmor *proxy, const gchar *username, const gchar *passwd, const gchar *primary_grp, const gchar *const *secondary_grps, const gchar *shell, const gchar *comment, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, username, passwd, primary_grp, secondary_grps, shell, comment); }

// The three flags share a type and must stay in the order password, secondary groups, comment. As
// gboolean is a gint, the type check would not notice an ordinary integer either.
void velmor__call_clear_user_fields (Velmor *proxy, const gchar *username, gboolean clear_passwd, gboolean clear_secondary_grps, gboolean clear_comment, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, username, clear_passwd, clear_secondary_grps, clear_comment); }
gboolean velmor__call_clear_user_fields_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_clear_user_fields_sync (Velmor *proxy, const gchar *username, gboolean clear_passwd, gboolean clear_secondary_grps, gboolean clear_comment, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, username, clear_passwd, clear_secondary_grps, clear_comment); }

// The secondary groups are a single comma-separated string here, not an array as in AddSystemUser,
// so the two calls cannot share their arguments.
void velmor__call_add_user (Velmor *proxy, const gchar *username, const gchar *passwd, const gchar *primary_grp, const gchar *secondary_grp, const gchar *comment, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, username, passwd, primary_grp, secondary_grp, comment); }
gboolean velmor__call_add_user_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_add_user_sync (Velmor *proxy, const gchar *username, const gchar *passwd, const gchar *primary_grp, const gchar *secondary_grp, const gchar *comment, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, username, passwd, primary_grp, secondary_grp, comment); }

// The same strings as AddUser, followed by the uid as an unsigned value, which goes out as "u".
void velmor__call_add_uid_user (Velmor *proxy, const gchar *username, const gchar *passwd, const gchar *primary_grp, const gchar *secondary_grp, const gchar *comment, guint user_id, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, username, passwd, primary_grp, secondary_grp, comment, user_id); }
gboolean velmor__call_add_uid_user_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_add_uid_user_sync (Velmor *proxy, const gchar *username, const gchar *passwd, const gchar *primary_grp, const gchar *secondary_grp, const gchar *comment, guint user_id, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, username, passwd, primary_grp, secondary_grp, comment, user_id); }

void velmor__call_remove_user (Velmor *proxy, const gchar *username, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, username); }
gboolean velmor__call_remove_user_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_remove_user_sync (Velmor *proxy, const gchar *username, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, username); }

void velmor__call_get_user (Velmor *proxy, const gchar *username, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, username); }
// The password location receives a flag, not the password. All five locations are filled together
// or, on failure, not at all.
gboolean velmor__call_get_user_finish (Velmor *proxy, gboolean *out_passwd, gchar **out_primary_grp, gchar ***out_secondary_grps, gchar **out_comment, guint *out_user_id, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_passwd, out_primary_grp, out_secondary_grps, out_comment, out_user_id); }
// One in value and five out locations make a pack of six: index 0 is sent, and the out indices 0
// to 4 become 1 to 5.
gboolean velmor__call_get_user_sync (Velmor *proxy, const gchar *username, gboolean *out_passwd, gchar **out_primary_grp, gchar ***out_secondary_grps, gchar **out_comment, guint *out_user_id, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, username, out_passwd, out_primary_grp, out_secondary_grps, out_comment, out_user_id); }

// The name goes first and the new password second; both are plain strings, so nothing but the
// order tells them apart.
void velmor__call_chpasswd_user (Velmor *proxy, const gchar *username, const gchar *passwd, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, username, passwd); }
gboolean velmor__call_chpasswd_user_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_chpasswd_user_sync (Velmor *proxy, const gchar *username, const gchar *passwd, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, username, passwd); }

void velmor__call_add_group (Velmor *proxy, const gchar *groupname, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, groupname); }
gboolean velmor__call_add_group_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_add_group_sync (Velmor *proxy, const gchar *groupname, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, groupname); }

// The body is the same text as that of velmor__call_add_group; the name of the enclosing function
// alone makes it remove instead of add. Renaming one of these functions therefore changes or
// breaks its method.
void velmor__call_remove_group (Velmor *proxy, const gchar *groupname, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, groupname); }
gboolean velmor__call_remove_group_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_remove_group_sync (Velmor *proxy, const gchar *groupname, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, groupname); }

void velmor__call_get_group (Velmor *proxy, const gchar *groupname, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, groupname); }
// The gid is signed here, while the uid from GetUser is unsigned, as the rows declare. The members
// are only those who have the group as a secondary group.
gboolean velmor__call_get_group_finish (Velmor *proxy, gint *out_gid, gchar ***out_members, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_gid, out_members); }
gboolean velmor__call_get_group_sync (Velmor *proxy, const gchar *groupname, gint *out_gid, gchar ***out_members, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, groupname, out_gid, out_members); }

void velmor__call_get_group_list (Velmor *proxy, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data); }
// Despite the singular name, the location receives a whole array of strings, one for each group.
gboolean velmor__call_get_group_list_finish (Velmor *proxy, gchar ***out_groupname, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_groupname); }
gboolean velmor__call_get_group_list_sync (Velmor *proxy, gchar ***out_groupname, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, out_groupname); }

void velmor__call_get_digest_list (Velmor *proxy, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data); }
// The same reply type as GetGroupList and GetUserList, so the type check cannot tell which of the
// three calls a result came from.
gboolean velmor__call_get_digest_list_finish (Velmor *proxy, gchar ***out_digest_users, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_digest_users); }
gboolean velmor__call_get_digest_list_sync (Velmor *proxy, gchar ***out_digest_users, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, out_digest_users); }

void velmor__call_get_group_list_full (Velmor *proxy, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data); }
// The gids and the member lists are handed out as GVariants, each with a reference that the caller
// must release. The three results run in parallel: entry 2 of each belongs to the same group.
gboolean velmor__call_get_group_list_full_finish (Velmor *proxy, gchar ***out_groupname, GVariant **out_groupgids, GVariant **out_groupmembers, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_groupname, out_groupgids, out_groupmembers); }
gboolean velmor__call_get_group_list_full_sync (Velmor *proxy, gchar ***out_groupname, GVariant **out_groupgids, GVariant **out_groupmembers, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, out_groupname, out_groupgids, out_groupmembers); }

void velmor__call_get_user_list (Velmor *proxy, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data); }
gboolean velmor__call_get_user_list_finish (Velmor *proxy, gchar ***out_usernames, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_usernames); }
// With no in values, the pack holds only the location, so n_in is 0 and the out index 0 stays 0.
gboolean velmor__call_get_user_list_sync (Velmor *proxy, gchar ***out_usernames, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, out_usernames); }

void velmor__call_read_bootblock_param (Velmor *proxy, const gchar *paramname, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, paramname); }
gboolean velmor__call_read_bootblock_param_finish (Velmor *proxy, gchar **out_paramvalue, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_paramvalue); }
gboolean velmor__call_read_bootblock_param_sync (Velmor *proxy, const gchar *paramname, gchar **out_paramvalue, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, paramname, out_paramvalue); }

// Name first, then value. The same call changes a parameter that exists and adds one that does
// not.
void velmor__call_add_bootblock_param (Velmor *proxy, const gchar *paramname, const gchar *paramvalue, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data, paramname, paramvalue); }
gboolean velmor__call_add_bootblock_param_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_add_bootblock_param_sync (Velmor *proxy, const gchar *paramname, const gchar *paramvalue, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, paramname, paramvalue); }

void velmor__call_read_serno (Velmor *proxy, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data); }
// The location is called paramvalue, as for ReadBootblockParam, but it receives the serial number,
// as a string.
gboolean velmor__call_read_serno_finish (Velmor *proxy, gchar **out_paramvalue, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error, out_paramvalue); }
gboolean velmor__call_read_serno_sync (Velmor *proxy, gchar **out_paramvalue, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error, out_paramvalue); }

// There is nothing to pack, so the message goes out without a body.
void velmor__call_disable_ecn (Velmor *proxy, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data); }
gboolean velmor__call_disable_ecn_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
gboolean velmor__call_disable_ecn_sync (Velmor *proxy, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error); }

void velmor__call_restore_ecn (Velmor *proxy, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) { call<START> (proxy, cancellable, callback, user_data); }
gboolean velmor__call_restore_ecn_finish (Velmor *proxy, GAsyncResult *res, GError **error) { return call_finish<FINISH> (proxy, res, error); }
// TRUE says only that the service answered with an empty reply; the setting itself is not
// reported.
gboolean velmor__call_restore_ecn_sync (Velmor *proxy, GCancellable *cancellable, GError **error) { return call_sync<SYNC> (proxy, cancellable, error); }
// clang-format on
