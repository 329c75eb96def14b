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
#include <velmor_client.h>

#include <glib-unix.h>
#include <json-glib/json-glib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#ifndef VELMOR_TOOLS_VERSION
#error "VELMOR_TOOLS_VERSION must give the project's version"
#endif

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

constexpr gsize kMaxSecretSize = 4096;

// The command's own options, as bits of Args::flags.
enum Flag : unsigned
{
  kClearPasswd = 1u << 0,
  kClearSecondary = 1u << 1,
  kClearComment = 1u << 2,
};

struct Args
{
  const char *const *argv; // NULL-terminated
  int argc;
  unsigned flags = 0;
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

// Clears a secret before it is freed.
struct Secret
{
  GString *s = g_string_new(nullptr);
  Secret() = default;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  ~Secret()
  {
    explicit_bzero(s->str, s->allocated_len);
    g_string_free(s, TRUE);
  }
  void
  clear()
  {
    explicit_bzero(s->str, s->len);
    g_string_truncate(s, 0);
  }
};

// --- Secrets ---------------------------------------------------------------
//
// A secret never comes from the command line, which every local user can
// read in /proc/PID/cmdline for as long as the call runs: it is given as
// "-" and read from standard input, or from the file of --password-file.

// The terminal a prompt has turned echo off on, and its settings before,
// for the signal handlers below.
int prompt_fd = -1;
struct termios prompt_saved;

// A signal that ends velmorctl at the prompt must not leave the terminal
// without echo: restore it, then die of the same signal, so that the shell
// sees what happened (130 for SIGINT).
void
on_prompt_signal(int signo)
{
  if (prompt_fd >= 0)
    tcsetattr(prompt_fd, TCSANOW, &prompt_saved);
  const ssize_t ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  signal(signo, SIG_DFL);
  raise(signo); // delivered as soon as the handler returns
}

constexpr int kPromptSignals[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT };

// While alive, fd (a terminal) has echo off, and the signals that end the
// program restore it first.
class NoEcho
{
public:
  explicit NoEcho(int fd)
  {
    if (tcgetattr(fd, &prompt_saved) != 0)
      return;
    struct sigaction action = {};
    action.sa_handler = on_prompt_signal;
    sigemptyset(&action.sa_mask);
    for (int signo : kPromptSignals)
      sigaddset(&action.sa_mask, signo);
    for (size_t i = 0; i < G_N_ELEMENTS(kPromptSignals); i++)
      sigaction(kPromptSignals[i], &action, &previous_[i]);
    prompt_fd = fd;
    struct termios no_echo = prompt_saved;
    no_echo.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(fd, TCSAFLUSH, &no_echo);
  }
  ~NoEcho()
  {
    if (prompt_fd < 0)
      return;
    tcsetattr(prompt_fd, TCSAFLUSH, &prompt_saved);
    prompt_fd = -1;
    for (size_t i = 0; i < G_N_ELEMENTS(kPromptSignals); i++)
      sigaction(kPromptSignals[i], &previous_[i], nullptr);
  }
  NoEcho(const NoEcho &) = delete;
  NoEcho &operator=(const NoEcho &) = delete;

private:
  struct sigaction previous_[G_N_ELEMENTS(kPromptSignals)] = {};
};

// The first line of fd (standard input or the --password-file), without
// echo and after a prompt when fd is a terminal. An empty one is refused:
// an empty password makes a user without one, and a closed or empty input
// must never do that by accident. source names fd in the message.
bool
read_secret(int fd, const char *what, const char *source, Secret &out, GError **error)
{
  const bool tty = isatty(fd);
  out.clear();
  int read_errno = 0;
  {
    std::optional<NoEcho> quiet;
    if (tty)
    {
      quiet.emplace(fd);
      g_printerr("%s: ", what);
    }
    for (;;)
    {
      char c;
      const ssize_t n = read(fd, &c, 1);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        read_errno = errno;
      if (n != 1 || c == '\n' || out.s->len > kMaxSecretSize)
        break;
      g_string_append_c(out.s, c);
    }
  }
  if (tty)
    g_printerr("\n");
  if (out.s->len > 0 && out.s->str[out.s->len - 1] == '\r')
    g_string_truncate(out.s, out.s->len - 1);

  const char *problem = nullptr;
  if (read_errno != 0)
    problem = g_strerror(read_errno);
  else if (out.s->len == 0)
    problem = "it is empty";
  else if (out.s->len > kMaxSecretSize)
    problem = "it is too long";
  else if (!g_utf8_validate_len(out.s->str, out.s->len, nullptr))
    problem = "it is not valid UTF-8";
  if (problem == nullptr)
    return true;
  out.clear();
  g_set_error(error, USAGE_ERROR, 0, "%s from %s refused: %s", what, source, problem);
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

// --- The bus ---------------------------------------------------------------
//
// velmorctl opens its own connection for proxy calls and for finding why a
// one-shot call got no proxy, the same way the library reaches the bus, so
// that both report the same reasons.

// velmorctl's own calls wait as long as the --timeout watchdog lets them,
// so that a long --timeout is not cut short by GIO's default of 25 s and a
// short one always ends the same way. The library's one-shot calls keep
// that default.
constexpr int kCallTimeout = G_MAXINT;

GDBusConnection *
open_bus(GError **error)
{
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (address == nullptr)
  {
    g_prefix_error(error, "Failed to find the system bus: ");
    return nullptr;
  }
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                           | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  if (connection == nullptr)
    g_prefix_error(error, "Failed to connect to bus at %s: ", address);
  return connection;
}

Velmor *
proxy_on(GDBusConnection *connection, GDBusProxyFlags flags, GError **error)
{
  Velmor *proxy = velmor__proxy_new_sync(connection, flags, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
                                         nullptr, error);
  if (proxy == nullptr)
    g_dbus_error_strip_remote_error(*error);
  else
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), kCallTimeout);
  return proxy;
}

// The library reports only that it got no proxy. Takes its steps again on a
// connection of our own to learn the reason from GIO and the bus.
std::string
no_proxy_reason()
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = open_bus(&error);
  if (connection == nullptr)
    return error->message;
  // A failed activation fails the proxy only on dbus-daemon ("Error calling
  // StartServiceByName for NAME: ..."). dbus-broker answers it with
  // ServiceUnknown, which GIO takes for a name that may still appear: the
  // proxy is made, and the call itself reports the bus's answer.
  g_autoptr(Velmor) proxy = proxy_on(connection, G_DBUS_PROXY_FLAGS_NONE, &error);
  if (proxy == nullptr)
    return error->message;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", VELMOR_SERVICE_NAME), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeout, nullptr, &error);
  if (reply == nullptr)
  {
    g_dbus_error_strip_remote_error(error);
    return std::string("the bus does not answer: ") + error->message;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  if (!owned)
    return "the name " VELMOR_SERVICE_NAME " has no owner";
  return "no reason found: the bus and the service answer now";
}

Velmor *
make_proxy(GError **error)
{
  g_autoptr(GDBusConnection) connection = open_bus(error);
  Velmor *proxy = connection == nullptr
                      ? nullptr
                      : proxy_on(connection,
                                 GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES
                                                 | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
                                 error);
  if (proxy == nullptr)
    g_prefix_error(error, "Failed to get velmor proxy: ");
  return proxy;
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

using Run = GVariant *(*)(const Args &a, GError **error);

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

struct CommandOption
{
  const char *name;
  const char *help;
  unsigned flag;
};

const CommandOption kClearUserFieldsOptions[] = {
  { "--passwd", "remove the password", kClearPasswd },
  { "--secondary-grps", "empty the list of secondary groups", kClearSecondary },
  { "--comment", "empty the comment", kClearComment },
};

constexpr int kAny = -1;
constexpr int kNoSecret = -1;

struct Command
{
  const char *name;
  const char *usage;
  const char *summary; // one line, for --help and help COMMAND
  const char *method;  // D-Bus method whose out names label the result; NULL: none
  int min_args;
  int max_args; // kAny: no limit
  int secret;   // the argument that "-" reads from standard input, or kNoSecret
  Run run;      // NULL for monitor and help
  std::span<const CommandOption> options = {};
};

// clang-format off
const Command kCommands[] = {
  {"get-network-speed-duplex", "", "Print the link speed, duplex mode and autonegotiation of the network port", "GetNetworkSpeedDuplex", 0, 0, kNoSecret, run_get_network_speed_duplex},
  {"read-log-file", "NAME", "Print the file NAME of the device's log folder", "ReadLogFile", 1, 1, kNoSecret, run_read_log_file},
  {"set-time-of-day", "SECONDS [USEC]", "Set the device clock to SECONDS (and USEC) since the epoch", "SetTimeOfDay", 1, 2, kNoSecret, run_set_time_of_day},
  {"update-release-file", "STR", "Update the release file with the reset string STR", "UpdateReleaseFile", 1, 1, kNoSecret, run_update_release_file},
  {"reboot", "", "Reboot the device", "Reboot", 0, 0, kNoSecret, run_reboot},
  {"restart-httpd", "", "Restart the device's HTTP server", "RestartHTTPD", 0, 0, kNoSecret, run_restart_httpd},
  {"rtspread-config", "", "Make the RTSP server reread its configuration", "RTSPReadConfig", 0, 0, kNoSecret, run_rtspread_config},
  {"iod", "ARG...", "Call Iod with the arguments ARG...", "Iod", 1, kAny, kNoSecret, run_iod},
  {"digest", "USER [REALM HA1]", "Store USER's HTTP digest credentials, or remove them when only USER is given", "Digest", 1, kAny, 2, run_digest},
  {"auth-user-basic", "USER PASSWORD", "Check USER's password; exit status 0 when it matches", "AuthUserBasic", 2, 2, 1, run_auth_user_basic},
  {"adj-time", "SEC USEC", "Adjust the device clock by SEC seconds and USEC microseconds", "AdjTime", 2, 2, kNoSecret, run_adj_time},
  {"notify-time-sync", "", "Tell the service that the clock was synchronised", "NotifyTimeSync", 0, 0, kNoSecret, run_notify_time_sync},
  {"check-user", "USER", "Print whether the user USER exists", "CheckUser", 1, 1, kNoSecret, run_check_user},
  {"check-group", "GROUP", "Print whether the group GROUP exists", "CheckGroup", 1, 1, kNoSecret, run_check_group},
  {"add-system-user", "USER PASSWD PRIMARY SECONDARY,... SHELL COMMENT", "Add a system user (uid below 1000)", "AddSystemUser", 6, 6, 1, run_add_system_user},
  {"modify-user", "USER PASSWD PRIMARY SECONDARY,... SHELL COMMENT", "Change a user; an empty argument leaves that field as it is", "ModifyUser", 6, 6, 1, run_modify_user},
  {"clear-user-fields", "USER [--passwd] [--secondary-grps] [--comment]", "Remove USER's password, secondary groups or comment", "ClearUserFields", 1, 1, kNoSecret, run_clear_user_fields, kClearUserFieldsOptions},
  {"add-user", "USER PASSWD PRIMARY SECONDARY COMMENT", "Add a user with the next free uid from 1000", "AddUser", 5, 5, 1, run_add_user},
  {"add-uid-user", "USER PASSWD PRIMARY SECONDARY COMMENT UID", "Add a user with the uid UID", "AddUidUser", 6, 6, 1, run_add_uid_user},
  {"remove-user", "USER", "Remove the user USER", "RemoveUser", 1, 1, kNoSecret, run_remove_user},
  {"get-user", "USER", "Print USER's password flag, groups, comment and uid", "GetUser", 1, 1, kNoSecret, run_get_user},
  {"chpasswd-user", "USER PASSWD", "Change USER's password", "ChpasswdUser", 2, 2, 1, run_chpasswd_user},
  {"add-group", "GROUP", "Add the group GROUP", "AddGroup", 1, 1, kNoSecret, run_add_group},
  {"remove-group", "GROUP", "Remove the group GROUP, also from every user", "RemoveGroup", 1, 1, kNoSecret, run_remove_group},
  {"get-group", "GROUP", "Print GROUP's gid and members", "GetGroup", 1, 1, kNoSecret, run_get_group},
  {"get-group-list", "", "Print the names of all groups", "GetGroupList", 0, 0, kNoSecret, run_get_group_list},
  {"get-digest-list", "", "Print the users that have digest credentials", "GetDigestList", 0, 0, kNoSecret, run_get_digest_list},
  {"get-group-list-full", "", "Print every group with its gid and members", "GetGroupListFull", 0, 0, kNoSecret, run_get_group_list_full},
  {"get-user-list", "", "Print the names of all users", "GetUserList", 0, 0, kNoSecret, run_get_user_list},
  {"read-bootblock-param", "NAME", "Print the boot-block parameter NAME", "ReadBootblockParam", 1, 1, kNoSecret, run_read_bootblock_param},
  {"add-bootblock-param", "NAME VALUE", "Set the boot-block parameter NAME to VALUE", "AddBootblockParam", 2, 2, kNoSecret, run_add_bootblock_param},
  {"read-serno", "", "Print the device's serial number", "ReadSerno", 0, 0, kNoSecret, run_read_serno},
  {"disable-ecn", "", "Disable ECN on the device", "DisableEcn", 0, 0, kNoSecret, run_disable_ecn},
  {"restore-ecn", "", "Restore the device's ECN setting", "RestoreEcn", 0, 0, kNoSecret, run_restore_ecn},
  {"monitor", "", "Print a line for every UserDatabaseUpdated signal until interrupted", nullptr, 0, 0, kNoSecret, nullptr},
  {"help", "[COMMAND]", "Show the list of commands, or the usage of COMMAND", nullptr, 0, 1, kNoSecret, nullptr},
};
// clang-format on

const Command *
find_command(const char *name)
{
  for (const Command &c : kCommands)
    if (strcmp(c.name, name) == 0)
      return &c;
  return nullptr;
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

constexpr const char kOptionsUsage[] = "[OPTIONS]";

// clang-format off
constexpr const char kOptionsHelp[] =
    "  --system              use the system bus (default)\n"
    "  --session             use the session bus\n"
    "  --address ADDR        use the message bus at ADDR\n"
    "  --json                print each result as one JSON object\n"
    "  --timeout SECONDS     give up after SECONDS, connecting included (default 25)\n"
    "  --password-file FILE  read the secret given as \"-\" from the first line of FILE\n"
    "  -h, --help            show the help (of COMMAND, when one is given) and exit\n"
    "  --version             show the version and the service name and exit\n"
    "  --                    end the options: every later argument is an argument\n";
// clang-format on

void
print_command_line(FILE *out, const Command &c)
{
  fprintf(out, "%s%s%s", c.name, c.usage[0] != '\0' ? " " : "", c.usage);
}

void
print_help()
{
  printf("Usage: velmorctl %s COMMAND [ARG...]\n\n", kOptionsUsage);
  printf("Calls the %s service and prints the answer.\n\n", VELMOR_SERVICE_NAME);
  printf("Options:\n%s\n", kOptionsHelp);
  printf("Commands:\n");
  for (const Command &c : kCommands)
  {
    printf("  ");
    print_command_line(stdout, c);
    printf("\n      %s\n", c.summary);
  }
  printf("\nOptions may stand before or after the command; an argument that starts with\n"
         "\"-\" and a digit is a number, not an option.\n"
         "A password or HA1 is given as \"-\" and read from the first line of standard\n"
         "input, or of FILE with --password-file; an empty one is refused. One on the\n"
         "command line is refused, as every local user could read it there (an empty\n"
         "argument \"\" is not a secret and keeps its meaning).\n"
         "SECONDARY,... is a comma-separated list of groups (\"\" for none).\n"
         "With --session or --address, velmorctl sets DBUS_SYSTEM_BUS_ADDRESS of its own\n"
         "process to that bus, because the library's one-shot calls use the system bus.\n"
         "--timeout bounds the whole command; monitor is bounded only until it listens.\n"
         "On a terminal, control characters in the output and in error messages are\n"
         "shown escaped (\\x1b); a pipe or file gets the text as the service sent it.\n"
         "Exit status: 0 success, 1 the call failed, 2 wrong arguments.\n"
         "See velmorctl(1) for more.\n");
}

void
print_command_help(const Command &c)
{
  printf("Usage: velmorctl [OPTIONS] ");
  print_command_line(stdout, c);
  printf("\n\n%s.\n", c.summary);
  if (c.method != nullptr)
    printf("Calls %s.%s.\n", VELMOR_SERVICE_NAME, c.method);
  if (c.secret != kNoSecret)
  {
    const std::string what = argument_name(c, c.secret);
    printf("%s is given as \"-\" and read from the first line of standard input (without\n"
           "echo on a terminal), or of FILE with --password-file; an empty one is refused,\n"
           "and so is one written on the command line.\n",
           what.c_str());
  }
  if (strstr(c.usage, "SECONDARY") != nullptr)
    printf("SECONDARY is a comma-separated list of groups (\"\" for none).\n");
  if (!c.options.empty())
  {
    printf("\nOptions of %s:\n", c.name);
    for (const CommandOption &o : c.options)
      printf("  %-18s%s\n", o.name, o.help);
  }
  printf("\nCommon options:\n%s", kOptionsHelp);
}

void
print_version()
{
  printf("velmorctl (libvelmor) %s\n", VELMOR_TOOLS_VERSION);
  printf("service %s at %s\n", VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH);
}

int
usage_failure(const char *message, const Command *command)
{
  g_printerr("velmorctl: %s\n", message);
  if (command != nullptr)
  {
    g_printerr("Usage: velmorctl [OPTIONS] ");
    print_command_line(stderr, *command);
    g_printerr("\nTry 'velmorctl help %s' for more.\n", command->name);
  }
  else
  {
    g_printerr("Usage: velmorctl %s COMMAND [ARG...]\n", kOptionsUsage);
    g_printerr("Try 'velmorctl --help' for the list of commands.\n");
  }
  return 2;
}

// --- Output ----------------------------------------------------------------
//
// The service's strings are data that nobody checked: a log file may hold
// escape sequences. On a terminal they would act, so there velmorctl shows
// control characters escaped; a pipe or a file gets the text exactly as the
// service gave it. Everything velmorctl prints goes through g_print or
// g_printerr, whose handlers apply this rule (help and version, which are
// velmorctl's own text, excepted).

bool stdout_is_tty = false;
bool stderr_is_tty = false;

// text as a terminal shows it: C0 controls except newline and tab, and DEL,
// as \xNN; C1 controls (U+0080 to U+009F, which terminals may obey too) as
// \u{NN}; a byte that is not part of UTF-8 as \xNN. All else unchanged.
std::string
terminal_safe(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  const char *p = text.data();
  const char *const end = p + text.size();
  char escape[16];
  while (p < end)
  {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    const bool bad = c == gunichar(-1) || c == gunichar(-2);
    const char *const next = bad ? p + 1 : g_utf8_next_char(p);
    if (bad || (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
    {
      snprintf(escape, sizeof escape, "\\x%02x", unsigned(guchar(*p)));
      out += escape;
    }
    else if (c >= 0x80 && c <= 0x9f)
    {
      snprintf(escape, sizeof escape, "\\u{%x}", unsigned(c));
      out += escape;
    }
    else
      out.append(p, next);
    p = next;
  }
  return out;
}

void
write_text(FILE *stream, bool tty, const char *text)
{
  if (tty)
  {
    const std::string shown = terminal_safe(text);
    fwrite(shown.data(), 1, shown.size(), stream);
  }
  else
    fputs(text, stream);
}

// Also keeps GLib from converting the text to the locale's character set:
// velmorctl writes UTF-8 as it is.
void
print_to_stdout(const gchar *text)
{
  write_text(stdout, stdout_is_tty, text);
}

void
print_to_stderr(const gchar *text)
{
  write_text(stderr, stderr_is_tty, text);
  fflush(stderr);
}

// The one writer of JSON strings, keys included. It escapes what RFC 8259
// requires (", \ and every code point below U+0020; json-glib 1.6 leaves
// U+001F raw) and what other readers trip on: DEL and the C1 controls
// (terminals), U+2028 and U+2029 (JavaScript).
void
append_json_string(GString *out, const char *text)
{
  g_autofree gchar *valid = g_utf8_make_valid(text, -1);
  g_string_append_c(out, '"');
  for (const char *p = valid; *p != '\0'; p = g_utf8_next_char(p))
  {
    const gunichar c = g_utf8_get_char(p);
    switch (c)
    {
    case '"':
      g_string_append(out, "\\\"");
      break;
    case '\\':
      g_string_append(out, "\\\\");
      break;
    case '\b':
      g_string_append(out, "\\b");
      break;
    case '\f':
      g_string_append(out, "\\f");
      break;
    case '\n':
      g_string_append(out, "\\n");
      break;
    case '\r':
      g_string_append(out, "\\r");
      break;
    case '\t':
      g_string_append(out, "\\t");
      break;
    default:
      if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
        g_string_append_printf(out, "\\u%04x", unsigned(c));
      else
        g_string_append_len(out, p, g_utf8_next_char(p) - p);
    }
  }
  g_string_append_c(out, '"');
}

// json-glib builds the values; velmorctl writes the text, so that every
// string passes append_json_string().
void
append_json(GString *out, JsonNode *node)
{
  switch (JSON_NODE_TYPE(node))
  {
  case JSON_NODE_OBJECT:
  {
    JsonObject *object = json_node_get_object(node);
    g_autoptr(GList) names = json_object_get_members(object); // in insertion order
    g_string_append_c(out, '{');
    for (GList *l = names; l != nullptr; l = l->next)
    {
      const char *name = static_cast<const char *>(l->data);
      if (l != names)
        g_string_append_c(out, ',');
      append_json_string(out, name);
      g_string_append_c(out, ':');
      append_json(out, json_object_get_member(object, name));
    }
    g_string_append_c(out, '}');
    return;
  }
  case JSON_NODE_ARRAY:
  {
    JsonArray *array = json_node_get_array(node);
    g_string_append_c(out, '[');
    for (guint i = 0; i < json_array_get_length(array); i++)
    {
      if (i != 0)
        g_string_append_c(out, ',');
      append_json(out, json_array_get_element(array, i));
    }
    g_string_append_c(out, ']');
    return;
  }
  case JSON_NODE_VALUE:
    switch (json_node_get_value_type(node))
    {
    case G_TYPE_STRING:
      append_json_string(out, json_node_get_string(node));
      return;
    case G_TYPE_BOOLEAN:
      g_string_append(out, json_node_get_boolean(node) ? "true" : "false");
      return;
    case G_TYPE_INT64:
      g_string_append_printf(out, "%" G_GINT64_FORMAT, json_node_get_int(node));
      return;
    case G_TYPE_DOUBLE:
      if (std::isfinite(json_node_get_double(node)))
      {
        char number[G_ASCII_DTOSTR_BUF_SIZE];
        g_string_append(out, g_ascii_dtostr(number, sizeof number, json_node_get_double(node)));
        return;
      }
      break;
    default:
      break;
    }
    break;
  case JSON_NODE_NULL:
    break;
  }
  g_string_append(out, "null");
}

void
print_json_object(JsonNode *root)
{
  g_autoptr(GString) text = g_string_new(nullptr);
  append_json(text, root);
  g_print("%s\n", text->str);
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
      g_print("%s (gid %s): %s\n", g_variant_get_string(name, nullptr), plain_inline(gid).c_str(),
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
        g_print("%s\n", *p);
      return;
    }
    const std::string text = plain_inline(value);
    g_print("%s%s", text.c_str(), text.empty() || text.back() != '\n' ? "\n" : "");
    return;
  }
  for (gsize i = 0; i < n; i++)
  {
    g_autoptr(GVariant) value = g_variant_get_child_value(result, i);
    g_print("%s: %s\n", method->out_args[i]->name, plain_inline(value).c_str());
  }
}

// --- The time limit --------------------------------------------------------
//
// Nothing else bounds a connection: GIO waits for ever on a socket that
// accepts but never authenticates, and so does the library's one-shot
// layer, which takes the shared system bus inside. A thread of its own ends
// velmorctl when the command is not done after --timeout seconds.

constexpr guint64 kMaxTimeout = 86400;

class Watchdog
{
public:
  explicit Watchdog(int seconds)
      : seconds_(seconds), deadline_(g_get_monotonic_time() + seconds * G_TIME_SPAN_SECOND)
  {
    g_mutex_init(&mutex_);
    g_cond_init(&cond_);
    thread_ = g_thread_new("velmorctl-timeout", run, this);
  }
  ~Watchdog()
  {
    disarm();
    g_cond_clear(&cond_);
    g_mutex_clear(&mutex_);
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

  // Once the command is done (or monitor listens): no time limit from now.
  void
  disarm()
  {
    if (thread_ == nullptr)
      return;
    g_mutex_lock(&mutex_);
    disarmed_ = true;
    g_cond_signal(&cond_);
    g_mutex_unlock(&mutex_);
    g_thread_join(thread_);
    thread_ = nullptr;
  }

private:
  static gpointer
  run(gpointer data)
  {
    Watchdog *self = static_cast<Watchdog *>(data);
    g_mutex_lock(&self->mutex_);
    while (!self->disarmed_)
      if (!g_cond_wait_until(&self->cond_, &self->mutex_, self->deadline_))
        break;
    if (!self->disarmed_)
    {
      // Still holding the mutex: disarm() cannot race the exit. write(),
      // not stdio: the main thread may hold stderr's lock.
      char message[64];
      const int n
          = snprintf(message, sizeof message, "velmorctl: timed out after %d s\n", self->seconds_);
      const ssize_t ignored = write(STDERR_FILENO, message, size_t(n));
      (void)ignored;
      _exit(1);
    }
    g_mutex_unlock(&self->mutex_);
    return nullptr;
  }

  const int seconds_;
  const gint64 deadline_;
  GMutex mutex_;
  GCond cond_;
  bool disarmed_ = false;
  GThread *thread_ = nullptr;
};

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
  {
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "signal");
    json_builder_add_string_value(builder, "UserDatabaseUpdated");
    json_builder_end_object(builder);
    g_autoptr(JsonNode) root = json_builder_get_root(builder);
    print_json_object(root);
    return;
  }
  g_print("user-database-updated\n");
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

// The time limit holds until the monitor listens: a monitor is meant to
// run until it is stopped.
int
run_monitor(bool json, Watchdog &watchdog)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = open_bus(&error);
  g_autoptr(Velmor) proxy
      = connection == nullptr
            ? nullptr
            : proxy_on(connection, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, &error);
  if (proxy == nullptr)
  {
    g_printerr("velmorctl: Failed to get velmor proxy: %s\n", error->message);
    return 1;
  }

  Monitor m{ g_main_loop_new(nullptr, FALSE), json };
  g_signal_connect(proxy, "user-database-updated", G_CALLBACK(on_database_updated), &m);
  g_signal_connect(connection, "closed", G_CALLBACK(on_monitor_closed), &m);
  const guint int_id = g_unix_signal_add(SIGINT, on_interrupt, &m);
  const guint term_id = g_unix_signal_add(SIGTERM, on_interrupt, &m);

  // A round trip to the bus: once it returns, the bus has the proxy's match
  // rule, so no signal sent from now on can be missed.
  g_autoptr(GVariant) id = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeout, nullptr, &error);
  if (id == nullptr)
  {
    g_printerr("velmorctl: %s\n", error->message);
    return 1;
  }
  watchdog.disarm();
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
    // A log line may quote the service; on a terminal it goes the way of
    // every error message. (Before GLib 2.68 nothing tells which lines the
    // default writer would drop, so there they go to it as they are.)
#if GLIB_CHECK_VERSION(2, 68, 0)
  if (stderr_is_tty)
  {
    const char *domain = nullptr;
    for (gsize i = 0; i < n_fields; i++)
      if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0)
        domain = static_cast<const char *>(fields[i].value);
    if (g_log_writer_default_would_drop(level, domain))
      return G_LOG_WRITER_HANDLED;
    g_autofree gchar *line = g_log_writer_format_fields(level, fields, n_fields, FALSE);
    g_printerr("%s\n", line);
    return G_LOG_WRITER_HANDLED;
  }
#endif
  return g_log_writer_default(level, fields, n_fields, user_data);
}

// --- The command line ------------------------------------------------------

enum class Bus
{
  system,
  session,
  address
};

struct CommandLine
{
  Bus bus = Bus::system;
  const char *address = nullptr;
  bool json = false;
  bool help = false;
  bool version = false;
  int timeout = 25; // seconds: GIO's default for a D-Bus call
  const char *password_file = nullptr;
  int buses_named = 0;
  std::vector<const char *> words;           // the command and its arguments
  std::vector<const char *> command_options; // left for the command to claim
};

// A word that is an argument although it starts with "-": "-" itself (a
// secret on standard input) and negative numbers.
bool
is_option(const char *word)
{
  return word[0] == '-' && word[1] != '\0' && !g_ascii_isdigit(word[1]);
}

// Whether argv[i] is the option name with a value, as "name VALUE" or
// "name=VALUE"; value is then the value, or nullptr when there is none.
bool
valued_option(const char *name, int argc, char **argv, int &i, const char *&value)
{
  const char *word = argv[i];
  const size_t n = strlen(name);
  if (strncmp(word, name, n) != 0 || (word[n] != '\0' && word[n] != '='))
    return false;
  if (word[n] == '=')
    value = word + n + 1;
  else
    value = i + 1 < argc ? argv[++i] : nullptr;
  return true;
}

// Sorts argv into options and words; false (with message) on a malformed
// option. Options the command may own are kept for later.
bool
parse_command_line(int argc, char **argv, CommandLine &line, std::string &message)
{
  bool options_ended = false;
  for (int i = 1; i < argc; i++)
  {
    const char *word = argv[i];
    const char *value = nullptr;
    if (options_ended || !is_option(word))
      line.words.push_back(word);
    else if (strcmp(word, "--") == 0)
      options_ended = true;
    else if (strcmp(word, "-h") == 0 || strcmp(word, "--help") == 0)
      line.help = true;
    else if (strcmp(word, "--version") == 0)
      line.version = true;
    else if (strcmp(word, "--json") == 0)
      line.json = true;
    else if (strcmp(word, "--system") == 0)
      line.bus = Bus::system, line.buses_named++;
    else if (strcmp(word, "--session") == 0)
      line.bus = Bus::session, line.buses_named++;
    else if (valued_option("--address", argc, argv, i, value))
    {
      // "" is no address: a usage error, like a missing one.
      if (value == nullptr || value[0] == '\0')
      {
        message = "--address needs a bus address";
        return false;
      }
      line.address = value;
      line.bus = Bus::address, line.buses_named++;
    }
    else if (valued_option("--timeout", argc, argv, i, value))
    {
      guint64 seconds = 0;
      if (value == nullptr
          || !g_ascii_string_to_unsigned(value, 10, 1, kMaxTimeout, &seconds, nullptr))
      {
        message
            = "--timeout needs a whole number of seconds from 1 to " + std::to_string(kMaxTimeout);
        return false;
      }
      line.timeout = int(seconds);
    }
    else if (valued_option("--password-file", argc, argv, i, value))
    {
      if (value == nullptr || value[0] == '\0')
      {
        message = "--password-file needs a file name";
        return false;
      }
      line.password_file = value;
    }
    else
      line.command_options.push_back(word);
  }
  return true;
}

// Points DBUS_SYSTEM_BUS_ADDRESS at the chosen bus before GIO opens any.
int
choose_bus(const CommandLine &line)
{
  g_autoptr(GError) error = nullptr;
  if (line.bus == Bus::session)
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
  else if (line.bus == Bus::address)
  {
    if (!g_dbus_is_supported_address(line.address, &error))
    {
      g_autofree gchar *message = g_strdup_printf("bad bus address: %s", error->message);
      return usage_failure(message, nullptr);
    }
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", line.address, TRUE);
  }
  return 0;
}

} // namespace

int
main(int argc, char **argv)
{
  stdout_is_tty = isatty(STDOUT_FILENO);
  stderr_is_tty = isatty(STDERR_FILENO);
  g_set_print_handler(print_to_stdout);
  g_set_printerr_handler(print_to_stderr);
  g_log_set_writer_func(log_writer, nullptr, nullptr);

  CommandLine line;
  std::string message;
  if (!parse_command_line(argc, argv, line, message))
    return usage_failure(message.c_str(), nullptr);

  const Command *command = line.words.empty() ? nullptr : find_command(line.words[0]);
  if (!line.words.empty() && command == nullptr)
  {
    g_autofree gchar *unknown = g_strdup_printf("unknown command \"%s\"", line.words[0]);
    return usage_failure(unknown, nullptr);
  }

  // "help COMMAND" is "COMMAND --help"; neither calls anything.
  const bool help_command = command != nullptr && strcmp(command->name, "help") == 0;
  if (line.help || help_command)
  {
    const Command *topic = command;
    if (help_command)
    {
      if (line.words.size() > 2)
        return usage_failure("wrong number of arguments", command);
      topic = line.words.size() == 2 ? find_command(line.words[1]) : nullptr;
      if (line.words.size() == 2 && topic == nullptr)
      {
        g_autofree gchar *unknown = g_strdup_printf("unknown command \"%s\"", line.words[1]);
        return usage_failure(unknown, nullptr);
      }
    }
    if (topic != nullptr)
      print_command_help(*topic);
    else
      print_help();
    return 0;
  }
  if (line.version)
  {
    print_version();
    return 0;
  }

  unsigned flags = 0;
  for (const char *option : line.command_options)
  {
    const CommandOption *known = nullptr;
    if (command != nullptr)
      for (const CommandOption &o : command->options)
        if (strcmp(o.name, option) == 0)
          known = &o;
    if (known == nullptr)
    {
      g_autofree gchar *unknown = g_strdup_printf("unknown option \"%s\"", option);
      return usage_failure(unknown, command);
    }
    flags |= known->flag;
  }
  if (line.buses_named > 1)
    return usage_failure("choose one of --system, --session and --address", nullptr);
  if (command == nullptr)
    return usage_failure("no command given", nullptr);

  constexpr int first_arg = 1; // words[0] is the command
  const int nargs = int(line.words.size()) - first_arg;
  if (nargs < command->min_args || (command->max_args != kAny && nargs > command->max_args))
    return usage_failure("wrong number of arguments", command);

  // D-Bus strings are UTF-8; the library would refuse anything else with a
  // precondition report, so say it as a usage error instead.
  for (int i = first_arg; i < int(line.words.size()); i++)
    if (!g_utf8_validate(line.words[i], -1, nullptr))
    {
      g_autofree gchar *bad = g_strdup_printf("argument %d is not valid UTF-8", i);
      return usage_failure(bad, command);
    }

  // A secret is "-" and read now, before any bus is opened, so that a
  // refused one costs no call; "" is no secret and keeps its meaning (no
  // password, or the password unchanged).
  std::vector<const char *> args(line.words.begin() + first_arg, line.words.end());
  args.push_back(nullptr);
  const int secret_at
      = command->secret != kNoSecret && command->secret < nargs ? command->secret : -1;
  const bool read_one = secret_at >= 0 && strcmp(args[secret_at], "-") == 0;
  if (secret_at >= 0 && !read_one && args[secret_at][0] != '\0')
  {
    const std::string what = argument_name(*command, secret_at);
    const std::string refusal
        = what + " on the command line refused: " + (what == "HA1" ? "HA1 values" : "passwords")
          + " on the command line are visible to other users; give - to read it from standard "
            "input, or --password-file FILE";
    return usage_failure(refusal.c_str(), command);
  }
  if (line.password_file != nullptr && !read_one)
    return usage_failure("--password-file reads the secret argument given as \"-\", and there "
                         "is none",
                         command);
  Secret secret;
  g_autoptr(GError) error = nullptr;
  if (read_one)
  {
    const std::string what = argument_name(*command, secret_at);
    bool ok = false;
    if (line.password_file == nullptr)
      ok = read_secret(STDIN_FILENO, what.c_str(), "standard input", secret, &error);
    else if (const int fd = open(line.password_file, O_RDONLY | O_CLOEXEC | O_NOCTTY); fd < 0)
      g_set_error(&error, USAGE_ERROR, 0, "cannot open the password file %s: %s",
                  line.password_file, g_strerror(errno));
    else
    {
      ok = read_secret(fd, what.c_str(), line.password_file, secret, &error);
      close(fd);
    }
    if (!ok)
      return usage_failure(error->message, command);
    args[secret_at] = secret.s->str;
  }

  if (const int status = choose_bus(line); status != 0)
    return status;

  // From here on, the time limit holds (a prompt above does not count).
  // Not earlier: choose_bus() sets the environment, which a process with
  // threads must not do.
  Watchdog watchdog(line.timeout);

  if (command->run == nullptr)
    return run_monitor(line.json, watchdog);

  g_autoptr(GVariant) result = command->run(Args{ args.data(), nargs, flags }, &error);
  if (result == nullptr && g_error_matches(error, VELMOR_LIB_ERROR, VELMOR_LIB_ERROR_NO_PROXY))
  {
    // Like busctl's "Failed to connect to bus: ...": say why.
    const std::string reason = no_proxy_reason();
    watchdog.disarm();
    g_printerr("velmorctl: %s: %s\n", error->message, reason.c_str());
    return 1;
  }
  watchdog.disarm();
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
  if (line.json)
    print_json(method, result);
  else
    print_plain(method, result);
  return 0;
}
