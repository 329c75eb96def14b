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
#include "interface_contract.hpp"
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
#include <tuple>
#include <type_traits>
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

// --- What the runs share ------------------------------------------------------

// Argument i as an integer in [min, max]; the error names it by its usage
// word.
bool
number(const Args &a, int i, gint64 min, gint64 max, gint64 &out, GError **error)
{
  if (g_ascii_string_to_signed(a.argv[i], 10, min, max, &out, nullptr))
    return true;
  g_set_error(error, USAGE_ERROR, 0,
              "%s must be an integer in [%" G_GINT64_FORMAT ", %" G_GINT64_FORMAT "]: \"%s\"",
              argument_name(*a.command, i).c_str(), min, max, a.argv[i]);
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

// --- Runs from the method table ------------------------------------------------
//
// A run takes the command's words as its method's in values, by the type
// mapping of the method table: a string as it is; a list as comma-separated
// words, or as every word when it is the method's only argument; a uid as a
// number in its range. It calls the function that its row of the command
// table names, whose type the compiler checks against the method's row, and
// returns the out values as the tuple of the row's out format. Where a
// one-shot function reduces the answer to success or failure (reboot,
// restart-httpd, iod) the tuple is empty. A secret given as "-" has already
// been read into its argument.

// The words of a call, and the lists made of them until the call is done.
struct Words
{
  const Args &a;
  GError **error;
  bool ok = true;
  std::vector<GStrv> lists = {};
  Words(const Args &args, GError **e) : a(args), error(e) {}
  Words(const Words &) = delete;
  Words &operator=(const Words &) = delete;
  ~Words()
  {
    for (GStrv list : lists)
      g_strfreev(list);
  }
};

// In value J of method M, from the words.
template <std::size_t M, std::size_t J>
std::tuple_element_t<J, typename velmor::Derived<M>::InTypes>
in_value(Words &w)
{
  constexpr const velmor::ArgList &in = velmor::kMethods[M].in;
  constexpr velmor::Sig sig = velmor::sig_of(in.items[J].signature);
  static_assert(sig == velmor::Sig::s || sig == velmor::Sig::as || sig == velmor::Sig::u,
                "no command word makes an in value of this signature");
  if constexpr (sig == velmor::Sig::s)
    return w.a.argv[J];
  else if constexpr (sig == velmor::Sig::as && in.size == 1)
    return w.a.argv;
  else if constexpr (sig == velmor::Sig::as)
    return w.lists.emplace_back(split_list(w.a.argv[J]));
  else
  {
    gint64 value = 0;
    w.ok = w.ok && number(w.a, int(J), 0, G_MAXUINT32, value, w.error);
    return guint(value);
  }
}

// An out value's own release, as the type mapping gives it.
void
release(gint)
{
}
void
release(guint)
{
}
void
release(gchar *text)
{
  g_free(text);
}
void
release(gchar **list)
{
  g_strfreev(list);
}
void
release(GVariant *value)
{
  if (value != nullptr)
    g_variant_unref(value);
}

// The out values of a call, released with it.
template <typename... T> struct OutValues
{
  std::tuple<T...> values = {};
  OutValues() = default;
  OutValues(const OutValues &) = delete;
  OutValues &operator=(const OutValues &) = delete;
  ~OutValues()
  {
    std::apply([](auto &...value) { (release(value), ...); }, values);
  }
};

template <std::size_t M, typename In = typename velmor::Derived<M>::InTypes,
          typename Out = typename velmor::Derived<M>::OutTypes>
struct Calls;

template <std::size_t M, typename... In, typename... Out>
struct Calls<M, std::tuple<In...>, std::tuple<Out...>>
{
  using Row = velmor::Derived<M>;
  // The functions of the row: the blocking proxy call, the one-shot
  // function, and a one-shot function that keeps no out value.
  using ProxyCall = gboolean (*)(Velmor *, In..., Out..., GCancellable *, GError **);
  using OneShot = gboolean (*)(In..., Out..., GError **);
  using Reduced = gboolean (*)(In..., GError **);

  template <std::size_t... J>
  static bool
  in_values(Words &w, std::tuple<In...> &ins, std::index_sequence<J...>)
  {
    ins = std::tuple<In...>{ in_value<M, J>(w)... }; // in order, left to right
    return w.ok;
  }

  // The out values as the row's out tuple.
  static GVariant *
  out_tuple(OutValues<std::remove_pointer_t<Out>...> &outs)
  {
    return std::apply([](auto... value)
                      { return g_variant_new(Row::out_format.c_str(), value...); },
                      outs.values);
  }

  template <auto Call>
  static GVariant *
  by_proxy(const Args &a, GError **error)
  {
    static_assert(std::is_same_v<decltype(Call), ProxyCall>,
                  "the proxy call's parameters are not the method's in and out arguments");
    Words words(a, error);
    std::tuple<In...> ins;
    if (!in_values(words, ins, std::index_sequence_for<In...>()))
      return nullptr;
    g_autoptr(Velmor) proxy = make_proxy(error);
    OutValues<std::remove_pointer_t<Out>...> outs;
    const auto call = [&](auto &...out) {
      return std::apply([&](In... in) { return Call(proxy, in..., &out..., nullptr, error); }, ins);
    };
    if (proxy == nullptr || !std::apply(call, outs.values))
      return nullptr;
    return out_tuple(outs);
  }

  template <auto Call>
  static GVariant *
  one_shot(const Args &a, GError **error)
  {
    constexpr bool keeps_out = std::is_same_v<decltype(Call), OneShot>;
    static_assert(keeps_out || std::is_same_v<decltype(Call), Reduced>,
                  "the one-shot function's parameters are not the method's in arguments, "
                  "followed by its out arguments or by none");
    Words words(a, error);
    std::tuple<In...> ins;
    if (!in_values(words, ins, std::index_sequence_for<In...>()))
      return nullptr;
    if constexpr (!keeps_out || sizeof...(Out) == 0)
    {
      const gboolean ok = std::apply([&](In... in) { return Call(in..., error); }, ins);
      return empty_or_null(ok, error, Row::row.name.data());
    }
    else
    {
      OutValues<std::remove_pointer_t<Out>...> outs;
      const auto call = [&](auto &...out)
      { return std::apply([&](In... in) { return Call(in..., &out..., error); }, ins); };
      if (!std::apply(call, outs.values))
        return nullptr;
      return out_tuple(outs);
    }
  }
};

// --- The runs the method table cannot give ---------------------------------
//
// The clock's one-shot functions take a struct timeval, which the row's two
// int arguments do not describe (and the USEC of set-time-of-day may be
// left out); the booleans of ClearUserFields come from the command's own
// options, not from its words.

GVariant *
run_set_time_of_day(const Args &a, GError **error)
{
  gint64 sec = 0, usec = 0;
  if (!number(a, 0, G_MININT32, G_MAXINT32, sec, error)
      || (a.argc > 1 && !number(a, 1, G_MININT32, G_MAXINT32, usec, error)))
    return nullptr;
  struct timeval tv = { time_t(sec), suseconds_t(usec) };
  return empty_or_null(velmor_set_time_of_day(&tv, nullptr, error), error, "SetTimeOfDay");
}

GVariant *
run_adj_time(const Args &a, GError **error)
{
  gint64 sec = 0, usec = 0;
  if (!number(a, 0, G_MININT32, G_MAXINT32, sec, error)
      || !number(a, 1, G_MININT32, G_MAXINT32, usec, error))
    return nullptr;
  struct timeval tv = { time_t(sec), suseconds_t(usec) };
  return empty_or_null(velmor_adj_time(&tv, nullptr, error), error, "AdjTime");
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
  g_autoptr(GVariant) result = command->run(Args{ args.data(), nargs, flags, command }, &error);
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
