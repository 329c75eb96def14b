// SPDX-License-Identifier: LGPL-2.1-or-later
// The proxy's call functions against the test service: every method both
// ways (blocking, and start + finish), the failure paths with the out
// locations left alone, NULL out locations and empty string arrays.
#include <harness.hpp>
#include <client_of_test_service.hpp>
#include <test_service.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace velmor_test;

namespace
{

// Longer than the proxy's default D-Bus time-out (25 s): every started call
// has ended, one way or the other, before a wait gives up, so no callback can
// outlive the test that started it.
constexpr int kCallWaitMs = 30000;

// Gives the caller an owned, non-floating reference that must be released. The text is read as a
// format in which a percent sign asks for a further argument, and a syntax error aborts the
// program, so pass only well-formed constant text without percent signs.
GVariant *
parsed(const char *text)
{
  return g_variant_ref_sink(g_variant_new_parsed(text));
}

std::string
printed(GVariant *value)
{
  // TRUE adds type annotations, so values of different types don't print alike: a uint32 7 comes
  // out as "uint32 7" and an int32 7 as "7". Comparing two printed strings therefore compares
  // types as well as values.
  g_autofree gchar *text = g_variant_print(value, TRUE);
  return text;
}

// The form in which the test service records the in values it received.
std::string
canonical(const char *tuple_text)
{
  // Parsing and printing again irons out differences in spacing and notation, so a hand-written
  // tuple can be compared as a string with one that came over the bus.
  g_autoptr(GVariant) value = parsed(tuple_text);
  return printed(value);
}

// A sample's in values as the C functions take them, borrowed from the parsed
// tuple, so the client sends exactly what the sample says.
class In
{
public:
  // The object keeps its own reference on the parsed tuple until the destructor runs. The strings
  // handed out by s() and as() lie inside that tuple, so they are valid only while this object
  // lives.
  explicit In(const char *text) : tuple_(parsed(text)) {}
  ~In()
  {
    // Only the pointer arrays were allocated for us; the strings they point to belong to the
    // tuple. Hence g_free on each array, where g_strfreev would also free memory inside the tuple.
    for (gpointer container : containers_)
      g_free(container);
    g_variant_unref(tuple_);
  }
  // A copy would hold the same tuple reference and the same arrays, and both destructors would
  // then release them.
  In(const In &) = delete;
  In &operator=(const In &) = delete;

  const gchar *
  s(gsize k) const
  {
    const gchar *v = nullptr;
    // The ampersand borrows the string instead of duplicating it, so the caller must not free the
    // result. In this and the other accessors the format must match the child's real type, and k
    // counts from 0.
    g_variant_get_child(tuple_, k, "&s", &v);
    return v;
  }
  gint
  i(gsize k) const
  {
    gint32 v = 0;
    g_variant_get_child(tuple_, k, "i", &v);
    return v;
  }
  guint
  u(gsize k) const
  {
    guint32 v = 0;
    g_variant_get_child(tuple_, k, "u", &v);
    return v;
  }
  gboolean
  b(gsize k) const
  {
    gboolean v = FALSE;
    g_variant_get_child(tuple_, k, "b", &v);
    return v;
  }
  const gchar *const *
  as(gsize k)
  {
    // Not const like the other accessors: each call allocates a fresh NULL-terminated pointer
    // array and notes it in containers_ for the destructor. Callers must not free what they get,
    // and calling twice simply yields two arrays.
    const gchar **v = nullptr;
    g_variant_get_child(tuple_, k, "^a&s", &v);
    containers_.push_back(v);
    return v;
  }

private:
  GVariant *tuple_;
  std::vector<gpointer> containers_;
};

// One method: `run` makes the blocking call with the sample's in values when
// res is null and finishes res otherwise; either way it returns the received
// out values as a new floating tuple (nullptr on failure), releasing each C
// out value as the type mapping says. `start` starts the call.
struct Row
{
  // The D-Bus name, which also serves as the key for canned_reply and is compared with the sample
  // in the same position, so the order of the table matters.
  const char *method;
  // On the finish path the in values are not read again; they were consumed by start. The error
  // location is handed straight to the proxy function, so the caller owns any error stored there.
  GVariant *(*run)(Velmor *p, In &in, GAsyncResult *res, GError **e);
  void (*start)(Velmor *p, In &in, GAsyncReadyCallback cb, gpointer data);
};

// clang-format off
const Row kRows[] = {
  {"GetNetworkSpeedDuplex",
   [](Velmor *p, In &, GAsyncResult *r, GError **e) -> GVariant * {
     // Every row follows this pattern: r chooses between finish and the blocking call, both store
     // into the same locals, and the tuple is built only on success. The locals are listed in the
     // order of the method's out arguments.
     gint a = 0, b = 0, c = 0;
     gboolean ok = r ? velmor__call_get_network_speed_duplex_finish(p, &a, &b, &c, r, e)
                     : velmor__call_get_network_speed_duplex_sync(p, &a, &b, &c, nullptr, e);
     return ok ? g_variant_new("(iii)", a, b, c) : nullptr;
   },
   [](Velmor *p, In &, GAsyncReadyCallback cb, gpointer d) { velmor__call_get_network_speed_duplex(p, nullptr, cb, d); }},
  {"ReadLogFile",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     // g_variant_new copies the string for the "s" format, so the automatic free at the end of the
     // function does not harm the returned tuple. On failure the pointer is still null and there
     // is nothing to free.
     g_autofree gchar *o = nullptr;
     gboolean ok = r ? velmor__call_read_log_file_finish(p, &o, r, e)
                     : velmor__call_read_log_file_sync(p, in.s(0), &o, nullptr, e);
     return ok ? g_variant_new("(s)", o) : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_read_log_file(p, in.s(0), nullptr, cb, d); }},
  {"SetTimeOfDay",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     // Starting from -1 makes a call that reports success without storing anything return (-1),
     // which then shows up in the comparison with the canned reply unless that reply is -1 too.
     gint o = -1;
     gboolean ok = r ? velmor__call_set_time_of_day_finish(p, &o, r, e)
                     : velmor__call_set_time_of_day_sync(p, in.i(0), in.i(1), &o, nullptr, e);
     return ok ? g_variant_new("(i)", o) : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_set_time_of_day(p, in.i(0), in.i(1), nullptr, cb, d); }},
  {"UpdateReleaseFile",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     // A method without out values still returns a tuple on success, the empty one, because a null
     // return is how the row reports failure.
     gboolean ok = r ? velmor__call_update_release_file_finish(p, r, e)
                     : velmor__call_update_release_file_sync(p, in.s(0), nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_update_release_file(p, in.s(0), nullptr, cb, d); }},
  {"Reboot",
   [](Velmor *p, In &, GAsyncResult *r, GError **e) -> GVariant * {
     gint o = -1;
     gboolean ok = r ? velmor__call_reboot_finish(p, &o, r, e) : velmor__call_reboot_sync(p, &o, nullptr, e);
     return ok ? g_variant_new("(i)", o) : nullptr;
   },
   [](Velmor *p, In &, GAsyncReadyCallback cb, gpointer d) { velmor__call_reboot(p, nullptr, cb, d); }},
  {"RestartHTTPD",
   [](Velmor *p, In &, GAsyncResult *r, GError **e) -> GVariant * {
     gint o = -1;
     gboolean ok = r ? velmor__call_restart_httpd_finish(p, &o, r, e) : velmor__call_restart_httpd_sync(p, &o, nullptr, e);
     return ok ? g_variant_new("(i)", o) : nullptr;
   },
   [](Velmor *p, In &, GAsyncReadyCallback cb, gpointer d) { velmor__call_restart_httpd(p, nullptr, cb, d); }},
  {"RTSPReadConfig",
   [](Velmor *p, In &, GAsyncResult *r, GError **e) -> GVariant * {
     // In the C name the leading capitals and the following word run together as rtspread; the
     // only break comes before config.
     gboolean ok = r ? velmor__call_rtspread_config_finish(p, r, e) : velmor__call_rtspread_config_sync(p, nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &, GAsyncReadyCallback cb, gpointer d) { velmor__call_rtspread_config(p, nullptr, cb, d); }},
  {"Iod",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gint o = -1;
     // The array from in.as(0) is borrowed for the duration of the call and stays owned by the In
     // object, so nothing is freed here.
     gboolean ok = r ? velmor__call_iod_finish(p, &o, r, e) : velmor__call_iod_sync(p, in.as(0), &o, nullptr, e);
     return ok ? g_variant_new("(i)", o) : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_iod(p, in.as(0), nullptr, cb, d); }},
  {"Digest",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean ok = r ? velmor__call_digest_finish(p, r, e) : velmor__call_digest_sync(p, in.as(0), nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_digest(p, in.as(0), nullptr, cb, d); }},
  {"AuthUserBasic",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean ok = r ? velmor__call_auth_user_basic_finish(p, r, e)
                     : velmor__call_auth_user_basic_sync(p, in.s(0), in.s(1), nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_auth_user_basic(p, in.s(0), in.s(1), nullptr, cb, d); }},
  {"AdjTime",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean ok = r ? velmor__call_adj_time_finish(p, r, e) : velmor__call_adj_time_sync(p, in.i(0), in.i(1), nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_adj_time(p, in.i(0), in.i(1), nullptr, cb, d); }},
  // The one blocking function whose name ends in _sync_sync.
  {"NotifyTimeSync",
   [](Velmor *p, In &, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean ok = r ? velmor__call_notify_time_sync_finish(p, r, e) : velmor__call_notify_time_sync_sync(p, nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &, GAsyncReadyCallback cb, gpointer d) { velmor__call_notify_time_sync(p, nullptr, cb, d); }},
  {"CheckUser",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean o = 77;
     gboolean ok = r ? velmor__call_check_user_finish(p, &o, r, e) : velmor__call_check_user_sync(p, in.s(0), &o, nullptr, e);
     return ok ? g_variant_new("(b)", o) : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_check_user(p, in.s(0), nullptr, cb, d); }},
  {"CheckGroup",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean o = 77;
     gboolean ok = r ? velmor__call_check_group_finish(p, &o, r, e) : velmor__call_check_group_sync(p, in.s(0), &o, nullptr, e);
     return ok ? g_variant_new("(b)", o) : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_check_group(p, in.s(0), nullptr, cb, d); }},
  {"AddSystemUser",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     // Children 0 to 5 of the sample tuple are passed in order. Child 3 is the string array and
     // needs as(), while the others are plain strings.
     gboolean ok = r ? velmor__call_add_system_user_finish(p, r, e)
                     : velmor__call_add_system_user_sync(p, in.s(0), in.s(1), in.s(2), in.as(3), in.s(4), in.s(5), nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_add_system_user(p, in.s(0), in.s(1), in.s(2), in.as(3), in.s(4), in.s(5), nullptr, cb, d); }},
  {"ModifyUser",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean ok = r ? velmor__call_modify_user_finish(p, r, e)
                     : velmor__call_modify_user_sync(p, in.s(0), in.s(1), in.s(2), in.as(3), in.s(4), in.s(5), nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_modify_user(p, in.s(0), in.s(1), in.s(2), in.as(3), in.s(4), in.s(5), nullptr, cb, d); }},
  {"ClearUserFields",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean ok = r ? velmor__call_clear_user_fields_finish(p, r, e)
                     : velmor__call_clear_user_fields_sync(p, in.s(0), in.b(1), in.b(2), in.b(3), nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_clear_user_fields(p, in.s(0), in.b(1), in.b(2), in.b(3), nullptr, cb, d); }},
  {"AddUser",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean ok = r ? velmor__call_add_user_finish(p, r, e)
                     : velmor__call_add_user_sync(p, in.s(0), in.s(1), in.s(2), in.s(3), in.s(4), nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_add_user(p, in.s(0), in.s(1), in.s(2), in.s(3), in.s(4), nullptr, cb, d); }},
  {"AddUidUser",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     // The last in value is unsigned, so it is read with u(); i() would ask the tuple for an int32
     // and not match its type.
     gboolean ok = r ? velmor__call_add_uid_user_finish(p, r, e)
                     : velmor__call_add_uid_user_sync(p, in.s(0), in.s(1), in.s(2), in.s(3), in.s(4), in.u(5), nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_add_uid_user(p, in.s(0), in.s(1), in.s(2), in.s(3), in.s(4), in.u(5), nullptr, cb, d); }},
  {"RemoveUser",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean ok = r ? velmor__call_remove_user_finish(p, r, e) : velmor__call_remove_user_sync(p, in.s(0), nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_remove_user(p, in.s(0), nullptr, cb, d); }},
  {"GetUser",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean pw = 77;
     guint uid = 0;
     // The reply's strings and string array are handed to us as copies, which the cleanup
     // attributes release on both the success and the failure path.
     g_autofree gchar *grp = nullptr, *comment = nullptr;
     g_auto(GStrv) grps = nullptr;
     gboolean ok = r ? velmor__call_get_user_finish(p, &pw, &grp, &grps, &comment, &uid, r, e)
                     : velmor__call_get_user_sync(p, in.s(0), &pw, &grp, &grps, &comment, &uid, nullptr, e);
     // The format takes five arguments: "^as" consumes one NULL-terminated array and copies it, so
     // the originals can be freed when the function returns. Read it as b, s, ^as, s, u, matching
     // pw, grp, grps, comment and uid.
     return ok ? g_variant_new("(bs^assu)", pw, grp, grps, comment, uid) : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_get_user(p, in.s(0), nullptr, cb, d); }},
  {"ChpasswdUser",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean ok = r ? velmor__call_chpasswd_user_finish(p, r, e) : velmor__call_chpasswd_user_sync(p, in.s(0), in.s(1), nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_chpasswd_user(p, in.s(0), in.s(1), nullptr, cb, d); }},
  {"AddGroup",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean ok = r ? velmor__call_add_group_finish(p, r, e) : velmor__call_add_group_sync(p, in.s(0), nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_add_group(p, in.s(0), nullptr, cb, d); }},
  {"RemoveGroup",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean ok = r ? velmor__call_remove_group_finish(p, r, e) : velmor__call_remove_group_sync(p, in.s(0), nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_remove_group(p, in.s(0), nullptr, cb, d); }},
  {"GetGroup",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gint gid = -1;
     g_auto(GStrv) members = nullptr;
     gboolean ok = r ? velmor__call_get_group_finish(p, &gid, &members, r, e)
                     : velmor__call_get_group_sync(p, in.s(0), &gid, &members, nullptr, e);
     return ok ? g_variant_new("(i^as)", gid, members) : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_get_group(p, in.s(0), nullptr, cb, d); }},
  {"GetGroupList",
   [](Velmor *p, In &, GAsyncResult *r, GError **e) -> GVariant * {
     g_auto(GStrv) o = nullptr;
     gboolean ok = r ? velmor__call_get_group_list_finish(p, &o, r, e) : velmor__call_get_group_list_sync(p, &o, nullptr, e);
     return ok ? g_variant_new("(^as)", o) : nullptr;
   },
   [](Velmor *p, In &, GAsyncReadyCallback cb, gpointer d) { velmor__call_get_group_list(p, nullptr, cb, d); }},
  {"GetDigestList",
   [](Velmor *p, In &, GAsyncResult *r, GError **e) -> GVariant * {
     g_auto(GStrv) o = nullptr;
     gboolean ok = r ? velmor__call_get_digest_list_finish(p, &o, r, e) : velmor__call_get_digest_list_sync(p, &o, nullptr, e);
     return ok ? g_variant_new("(^as)", o) : nullptr;
   },
   [](Velmor *p, In &, GAsyncReadyCallback cb, gpointer d) { velmor__call_get_digest_list(p, nullptr, cb, d); }},
  // The GVariant outs are references of ours: the tuple takes one more, and
  // ours are dropped after it is built.
  {"GetGroupListFull",
   [](Velmor *p, In &, GAsyncResult *r, GError **e) -> GVariant * {
     g_auto(GStrv) names = nullptr;
     g_autoptr(GVariant) gids = nullptr, members = nullptr;
     gboolean ok = r ? velmor__call_get_group_list_full_finish(p, &names, &gids, &members, r, e)
                     : velmor__call_get_group_list_full_sync(p, &names, &gids, &members, nullptr, e);
     // "@ai" and "@aas" insert the received values as they are and insist on exactly those types,
     // while "^as" builds a new array from the names.
     return ok ? g_variant_new("(^as@ai@aas)", names, gids, members) : nullptr;
   },
   [](Velmor *p, In &, GAsyncReadyCallback cb, gpointer d) { velmor__call_get_group_list_full(p, nullptr, cb, d); }},
  {"GetUserList",
   [](Velmor *p, In &, GAsyncResult *r, GError **e) -> GVariant * {
     g_auto(GStrv) o = nullptr;
     gboolean ok = r ? velmor__call_get_user_list_finish(p, &o, r, e) : velmor__call_get_user_list_sync(p, &o, nullptr, e);
     return ok ? g_variant_new("(^as)", o) : nullptr;
   },
   [](Velmor *p, In &, GAsyncReadyCallback cb, gpointer d) { velmor__call_get_user_list(p, nullptr, cb, d); }},
  {"ReadBootblockParam",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     g_autofree gchar *o = nullptr;
     gboolean ok = r ? velmor__call_read_bootblock_param_finish(p, &o, r, e)
                     : velmor__call_read_bootblock_param_sync(p, in.s(0), &o, nullptr, e);
     return ok ? g_variant_new("(s)", o) : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_read_bootblock_param(p, in.s(0), nullptr, cb, d); }},
  {"AddBootblockParam",
   [](Velmor *p, In &in, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean ok = r ? velmor__call_add_bootblock_param_finish(p, r, e)
                     : velmor__call_add_bootblock_param_sync(p, in.s(0), in.s(1), nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &in, GAsyncReadyCallback cb, gpointer d) { velmor__call_add_bootblock_param(p, in.s(0), in.s(1), nullptr, cb, d); }},
  {"ReadSerno",
   [](Velmor *p, In &, GAsyncResult *r, GError **e) -> GVariant * {
     g_autofree gchar *o = nullptr;
     gboolean ok = r ? velmor__call_read_serno_finish(p, &o, r, e) : velmor__call_read_serno_sync(p, &o, nullptr, e);
     return ok ? g_variant_new("(s)", o) : nullptr;
   },
   [](Velmor *p, In &, GAsyncReadyCallback cb, gpointer d) { velmor__call_read_serno(p, nullptr, cb, d); }},
  {"DisableEcn",
   [](Velmor *p, In &, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean ok = r ? velmor__call_disable_ecn_finish(p, r, e) : velmor__call_disable_ecn_sync(p, nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &, GAsyncReadyCallback cb, gpointer d) { velmor__call_disable_ecn(p, nullptr, cb, d); }},
  {"RestoreEcn",
   [](Velmor *p, In &, GAsyncResult *r, GError **e) -> GVariant * {
     gboolean ok = r ? velmor__call_restore_ecn_finish(p, r, e) : velmor__call_restore_ecn_sync(p, nullptr, e);
     return ok ? g_variant_new("()") : nullptr;
   },
   [](Velmor *p, In &, GAsyncReadyCallback cb, gpointer d) { velmor__call_restore_ecn(p, nullptr, cb, d); }},
};
// clang-format on

enum class Mode
{
  blocking,
  async,
};

const char *
mode_name(Mode mode)
{
  return mode == Mode::blocking ? "blocking" : "async";
}

// Tests loop over this array so that one body covers both call paths; the mode name goes into
// SCOPED_TRACE to tell which path failed.
constexpr Mode kModes[] = { Mode::blocking, Mode::async };

// What an asynchronous call's callback saw.
struct Pending
{
  // The row and the in values are borrowed, so both must outlive the call. The outs and the error
  // become owned references once the callback has run, and the waiting test has to take them over.
  const Row *row;
  In *in;
  GVariant *outs = nullptr;
  GError *error = nullptr;
  GObject *source = nullptr;
  GThread *thread = nullptr;
  bool done = false;
};

// The callback half of an asynchronous row. It passes a non-null result to run, which therefore
// takes the finish branch, and leaves everything it saw in the Pending given as user data.
void
finish_row(GObject *source, GAsyncResult *res, gpointer data)
{
  Pending *p = static_cast<Pending *>(data);
  p->source = source;
  p->thread = g_thread_self();
  p->outs = p->row->run(VELMOR_VELMOR(source), *p->in, res, &p->error);
  // run returns a floating tuple. Sinking it here turns it into a reference the test can hold and
  // later unref; a failed call has returned null and is skipped.
  if (p->outs != nullptr)
    g_variant_ref_sink(p->outs);
  // Set after all other fields, since the waiting loop takes this flag as the sign that outs and
  // error are ready.
  p->done = true;
}

// Out locations of GetUser, preset to sentinels so that a write shows.
constexpr gboolean kFlagSentinel = 77;
constexpr guint kUintSentinel = 0xdeadbeefu;
// Writable arrays, because the out locations are plain gchar pointers. They are recognised by
// address and not by content, and being static they must not be passed to g_free or g_strfreev.
gchar kStrSentinel[] = "untouched";
gchar *kStrvSentinel[] = { kStrSentinel, nullptr };

// One set of out locations for GetUser. After a successful call the three pointers own memory that
// the test must free; before that, or after a failure, they should still point at the static
// sentinels.
struct UserOuts
{
  gboolean passwd = kFlagSentinel;
  gchar *primary_grp = kStrSentinel;
  gchar **secondary_grps = kStrvSentinel;
  gchar *comment = kStrSentinel;
  guint user_id = kUintSentinel;

  // True only if none of the five locations was written. Pointers are compared by address, so even
  // a freshly allocated string reading "untouched" would count as a write. 77 is neither TRUE nor
  // FALSE, so a stored gboolean of either value shows.
  bool
  untouched() const
  {
    return passwd == kFlagSentinel && primary_grp == kStrSentinel && secondary_grps == kStrvSentinel
           && comment == kStrSentinel && user_id == kUintSentinel;
  }
};

// GetUser("alice") through the chosen path, with any out location possibly
// NULL. The async path finishes from the callback, in this thread's loop.
gboolean
get_user(Velmor *proxy, Mode mode, GCancellable *cancellable, gboolean *passwd, gchar **primary_grp,
         gchar ***secondary_grps, gchar **comment, guint *user_id, GError **error)
{
  if (mode == Mode::blocking)
    return velmor__call_get_user_sync(proxy, "alice", passwd, primary_grp, secondary_grps, comment,
                                      user_id, cancellable, error);
  // Carries the caller's out locations through the user data pointer, as the callback cannot
  // capture anything. It lives on this function's stack, which is why the wait below has to last
  // until the callback has run.
  struct Ctx
  {
    gboolean *passwd;
    gchar **primary_grp;
    gchar ***secondary_grps;
    gchar **comment;
    guint *user_id;
    GError **error;
    gboolean ok = FALSE;
    // ok and done are left out of the initialiser list and keep these defaults, so a call that
    // does not finish in time is reported as FALSE.
    bool done = false;
  } ctx{ passwd, primary_grp, secondary_grps, comment, user_id, error };
  velmor__call_get_user(
      proxy, "alice", cancellable,
      [](GObject *source, GAsyncResult *res, gpointer data)
      {
        Ctx *c = static_cast<Ctx *>(data);
        // The finish function writes directly to the caller's locations, including null ones, so
        // both modes put the proxy's own handling of them to the test.
        c->ok = velmor__call_get_user_finish(VELMOR_VELMOR(source), c->passwd, c->primary_grp,
                                             c->secondary_grps, c->comment, c->user_id, res,
                                             c->error);
        c->done = true;
      },
      &ctx);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
  // gboolean does not allow.
  EXPECT_TRUE(spin_until([&] { return ctx.done; }, kCallWaitMs));
  return ctx.ok;
}

// The same call with all five locations present, taken from one UserOuts. Tests that want some of
// them null use the longer overload.
gboolean
get_user(Velmor *proxy, Mode mode, GCancellable *cancellable, UserOuts &o, GError **error)
{
  return get_user(proxy, mode, cancellable, &o.passwd, &o.primary_grp, &o.secondary_grps,
                  &o.comment, &o.user_id, error);
}

// Frees the values of a successful GetUser and checks them against the
// canned reply.
void
expect_canned_user(UserOuts &o)
{
  // Stops before the frees further down when nothing was stored, because the sentinel pointers do
  // not come from the heap. As a fatal failure it leaves only this helper, not the calling test.
  ASSERT_FALSE(o.untouched());
  // The tuple gets copies of the strings and the array, so the originals can be freed after the
  // comparison whatever its result.
  g_autoptr(GVariant) got = g_variant_ref_sink(
      g_variant_new("(bs^assu)", o.passwd, o.primary_grp, o.secondary_grps, o.comment, o.user_id));
  EXPECT_EQ(printed(got), canonical(canned_reply("GetUser")->reply));
  g_free(o.primary_grp);
  g_strfreev(o.secondary_grps);
  g_free(o.comment);
  // Puts the sentinels back, so that no freed pointer stays behind in the caller's object.
  o = UserOuts{};
}

using CallsTest = ClientOfTestService;

} // namespace

TEST_F(CallsTest, EveryMethodCarriesItsInValuesAndItsOutValuesBothWays)
{
  // The loop pairs both tables by index, so equal sizes are checked first; without that, a shorter
  // sample table would be read past its end.
  ASSERT_EQ(std::size(kRows), std::size(kSampleCalls));
  for (std::size_t k = 0; k < std::size(kRows); k++)
  {
    const Row &row = kRows[k];
    const SampleCall &sample = kSampleCalls[k];
    ASSERT_STREQ(row.method, sample.method) << "the table follows the method table";
    const std::string expected = canonical(canned_reply(row.method)->reply);
    for (Mode mode : kModes)
    {
      SCOPED_TRACE(std::string(row.method) + " " + mode_name(mode));
      // Drops the records of earlier rounds; otherwise the check for exactly one received call
      // below would also count those.
      service.clear_calls();
      In in(sample.in);
      g_autoptr(GVariant) outs = nullptr;
      g_autoptr(GError) error = nullptr;
      if (mode == Mode::blocking)
      {
        outs = row.run(proxy, in, nullptr, &error);
        if (outs != nullptr)
          g_variant_ref_sink(outs);
      }
      else
      {
        // Row and in values are given and the remaining fields start out empty. The object sits on
        // the stack and its address goes to the callback, so it must not leave scope while the
        // call is pending.
        Pending pending{ &row, &in };
        row.start(proxy, in, finish_row, &pending);
        ASSERT_TRUE(spin_until([&] { return pending.done; }, kCallWaitMs));
        // Ownership moves to the two automatic pointers here, which release the values even when a
        // fatal assertion below leaves the test early.
        outs = pending.outs;
        error = pending.error;
        EXPECT_EQ(pending.source, G_OBJECT(proxy));
        EXPECT_EQ(pending.thread, g_thread_self()) << "the callback ran in another thread";
      }
      // Fatal, as printing a null tuple would crash. The message shows the error that the proxy
      // reported instead.
      ASSERT_NE(outs, nullptr) << message_of(error);
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(printed(outs), expected);

      std::vector<ReceivedCall> calls = service.calls();
      // One record, not two: the call must reach the service exactly once. Fatal too, because
      // back() on an empty vector is undefined.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls.back().method, row.method);
      // Both sides are annotated text, so an in value sent with the wrong integer type fails here
      // even if its number is right.
      EXPECT_EQ(calls.back().args, canonical(sample.in));
    }
  }
}

// --- Failures ----------------------------------------------------------------

namespace
{

constexpr const char kNoSuchUser[] = "org.velmor.Velmor.Error.NoSuchUser";
constexpr const char kNotPermitted[] = "org.velmor.Velmor.Error.NotPermitted";
constexpr gint kNotPermittedCode = 3;

// A domain of the test's own, so that the mapping of a registered name can be
// seen; NoSuchUser stays unregistered.
GQuark
test_error_quark()
{
  static gsize quark = 0;
  static const GDBusErrorEntry entries[] = { { kNotPermittedCode, kNotPermitted } };
  // Registration happens once even though this function may be called again: GIO guards it with
  // the static quark, which has to start at 0. Later calls just return the value stored there.
  g_dbus_error_register_error_domain("velmor-test-calls-error-quark", &quark, entries,
                                     G_N_ELEMENTS(entries));
  return static_cast<GQuark>(quark);
}

// Reads the D-Bus error name that GIO keeps in front of the message. It returns "(none)" for an
// error that carries no such name, so the result can always be compared as a string.
std::string
remote_name(const GError *error)
{
  g_autofree gchar *name = g_dbus_error_get_remote_error(error);
  return name != nullptr ? name : "(none)";
}

std::string
stripped_message(const GError *error)
{
  // Stripping edits the message in place and takes the error name with it, so it is done on a
  // copy. For example "GDBus.Error:org.velmor.Velmor.Error.NoSuchUser: no user named alice"
  // becomes "no user named alice".
  g_autoptr(GError) copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  return copy->message;
}

} // namespace

TEST_F(CallsTest, ServiceErrorRepliesArriveAsGioMapsThem)
{
  // The unregistered name arrives as the generic G_IO_ERROR_DBUS_ERROR, the registered one as code
  // 3 in the test's own domain. Calling test_error_quark() in this table also performs the
  // registration, which has to happen before the first reply is mapped.
  struct Case
  {
    const char *name;
    const char *message;
    GQuark domain;
    gint code;
  } cases[] = {
    { kNoSuchUser, "no user named alice", G_IO_ERROR, G_IO_ERROR_DBUS_ERROR },
    { kNotPermitted, "alice is none of your business", test_error_quark(), kNotPermittedCode },
  };
  for (const Case &c : cases)
    for (Mode mode : kModes)
    {
      SCOPED_TRACE(std::string(c.name) + " " + mode_name(mode));
      service.clear_calls();
      service.answer_dbus_error("GetUser", c.name, c.message);
      UserOuts outs;
      g_autoptr(GError) error = nullptr;
      EXPECT_FALSE(get_user(proxy, mode, nullptr, outs, &error));
      EXPECT_TRUE(outs.untouched());
      ASSERT_NE(error, nullptr);
      // Domains are compared as strings so that a failure prints their names rather than two quark
      // numbers.
      EXPECT_STREQ(g_quark_to_string(error->domain), g_quark_to_string(c.domain));
      EXPECT_EQ(error->code, c.code);
      EXPECT_TRUE(g_dbus_error_is_remote_error(error));
      EXPECT_EQ(remote_name(error), c.name);
      EXPECT_EQ(stripped_message(error), c.message);
      // Shows that the error came back from the service and was not made up on the client's side.
      EXPECT_EQ(service.calls().size(), 1u) << "the handler answered it";
    }
}

TEST(CallsNoOwner, CallsToANameNobodyOwnsFailAndLeaveTheOutsAlone)
{
  struct Case
  {
    GDBusProxyFlags flags;
    GQuark domain;
    gint code;
  } cases[] = {
    // GDBusProxy refuses to send: there is no owner to send to.
    { G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, G_IO_ERROR, G_IO_ERROR_FAILED },
    // The bus answers: nothing is activatable on the test bus.
    { G_DBUS_PROXY_FLAGS_NONE, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN },
  };
  GError *error = nullptr;
  g_autoptr(GDBusConnection) client = new_connection(&error);
  ASSERT_NE(client, nullptr) << message_of(error);
  for (const Case &c : cases)
  {
    // Creating the proxy succeeds although the name has no owner; it is the calls that fail. One
    // proxy per flag value serves both modes.
    g_autoptr(Velmor) proxy = velmor__proxy_new_sync(client, c.flags, "org.velmor.Nobody",
                                                     VELMOR_OBJECT_PATH, nullptr, &error);
    ASSERT_NE(proxy, nullptr) << message_of(error);
    for (Mode mode : kModes)
    {
      SCOPED_TRACE(std::string(mode_name(mode)) + " flags "
                   + std::to_string(static_cast<int>(c.flags)));
      UserOuts outs;
      // Kept apart from the outer error, which belongs to the setup steps and has to be null again
      // whenever it is passed on.
      g_autoptr(GError) call_error = nullptr;
      EXPECT_FALSE(get_user(proxy, mode, nullptr, outs, &call_error));
      EXPECT_TRUE(outs.untouched());
      ASSERT_NE(call_error, nullptr);
      EXPECT_STREQ(g_quark_to_string(call_error->domain), g_quark_to_string(c.domain));
      EXPECT_EQ(call_error->code, c.code) << call_error->message;
    }
  }
}

TEST_F(CallsTest, CancelledCallsFailWithCancelledAndLeaveTheOutsAlone)
{
  for (Mode mode : kModes)
  {
    SCOPED_TRACE(mode_name(mode));
    g_autoptr(GCancellable) early = g_cancellable_new();
    // Cancelled before the call is made, so the call must fail however fast the service could have
    // answered.
    g_cancellable_cancel(early);
    UserOuts outs;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(get_user(proxy, mode, early, outs, &error));
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << message_of(error);
    EXPECT_TRUE(outs.untouched());
  }

  // Cancelled while the service holds the call. A blocking call first, so
  // that anything still on its way from the loop above has been served.
  ASSERT_TRUE(velmor__call_read_serno_sync(proxy, nullptr, nullptr, nullptr));
  // From here on the service holds GetUser calls without answering. An early call that was only
  // served after this point would be held as well and upset the count kept below.
  service.answer_defer("GetUser");
  std::size_t held = 0;
  for (Mode mode : kModes)
  {
    SCOPED_TRACE(std::string("in flight, ") + mode_name(mode));
    // Has to come before the thread starts: a record left from the previous round would satisfy
    // its wait at once, and the cancel could come before the service had the call.
    service.clear_calls();
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    // A blocking call occupies this thread until it returns, so the cancel has to come from
    // another one. It waits until the service has recorded the call, which makes sure the call is
    // really in flight.
    std::thread canceller(
        [&]
        {
          if (service.wait_for_calls(1, kCallWaitMs))
            g_cancellable_cancel(cancellable);
        });
    UserOuts outs;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(get_user(proxy, mode, cancellable, outs, &error));
    // The thread uses the cancellable by reference, so it must be done before that goes out of
    // scope. Destroying a std::thread that is still joinable would also terminate the program.
    canceller.join();
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << message_of(error);
    EXPECT_TRUE(outs.untouched());
    // Cancelling ends only the client's wait; the service still holds the invocation. The count
    // therefore grows by one per mode: 1 after the blocking call, 2 after the asynchronous one.
    EXPECT_EQ(service.deferred_count(), ++held);
  }

  // The late replies go out now; the next call gets its own reply, not one of
  // theirs.
  service.complete_deferred();
  // Ends the deferring switched on above; with it still in force the calls below would be held
  // instead of answered.
  service.answer_canned("GetUser");
  for (Mode mode : kModes)
  {
    SCOPED_TRACE(std::string("after, ") + mode_name(mode));
    UserOuts outs;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(get_user(proxy, mode, nullptr, outs, &error)) << message_of(error);
    expect_canned_user(outs);
  }
}

namespace
{

// GIO's own reply functions refuse a body that disagrees with the method's
// out arguments (and send nothing), so the reply message is built by hand.
gboolean
reply_wrongly(GDBusMethodInvocation *invocation, const char *tuple_text)
{
  // Building the reply from the request message gives it the matching reply serial and
  // destination, so the client pairs it with its call even though the body has the wrong type.
  g_autoptr(GDBusMessage) reply
      = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
  // The message takes over the floating body. Nothing at this level compares its type with the
  // method's signature, which is what lets the mismatch through.
  g_dbus_message_set_body(reply, g_variant_new_parsed(tuple_text));
  g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                 G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(invocation); // answered: the handler's reference is done
  // TRUE tells the skeleton that the call was handled, so it does not send an answer of its own.
  return TRUE;
}

} // namespace

TEST_F(CallsTest, WronglyTypedRepliesBecomeErrorsAndLeaveTheOutsAlone)
{
  // The fixture's handlers decline; ours, connected after them, answer.
  service.answer_decline("GetUser");
  service.answer_decline("GetGroupListFull");
  gulong ids[2] = {};
  service.run_in_service(
      [&]
      {
        // The plus sign turns the captureless lambda into a plain function pointer, which
        // G_CALLBACK can cast. The reply holds a single string where GetUser promises five values.
        ids[0] = g_signal_connect(service.skeleton(), "handle-get-user",
                                  G_CALLBACK((+[](Velmor *, GDBusMethodInvocation *invocation,
                                                  const gchar *, gpointer) -> gboolean
                                              { return reply_wrongly(invocation, "('wrong',)"); })),
                                  nullptr);
        // Right up to the last value, an array of strings where an array of
        // string arrays belongs.
        ids[1] = g_signal_connect(
            service.skeleton(), "handle-get-group-list-full",
            G_CALLBACK((+[](Velmor *, GDBusMethodInvocation *invocation, gpointer) -> gboolean
                        { return reply_wrongly(invocation, "(['video'], [44], ['alice'])"); })),
            nullptr);
      });
  for (Mode mode : kModes)
  {
    SCOPED_TRACE(mode_name(mode));
    UserOuts outs;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(get_user(proxy, mode, nullptr, outs, &error));
    // The received type is checked against the method's declared out types before anything is
    // unpacked, so the mismatch surfaces as an error from GIO and the out locations are not
    // reached.
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT))
        << message_of(error);
    EXPECT_TRUE(outs.untouched());
  }

  // Nothing is stored of the values that do fit either.
  g_autoptr(GVariant) sentinel = g_variant_ref_sink(g_variant_new_int32(-1));
  gchar **names = kStrvSentinel;
  GVariant *gids = sentinel, *members = sentinel;
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(
      velmor__call_get_group_list_full_sync(proxy, &names, &gids, &members, nullptr, &error));
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) << message_of(error);
  EXPECT_EQ(names, kStrvSentinel);
  EXPECT_EQ(gids, sentinel);
  EXPECT_EQ(members, sentinel);
  service.run_in_service(
      [&]
      {
        // Without this the handlers would stay connected to the skeleton and go on sending wrong
        // replies to later calls.
        for (gulong id : ids)
          g_signal_handler_disconnect(service.skeleton(), id);
      });
}

// --- Out locations and empty arrays -------------------------------------------

TEST_F(CallsTest, NullOutLocationsSkipThoseValuesOnly)
{
  for (Mode mode : kModes)
  {
    SCOPED_TRACE(mode_name(mode));
    UserOuts outs;
    g_autoptr(GError) error = nullptr;
    // secondary_grps and comment are passed as null while the values around them are wanted, so a
    // skipped value must not shift the ones that follow it.
    ASSERT_TRUE(get_user(proxy, mode, nullptr, &outs.passwd, &outs.primary_grp, nullptr, nullptr,
                         &outs.user_id, &error))
        << message_of(error);
    EXPECT_EQ(outs.passwd, TRUE);
    EXPECT_STREQ(outs.primary_grp, "users");
    EXPECT_EQ(outs.user_id, 1001u);
    // Only this string was handed out. The two skipped members of outs still point at the static
    // sentinels and must not be freed.
    g_free(outs.primary_grp);
  }

  // Only the arrays of arrays; the GVariant stays valid after the call, until
  // we drop our reference.
  g_auto(GStrv) names = nullptr;
  GVariant *members = nullptr;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(
      velmor__call_get_group_list_full_sync(proxy, &names, nullptr, &members, nullptr, &error))
      << message_of(error);
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(g_strv_length(names), 2u);
  EXPECT_STREQ(names[0], "video");
  EXPECT_STREQ(names[1], "audio");
  ASSERT_NE(members, nullptr);
  // The caller must get a full reference. With a floating one, the next function to sink it would
  // take it over, and the unref below would be one too many.
  EXPECT_FALSE(g_variant_is_floating(members));
  EXPECT_STREQ(g_variant_get_type_string(members), "aas");
  // Only the first element of an array is printed with annotations, so the empty inner array reads
  // [] and not @as [].
  EXPECT_EQ(printed(members), "[['alice'], []]");
  g_variant_unref(members);
}

TEST_F(CallsTest, EmptyStringArraysStayEmptyArraysBothWays)
{
  // In: the handler gets a non-NULL array holding only NULL. The fixture's
  // handler declines, so ours (connected after it) takes the call.
  struct Seen
  {
    // Starts at -2, meaning that no handler has run, while 0 is the expected empty array. Atomic
    // because the handler writes it and the test reads it, and the two need not run in the same
    // thread.
    std::atomic<int> length{ -2 }; // -1: NULL
  } seen;
  std::vector<gulong> ids;
  service.answer_decline("Digest");
  service.answer_decline("Iod");
  service.run_in_service(
      [&]
      {
        // Both signals carry a single string array, so one handler fits both of them; the user
        // data is the address of the local seen.
        for (const char *signal : { "handle-digest", "handle-iod" })
          ids.push_back(g_signal_connect(
              service.skeleton(), signal,
              G_CALLBACK((+[](Velmor *object, GDBusMethodInvocation *invocation,
                              const gchar *const *arguments, Seen *s) -> gboolean
                          {
                            s->length = arguments != nullptr ? static_cast<int>(
                                            g_strv_length(const_cast<gchar **>(arguments)))
                                                             : -1;
                            // The reply is looked up by the invocation's method name, since the
                            // shared handler does not otherwise know whether it is answering
                            // Digest or Iod.
                            canned_reply(g_dbus_method_invocation_get_method_name(invocation))
                                ->complete(object, invocation);
                            return TRUE;
                          })),
              &seen));
      });
  // The terminator alone makes a valid array of length 0, which is different from passing a null
  // pointer.
  const gchar *const empty[] = { nullptr };

  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(velmor__call_digest_sync(proxy, empty, nullptr, &error)) << message_of(error);
  EXPECT_EQ(seen.length.load(), 0);

  // Back to the starting value; the 0 left by the Digest call would otherwise satisfy the check
  // after Iod even if its handler had not run.
  seen.length = -2;
  struct IodCall
  {
    gboolean ok = FALSE;
    gint ret = -1;
    bool done = false;
  } iod;
  velmor__call_iod(
      proxy, empty, nullptr,
      [](GObject *source, GAsyncResult *res, gpointer data)
      {
        IodCall *c = static_cast<IodCall *>(data);
        // The error is not collected, so a failure is seen only through ok. ret keeps its -1 in
        // that case and differs from the expected 5.
        c->ok = velmor__call_iod_finish(VELMOR_VELMOR(source), &c->ret, res, nullptr);
        c->done = true;
      },
      &iod);
  ASSERT_TRUE(spin_until([&] { return iod.done; }, kCallWaitMs));
  EXPECT_TRUE(iod.ok);
  EXPECT_EQ(iod.ret, 5);
  EXPECT_EQ(seen.length.load(), 0);
  service.run_in_service(
      [&]
      {
        // The handlers hold the address of seen, a local of this test, so they must be gone before
        // it returns.
        for (gulong id : ids)
          g_signal_handler_disconnect(service.skeleton(), id);
      });

  // Out: GetDigestList's canned reply is empty; it arrives as an array
  // holding only NULL, not as NULL.
  for (Mode mode : kModes)
  {
    SCOPED_TRACE(mode_name(mode));
    gchar **users = kStrvSentinel;
    g_autoptr(GError) call_error = nullptr;
    if (mode == Mode::blocking)
      ASSERT_TRUE(velmor__call_get_digest_list_sync(proxy, &users, nullptr, &call_error))
          << message_of(call_error);
    else
    {
      // Here finish is called outside the callback, unlike in the other tests. The callback takes
      // its own reference, as the result could otherwise be freed once it returns.
      GAsyncResult *result = nullptr;
      velmor__call_get_digest_list(
          proxy, nullptr,
          [](GObject *, GAsyncResult *res, gpointer data)
          { *static_cast<GAsyncResult **>(data) = G_ASYNC_RESULT(g_object_ref(res)); },
          &result);
      ASSERT_TRUE(spin_until([&] { return result != nullptr; }, kCallWaitMs));
      // The outcome is stored first so that the result is unreferenced before the fatal assertion,
      // which may leave the function.
      gboolean ok = velmor__call_get_digest_list_finish(proxy, &users, result, &call_error);
      g_object_unref(result);
      ASSERT_TRUE(ok) << message_of(call_error);
    }
    // Two separate failures are told apart: the location was not written at all, or it was set to
    // null. Both checks are fatal because users[0] is read next.
    ASSERT_NE(users, kStrvSentinel);
    ASSERT_NE(users, nullptr);
    EXPECT_EQ(users[0], nullptr);
    // An empty array is still an allocation that the caller owns and has to free.
    g_strfreev(users);
  }
}
