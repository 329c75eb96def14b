// SPDX-License-Identifier: LGPL-2.1-or-later
// velmor-test-broker: a private dbus-broker behind dbus-daemon's command line
// (--config-file, --nofork, --print-address, --address), so that every test
// that starts a bus can run on either daemon.
//
// dbus-broker-launch expects systemd: its listening socket by socket
// activation, a journal to log to, and a systemd manager on the bus that
// starts activated services as transient units. This program provides all
// three, and touches none of the machine's own:
//   - it creates and binds the socket and passes it as fd 3 (LISTEN_FDS);
//   - the launcher runs in a mount namespace of its own, with a tmpfs on
//     /run whose journal socket this program reads (warnings go to stderr),
//     under a sentinel that ends it when this program ends, however it ends;
//   - it owns org.freedesktop.systemd1 on the new bus (where the policy lets
//     it) and answers LoadUnit and StartTransientUnit by running the
//     service's command itself, reporting the job and the unit's end as
//     systemd does, so that activation works and fails as on a real system.
//
// As root, the launcher drops to the configuration's <user> as dbus-daemon
// does; other users get a user namespace for the mount namespace.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr char kSystemdName[] = "org.freedesktop.systemd1";
constexpr char kSystemdPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";

// The part of systemd's manager interface that dbus-broker-launch uses.
constexpr char kManagerXml[] = "<node><interface name='org.freedesktop.systemd1.Manager'>"
                               "<method name='LoadUnit'>"
                               "<arg type='s' direction='in'/>"
                               "<arg type='o' direction='out'/></method>"
                               "<method name='StartUnit'>"
                               "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
                               "<arg type='o' direction='out'/></method>"
                               "<method name='StartTransientUnit'>"
                               "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
                               "<arg type='a(sv)' direction='in'/>"
                               "<arg type='a(sa(sv))' direction='in'/>"
                               "<arg type='o' direction='out'/></method>"
                               "<signal name='JobRemoved'>"
                               "<arg type='u'/><arg type='o'/><arg type='s'/><arg type='s'/>"
                               "</signal>"
                               "</interface></node>";

struct Options
{
  std::string config;
  std::string address; // --address, else the configuration's <listen>
  int print_fd = -1;   // -1: do not print
};

struct State
{
  Options options;
  std::string socket_path;
  std::string address;
  std::string runtime_dir;
  std::string bus_type = "session";
  pid_t sentinel = 0; // runs the launcher (spawn_launcher)
  int exit_status = 0;
  GMainLoop *loop = nullptr;
  GDBusConnection *bus = nullptr;
  guint job_counter = 0;
  std::map<GPid, std::string> services; // pid -> unit name
};

State g_state;

[[noreturn]] void
fail(const std::string &message)
{
  g_printerr("velmor-test-broker: %s\n", message.c_str());
  exit(1);
}

bool
parse_options(int argc, char **argv, Options &options)
{
  for (int i = 1; i < argc; i++)
  {
    const std::string arg = argv[i];
    auto value = [&](const char *name, std::string &out)
    {
      const std::string eq = std::string(name) + "=";
      if (arg.compare(0, eq.size(), eq) == 0)
        out = arg.substr(eq.size());
      else if (arg == name && i + 1 < argc)
        out = argv[++i];
      else
        return false;
      return true;
    };
    std::string fd;
    if (value("--config-file", options.config) || value("--address", options.address))
      continue;
    if (arg == "--nofork")
      continue;
    if (arg == "--print-address")
      options.print_fd = 1;
    else if (value("--print-address", fd))
      options.print_fd = atoi(fd.c_str());
    else
    {
      g_printerr("velmor-test-broker: unknown option %s\n", arg.c_str());
      return false;
    }
  }
  return !options.config.empty();
}

// The first <listen> and the <type> of the configuration (dbus-broker-launch
// ignores <listen>: the socket is ours to make).
struct ConfigScan
{
  std::string element; // the element whose text is being read
  std::string listen, type;
};

void
read_config(const std::string &path, std::string &listen, std::string &type)
{
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &text, &len, nullptr))
    fail("cannot read " + path);
  GMarkupParser parser = {};
  parser.start_element
      = [](GMarkupParseContext *, const gchar *name, const gchar **, const gchar **, gpointer data,
           GError **) { static_cast<ConfigScan *>(data)->element = name; };
  parser.end_element = [](GMarkupParseContext *, const gchar *, gpointer data, GError **)
  { static_cast<ConfigScan *>(data)->element.clear(); };
  parser.text = [](GMarkupParseContext *, const gchar *chars, gsize n, gpointer data, GError **)
  {
    ConfigScan *scan = static_cast<ConfigScan *>(data);
    std::string *target = scan->element == "listen" && scan->listen.empty() ? &scan->listen
                          : scan->element == "type"                         ? &scan->type
                                                                            : nullptr;
    if (target != nullptr)
    {
      g_autofree gchar *value = g_strstrip(g_strndup(chars, n));
      *target = value;
    }
  };
  ConfigScan scan;
  g_autoptr(GMarkupParseContext) context = g_markup_parse_context_new(&parser, {}, &scan, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_markup_parse_context_parse(context, text, gssize(len), &error)
      || !g_markup_parse_context_end_parse(context, &error))
    fail(path + ": " + error->message);
  listen = scan.listen;
  if (!scan.type.empty())
    type = scan.type;
}

// unix:path=P, unix:dir=D or unix:tmpdir=D (a new name in D).
std::string
socket_path_for(const std::string &address)
{
  if (!g_str_has_prefix(address.c_str(), "unix:"))
    fail("not a unix address: " + address);
  const std::string params = address.substr(strlen("unix:"));
  std::map<std::string, std::string> values;
  g_auto(GStrv) pairs = g_strsplit(params.c_str(), ",", -1);
  for (gchar **p = pairs; *p != nullptr; p++)
  {
    const char *eq = strchr(*p, '=');
    if (eq == nullptr)
      continue;
    g_autofree gchar *value = g_uri_unescape_string(eq + 1, nullptr);
    values[std::string(*p, eq - *p)] = value != nullptr ? value : "";
  }
  if (values.count("path"))
    return values["path"];
  for (const char *key : { "dir", "tmpdir" })
    if (values.count(key))
    {
      g_autofree gchar *name = g_strdup_printf("%s/velmor-broker-%08x%08x", values[key].c_str(),
                                               g_random_int(), g_random_int());
      return name;
    }
  fail("cannot listen on " + address);
}

int
bound_socket(int type, const std::string &path)
{
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path)
    fail("socket path too long: " + path);
  memcpy(sa.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  // A socket left by a killed bus is stale: take its place, as dbus-daemon does.
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0)
    fail("cannot bind " + path + ": " + g_strerror(errno));
  return fd;
}

void
write_file(const char *path, const std::string &text)
{
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (fd >= 0)
    close(fd);
  if (!ok)
  {
    dprintf(2, "velmor-test-broker: %s: %s\n", path, strerror(errno));
    _exit(127);
  }
}

// In the launcher's child, before exec: the private /run with our journal.
// Not root: a user namespace of our own (mapping only our own ids, so that
// the bus sees its clients as they are) makes the mount namespace possible.
void
enter_private_run(const std::string &journal)
{
  auto check = [](bool ok, const char *what)
  {
    if (!ok)
    {
      dprintf(2, "velmor-test-broker: %s: %s\n", what, strerror(errno));
      _exit(127);
    }
  };
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid != 0)
  {
    check(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0, "unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  else
    check(unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS)");
  check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
  const std::string options
      = "mode=0755,uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid);
  check(mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0,
        "tmpfs on /run");
  check(mkdir("/run/systemd", 0755) == 0 && mkdir("/run/systemd/journal", 0755) == 0,
        "/run/systemd/journal");
  const int fd = open("/run/systemd/journal/socket", O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  check(fd >= 0, "/run/systemd/journal/socket");
  close(fd);
  check(mount(journal.c_str(), "/run/systemd/journal/socket", nullptr, MS_BIND, nullptr) == 0,
        "journal socket");
}

// The launcher's own process: exec dbus-broker-launch with the socket as
// fd 3 by systemd's socket-activation protocol.
[[noreturn]] void
exec_launcher(int listen_fd)
{
  const std::string bus_env = "unix:path=" + g_state.socket_path;
  if (listen_fd == 3)
    fcntl(3, F_SETFD, 0);
  else if (dup2(listen_fd, 3) != 3)
    _exit(127);
  char listen_pid[32];
  snprintf(listen_pid, sizeof listen_pid, "%d", (int)getpid());
  setenv("LISTEN_PID", listen_pid, 1);
  setenv("LISTEN_FDS", "1", 1);
  unsetenv("LISTEN_FDNAMES");
  // The launcher's own connection to the bus it manages.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_env.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_env.c_str(), 1);
  const char *argv[] = { "dbus-broker-launch",           "--scope", "system", "--config-file",
                         g_state.options.config.c_str(), nullptr };
  execvp(argv[0], const_cast<char **>(argv));
  dprintf(2, "velmor-test-broker: cannot run dbus-broker-launch: %s\n", strerror(errno));
  _exit(127);
}

// The launcher drops to the configuration's <user>, which clears its
// parent-death signal, so a sentinel that stays root runs it: it ends the
// launcher (and with it the broker) when we end, even by SIGKILL, then
// removes our runtime folder. Returns the sentinel's pid.
pid_t
spawn_launcher(int listen_fd, const std::string &journal)
{
  const pid_t parent = getpid();
  const pid_t sentinel = fork();
  if (sentinel != 0)
    return sentinel;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent)
    _exit(1);
  enter_private_run(journal);
  const pid_t launcher = fork();
  if (launcher == 0)
  {
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    exec_launcher(listen_fd);
  }
  int status = 0;
  bool stopping = false;
  for (;;)
  {
    struct timespec wait = { 5, 0 };
    const int signo = sigtimedwait(&signals, nullptr, stopping ? &wait : nullptr);
    if (signo == SIGCHLD && waitpid(launcher, &status, WNOHANG) == launcher)
      break;
    if (signo == SIGTERM || signo == SIGINT)
    {
      kill(launcher, SIGTERM);
      stopping = true;
    }
    else if (signo < 0 && errno == EAGAIN)
      kill(launcher, SIGKILL); // it ignored SIGTERM
  }
  unlink(journal.c_str());
  rmdir(g_state.runtime_dir.c_str());
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// --- The journal -----------------------------------------------------------

// Native journal datagrams: KEY=VALUE lines. Warnings and worse go to stderr.
gboolean
on_journal(gint fd, GIOCondition, gpointer)
{
  char buf[65536];
  for (;;)
  {
    const ssize_t n = recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
    if (n <= 0)
      return G_SOURCE_CONTINUE;
    buf[n] = '\0';
    int priority = 6;
    std::string message;
    g_auto(GStrv) lines = g_strsplit(buf, "\n", -1);
    for (gchar **l = lines; *l != nullptr; l++)
    {
      if (g_str_has_prefix(*l, "PRIORITY="))
        priority = atoi(*l + strlen("PRIORITY="));
      else if (g_str_has_prefix(*l, "MESSAGE="))
        message = *l + strlen("MESSAGE=");
    }
    if (priority <= 4 && !message.empty())
      g_printerr("dbus-broker: %s\n", message.c_str());
  }
}

// --- The stand-in for systemd ---------------------------------------------

// systemd's object path for a unit: bytes other than [A-Za-z0-9] as _xx.
std::string
unit_path(const std::string &unit)
{
  std::string path = std::string(kSystemdPath) + "/unit/";
  for (unsigned char c : unit)
  {
    if (g_ascii_isalnum(c))
      path += char(c);
    else
    {
      char hex[4];
      snprintf(hex, sizeof hex, "_%02x", c);
      path += hex;
    }
  }
  return path;
}

void
emit_unit_state(const std::string &unit, const char *active, const char *sub)
{
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "ActiveState", g_variant_new_string(active));
  g_variant_builder_add(&changed, "{sv}", "SubState", g_variant_new_string(sub));
  g_dbus_connection_emit_signal(
      g_state.bus, nullptr, unit_path(unit).c_str(), "org.freedesktop.DBus.Properties",
      "PropertiesChanged",
      g_variant_new("(sa{sv}as)", "org.freedesktop.systemd1.Unit", &changed, nullptr), nullptr);
}

void
on_service_exit(GPid pid, gint status, gpointer)
{
  const std::string unit = g_state.services[pid];
  g_state.services.erase(pid);
  g_spawn_close_pid(pid);
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  emit_unit_state(unit, clean ? "inactive" : "failed", clean ? "dead" : "failed");
}

// Runs ExecStart with the bus as the service's bus of the configured type,
// and the starter variables dbus-daemon sets.
bool
start_service(const std::string &unit, GVariant *properties, GError **error)
{
  std::vector<std::string> argv;
  g_auto(GStrv) env = g_get_environ();
  GVariantIter iter;
  const char *key = nullptr;
  GVariant *value = nullptr;
  g_variant_iter_init(&iter, properties);
  while (g_variant_iter_loop(&iter, "(&sv)", &key, &value))
  {
    if (g_str_equal(key, "ExecStart") && argv.empty()
        && g_variant_is_of_type(value, G_VARIANT_TYPE("a(sasb)"))
        && g_variant_n_children(value) > 0)
    {
      g_autoptr(GVariant) first = g_variant_get_child_value(value, 0);
      g_autofree const gchar **args = nullptr;
      g_variant_get_child(first, 1, "^a&s", &args);
      for (const gchar **a = args; a != nullptr && *a != nullptr; a++)
        argv.emplace_back(*a);
    }
    else if (g_str_equal(key, "Environment") && g_variant_is_of_type(value, G_VARIANT_TYPE("as")))
    {
      g_autofree const gchar **pairs = g_variant_get_strv(value, nullptr);
      for (const gchar **p = pairs; *p != nullptr; p++)
      {
        g_auto(GStrv) kv = g_strsplit(*p, "=", 2);
        if (kv[0] != nullptr && kv[1] != nullptr)
          env = g_environ_setenv(env, kv[0], kv[1], TRUE);
      }
    }
  }
  if (argv.empty())
  {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unit %s has no ExecStart",
                unit.c_str());
    return false;
  }
  env = g_environ_setenv(env, "DBUS_STARTER_ADDRESS", g_state.address.c_str(), TRUE);
  env = g_environ_setenv(env, "DBUS_STARTER_BUS_TYPE", g_state.bus_type.c_str(), TRUE);
  env = g_environ_setenv(
      env, g_state.bus_type == "system" ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS",
      g_state.address.c_str(), TRUE);
  std::vector<const gchar *> args;
  for (const std::string &a : argv)
    args.push_back(a.c_str());
  args.push_back(nullptr);
  GPid pid = 0;
  if (!g_spawn_async(
          nullptr, const_cast<gchar **>(args.data()), env, G_SPAWN_DO_NOT_REAP_CHILD,
          [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, &pid, error))
    return false;
  g_state.services[pid] = unit;
  g_child_watch_add(pid, on_service_exit, nullptr);
  return true;
}

void
on_manager_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
                GVariant *parameters, GDBusMethodInvocation *invocation, gpointer)
{
  const char *unit = nullptr;
  g_variant_get_child(parameters, 0, "&s", &unit);
  if (g_str_equal(method, "LoadUnit"))
  {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(o)", unit_path(unit).c_str()));
    return;
  }
  if (g_str_equal(method, "StartUnit"))
  {
    // Only transient units exist here: a SystemdService= is not found.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.NoSuchUnit",
                                               "Unit not found.");
    return;
  }
  // StartTransientUnit: the job is done once the command runs; the unit's
  // end is reported by on_service_exit.
  const std::string name = unit;
  g_autoptr(GVariant) properties = g_variant_get_child_value(parameters, 2);
  g_autofree gchar *job = g_strdup_printf("%s/job/%u", kSystemdPath, ++g_state.job_counter);
  g_autoptr(GError) error = nullptr;
  const bool started = start_service(name, properties, &error);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", job));
  if (started)
    emit_unit_state(name, "active", "running");
  g_dbus_connection_emit_signal(
      g_state.bus, nullptr, kSystemdPath, kManager, "JobRemoved",
      g_variant_new("(uoss)", g_state.job_counter, job, name.c_str(), started ? "done" : "failed"),
      nullptr);
  if (!started)
  {
    g_printerr("velmor-test-broker: %s: %s\n", name.c_str(), error->message);
    emit_unit_state(name, "failed", "failed");
  }
}

// Owns systemd's name where the policy lets it; without it activation fails
// as on a machine without systemd.
void
serve_as_systemd()
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      g_state.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kSystemdName, 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    return;
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
  static const GDBusInterfaceVTable vtable = { on_manager_call, nullptr, nullptr, {} };
  g_dbus_connection_register_object(g_state.bus, kSystemdPath, node->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
}

// --- Start and stop --------------------------------------------------------

void
on_launcher_exit(GPid, gint status, gpointer)
{
  g_state.sentinel = 0;
  if (g_state.bus == nullptr)
    g_printerr("velmor-test-broker: dbus-broker-launch ended before the bus was ready\n");
  g_state.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  g_main_loop_quit(g_state.loop);
}

gboolean
on_terminate(gpointer)
{
  g_main_loop_quit(g_state.loop);
  return G_SOURCE_REMOVE;
}

void
on_connected(GObject *, GAsyncResult *result, gpointer)
{
  g_autoptr(GError) error = nullptr;
  g_state.bus = g_dbus_connection_new_for_address_finish(result, &error);
  if (g_state.bus == nullptr)
  {
    g_printerr("velmor-test-broker: cannot connect to the new bus: %s\n", error->message);
    g_state.exit_status = 1;
    g_main_loop_quit(g_state.loop);
    return;
  }
  g_dbus_connection_set_exit_on_close(g_state.bus, FALSE);
  serve_as_systemd();
  if (g_state.options.print_fd >= 0)
  {
    const std::string line = g_state.address + "\n";
    if (write(g_state.options.print_fd, line.data(), line.size()) != ssize_t(line.size()))
      g_printerr("velmor-test-broker: cannot print the address: %s\n", g_strerror(errno));
    if (g_state.options.print_fd > 2)
      close(g_state.options.print_fd);
  }
}

void
stop_children()
{
  for (const auto &[pid, unit] : g_state.services)
    kill(pid, SIGTERM);
  if (g_state.sentinel != 0)
  {
    kill(g_state.sentinel, SIGTERM);
    int status = 0;
    waitpid(g_state.sentinel, &status, 0);
  }
}

} // namespace

int
main(int argc, char **argv)
{
  if (!parse_options(argc, argv, g_state.options))
  {
    g_printerr("usage: velmor-test-broker --config-file=FILE [--nofork] [--print-address[=FD]] "
               "[--address=ADDRESS]\n");
    return 2;
  }
  std::string listen_address;
  read_config(g_state.options.config, listen_address, g_state.bus_type);
  if (!g_state.options.address.empty())
    listen_address = g_state.options.address;
  if (listen_address.empty())
    listen_address = std::string("unix:tmpdir=") + g_get_tmp_dir();
  g_state.socket_path = socket_path_for(listen_address);
  g_autofree gchar *escaped = g_dbus_address_escape_value(g_state.socket_path.c_str());
  g_state.address = std::string("unix:path=") + escaped;

  g_autoptr(GError) error = nullptr;
  g_autofree gchar *runtime = g_dir_make_tmp("velmor-broker-XXXXXX", &error);
  if (runtime == nullptr)
    fail(error->message);
  g_state.runtime_dir = runtime;
  const std::string journal_path = g_state.runtime_dir + "/journal";
  const int journal_fd = bound_socket(SOCK_DGRAM, journal_path);
  const int listen_fd = bound_socket(SOCK_STREAM, g_state.socket_path);
  // Anyone may connect, as to the system bus; the policy decides the rest.
  chmod(g_state.socket_path.c_str(), 0666);
  if (listen(listen_fd, SOMAXCONN) != 0)
    fail(std::string("listen: ") + g_strerror(errno));

  // Before any thread exists (GDBus starts one): fork, then connect.
  g_state.sentinel = spawn_launcher(listen_fd, journal_path);
  if (g_state.sentinel < 0)
    fail(std::string("fork: ") + g_strerror(errno));
  close(listen_fd);

  g_state.loop = g_main_loop_new(nullptr, FALSE);
  g_child_watch_add(g_state.sentinel, on_launcher_exit, nullptr);
  g_unix_fd_add(journal_fd, G_IO_IN, on_journal, nullptr);
  g_unix_signal_add(SIGTERM, on_terminate, nullptr);
  g_unix_signal_add(SIGINT, on_terminate, nullptr);
  g_dbus_connection_new_for_address(
      g_state.address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                           | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, on_connected, nullptr);
  g_main_loop_run(g_state.loop);

  stop_children();
  if (g_state.bus != nullptr)
    g_dbus_connection_close_sync(g_state.bus, nullptr, nullptr);
  unlink(g_state.socket_path.c_str());
  unlink(journal_path.c_str());
  rmdir(g_state.runtime_dir.c_str());
  return g_state.exit_status;
}
