// SPDX-License-Identifier: LGPL-2.1-or-later
// velmorctl's commands: the command table, one row per method of the Velmor
// service plus monitor and help, the look-up of a command by name and the
// suggestions for a name that is none. What a command says of itself comes
// from the method table; the row holds what is velmorctl's own. Kept apart
// so that the whole set of commands is on one screen.
#include "runs.hpp"

#include "plain_text.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace velmorctl
{
namespace
{

// --- The command table -----------------------------------------------------

const CommandOption kClearUserFieldsOptions[] = {
  { "--passwd", "remove the password", kClearPasswd },
  { "--secondary-grps", "empty the list of secondary groups", kClearSecondary },
  { "--comment", "empty the comment", kClearComment },
};

const CommandOption kMonitorOptions[] = {
  { "--timestamps", "begin each line with the time it came (ISO 8601, UTC)", kTimestamps },
};

// Not constexpr: reaching it at compile time fails the build.
[[maybe_unused]] int
no_such_method()
{
  return kNoMethod;
}

// The index of a D-Bus method's row of the method table, found at compile
// time, so that a command naming no method does not build. (An index, not
// a pointer: with UBSan, GCC cannot compare addresses at compile time.)
consteval int
method_named(std::string_view name)
{
  for (std::size_t i = 0; i < velmor::kNumMethods; i++)
    if (velmor::kMethods[i].name == name)
      return int(i);
  return no_such_method();
}

// A command's method and its run: by the one-shot function or the proxy
// call given, which must have the types of the method's row, or its own.
#define ONE_SHOT(name, function) method_named(name), &Calls<method_named(name)>::one_shot<function>
#define PROXY(name, function) method_named(name), &Calls<method_named(name)>::by_proxy<function>
#define OWN(name, run) method_named(name), run
// clang-format off
constexpr Command kCommands[] = {
  {Group::device, "get-network-speed-duplex", "", 0, 0, kNoSecret, ONE_SHOT("GetNetworkSpeedDuplex", velmor_get_network_speed_duplex)},
  {Group::device, "read-log-file", "NAME", 1, 1, kNoSecret, ONE_SHOT("ReadLogFile", velmor_read_log_file)},
  {Group::device, "update-release-file", "STR", 1, 1, kNoSecret, ONE_SHOT("UpdateReleaseFile", velmor_update_release_file)},
  {Group::device, "reboot", "", 0, 0, kNoSecret, ONE_SHOT("Reboot", velmor_reboot)},
  {Group::device, "restart-httpd", "", 0, 0, kNoSecret, ONE_SHOT("RestartHTTPD", velmor_restart_httpd)},
  {Group::device, "rtspread-config", "", 0, 0, kNoSecret, ONE_SHOT("RTSPReadConfig", velmor_rtsp_read_config)},
  {Group::device, "iod", "ARG...", 1, kAny, kNoSecret, ONE_SHOT("Iod", velmor_iod)},
  {Group::device, "disable-ecn", "", 0, 0, kNoSecret, ONE_SHOT("DisableEcn", velmor_disable_ecn)},
  {Group::device, "restore-ecn", "", 0, 0, kNoSecret, ONE_SHOT("RestoreEcn", velmor_restore_ecn)},
  {Group::device, "read-serno", "", 0, 0, kNoSecret, ONE_SHOT("ReadSerno", velmor_read_serno)},
  {Group::device, "read-bootblock-param", "NAME", 1, 1, kNoSecret, ONE_SHOT("ReadBootblockParam", velmor_read_bootblock_param)},
  {Group::device, "add-bootblock-param", "NAME VALUE", 2, 2, kNoSecret, ONE_SHOT("AddBootblockParam", velmor_add_bootblock_param)},
  {Group::clock, "set-time-of-day", "SECONDS [USEC]", 1, 2, kNoSecret, OWN("SetTimeOfDay", run_set_time_of_day)},
  {Group::clock, "adj-time", "SEC USEC", 2, 2, kNoSecret, OWN("AdjTime", run_adj_time)},
  {Group::clock, "notify-time-sync", "", 0, 0, kNoSecret, ONE_SHOT("NotifyTimeSync", velmor_notify_time_sync)},
  {Group::users, "check-user", "USER", 1, 1, kNoSecret, ONE_SHOT("CheckUser", velmor_check_user)},
  {Group::users, "get-user", "USER", 1, 1, kNoSecret, PROXY("GetUser", velmor__call_get_user_sync)},
  {Group::users, "get-user-list", "", 0, 0, kNoSecret, PROXY("GetUserList", velmor__call_get_user_list_sync)},
  {Group::users, "add-user", "USER PASSWD PRIMARY SECONDARY COMMENT", 5, 5, 1, ONE_SHOT("AddUser", velmor_add_user)},
  {Group::users, "add-uid-user", "USER PASSWD PRIMARY SECONDARY COMMENT UID", 6, 6, 1, PROXY("AddUidUser", velmor__call_add_uid_user_sync)},
  {Group::users, "add-system-user", "USER PASSWD PRIMARY SECONDARY,... SHELL COMMENT", 6, 6, 1, PROXY("AddSystemUser", velmor__call_add_system_user_sync)},
  {Group::users, "modify-user", "USER PASSWD PRIMARY SECONDARY,... SHELL COMMENT", 6, 6, 1, PROXY("ModifyUser", velmor__call_modify_user_sync)},
  {Group::users, "clear-user-fields", "USER [--passwd] [--secondary-grps] [--comment]", 1, 1, kNoSecret, OWN("ClearUserFields", run_clear_user_fields), kClearUserFieldsOptions},
  {Group::users, "chpasswd-user", "USER PASSWD", 2, 2, 1, ONE_SHOT("ChpasswdUser", velmor_chpasswd_user)},
  {Group::users, "auth-user-basic", "USER PASSWORD", 2, 2, 1, ONE_SHOT("AuthUserBasic", velmor_auth_user_basic)},
  {Group::users, "remove-user", "USER", 1, 1, kNoSecret, ONE_SHOT("RemoveUser", velmor_remove_user)},
  {Group::users, "digest", "USER [REALM HA1]", 1, kAny, 2, ONE_SHOT("Digest", velmor_digest)},
  {Group::users, "get-digest-list", "", 0, 0, kNoSecret, PROXY("GetDigestList", velmor__call_get_digest_list_sync)},
  {Group::groups, "check-group", "GROUP", 1, 1, kNoSecret, PROXY("CheckGroup", velmor__call_check_group_sync)},
  {Group::groups, "get-group", "GROUP", 1, 1, kNoSecret, PROXY("GetGroup", velmor__call_get_group_sync)},
  {Group::groups, "get-group-list", "", 0, 0, kNoSecret, PROXY("GetGroupList", velmor__call_get_group_list_sync)},
  {Group::groups, "get-group-list-full", "", 0, 0, kNoSecret, PROXY("GetGroupListFull", velmor__call_get_group_list_full_sync)},
  {Group::groups, "add-group", "GROUP", 1, 1, kNoSecret, PROXY("AddGroup", velmor__call_add_group_sync)},
  {Group::groups, "remove-group", "GROUP", 1, 1, kNoSecret, PROXY("RemoveGroup", velmor__call_remove_group_sync)},
  {Group::other, "monitor", "[--timestamps]", 0, 0, kNoSecret, kNoMethod, nullptr, kMonitorOptions, "Prints a line for every UserDatabaseUpdated signal until interrupted."},
  {Group::other, "help", "[COMMAND]", 0, 1, kNoSecret, kNoMethod, nullptr, {}, "Shows the list of commands, or the usage of COMMAND."},
};
// clang-format on
#undef ONE_SHOT
#undef PROXY
#undef OWN

// Every method has exactly one command.
consteval bool
one_command_per_method()
{
  for (std::size_t i = 0; i < velmor::kNumMethods; i++)
  {
    int count = 0;
    for (const Command &c : kCommands)
      count += c.method == int(i) ? 1 : 0;
    if (count != 1)
      return false;
  }
  return true;
}
static_assert(one_command_per_method());

} // namespace

// --- Look-up and suggestions ------------------------------------------------

std::span<const Command>
commands()
{
  return kCommands;
}

const velmor::Method *
method_of(const Command &c)
{
  return c.method == kNoMethod ? nullptr : &velmor::kMethods[c.method];
}

std::string
summary(const Command &c)
{
  const velmor::Method *m = method_of(c);
  return m != nullptr ? velmor::plain_text(m->summary) : c.own_summary;
}

const Command *
find_command(const char *name)
{
  for (const Command &c : kCommands)
    if (strcmp(c.name, name) == 0)
      return &c;
  return nullptr;
}

namespace
{

// A name reduced to its lower-case letters and digits, without a leading
// "velmor": "rtsp-read-config", "RTSPReadConfig" and the C function
// velmor_rtsp_read_config are all "rtspreadconfig".
std::string
folded(std::string_view name)
{
  std::string out;
  for (char c : name)
    if (g_ascii_isalnum(c))
      out += g_ascii_tolower(c);
  if (out.starts_with("velmor") && out.size() > 6)
    out.erase(0, 6);
  return out;
}

std::size_t
edit_distance(const std::string &a, const std::string &b)
{
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); j++)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); i++)
  {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); j++)
    {
      const std::size_t above = row[j];
      row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1) });
      diagonal = above;
    }
  }
  return row[b.size()];
}

} // namespace

// "unknown command", with the nearest commands by edit distance of their
// folded names, or of their methods' names; none when nothing is near.
std::string
unknown_command(const char *word)
{
  const std::string wanted = folded(word);
  std::size_t best = std::max<std::size_t>(1, wanted.size() / 3) + 1;
  std::vector<const char *> nearest;
  for (const Command &c : kCommands)
  {
    std::size_t d = edit_distance(wanted, folded(c.name));
    if (const velmor::Method *m = method_of(c); m != nullptr)
      d = std::min(d, edit_distance(wanted, folded(m->name)));
    if (d < best)
      best = d, nearest.clear();
    if (d == best)
      nearest.push_back(c.name);
  }
  std::string message = std::string("unknown command \"") + word + "\"";
  for (std::size_t i = 0; i < nearest.size() && i < 3; i++)
    message += std::string(i == 0 ? "; did you mean \"" : " or \"") + nearest[i] + "\"";
  return nearest.empty() ? message : message + "?";
}

std::string
argument_name(const Command &c, int i)
{
  g_auto(GStrv) words = g_strsplit(c.usage, " ", -1);
  if (i >= int(g_strv_length(words)))
    return "the argument";
  std::string word = words[i];
  std::erase(word, '[');
  std::erase(word, ']');
  return word;
}

} // namespace velmorctl
