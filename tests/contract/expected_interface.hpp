// SPDX-License-Identifier: LGPL-2.1-or-later
// The Velmor interface as the tests expect it, written out by hand from the
// interface definition and kept apart from binding/method_table.hpp, so that
// a mistake in the library's table cannot also hide in the expectation.
#pragma once

#include <velmor_generated.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor_test
{

// One argument as its name and D-Bus type signature. Both are string literals, so rows own
// nothing, and the checks compare them by content.
struct ExpectedArg
{
  const char *name;
  const char *signature;
};

// One row of the table. Row order counts: methods are compared with the interface index by index,
// and the signal ids are expected to rise in the same order.
struct ExpectedMethod
{
  const char *name;
  // Input arguments also set the signal's parameters, which follow the method invocation in this
  // order; output arguments appear only in the interface description.
  std::vector<ExpectedArg> in;
  std::vector<ExpectedArg> out;
  const char *csymbol;
  // Must begin with "handle-", because stem() skips that many characters without looking. It is
  // spelled out rather than derived from the name, since a run of capitals is not split:
  // "RTSPReadConfig" goes with "handle-rtspread-config".
  const char *handle_signal;

  // "handle-add-uid-user" -> "add_uid_user": the name of the class slot.
  std::string
  stem() const
  {
    // sizeof counts the terminating NUL, so the literal gives 8 and the offset is 7:
    // "handle-get-user" leaves "get-user".
    std::string s = handle_signal + sizeof "handle-" - 1;
    // Taken by reference so that the copy is edited in place; a C++ member name cannot hold the
    // hyphens of a signal name, so "get-user" ends as "get_user".
    for (char &c : s)
      c = c == '-' ? '_' : c;
    return s;
  }
};

// clang-format off
inline const std::vector<ExpectedMethod> kExpectedMethods = {
  {"GetNetworkSpeedDuplex", {}, {{"speed", "i"}, {"duplex", "i"}, {"auto_neg", "i"}},
   "velmor_get_network_speed_duplex", "handle-get-network-speed-duplex"},
  {"ReadLogFile", {{"log_filename", "s"}}, {{"log_file_content", "s"}},
   "velmor_read_log_file", "handle-read-log-file"},
  {"SetTimeOfDay", {{"seconds", "i"}, {"microseconds", "i"}}, {{"ret", "i"}},
   "velmor_set_time_of_day", "handle-set-time-of-day"},
  {"UpdateReleaseFile", {{"reset_string", "s"}}, {},
   "velmor_update_release_file", "handle-update-release-file"},
  {"Reboot", {}, {{"ret", "i"}}, "velmor_reboot", "handle-reboot"},
  {"RestartHTTPD", {}, {{"ret", "i"}}, "velmor_restart_httpd", "handle-restart-httpd"},
  {"RTSPReadConfig", {}, {}, "velmor_rtsp_read_config", "handle-rtspread-config"},
  {"Iod", {{"arguments", "as"}}, {{"ret", "i"}}, "velmor_iod", "handle-iod"},
  {"Digest", {{"arguments", "as"}}, {}, "velmor_digest", "handle-digest"},
  {"AuthUserBasic", {{"username", "s"}, {"clear", "s"}}, {},
   "velmor_auth_user_basic", "handle-auth-user-basic"},
  {"AdjTime", {{"tv_sec", "i"}, {"tv_usec", "i"}}, {}, "velmor_adj_time", "handle-adj-time"},
  {"NotifyTimeSync", {}, {}, "velmor_notify_time_sync", "handle-notify-time-sync"},
  {"CheckUser", {{"username", "s"}}, {{"exists", "b"}}, "velmor_check_user", "handle-check-user"},
  {"CheckGroup", {{"groupname", "s"}}, {{"exists", "b"}},
   "velmor_check_group", "handle-check-group"},
  {"AddSystemUser",
   {{"username", "s"}, {"passwd", "s"}, {"primary_grp", "s"}, {"secondary_grps", "as"},
    {"shell", "s"}, {"comment", "s"}}, {},
   "velmor_add_system_user", "handle-add-system-user"},
  {"ModifyUser",
   {{"username", "s"}, {"passwd", "s"}, {"primary_grp", "s"}, {"secondary_grps", "as"},
    {"shell", "s"}, {"comment", "s"}}, {},
   "velmor_modify_user", "handle-modify-user"},
  {"ClearUserFields",
   {{"username", "s"}, {"clear_passwd", "b"}, {"clear_secondary_grps", "b"},
    {"clear_comment", "b"}}, {},
   "velmor_clear_user_fields", "handle-clear-user-fields"},
  {"AddUser",
   {{"username", "s"}, {"passwd", "s"}, {"primary_grp", "s"}, {"secondary_grp", "s"},
    {"comment", "s"}}, {},
   "velmor_add_user", "handle-add-user"},
  {"AddUidUser",
   {{"username", "s"}, {"passwd", "s"}, {"primary_grp", "s"}, {"secondary_grp", "s"},
    {"comment", "s"}, {"user_id", "u"}}, {},
   "velmor_add_uid_user", "handle-add-uid-user"},
  {"RemoveUser", {{"username", "s"}}, {}, "velmor_remove_user", "handle-remove-user"},
  {"GetUser", {{"username", "s"}},
   {{"passwd", "b"}, {"primary_grp", "s"}, {"secondary_grps", "as"}, {"comment", "s"},
    {"user_id", "u"}},
   "velmor_get_user", "handle-get-user"},
  {"ChpasswdUser", {{"username", "s"}, {"passwd", "s"}}, {},
   "velmor_chpasswd_user", "handle-chpasswd-user"},
  {"AddGroup", {{"groupname", "s"}}, {}, "velmor_add_group", "handle-add-group"},
  {"RemoveGroup", {{"groupname", "s"}}, {}, "velmor_remove_group", "handle-remove-group"},
  {"GetGroup", {{"groupname", "s"}}, {{"gid", "i"}, {"members", "as"}},
   "velmor_get_group", "handle-get-group"},
  {"GetGroupList", {}, {{"groupname", "as"}}, "velmor_get_group_list", "handle-get-group-list"},
  {"GetDigestList", {}, {{"digest_users", "as"}},
   "velmor_get_digest_list", "handle-get-digest-list"},
  {"GetGroupListFull", {},
   {{"groupname", "as"}, {"groupgids", "ai"}, {"groupmembers", "aas"}},
   "velmor_get_group_list_full", "handle-get-group-list-full"},
  {"GetUserList", {}, {{"usernames", "as"}}, "velmor_get_user_list", "handle-get-user-list"},
  {"ReadBootblockParam", {{"paramname", "s"}}, {{"paramvalue", "s"}},
   "velmor_read_bootblock_param", "handle-read-bootblock-param"},
  {"AddBootblockParam", {{"paramname", "s"}, {"paramvalue", "s"}}, {},
   "velmor_add_bootblock_param", "handle-add-bootblock-param"},
  {"ReadSerno", {}, {{"paramvalue", "s"}}, "velmor_read_serno", "handle-read-serno"},
  {"DisableEcn", {}, {}, "velmor_disable_ecn", "handle-disable-ecn"},
  {"RestoreEcn", {}, {}, "velmor_restore_ecn", "handle-restore-ecn"},
};
// clang-format on

inline constexpr const char kExpectedSignal[] = "UserDatabaseUpdated";
// The GObject spelling of the same signal, used to look it up and connect to it; kExpectedSignal
// is the spelling used on the bus.
inline constexpr const char kExpectedSignalObjectName[] = "user-database-updated";
// The two annotation keys are expected on each method in this order, the C symbol at index 0 and
// the async mark at index 1.
inline constexpr const char kCSymbolKey[] = "org.freedesktop.DBus.GLib.CSymbol";
inline constexpr const char kAsyncKey[] = "org.freedesktop.DBus.GLib.Async";

// Length of a NULL-terminated GIO list; a NULL list is empty.
template <typename T>
size_t
list_size(T *const *list)
{
  size_t n = 0;
  // The test for a NULL list has to come first, since list[0] would otherwise be read through a
  // null pointer.
  while (list != nullptr && list[n] != nullptr)
    n++;
  return n;
}

// Whether an empty list must be NULL (the library's static records) or may
// be an empty array (records that GIO parsed from XML).
enum class EmptyLists
{
  // The list pointer itself is compared with NULL, on top of the length check.
  AreNull,
  // Only the length is checked, so both NULL and an array holding just its terminator pass.
  MayBeEmptyArrays
};

// Used at each level that should carry no annotations: the interface, its arguments, its signal
// and the annotations themselves.
inline void
expect_no_annotations(GDBusAnnotationInfo *const *annotations, EmptyLists empty)
{
  EXPECT_EQ(list_size(annotations), 0u);
  // list_size gives 0 for NULL and for an array with only a terminator, so telling them apart
  // takes this second check.
  if (empty == EmptyLists::AreNull)
  {
    EXPECT_EQ(annotations, nullptr);
  }
}

// A fatal failure in here returns from this helper only. The caller carries on with the next list,
// so one run can report mismatches in several methods.
inline void
expect_args(GDBusArgInfo *const *args, const std::vector<ExpectedArg> &expected, EmptyLists empty)
{
  if (expected.empty() && empty == EmptyLists::AreNull)
  {
    EXPECT_EQ(args, nullptr);
  }
  // Fatal because the loop indexes args up to the expected size; with a shorter list it would read
  // the terminator and go through a null pointer.
  ASSERT_EQ(list_size(args), expected.size());
  for (size_t j = 0; j < expected.size(); j++)
  {
    // Adds the expected argument name to failures, which would otherwise show only the two
    // differing strings.
    SCOPED_TRACE(expected[j].name);
    EXPECT_STREQ(args[j]->name, expected[j].name);
    EXPECT_STREQ(args[j]->signature, expected[j].signature);
    expect_no_annotations(args[j]->annotations, empty);
  }
}

// Dereferences the record at once, so the caller must first have checked that the list is long
// enough.
inline void
expect_annotation(const GDBusAnnotationInfo *a, const char *key, const char *value,
                  EmptyLists empty)
{
  EXPECT_STREQ(a->key, key);
  EXPECT_STREQ(a->value, value);
  expect_no_annotations(a->annotations, empty);
}

// The whole interface against the expected table: names, order, arguments,
// annotations, the one signal and no properties.
inline void
expect_interface_matches_table(const GDBusInterfaceInfo *info, EmptyLists empty)
{
  // Fatal because each check below reads through info; a lookup by interface name in parsed XML
  // gives NULL when the interface is absent.
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->name, VELMOR_SERVICE_NAME);
  expect_no_annotations(info->annotations, empty);

  // Equal lengths make the index m valid on both sides. A missing or extra method therefore stops
  // here instead of showing up as a mismatch in each later row.
  ASSERT_EQ(list_size(info->methods), kExpectedMethods.size());
  for (size_t m = 0; m < kExpectedMethods.size(); m++)
  {
    const ExpectedMethod &e = kExpectedMethods[m];
    const GDBusMethodInfo *method = info->methods[m];
    SCOPED_TRACE(e.name);
    EXPECT_STREQ(method->name, e.name);
    {
      // The braces end this trace before the next one starts, so a failure is labelled "in" or
      // "out", not both.
      SCOPED_TRACE("in");
      expect_args(method->in_args, e.in, empty);
    }
    {
      SCOPED_TRACE("out");
      expect_args(method->out_args, e.out, empty);
    }
    // Guards the two fixed indices below and also rejects any further annotation.
    ASSERT_EQ(list_size(method->annotations), 2u);
    expect_annotation(method->annotations[0], kCSymbolKey, e.csymbol, empty);
    expect_annotation(method->annotations[1], kAsyncKey, "", empty);
  }

  ASSERT_EQ(list_size(info->signals), 1u);
  EXPECT_STREQ(info->signals[0]->name, kExpectedSignal);
  // An empty expected list means that under AreNull the args pointer itself must be NULL.
  expect_args(info->signals[0]->args, {}, empty);
  expect_no_annotations(info->signals[0]->annotations, empty);

  EXPECT_EQ(list_size(info->properties), 0u);
  if (empty == EmptyLists::AreNull)
  {
    EXPECT_EQ(info->properties, nullptr);
  }
}

} // namespace velmor_test
