// velmorctl: one subcommand per method of the Velmor service, plus monitor.
//
// The one-shot functions of the library always use the system bus. For
// --session and --address, velmorctl therefore sets DBUS_SYSTEM_BUS_ADDRESS
// of its own process to the chosen bus before GIO opens any bus; every call,
// one-shot or proxy, then goes to that bus.
#include <velmor_client.h>

#include <glib-unix.h>
#include <json-glib/json-glib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace
{

// Wrong arguments: usage and exit status 2.
GQuark
usage_error_quark()
{
  return g_quark_from_static_string("velmorctl-usage-error-quark");
}
#define USAGE_ERROR (usage_error_quark())

// A failure velmorctl finds itself (exit status 1).
GQuark
tool_error_quark()
{
  return g_quark_from_static_string("velmorctl-error-quark");
}
#define TOOL_ERROR (tool_error_quark())

constexpr gsize kMaxPasswordSize = 4096;

struct Args
{
  char **argv;
  int argc;
  bool stdin_used = false;
};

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

// "-" reads the password from the first line of standard input, without
// echo on a terminal, so it need not appear in the process list.
bool
password_arg(Args &a, int i, GString *out, GError **error)
{
  const char *arg = a.argv[i];
  if (strcmp(arg, "-") != 0)
  {
    g_string_assign(out, arg);
    return true;
  }
  if (a.stdin_used)
  {
    g_set_error(error, USAGE_ERROR, 0, "only one password may be read from standard input");
    return false;
  }
  a.stdin_used = true;
  const bool tty = isatty(STDIN_FILENO);
  struct termios saved;
  if (tty && tcgetattr(STDIN_FILENO, &saved) == 0)
  {
    struct termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    fputs("Password: ", stderr);
  }
  g_string_truncate(out, 0);
  char c;
  ssize_t n;
  while ((n = read(STDIN_FILENO, &c, 1)) == 1 && c != '\n' && out->len <= kMaxPasswordSize)
    g_string_append_c(out, c);
  if (tty)
  {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    fputs("\n", stderr);
  }
  if (out->len > 0 && out->str[out->len - 1] == '\r')
    g_string_truncate(out, out->len - 1);
  if (out->len > kMaxPasswordSize || !g_utf8_validate_len(out->str, out->len, nullptr))
  {
    explicit_bzero(out->str, out->len);
    g_string_truncate(out, 0);
    g_set_error(error, USAGE_ERROR, 0, "the password on standard input is not valid");
    return false;
  }
  return true;
}

// Clears a password copy before it is freed.
struct Secret
{
  GString *s = g_string_new(nullptr);
  ~Secret()
  {
    explicit_bzero(s->str, s->allocated_len);
    g_string_free(s, TRUE);
  }
  const char *
  c_str() const
  {
    return s->str;
  }
};

// "a,b,c" as a string list; "" is the empty list.
GStrv
split_list(const char *text)
{
  if (text[0] == '\0')
    return g_new0(gchar *, 1);
  return g_strsplit(text, ",", -1);
}

Velmor *
make_proxy(GError **error)
{
  return velmor__proxy_new_for_bus_sync(
      G_BUS_TYPE_SYSTEM,
      GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES
                      | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
      VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, nullptr, error);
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
// (reboot, restart-httpd, iod, set-time-of-day), the tuple is empty.

using Run = GVariant *(*)(Args &a, GError **error);

GVariant *
run_get_network_speed_duplex(Args &, GError **error)
{
  gint speed = 0, duplex = 0, auto_neg = 0;
  if (!velmor_get_network_speed_duplex(&speed, &duplex, &auto_neg, error))
    return nullptr;
  return g_variant_new("(iii)", speed, duplex, auto_neg);
}

GVariant *
run_read_log_file(Args &a, GError **error)
{
  g_autofree gchar *content = nullptr;
  if (!velmor_read_log_file(a.argv[0], &content, error))
    return nullptr;
  return g_variant_new("(s)", content);
}

GVariant *
run_set_time_of_day(Args &a, GError **error)
{
  gint64 sec = 0, usec = 0;
  if (!parse_int(a.argv[0], "SECONDS", G_MININT32, G_MAXINT32, sec, error)
      || (a.argc > 1 && !parse_int(a.argv[1], "USEC", G_MININT32, G_MAXINT32, usec, error)))
    return nullptr;
  struct timeval tv = { time_t(sec), suseconds_t(usec) };
  return empty_or_null(velmor_set_time_of_day(&tv, nullptr, error), error, "SetTimeOfDay");
}

GVariant *
run_update_release_file(Args &a, GError **error)
{
  return empty_or_null(velmor_update_release_file(a.argv[0], error), error, "UpdateReleaseFile");
}

GVariant *
run_reboot(Args &, GError **error)
{
  return empty_or_null(velmor_reboot(error), error, "Reboot");
}

GVariant *
run_restart_httpd(Args &, GError **error)
{
  return empty_or_null(velmor_restart_httpd(error), error, "RestartHTTPD");
}

GVariant *
run_rtspread_config(Args &, GError **error)
{
  return empty_or_null(velmor_rtsp_read_config(error), error, "RTSPReadConfig");
}

GVariant *
run_iod(Args &a, GError **error)
{
  return empty_or_null(velmor_iod(a.argv, error), error, "Iod");
}

GVariant *
run_digest(Args &a, GError **error)
{
  return empty_or_null(velmor_digest(a.argv, error), error, "Digest");
}

GVariant *
run_auth_user_basic(Args &a, GError **error)
{
  Secret clear;
  if (!password_arg(a, 1, clear.s, error))
    return nullptr;
  return empty_or_null(velmor_auth_user_basic(a.argv[0], clear.c_str(), error), error,
                       "AuthUserBasic");
}

GVariant *
run_adj_time(Args &a, GError **error)
{
  gint64 sec = 0, usec = 0;
  if (!parse_int(a.argv[0], "SEC", G_MININT32, G_MAXINT32, sec, error)
      || !parse_int(a.argv[1], "USEC", G_MININT32, G_MAXINT32, usec, error))
    return nullptr;
  struct timeval tv = { time_t(sec), suseconds_t(usec) };
  return empty_or_null(velmor_adj_time(&tv, nullptr, error), error, "AdjTime");
}

GVariant *
run_notify_time_sync(Args &, GError **error)
{
  return empty_or_null(velmor_notify_time_sync(error), error, "NotifyTimeSync");
}

GVariant *
run_check_user(Args &a, GError **error)
{
  gboolean exists = FALSE;
  if (!velmor_check_user(a.argv[0], &exists, error))
    return nullptr;
  return g_variant_new("(b)", exists);
}

GVariant *
run_check_group(Args &a, GError **error)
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
run_system_user(Args &a, GError **error)
{
  Secret passwd;
  if (!password_arg(a, 1, passwd.s, error))
    return nullptr;
  g_auto(GStrv) secondary = split_list(a.argv[3]);
  g_autoptr(Velmor) proxy = make_proxy(error);
  if (proxy == nullptr
      || !Call(proxy, a.argv[0], passwd.c_str(), a.argv[2], secondary, a.argv[4], a.argv[5],
               nullptr, error))
    return nullptr;
  return g_variant_new("()");
}

GVariant *
run_add_system_user(Args &a, GError **error)
{
  return run_system_user<velmor__call_add_system_user_sync>(a, error);
}

GVariant *
run_modify_user(Args &a, GError **error)
{
  return run_system_user<velmor__call_modify_user_sync>(a, error);
}

GVariant *
run_clear_user_fields(Args &a, GError **error)
{
  gboolean passwd = FALSE, secondary = FALSE, comment = FALSE;
  for (int i = 1; i < a.argc; i++)
  {
    if (strcmp(a.argv[i], "--passwd") == 0)
      passwd = TRUE;
    else if (strcmp(a.argv[i], "--secondary-grps") == 0)
      secondary = TRUE;
    else if (strcmp(a.argv[i], "--comment") == 0)
      comment = TRUE;
    else
    {
      g_set_error(error, USAGE_ERROR, 0, "unknown flag \"%s\"", a.argv[i]);
      return nullptr;
    }
  }
  g_autoptr(Velmor) proxy = make_proxy(error);
  if (proxy == nullptr
      || !velmor__call_clear_user_fields_sync(proxy, a.argv[0], passwd, secondary, comment, nullptr,
                                              error))
    return nullptr;
  return g_variant_new("()");
}

GVariant *
run_add_user(Args &a, GError **error)
{
  Secret passwd;
  if (!password_arg(a, 1, passwd.s, error))
    return nullptr;
  return empty_or_null(
      velmor_add_user(a.argv[0], passwd.c_str(), a.argv[2], a.argv[3], a.argv[4], error), error,
      "AddUser");
}

GVariant *
run_add_uid_user(Args &a, GError **error)
{
  gint64 uid = 0;
  if (!parse_int(a.argv[5], "UID", 0, G_MAXUINT32, uid, error))
    return nullptr;
  Secret passwd;
  if (!password_arg(a, 1, passwd.s, error))
    return nullptr;
  g_autoptr(Velmor) proxy = make_proxy(error);
  if (proxy == nullptr
      || !velmor__call_add_uid_user_sync(proxy, a.argv[0], passwd.c_str(), a.argv[2], a.argv[3],
                                         a.argv[4], guint(uid), nullptr, error))
    return nullptr;
  return g_variant_new("()");
}

GVariant *
run_remove_user(Args &a, GError **error)
{
  return empty_or_null(velmor_remove_user(a.argv[0], error), error, "RemoveUser");
}

GVariant *
run_get_user(Args &a, GError **error)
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
run_chpasswd_user(Args &a, GError **error)
{
  Secret passwd;
  if (!password_arg(a, 1, passwd.s, error))
    return nullptr;
  return empty_or_null(velmor_chpasswd_user(a.argv[0], passwd.c_str(), error), error,
                       "ChpasswdUser");
}

GVariant *
run_add_group(Args &a, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  if (proxy == nullptr || !velmor__call_add_group_sync(proxy, a.argv[0], nullptr, error))
    return nullptr;
  return g_variant_new("()");
}

GVariant *
run_remove_group(Args &a, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  if (proxy == nullptr || !velmor__call_remove_group_sync(proxy, a.argv[0], nullptr, error))
    return nullptr;
  return g_variant_new("()");
}

GVariant *
run_get_group(Args &a, GError **error)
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
run_get_group_list(Args &, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  g_auto(GStrv) names = nullptr;
  if (proxy == nullptr || !velmor__call_get_group_list_sync(proxy, &names, nullptr, error))
    return nullptr;
  return g_variant_new("(^as)", names);
}

GVariant *
run_get_digest_list(Args &, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  g_auto(GStrv) names = nullptr;
  if (proxy == nullptr || !velmor__call_get_digest_list_sync(proxy, &names, nullptr, error))
    return nullptr;
  return g_variant_new("(^as)", names);
}

GVariant *
run_get_group_list_full(Args &, GError **error)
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
run_get_user_list(Args &, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  g_auto(GStrv) names = nullptr;
  if (proxy == nullptr || !velmor__call_get_user_list_sync(proxy, &names, nullptr, error))
    return nullptr;
  return g_variant_new("(^as)", names);
}

GVariant *
run_read_bootblock_param(Args &a, GError **error)
{
  g_autofree gchar *value = nullptr;
  if (!velmor_read_bootblock_param(a.argv[0], &value, error))
    return nullptr;
  return g_variant_new("(s)", value);
}

GVariant *
run_add_bootblock_param(Args &a, GError **error)
{
  return empty_or_null(velmor_add_bootblock_param(a.argv[0], a.argv[1], error), error,
                       "AddBootblockParam");
}

GVariant *
run_read_serno(Args &, GError **error)
{
  g_autofree gchar *serno = nullptr;
  if (!velmor_read_serno(&serno, error))
    return nullptr;
  return g_variant_new("(s)", serno);
}

GVariant *
run_disable_ecn(Args &, GError **error)
{
  return empty_or_null(velmor_disable_ecn(error), error, "DisableEcn");
}

GVariant *
run_restore_ecn(Args &, GError **error)
{
  return empty_or_null(velmor_restore_ecn(error), error, "RestoreEcn");
}

struct Command
{
  const char *name;
  const char *usage;
  const char *method; // D-Bus method whose out names label the result
  int min_args;
  int max_args; // -1: no limit
  Run run;
};

constexpr int kAny = -1;

// clang-format off
const Command kCommands[] = {
  {"get-network-speed-duplex", "", "GetNetworkSpeedDuplex", 0, 0, run_get_network_speed_duplex},
  {"read-log-file", "NAME", "ReadLogFile", 1, 1, run_read_log_file},
  {"set-time-of-day", "SECONDS [USEC]", "SetTimeOfDay", 1, 2, run_set_time_of_day},
  {"update-release-file", "STR", "UpdateReleaseFile", 1, 1, run_update_release_file},
  {"reboot", "", "Reboot", 0, 0, run_reboot},
  {"restart-httpd", "", "RestartHTTPD", 0, 0, run_restart_httpd},
  {"rtspread-config", "", "RTSPReadConfig", 0, 0, run_rtspread_config},
  {"iod", "ARG...", "Iod", 1, kAny, run_iod},
  {"digest", "USER [REALM HA1]", "Digest", 1, kAny, run_digest},
  {"auth-user-basic", "USER PASSWORD", "AuthUserBasic", 2, 2, run_auth_user_basic},
  {"adj-time", "SEC USEC", "AdjTime", 2, 2, run_adj_time},
  {"notify-time-sync", "", "NotifyTimeSync", 0, 0, run_notify_time_sync},
  {"check-user", "USER", "CheckUser", 1, 1, run_check_user},
  {"check-group", "GROUP", "CheckGroup", 1, 1, run_check_group},
  {"add-system-user", "USER PASSWD PRIMARY SECONDARY,... SHELL COMMENT", "AddSystemUser", 6, 6, run_add_system_user},
  {"modify-user", "USER PASSWD PRIMARY SECONDARY,... SHELL COMMENT", "ModifyUser", 6, 6, run_modify_user},
  {"clear-user-fields", "USER [--passwd] [--secondary-grps] [--comment]", "ClearUserFields", 1, 4, run_clear_user_fields},
  {"add-user", "USER PASSWD PRIMARY SECONDARY COMMENT", "AddUser", 5, 5, run_add_user},
  {"add-uid-user", "USER PASSWD PRIMARY SECONDARY COMMENT UID", "AddUidUser", 6, 6, run_add_uid_user},
  {"remove-user", "USER", "RemoveUser", 1, 1, run_remove_user},
  {"get-user", "USER", "GetUser", 1, 1, run_get_user},
  {"chpasswd-user", "USER PASSWD", "ChpasswdUser", 2, 2, run_chpasswd_user},
  {"add-group", "GROUP", "AddGroup", 1, 1, run_add_group},
  {"remove-group", "GROUP", "RemoveGroup", 1, 1, run_remove_group},
  {"get-group", "GROUP", "GetGroup", 1, 1, run_get_group},
  {"get-group-list", "", "GetGroupList", 0, 0, run_get_group_list},
  {"get-digest-list", "", "GetDigestList", 0, 0, run_get_digest_list},
  {"get-group-list-full", "", "GetGroupListFull", 0, 0, run_get_group_list_full},
  {"get-user-list", "", "GetUserList", 0, 0, run_get_user_list},
  {"read-bootblock-param", "NAME", "ReadBootblockParam", 1, 1, run_read_bootblock_param},
  {"add-bootblock-param", "NAME VALUE", "AddBootblockParam", 2, 2, run_add_bootblock_param},
  {"read-serno", "", "ReadSerno", 0, 0, run_read_serno},
  {"disable-ecn", "", "DisableEcn", 0, 0, run_disable_ecn},
  {"restore-ecn", "", "RestoreEcn", 0, 0, run_restore_ecn},
};
// clang-format on

constexpr const char kOptionsUsage[] = "[--system | --session | --address ADDR] [--json]";

void
print_help()
{
  printf("Usage: velmorctl %s COMMAND [ARG...]\n\n", kOptionsUsage);
  printf("Calls the %s service and prints the answer.\n\n", VELMOR_SERVICE_NAME);
  printf("Options:\n"
         "  --system        use the system bus (default)\n"
         "  --session       use the session bus\n"
         "  --address ADDR  use the message bus at ADDR\n"
         "  --json          print each result as one JSON object\n"
         "  -h, --help      show this help\n\n");
  printf("Commands:\n");
  for (const Command &c : kCommands)
    printf("  %s%s%s\n", c.name, c.usage[0] != '\0' ? " " : "", c.usage);
  printf("  monitor\n\n");
  printf("A password argument given as \"-\" is read from standard input.\n"
         "SECONDARY,... is a comma-separated list of groups (\"\" for none).\n"
         "monitor prints every user-database-updated signal until interrupted.\n"
         "With --session or --address, velmorctl sets DBUS_SYSTEM_BUS_ADDRESS of its own\n"
         "process to that bus, because the library's one-shot calls use the system bus.\n"
         "Exit status: 0 success, 1 the call failed, 2 wrong arguments.\n");
}

int
usage_failure(const char *message, const Command *command)
{
  g_printerr("velmorctl: %s\n", message);
  if (command != nullptr)
    g_printerr("Usage: velmorctl %s %s%s%s\n", kOptionsUsage, command->name,
               command->usage[0] != '\0' ? " " : "", command->usage);
  else
    g_printerr("Usage: velmorctl %s COMMAND [ARG...]\n", kOptionsUsage);
  g_printerr("Try 'velmorctl --help' for the list of commands.\n");
  return 2;
}

// --- Output ----------------------------------------------------------------

void
print_json_object(JsonNode *root)
{
  g_autoptr(JsonGenerator) generator = json_generator_new();
  json_generator_set_root(generator, root);
  g_autofree gchar *text = json_generator_to_data(generator, nullptr);
  printf("%s\n", text);
  fflush(stdout);
}

void
print_json(const GDBusMethodInfo *method, GVariant *result)
{
  g_autoptr(JsonBuilder) builder = json_builder_new();
  json_builder_begin_object(builder);
  const gsize n = g_variant_n_children(result);
  for (gsize i = 0; i < n; i++)
  {
    g_autoptr(GVariant) child = g_variant_get_child_value(result, i);
    json_builder_set_member_name(builder, method->out_args[i]->name);
    json_builder_add_value(builder, json_gvariant_serialize(child));
  }
  json_builder_end_object(builder);
  g_autoptr(JsonNode) root = json_builder_get_root(builder);
  print_json_object(root);
}

// A value on one line: strings as they are, lists joined with ", ".
std::string
plain_inline(GVariant *value)
{
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    return g_variant_get_string(value, nullptr);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    return g_variant_get_boolean(value) ? "yes" : "no";
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
    return std::to_string(g_variant_get_int32(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
    return std::to_string(g_variant_get_uint32(value));
  if (g_variant_is_container(value))
  {
    const gsize n = g_variant_n_children(value);
    if (n == 0)
      return "(none)";
    std::string s;
    for (gsize i = 0; i < n; i++)
    {
      g_autoptr(GVariant) child = g_variant_get_child_value(value, i);
      s += (i != 0 ? ", " : "") + plain_inline(child);
    }
    return s;
  }
  g_autofree gchar *text = g_variant_print(value, FALSE);
  return text;
}

void
print_plain(const GDBusMethodInfo *method, GVariant *result)
{
  const gsize n = g_variant_n_children(result);
  if (n == 0)
    return;
  if (g_strcmp0(method->name, "GetGroupListFull") == 0)
  {
    // One line per group: "name (gid N): members".
    g_autoptr(GVariant) names = g_variant_get_child_value(result, 0);
    g_autoptr(GVariant) gids = g_variant_get_child_value(result, 1);
    g_autoptr(GVariant) members = g_variant_get_child_value(result, 2);
    const gsize rows = g_variant_n_children(names);
    for (gsize i = 0; i < rows; i++)
    {
      g_autoptr(GVariant) name = g_variant_get_child_value(names, i);
      g_autoptr(GVariant) gid = i < g_variant_n_children(gids) ? g_variant_get_child_value(gids, i)
                                                               : g_variant_new_int32(-1);
      g_autoptr(GVariant) list = i < g_variant_n_children(members)
                                     ? g_variant_get_child_value(members, i)
                                     : g_variant_new_strv(nullptr, 0);
      printf("%s (gid %s): %s\n", g_variant_get_string(name, nullptr), plain_inline(gid).c_str(),
             plain_inline(list).c_str());
    }
    return;
  }
  if (n == 1)
  {
    // A single value stands alone: a string as it is, a list one per line.
    g_autoptr(GVariant) value = g_variant_get_child_value(result, 0);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY))
    {
      g_autofree const gchar **items = g_variant_get_strv(value, nullptr);
      for (const gchar **p = items; *p != nullptr; p++)
        printf("%s\n", *p);
      return;
    }
    const std::string text = plain_inline(value);
    printf("%s%s", text.c_str(), text.empty() || text.back() != '\n' ? "\n" : "");
    return;
  }
  for (gsize i = 0; i < n; i++)
  {
    g_autoptr(GVariant) value = g_variant_get_child_value(result, i);
    printf("%s: %s\n", method->out_args[i]->name, plain_inline(value).c_str());
  }
}

// --- monitor ---------------------------------------------------------------

struct Monitor
{
  GMainLoop *loop;
  bool json;
  int status = 0;
};

void
on_database_updated(Velmor *, gpointer data)
{
  const Monitor *m = static_cast<const Monitor *>(data);
  if (m->json)
    printf("{\"signal\":\"UserDatabaseUpdated\"}\n");
  else
    printf("user-database-updated\n");
  fflush(stdout);
}

gboolean
on_interrupt(gpointer data)
{
  g_main_loop_quit(static_cast<Monitor *>(data)->loop);
  return G_SOURCE_CONTINUE;
}

void
on_monitor_closed(GDBusConnection *, gboolean, GError *, gpointer data)
{
  Monitor *m = static_cast<Monitor *>(data);
  g_printerr("velmorctl: the connection to the bus was closed\n");
  m->status = 1;
  g_main_loop_quit(m->loop);
}

int
run_monitor(bool json)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(Velmor) proxy
      = velmor__proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
                                       VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, nullptr, &error);
  if (proxy == nullptr)
  {
    g_dbus_error_strip_remote_error(error);
    g_printerr("velmorctl: %s\n", error->message);
    return 1;
  }
  GDBusConnection *connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(proxy));
  g_dbus_connection_set_exit_on_close(connection, FALSE);

  Monitor m{ g_main_loop_new(nullptr, FALSE), json };
  g_signal_connect(proxy, "user-database-updated", G_CALLBACK(on_database_updated), &m);
  g_signal_connect(connection, "closed", G_CALLBACK(on_monitor_closed), &m);
  const guint int_id = g_unix_signal_add(SIGINT, on_interrupt, &m);
  const guint term_id = g_unix_signal_add(SIGTERM, on_interrupt, &m);

  // A round trip to the bus: once it returns, the bus has the proxy's match
  // rule, so no signal sent from now on can be missed.
  g_autoptr(GVariant) id = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (id == nullptr)
  {
    g_printerr("velmorctl: %s\n", error->message);
    return 1;
  }
  g_printerr("velmorctl: monitoring %s for user-database-updated (interrupt to stop)\n",
             VELMOR_SERVICE_NAME);
  g_main_loop_run(m.loop);

  g_source_remove(int_id);
  g_source_remove(term_id);
  g_signal_handlers_disconnect_by_data(connection, &m);
  g_signal_handlers_disconnect_by_data(proxy, &m);
  g_main_loop_unref(m.loop);
  return m.status;
}

// The one-shot layer logs each failure it detects itself as a warning
// without a log domain and also returns it as the error, which velmorctl
// prints; the log line would only repeat it.
GLogWriterOutput
log_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
  bool has_domain = false;
  for (gsize i = 0; i < n_fields; i++)
    has_domain |= g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value != nullptr;
  if (!has_domain && (level & G_LOG_LEVEL_WARNING) != 0)
    return G_LOG_WRITER_HANDLED;
  return g_log_writer_default(level, fields, n_fields, user_data);
}

} // namespace

int
main(int argc, char **argv)
{
  g_log_set_writer_func(log_writer, nullptr, nullptr);

  enum class Bus
  {
    system,
    session,
    address
  } bus
      = Bus::system;
  const char *address = nullptr;
  bool json = false;
  int buses_named = 0;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++)
  {
    const char *opt = argv[i];
    if (strcmp(opt, "--") == 0)
    {
      i++;
      break;
    }
    if (strcmp(opt, "-h") == 0 || strcmp(opt, "--help") == 0)
    {
      print_help();
      return 0;
    }
    if (strcmp(opt, "--json") == 0)
      json = true;
    else if (strcmp(opt, "--system") == 0)
      bus = Bus::system, buses_named++;
    else if (strcmp(opt, "--session") == 0)
      bus = Bus::session, buses_named++;
    else if (strcmp(opt, "--address") == 0 || g_str_has_prefix(opt, "--address="))
    {
      if (opt[9] == '=')
        address = opt + 10;
      else if (i + 1 < argc)
        address = argv[++i];
      else
        return usage_failure("--address needs a bus address", nullptr);
      bus = Bus::address, buses_named++;
    }
    else
    {
      g_autofree gchar *message = g_strdup_printf("unknown option \"%s\"", opt);
      return usage_failure(message, nullptr);
    }
  }
  if (buses_named > 1)
    return usage_failure("choose one of --system, --session and --address", nullptr);
  if (i >= argc)
    return usage_failure("no command given", nullptr);

  const char *name = argv[i++];
  const Command *command = nullptr;
  for (const Command &c : kCommands)
    if (strcmp(c.name, name) == 0)
      command = &c;
  const bool monitor = strcmp(name, "monitor") == 0;
  if (command == nullptr && !monitor)
  {
    g_autofree gchar *message = g_strdup_printf("unknown command \"%s\"", name);
    return usage_failure(message, nullptr);
  }
  const int nargs = argc - i;
  if (monitor
          ? nargs != 0
          : nargs < command->min_args || (command->max_args != kAny && nargs > command->max_args))
  {
    static const Command kMonitor = { "monitor", "", nullptr, 0, 0, nullptr };
    return usage_failure("wrong number of arguments", monitor ? &kMonitor : command);
  }

  // Before GIO opens any bus: the one-shot functions use the system bus.
  g_autoptr(GError) error = nullptr;
  if (bus == Bus::session)
  {
    g_autofree gchar *session
        = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session == nullptr)
    {
      g_printerr("velmorctl: no session bus: %s\n", error->message);
      return 1;
    }
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", session, TRUE);
  }
  else if (bus == Bus::address)
  {
    if (!g_dbus_is_supported_address(address, &error))
    {
      g_autofree gchar *message = g_strdup_printf("bad bus address: %s", error->message);
      return usage_failure(message, nullptr);
    }
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address, TRUE);
  }

  if (monitor)
    return run_monitor(json);

  Args args{ argv + i, nargs };
  g_autoptr(GVariant) result = command->run(args, &error);
  if (result == nullptr)
  {
    if (error != nullptr && error->domain == USAGE_ERROR)
      return usage_failure(error->message, command);
    if (error != nullptr)
      g_dbus_error_strip_remote_error(error);
    g_printerr("velmorctl: %s\n", error != nullptr ? error->message : "the call failed");
    return 1;
  }
  g_variant_ref_sink(result);
  const GDBusMethodInfo *method
      = g_dbus_interface_info_lookup_method(velmor__interface_info(), command->method);
  if (json)
    print_json(method, result);
  else
    print_plain(method, result);
  return 0;
}
