// SPDX-License-Identifier: LGPL-2.1-or-later
// The Velmor D-Bus interface as data: one row per method, in the order in
// which the interface description lists them. Everything else about a method
// (its records, formats, handle signal, class slot and the C functions of
// every family) is derived from its row at compile time; see
// interface_contract.hpp.
//
// Each row also carries the method's documentation: a one-sentence summary
// and, beside each argument, a noun phrase saying what the value is. The
// reference documentation of every per-method function and handle signal is
// written from these texts and the type mapping (docs/doc_blocks.cpp), and
// so are the comments of the introspection XML (tools/introspect-xml/): a
// method is documented here once.
//
// Adding a method means one row here and its declarations in
// velmor_generated.h; the compiler then checks every function against the row.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace velmor
{

// All three fields have the same type and are filled by position, so the compiler does not notice
// a row that exchanges them. The views point at string literals, which live as long as the
// program; an Arg owns nothing.
struct Arg
{
  // The call functions use this name for their C parameter, with "out_" before it for an out
  // argument: "exists" becomes out_exists. Names need to differ only within one list; "groupname"
  // is a single name in CheckGroup and an array of names in GetGroupList.
  std::string_view name;
  // One complete D-Bus type. The rows use s, as, b, i, u, ai and aas. The last two have no GType
  // in handler_param_type, so an in argument of either type would run into its assertion when the
  // interface is initialised.
  std::string_view signature;
  // Written in gtk-doc markup, so a constant appears as %TRUE. A % or # directly before a letter
  // counts as markup and is dropped by plain_text, which also turns TRUE, FALSE and NULL into
  // lower case.
  std::string_view doc; // what the value is, as a noun phrase ("the user's name")
};

// AddSystemUser, ModifyUser and AddUidUser reach this limit with their in arguments; the longest
// out list, GetUser's, has five. The same constant sizes the parameter array in
// velmor__default_init, which adds one place for the invocation.
inline constexpr std::size_t kMaxArgs = 6;

// A list of fixed capacity that holds its arguments itself. A row must be a compile-time constant,
// and a stored initializer_list would only point at an array that is gone once the constructor
// returns.
struct ArgList
{
  // Places from size onwards hold empty Args, not arguments, so a reader must stop at size and not
  // at kMaxArgs.
  Arg items[kMaxArgs]{};
  // Also the index of the next free place while the list is being filled. As a constant of the row
  // it later tells call_sync where the in values end: 2 for SetTimeOfDay, whose single out
  // location follows.
  std::size_t size = 0;

  // Empty braces in a row choose this constructor, which gives a list of size 0, as for the in
  // arguments of Reboot.
  constexpr ArgList() = default;
  // Not explicit, because the nested braces of a row convert to an ArgList implicitly; an explicit
  // constructor would be rejected there.
  constexpr ArgList(std::initializer_list<Arg> args)
  {
    // For GetUser's out arguments this fills items[0] to items[4] and leaves size at 5. A seventh
    // argument would index past the array, which is an error in a constant expression, so such a
    // row does not compile.
    for (const Arg &arg : args)
      items[size++] = arg;
  }
};

// The members stand in the order in which a row gives them. Since in and out have the same type,
// exchanged lists are still a valid row; the mistake shows where pack_in and unpack_out compare
// the C functions' types with it.
struct Method
{
  // Passed to GDBus through data() as a C string, so it must view a whole literal with its
  // terminating zero, not a part of a longer string.
  std::string_view name;    // D-Bus method name
  // The order is the order on the wire and that of the C parameters, so moving an entry changes
  // the method for its callers.
  ArgList in;               // in arguments, in order
  // The reply is a tuple of these: three ints for GetNetworkSpeedDuplex. With an empty list, a
  // caller learns only whether the call succeeded.
  ArgList out;              // out arguments, in order
  // Not a source for the C function names: RTSPReadConfig has velmor_rtsp_read_config here, while
  // its call function is velmor__call_rtspread_config.
  std::string_view csymbol; // value of the org.freedesktop.DBus.GLib.CSymbol annotation
  // A whole sentence with a capital and a full stop, unlike the noun phrases beside the arguments.
  std::string_view summary; // one sentence: what the call asks of the service
};

// clang-format off
inline constexpr Method kMethods[] = {
  {"GetNetworkSpeedDuplex",
   {},
   {{"speed", "i", "the link speed in Mbit/s"},
    {"duplex", "i", "the duplex mode (1 full, 0 half)"},
    {"auto_neg", "i", "the auto-negotiation state (1 on, 0 off)"}},
   "velmor_get_network_speed_duplex",
   "Reads the speed, duplex mode and auto-negotiation state of the device's network port."},
  {"ReadLogFile",
   {{"log_filename", "s", "the name of a plain file directly inside the device's log folder"}},
   {{"log_file_content", "s", "the file's content (UTF-8 text)"}},
   "velmor_read_log_file",
   "Reads a file of the device's log folder."},
  {"SetTimeOfDay",
   {{"seconds", "i", "the new time, in seconds since the epoch"},
    {"microseconds", "i", "the microseconds to add to the seconds, 0 to 999999"}},
   {{"ret", "i", "the service's status (0 when the clock was set)"}},
   "velmor_set_time_of_day",
   "Sets the device clock."},
  {"UpdateReleaseFile",
   {{"reset_string", "s", "the reset string to record"}},
   {},
   "velmor_update_release_file",
   "Updates the device's release file with a reset string."},
  {"Reboot",
   {},
   {{"ret", "i", "the service's status (0 when the reboot was started)"}},
   "velmor_reboot",
   "Reboots the device."},
  {"RestartHTTPD",
   {},
   {{"ret", "i", "the service's status (0 when the server was restarted)"}},
   "velmor_restart_httpd",
   "Restarts the device's HTTP server."},
  {"RTSPReadConfig",
   {},
   {},
   "velmor_rtsp_read_config",
   "Makes the device's RTSP server reread its configuration."},
  {"Iod",
   {{"arguments", "as", "the arguments of the request, in order"}},
   {{"ret", "i", "the result of the request (above 0 on success)"}},
   "velmor_iod",
   "Passes a request to the device's I/O daemon."},
  {"Digest",
   {{"arguments", "as", "the user, realm and HA1 to store the user's credentials (HA1: 32 "
                        "hexadecimal digits, the MD5 of user:realm:password), or the user alone "
                        "to remove them"}},
   {},
   "velmor_digest",
   "Stores or removes a user's HTTP digest credentials."},
  {"AuthUserBasic",
   {{"username", "s", "the user's name"},
    {"clear", "s", "the password to check, in clear text"}},
   {},
   "velmor_auth_user_basic",
   "Checks a user's password, as HTTP basic authentication does; a refusal is an error reply."},
  {"AdjTime",
   {{"tv_sec", "i", "the seconds of the adjustment; negative to slow the clock"},
    {"tv_usec", "i", "the microseconds of the adjustment"}},
   {},
   "velmor_adj_time",
   "Adjusts the device clock gradually by an offset, as adjtime(3) does."},
  {"NotifyTimeSync",
   {},
   {},
   "velmor_notify_time_sync",
   "Tells the service that the device clock was synchronised."},
  {"CheckUser",
   {{"username", "s", "the user's name"}},
   {{"exists", "b", "the answer (%TRUE when the user exists)"}},
   "velmor_check_user",
   "Tells whether a user exists."},
  {"CheckGroup",
   {{"groupname", "s", "the group's name"}},
   {{"exists", "b", "the answer (%TRUE when the group exists)"}},
   "velmor_check_group",
   "Tells whether a group exists."},
  {"AddSystemUser",
   {{"username", "s", "the new user's name"},
    {"passwd", "s", "the password in clear text; empty for a user without a password"},
    {"primary_grp", "s", "the name of the user's primary group"},
    {"secondary_grps", "as", "the names of the user's secondary groups; empty for none"},
    {"shell", "s", "the login shell, an absolute path; empty for the service's default"},
    {"comment", "s", "the comment (GECOS) field"}},
   {},
   "velmor_add_system_user",
   "Adds a system user, with a uid below 1000."},
  {"ModifyUser",
   {{"username", "s", "the user's name"},
    {"passwd", "s", "the new password in clear text; empty to keep the password"},
    {"primary_grp", "s", "the new primary group; empty to keep it"},
    {"secondary_grps", "as", "the new secondary groups; empty to keep them"},
    {"shell", "s", "the new login shell; empty to keep it"},
    {"comment", "s", "the new comment; empty to keep it"}},
   {},
   "velmor_modify_user",
   "Changes a user's password, groups, shell or comment; an empty value keeps that field."},
  {"ClearUserFields",
   {{"username", "s", "the user's name"},
    {"clear_passwd", "b", "%TRUE to remove the password"},
    {"clear_secondary_grps", "b", "%TRUE to remove every secondary group"},
    {"clear_comment", "b", "%TRUE to empty the comment"}},
   {},
   "velmor_clear_user_fields",
   "Empties a user's password, secondary groups or comment."},
  {"AddUser",
   {{"username", "s", "the new user's name"},
    {"passwd", "s", "the password in clear text; empty for a user without a password"},
    {"primary_grp", "s", "the name of the user's primary group"},
    {"secondary_grp", "s", "the secondary groups, comma-separated; empty for none"},
    {"comment", "s", "the comment (GECOS) field"}},
   {},
   "velmor_add_user",
   "Adds a user with the first free uid from 1000."},
  {"AddUidUser",
   {{"username", "s", "the new user's name"},
    {"passwd", "s", "the password in clear text; empty for a user without a password"},
    {"primary_grp", "s", "the name of the user's primary group"},
    {"secondary_grp", "s", "the secondary groups, comma-separated; empty for none"},
    {"comment", "s", "the comment (GECOS) field"},
    {"user_id", "u", "the new user's uid"}},
   {},
   "velmor_add_uid_user",
   "Adds a user with a given uid."},
  {"RemoveUser",
   {{"username", "s", "the user's name"}},
   {},
   "velmor_remove_user",
   "Removes a user."},
  {"GetUser",
   {{"username", "s", "the user's name"}},
   {{"passwd", "b", "the password flag (%TRUE when the user has a password)"},
    {"primary_grp", "s", "the name of the user's primary group"},
    {"secondary_grps", "as", "the names of the user's secondary groups"},
    {"comment", "s", "the comment (GECOS) field"},
    {"user_id", "u", "the user's uid"}},
   "velmor_get_user",
   "Reads a user's account; the password itself is never answered."},
  {"ChpasswdUser",
   {{"username", "s", "the user's name"},
    {"passwd", "s", "the new password in clear text"}},
   {},
   "velmor_chpasswd_user",
   "Changes a user's password."},
  {"AddGroup",
   {{"groupname", "s", "the new group's name"}},
   {},
   "velmor_add_group",
   "Adds a group with the first free gid."},
  {"RemoveGroup",
   {{"groupname", "s", "the group's name"}},
   {},
   "velmor_remove_group",
   "Removes a group, also from every user's secondary groups."},
  {"GetGroup",
   {{"groupname", "s", "the group's name"}},
   {{"gid", "i", "the group's gid"},
    {"members", "as", "the names of the users that have the group as a secondary group"}},
   "velmor_get_group",
   "Reads a group."},
  {"GetGroupList",
   {},
   {{"groupname", "as", "the names of all groups"}},
   "velmor_get_group_list",
   "Lists the names of all groups."},
  {"GetDigestList",
   {},
   {{"digest_users", "as", "the names of the users that have HTTP digest credentials"}},
   "velmor_get_digest_list",
   "Lists the users that have HTTP digest credentials."},
  {"GetGroupListFull",
   {},
   {{"groupname", "as", "the names of all groups"},
    {"groupgids", "ai", "the gid of each group, in the order of the names"},
    {"groupmembers", "aas", "the members of each group, in the order of the names"}},
   "velmor_get_group_list_full",
   "Lists every group with its gid and members."},
  {"GetUserList",
   {},
   {{"usernames", "as", "the names of all users"}},
   "velmor_get_user_list",
   "Lists the names of all users."},
  {"ReadBootblockParam",
   {{"paramname", "s", "the parameter's name"}},
   {{"paramvalue", "s", "the parameter's value"}},
   "velmor_read_bootblock_param",
   "Reads a parameter of the device's boot block."},
  {"AddBootblockParam",
   {{"paramname", "s", "the parameter's name"},
    {"paramvalue", "s", "the parameter's new value"}},
   {},
   "velmor_add_bootblock_param",
   "Sets a parameter of the device's boot block, adding it when it is new."},
  {"ReadSerno",
   {},
   {{"paramvalue", "s", "the serial number"}},
   "velmor_read_serno",
   "Reads the device's serial number."},
  {"DisableEcn",
   {},
   {},
   "velmor_disable_ecn",
   "Disables explicit congestion notification (ECN) in the device's network stack."},
  {"RestoreEcn",
   {},
   {},
   "velmor_restore_ecn",
   "Restores the device's ECN setting."},
};
// clang-format on

// The interface's one signal; it has no arguments.
inline constexpr std::string_view kSignalName = "UserDatabaseUpdated";
// Kept apart because the signal has no row in kMethods; its class slot is the last one, after
// those of the methods.
inline constexpr std::string_view kSignalSummary
    = "Sent by the service after each change of its users, groups or digest credentials.";

// Follows the table by itself, at present 34. The loops that register the handle signals and
// compute the slot offsets run up to it, so a new row is included without a count to edit.
inline constexpr std::size_t kNumMethods = sizeof kMethods / sizeof kMethods[0];

} // namespace velmor
