// SPDX-License-Identifier: LGPL-2.1-or-later
// velmorctl: one subcommand per method of the Velmor service, plus monitor.
//
// The one-shot functions of the library always use the system bus. For
// --session and --address, velmorctl therefore sets DBUS_SYSTEM_BUS_ADDRESS
// of its own process to the chosen bus before GIO opens any bus; every call,
// one-shot or proxy, then goes to that bus.
//
// The command line follows busctl and gdbus: options may stand anywhere,
// "--" ends them, COMMAND --help and "help COMMAND" show the command's usage
// without calling anything.
#include "velmorctl.hpp"

// The method table, as a compile-time source of the commands' descriptions;
// velmorctl calls only the public API.
#include "method_table.hpp"
#include "plain_text.hpp"

#include <glib-unix.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#ifndef VELMOR_TOOLS_VERSION
#error "VELMOR_TOOLS_VERSION must give the project's version"
#endif

namespace velmorctl
{
namespace
{

bool
parse_int(const char *text, const char *what, gint64 min, gint64 max, gint64 &out, GError **error)
{
  if (g_ascii_string_to_signed(text, 10, min, max, &out, nullptr))
    return true;
  g_set_error(error, USAGE_ERROR, 0,
              "%s must be an integer in [%" G_GINT64_FORMAT ", %" G_GINT64_FORMAT "]: \"%s\"", what,
              min, max, text);
  return false;
}

// "a,b,c" as a string list; "" is the empty list.
GStrv
split_list(const char *text)
{
  if (text[0] == '\0')
    return g_new0(gchar *, 1);
  return g_strsplit(text, ",", -1);
}

// A one-shot function that answered FALSE without an error: the service
// answered, but not with success.
GVariant *
refused(GError **error, const char *what)
{
  if (error != nullptr && *error == nullptr)
    g_set_error(error, TOOL_ERROR, 0, "%s: the service reported a failure", what);
  return nullptr;
}

GVariant *
empty_or_null(gboolean ok, GError **error, const char *what)
{
  if (!ok)
    return refused(error, what);
  return g_variant_new("()");
}

// --- Subcommands: each returns the method's out values as a tuple ----------
//
// Where a one-shot function collapses an answer into success or failure
// (reboot, restart-httpd, iod, set-time-of-day), the tuple is empty. A
// secret given as "-" has already been read into its argument.

GVariant *
run_get_network_speed_duplex(const Args &, GError **error)
{
  gint speed = 0, duplex = 0, auto_neg = 0;
  if (!velmor_get_network_speed_duplex(&speed, &duplex, &auto_neg, error))
    return nullptr;
  return g_variant_new("(iii)", speed, duplex, auto_neg);
}

GVariant *
run_read_log_file(const Args &a, GError **error)
{
  g_autofree gchar *content = nullptr;
  if (!velmor_read_log_file(a.argv[0], &content, error))
    return nullptr;
  return g_variant_new("(s)", content);
}

GVariant *
run_set_time_of_day(const Args &a, GError **error)
{
  gint64 sec = 0, usec = 0;
  if (!parse_int(a.argv[0], "SECONDS", G_MININT32, G_MAXINT32, sec, error)
      || (a.argc > 1 && !parse_int(a.argv[1], "USEC", G_MININT32, G_MAXINT32, usec, error)))
    return nullptr;
  struct timeval tv = { time_t(sec), suseconds_t(usec) };
  return empty_or_null(velmor_set_time_of_day(&tv, nullptr, error), error, "SetTimeOfDay");
}

GVariant *
run_update_release_file(const Args &a, GError **error)
{
  return empty_or_null(velmor_update_release_file(a.argv[0], error), error, "UpdateReleaseFile");
}

GVariant *
run_reboot(const Args &, GError **error)
{
  return empty_or_null(velmor_reboot(error), error, "Reboot");
}

GVariant *
run_restart_httpd(const Args &, GError **error)
{
  return empty_or_null(velmor_restart_httpd(error), error, "RestartHTTPD");
}

GVariant *
run_rtspread_config(const Args &, GError **error)
{
  return empty_or_null(velmor_rtsp_read_config(error), error, "RTSPReadConfig");
}

GVariant *
run_iod(const Args &a, GError **error)
{
  return empty_or_null(velmor_iod(a.argv, error), error, "Iod");
}

GVariant *
run_digest(const Args &a, GError **error)
{
  return empty_or_null(velmor_digest(a.argv, error), error, "Digest");
}

GVariant *
run_auth_user_basic(const Args &a, GError **error)
{
  return empty_or_null(velmor_auth_user_basic(a.argv[0], a.argv[1], error), error, "AuthUserBasic");
}

GVariant *
run_adj_time(const Args &a, GError **error)
{
  gint64 sec = 0, usec = 0;
  if (!parse_int(a.argv[0], "SEC", G_MININT32, G_MAXINT32, sec, error)
      || !parse_int(a.argv[1], "USEC", G_MININT32, G_MAXINT32, usec, error))
    return nullptr;
  struct timeval tv = { time_t(sec), suseconds_t(usec) };
  return empty_or_null(velmor_adj_time(&tv, nullptr, error), error, "AdjTime");
}

GVariant *
run_notify_time_sync(const Args &, GError **error)
{
  return empty_or_null(velmor_notify_time_sync(error), error, "NotifyTimeSync");
}

GVariant *
run_check_user(const Args &a, GError **error)
{
  gboolean exists = FALSE;
  if (!velmor_check_user(a.argv[0], &exists, error))
    return nullptr;
  return g_variant_new("(b)", exists);
}

GVariant *
run_check_group(const Args &a, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  gboolean exists = FALSE;
  if (proxy == nullptr || !velmor__call_check_group_sync(proxy, a.argv[0], &exists, nullptr, error))
    return nullptr;
  return g_variant_new("(b)", exists);
}

// AddSystemUser and ModifyUser take the same arguments.
using SystemUserCall
    = gboolean (*)(Velmor *, const gchar *, const gchar *, const gchar *, const gchar *const *,
                   const gchar *, const gchar *, GCancellable *, GError **);

template <SystemUserCall Call>
GVariant *
run_system_user(const Args &a, GError **error)
{
  g_auto(GStrv) secondary = split_list(a.argv[3]);
  g_autoptr(Velmor) proxy = make_proxy(error);
  if (proxy == nullptr
      || !Call(proxy, a.argv[0], a.argv[1], a.argv[2], secondary, a.argv[4], a.argv[5], nullptr,
               error))
    return nullptr;
  return g_variant_new("()");
}

GVariant *
run_add_system_user(const Args &a, GError **error)
{
  return run_system_user<velmor__call_add_system_user_sync>(a, error);
}

GVariant *
run_modify_user(const Args &a, GError **error)
{
  return run_system_user<velmor__call_modify_user_sync>(a, error);
}

GVariant *
run_clear_user_fields(const Args &a, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  if (proxy == nullptr
      || !velmor__call_clear_user_fields_sync(proxy, a.argv[0], (a.flags & kClearPasswd) != 0,
                                              (a.flags & kClearSecondary) != 0,
                                              (a.flags & kClearComment) != 0, nullptr, error))
    return nullptr;
  return g_variant_new("()");
}

GVariant *
run_add_user(const Args &a, GError **error)
{
  return empty_or_null(
      velmor_add_user(a.argv[0], a.argv[1], a.argv[2], a.argv[3], a.argv[4], error), error,
      "AddUser");
}

GVariant *
run_add_uid_user(const Args &a, GError **error)
{
  gint64 uid = 0;
  if (!parse_int(a.argv[5], "UID", 0, G_MAXUINT32, uid, error))
    return nullptr;
  g_autoptr(Velmor) proxy = make_proxy(error);
  if (proxy == nullptr
      || !velmor__call_add_uid_user_sync(proxy, a.argv[0], a.argv[1], a.argv[2], a.argv[3],
                                         a.argv[4], guint(uid), nullptr, error))
    return nullptr;
  return g_variant_new("()");
}

GVariant *
run_remove_user(const Args &a, GError **error)
{
  return empty_or_null(velmor_remove_user(a.argv[0], error), error, "RemoveUser");
}

GVariant *
run_get_user(const Args &a, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  gboolean passwd = FALSE;
  g_autofree gchar *primary = nullptr;
  g_auto(GStrv) secondary = nullptr;
  g_autofree gchar *comment = nullptr;
  guint uid = 0;
  if (proxy == nullptr
      || !velmor__call_get_user_sync(proxy, a.argv[0], &passwd, &primary, &secondary, &comment,
                                     &uid, nullptr, error))
    return nullptr;
  return g_variant_new("(bs^assu)", passwd, primary, secondary, comment, uid);
}

GVariant *
run_chpasswd_user(const Args &a, GError **error)
{
  return empty_or_null(velmor_chpasswd_user(a.argv[0], a.argv[1], error), error, "ChpasswdUser");
}

GVariant *
run_add_group(const Args &a, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  if (proxy == nullptr || !velmor__call_add_group_sync(proxy, a.argv[0], nullptr, error))
    return nullptr;
  return g_variant_new("()");
}

GVariant *
run_remove_group(const Args &a, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  if (proxy == nullptr || !velmor__call_remove_group_sync(proxy, a.argv[0], nullptr, error))
    return nullptr;
  return g_variant_new("()");
}

GVariant *
run_get_group(const Args &a, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  gint gid = 0;
  g_auto(GStrv) members = nullptr;
  if (proxy == nullptr
      || !velmor__call_get_group_sync(proxy, a.argv[0], &gid, &members, nullptr, error))
    return nullptr;
  return g_variant_new("(i^as)", gid, members);
}

GVariant *
run_get_group_list(const Args &, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  g_auto(GStrv) names = nullptr;
  if (proxy == nullptr || !velmor__call_get_group_list_sync(proxy, &names, nullptr, error))
    return nullptr;
  return g_variant_new("(^as)", names);
}

GVariant *
run_get_digest_list(const Args &, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  g_auto(GStrv) names = nullptr;
  if (proxy == nullptr || !velmor__call_get_digest_list_sync(proxy, &names, nullptr, error))
    return nullptr;
  return g_variant_new("(^as)", names);
}

GVariant *
run_get_group_list_full(const Args &, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  g_auto(GStrv) names = nullptr;
  g_autoptr(GVariant) gids = nullptr;
  g_autoptr(GVariant) members = nullptr;
  if (proxy == nullptr
      || !velmor__call_get_group_list_full_sync(proxy, &names, &gids, &members, nullptr, error))
    return nullptr;
  return g_variant_new("(^as@ai@aas)", names, gids, members);
}

GVariant *
run_get_user_list(const Args &, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  g_auto(GStrv) names = nullptr;
  if (proxy == nullptr || !velmor__call_get_user_list_sync(proxy, &names, nullptr, error))
    return nullptr;
  return g_variant_new("(^as)", names);
}

GVariant *
run_read_bootblock_param(const Args &a, GError **error)
{
  g_autofree gchar *value = nullptr;
  if (!velmor_read_bootblock_param(a.argv[0], &value, error))
    return nullptr;
  return g_variant_new("(s)", value);
}

GVariant *
run_add_bootblock_param(const Args &a, GError **error)
{
  return empty_or_null(velmor_add_bootblock_param(a.argv[0], a.argv[1], error), error,
                       "AddBootblockParam");
}

GVariant *
run_read_serno(const Args &, GError **error)
{
  g_autofree gchar *serno = nullptr;
  if (!velmor_read_serno(&serno, error))
    return nullptr;
  return g_variant_new("(s)", serno);
}

GVariant *
run_disable_ecn(const Args &, GError **error)
{
  return empty_or_null(velmor_disable_ecn(error), error, "DisableEcn");
}

GVariant *
run_restore_ecn(const Args &, GError **error)
{
  return empty_or_null(velmor_restore_ecn(error), error, "RestoreEcn");
}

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

#define M(name) method_named(name)
// clang-format off
constexpr Command kCommands[] = {
  {Group::device, "get-network-speed-duplex", "", M("GetNetworkSpeedDuplex"), 0, 0, kNoSecret, run_get_network_speed_duplex},
  {Group::device, "read-log-file", "NAME", M("ReadLogFile"), 1, 1, kNoSecret, run_read_log_file},
  {Group::device, "update-release-file", "STR", M("UpdateReleaseFile"), 1, 1, kNoSecret, run_update_release_file},
  {Group::device, "reboot", "", M("Reboot"), 0, 0, kNoSecret, run_reboot},
  {Group::device, "restart-httpd", "", M("RestartHTTPD"), 0, 0, kNoSecret, run_restart_httpd},
  {Group::device, "rtspread-config", "", M("RTSPReadConfig"), 0, 0, kNoSecret, run_rtspread_config},
  {Group::device, "iod", "ARG...", M("Iod"), 1, kAny, kNoSecret, run_iod},
  {Group::device, "disable-ecn", "", M("DisableEcn"), 0, 0, kNoSecret, run_disable_ecn},
  {Group::device, "restore-ecn", "", M("RestoreEcn"), 0, 0, kNoSecret, run_restore_ecn},
  {Group::device, "read-serno", "", M("ReadSerno"), 0, 0, kNoSecret, run_read_serno},
  {Group::device, "read-bootblock-param", "NAME", M("ReadBootblockParam"), 1, 1, kNoSecret, run_read_bootblock_param},
  {Group::device, "add-bootblock-param", "NAME VALUE", M("AddBootblockParam"), 2, 2, kNoSecret, run_add_bootblock_param},
  {Group::clock, "set-time-of-day", "SECONDS [USEC]", M("SetTimeOfDay"), 1, 2, kNoSecret, run_set_time_of_day},
  {Group::clock, "adj-time", "SEC USEC", M("AdjTime"), 2, 2, kNoSecret, run_adj_time},
  {Group::clock, "notify-time-sync", "", M("NotifyTimeSync"), 0, 0, kNoSecret, run_notify_time_sync},
  {Group::users, "check-user", "USER", M("CheckUser"), 1, 1, kNoSecret, run_check_user},
  {Group::users, "get-user", "USER", M("GetUser"), 1, 1, kNoSecret, run_get_user},
  {Group::users, "get-user-list", "", M("GetUserList"), 0, 0, kNoSecret, run_get_user_list},
  {Group::users, "add-user", "USER PASSWD PRIMARY SECONDARY COMMENT", M("AddUser"), 5, 5, 1, run_add_user},
  {Group::users, "add-uid-user", "USER PASSWD PRIMARY SECONDARY COMMENT UID", M("AddUidUser"), 6, 6, 1, run_add_uid_user},
  {Group::users, "add-system-user", "USER PASSWD PRIMARY SECONDARY,... SHELL COMMENT", M("AddSystemUser"), 6, 6, 1, run_add_system_user},
  {Group::users, "modify-user", "USER PASSWD PRIMARY SECONDARY,... SHELL COMMENT", M("ModifyUser"), 6, 6, 1, run_modify_user},
  {Group::users, "clear-user-fields", "USER [--passwd] [--secondary-grps] [--comment]", M("ClearUserFields"), 1, 1, kNoSecret, run_clear_user_fields, kClearUserFieldsOptions},
  {Group::users, "chpasswd-user", "USER PASSWD", M("ChpasswdUser"), 2, 2, 1, run_chpasswd_user},
  {Group::users, "auth-user-basic", "USER PASSWORD", M("AuthUserBasic"), 2, 2, 1, run_auth_user_basic},
  {Group::users, "remove-user", "USER", M("RemoveUser"), 1, 1, kNoSecret, run_remove_user},
  {Group::users, "digest", "USER [REALM HA1]", M("Digest"), 1, kAny, 2, run_digest},
  {Group::users, "get-digest-list", "", M("GetDigestList"), 0, 0, kNoSecret, run_get_digest_list},
  {Group::groups, "check-group", "GROUP", M("CheckGroup"), 1, 1, kNoSecret, run_check_group},
  {Group::groups, "get-group", "GROUP", M("GetGroup"), 1, 1, kNoSecret, run_get_group},
  {Group::groups, "get-group-list", "", M("GetGroupList"), 0, 0, kNoSecret, run_get_group_list},
  {Group::groups, "get-group-list-full", "", M("GetGroupListFull"), 0, 0, kNoSecret, run_get_group_list_full},
  {Group::groups, "add-group", "GROUP", M("AddGroup"), 1, 1, kNoSecret, run_add_group},
  {Group::groups, "remove-group", "GROUP", M("RemoveGroup"), 1, 1, kNoSecret, run_remove_group},
  {Group::other, "monitor", "[--timestamps]", kNoMethod, 0, 0, kNoSecret, nullptr, kMonitorOptions, "Prints a line for every UserDatabaseUpdated signal until interrupted."},
  {Group::other, "help", "[COMMAND]", kNoMethod, 0, 1, kNoSecret, nullptr, {}, "Shows the list of commands, or the usage of COMMAND."},
};
// clang-format on
#undef M

// Every method has exactly one command.
consteval bool
one_command_per_method()
{
  for (std::size_t i = 0; i < velmor::kNumMethods; i++)
  {
    int commands = 0;
    for (const Command &c : kCommands)
      commands += c.method == int(i) ? 1 : 0;
    if (commands != 1)
      return false;
  }
  return true;
}
static_assert(one_command_per_method());

} // namespace

std::span<const Command>
commands()
{
  return kCommands;
}

// The method table's row of c; NULL for monitor and help.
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

// The name of argument i in the usage, e.g. "PASSWD" or "HA1".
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

namespace
{

int run(int argc, char **argv);

} // namespace
} // namespace velmorctl

// Whatever the command's outcome, output that did not arrive is a failure.
int
main(int argc, char **argv)
{
  using namespace velmorctl;
  reserve_standard_streams();
  return check_output(run(argc, argv));
}

namespace velmorctl
{
namespace
{

int
run(int argc, char **argv)
{
  set_up_output();
  g_log_set_writer_func(log_writer, nullptr, nullptr);

  CommandLine line;
  if (const int status = parse_command_line(argc, argv, line); status != 0)
    return status;

  const Command *command = line.words.empty() ? nullptr : find_command(line.words[0]);
  if (!line.words.empty() && command == nullptr)
    return usage_failure(unknown_command(line.words[0]).c_str(), nullptr);

  // "help COMMAND" is "COMMAND --help"; neither calls anything.
  if (line.help || is_help(command))
    return show_help(line, command);
  if (line.version)
    return print_version();

  unsigned flags = 0;
  if (const int status = check_command(line, command, flags); status != 0)
    return status;

  // A secret is "-" and read now, before any bus is opened, so that a
  // refused one costs no call; "" is no secret and keeps its meaning (no
  // password, or the password unchanged).
  std::vector<const char *> args = command_arguments(line);
  Secret secret;
  if (const int status = take_secret(*command, line.password_file, args, secret); status != 0)
    return status;

  if (const int status = choose_bus(line); status != 0)
    return status;

  // From here on, the time limit holds (a prompt above does not count).
  // Not earlier: choose_bus() sets the environment, which a process with
  // threads must not do.
  Watchdog watchdog(line.timeout);

  g_autoptr(GError) error = nullptr;
  if (command->run == nullptr)
    return run_monitor(line.json, (flags & kTimestamps) != 0, watchdog);

  const int nargs = int(args.size()) - 1;
  g_autoptr(GVariant) result = command->run(Args{ args.data(), nargs, flags }, &error);
  if (result == nullptr && g_error_matches(error, VELMOR_LIB_ERROR, VELMOR_LIB_ERROR_NO_PROXY))
  {
    // Like busctl's "Failed to connect to bus: ...": say why.
    const Failure why = why_no_proxy();
    watchdog.disarm();
    return report(why);
  }
  watchdog.disarm();
  if (result == nullptr)
  {
    if (error != nullptr && error->domain == USAGE_ERROR)
      return usage_failure(error->message, command);
    return report(failure_of(error));
  }
  g_variant_ref_sink(result);
  print_result(method_of(*command)->name, result, line.json);
  return kExitOk;
}

} // namespace
} // namespace velmorctl
