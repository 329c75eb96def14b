// The Velmor D-Bus interface as data: one row per method, in the order in
// which the interface description lists them. Everything else about a method
// (its records, formats, handle signal, class slot and the C functions of
// every family) is derived from its row at compile time; see
// interface_contract.hpp.
//
// Adding a method means one row here and its declarations in
// velmor_generated.h; the compiler then checks every function against the row.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace velmor
{

struct Arg
{
  std::string_view name;
  std::string_view signature;
};

inline constexpr std::size_t kMaxArgs = 6;

struct ArgList
{
  Arg items[kMaxArgs]{};
  std::size_t size = 0;

  constexpr ArgList() = default;
  constexpr ArgList(std::initializer_list<Arg> args)
  {
    for (const Arg &arg : args)
      items[size++] = arg;
  }
};

struct Method
{
  std::string_view name;    // D-Bus method name
  ArgList in;               // in arguments, in order
  ArgList out;              // out arguments, in order
  std::string_view csymbol; // value of the org.freedesktop.DBus.GLib.CSymbol annotation
};

// clang-format off
inline constexpr Method kMethods[] = {
  {"GetNetworkSpeedDuplex", {}, {{"speed", "i"}, {"duplex", "i"}, {"auto_neg", "i"}}, "velmor_get_network_speed_duplex"},
  {"ReadLogFile", {{"log_filename", "s"}}, {{"log_file_content", "s"}}, "velmor_read_log_file"},
  {"SetTimeOfDay", {{"seconds", "i"}, {"microseconds", "i"}}, {{"ret", "i"}}, "velmor_set_time_of_day"},
  {"UpdateReleaseFile", {{"reset_string", "s"}}, {}, "velmor_update_release_file"},
  {"Reboot", {}, {{"ret", "i"}}, "velmor_reboot"},
  {"RestartHTTPD", {}, {{"ret", "i"}}, "velmor_restart_httpd"},
  {"RTSPReadConfig", {}, {}, "velmor_rtsp_read_config"},
  {"Iod", {{"arguments", "as"}}, {{"ret", "i"}}, "velmor_iod"},
  {"Digest", {{"arguments", "as"}}, {}, "velmor_digest"},
  {"AuthUserBasic", {{"username", "s"}, {"clear", "s"}}, {}, "velmor_auth_user_basic"},
  {"AdjTime", {{"tv_sec", "i"}, {"tv_usec", "i"}}, {}, "velmor_adj_time"},
  {"NotifyTimeSync", {}, {}, "velmor_notify_time_sync"},
  {"CheckUser", {{"username", "s"}}, {{"exists", "b"}}, "velmor_check_user"},
  {"CheckGroup", {{"groupname", "s"}}, {{"exists", "b"}}, "velmor_check_group"},
  {"AddSystemUser", {{"username", "s"}, {"passwd", "s"}, {"primary_grp", "s"}, {"secondary_grps", "as"}, {"shell", "s"}, {"comment", "s"}}, {}, "velmor_add_system_user"},
  {"ModifyUser", {{"username", "s"}, {"passwd", "s"}, {"primary_grp", "s"}, {"secondary_grps", "as"}, {"shell", "s"}, {"comment", "s"}}, {}, "velmor_modify_user"},
  {"ClearUserFields", {{"username", "s"}, {"clear_passwd", "b"}, {"clear_secondary_grps", "b"}, {"clear_comment", "b"}}, {}, "velmor_clear_user_fields"},
  {"AddUser", {{"username", "s"}, {"passwd", "s"}, {"primary_grp", "s"}, {"secondary_grp", "s"}, {"comment", "s"}}, {}, "velmor_add_user"},
  {"AddUidUser", {{"username", "s"}, {"passwd", "s"}, {"primary_grp", "s"}, {"secondary_grp", "s"}, {"comment", "s"}, {"user_id", "u"}}, {}, "velmor_add_uid_user"},
  {"RemoveUser", {{"username", "s"}}, {}, "velmor_remove_user"},
  {"GetUser", {{"username", "s"}}, {{"passwd", "b"}, {"primary_grp", "s"}, {"secondary_grps", "as"}, {"comment", "s"}, {"user_id", "u"}}, "velmor_get_user"},
  {"ChpasswdUser", {{"username", "s"}, {"passwd", "s"}}, {}, "velmor_chpasswd_user"},
  {"AddGroup", {{"groupname", "s"}}, {}, "velmor_add_group"},
  {"RemoveGroup", {{"groupname", "s"}}, {}, "velmor_remove_group"},
  {"GetGroup", {{"groupname", "s"}}, {{"gid", "i"}, {"members", "as"}}, "velmor_get_group"},
  {"GetGroupList", {}, {{"groupname", "as"}}, "velmor_get_group_list"},
  {"GetDigestList", {}, {{"digest_users", "as"}}, "velmor_get_digest_list"},
  {"GetGroupListFull", {}, {{"groupname", "as"}, {"groupgids", "ai"}, {"groupmembers", "aas"}}, "velmor_get_group_list_full"},
  {"GetUserList", {}, {{"usernames", "as"}}, "velmor_get_user_list"},
  {"ReadBootblockParam", {{"paramname", "s"}}, {{"paramvalue", "s"}}, "velmor_read_bootblock_param"},
  {"AddBootblockParam", {{"paramname", "s"}, {"paramvalue", "s"}}, {}, "velmor_add_bootblock_param"},
  {"ReadSerno", {}, {{"paramvalue", "s"}}, "velmor_read_serno"},
  {"DisableEcn", {}, {}, "velmor_disable_ecn"},
  {"RestoreEcn", {}, {}, "velmor_restore_ecn"},
};
// clang-format on

// The interface's one signal; it has no arguments.
inline constexpr std::string_view kSignalName = "UserDatabaseUpdated";

inline constexpr std::size_t kNumMethods = sizeof kMethods / sizeof kMethods[0];

} // namespace velmor
