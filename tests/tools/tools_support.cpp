// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools_support.hpp"

#include "harness.hpp"

#include <crypt.h>
#include <glib-unix.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmor_tools_test
{

namespace
{

// Starts from a copy of the caller's environment, so entries in env add to it or override it
// rather than replace it. g_environ_setenv may move the array, which is why its result is assigned
// back. The caller owns the result and frees it with g_strfreev; run() and Child::spawn() do so
// through g_auto(GStrv).
gchar **
make_envp(const Env &env)
{
  gchar **envp = g_get_environ();
  for (const auto &[key, value] : env)
    envp = g_environ_setenv(envp, key.c_str(), value.c_str(), TRUE);
  return envp;
}

// The pointers borrow the strings' storage and end with the null that GLib's spawn calls expect.
// The source vector must stay alive and unchanged until the spawn call returns.
std::vector<gchar *>
make_argv(const std::vector<std::string> &argv)
{
  std::vector<gchar *> v;
  for (const std::string &a : argv)
    v.push_back(const_cast<gchar *>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

struct StdinSetup
{
  int fd = -1;
};

// Runs in the child after GLib's own redirections: the pipe becomes stdin.
void
stdin_setup(gpointer data)
{
  const StdinSetup *s = static_cast<const StdinSetup *>(data);
  // With -1, stdin stays as GLib set it up. The descriptor made by dup2 does not inherit
  // FD_CLOEXEC, so it survives the exec although the pipe's own ends do not.
  if (s->fd >= 0)
    dup2(s->fd, STDIN_FILENO);
}

// Runs in the child before exec. The kernel then kills the child when its parent goes away, so an
// aborted test leaves no process behind.
void
die_with_parent(gpointer)
{
  prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// A normal exit gives 0 to 255. Death by a signal gives -1, which no exit code can equal.
int
exit_status(int wait_status)
{
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// A file that can't be read gives an empty string, just like an empty file. The explicit length
// keeps embedded NUL bytes.
std::string
read_file(const std::string &path)
{
  gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &text, &len, nullptr))
    return {};
  std::string s(text, len);
  g_free(text);
  return s;
}

} // namespace

// Masks the free text of D-Bus errors so comparisons depend on the error name alone. For example,
// "tool: no such user [org.freedesktop.DBus.Error.Failed]" becomes "tool: ...
// [org.freedesktop.DBus.Error.Failed]". Text up to the first ": " is kept, as are lines without
// both markers in that order.
std::string
without_bus_messages(const std::string &text)
{
  std::string out;
  size_t start = 0;
  while (start < text.size())
  {
    size_t end = text.find('\n', start);
    // The newline stays part of the line, and a last line without one is taken up to the end of
    // the text.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    const size_t name = line.find(" [org.freedesktop.DBus.Error.");
    const size_t colon = line.find(": ");
    if (name != std::string::npos && colon != std::string::npos && colon < name)
      line.replace(colon + 2, name - colon - 2, "...");
    out += line;
    start = end;
  }
  return out;
}

Outcome
run(const std::vector<std::string> &argv, const Env &env, const char *stdin_text)
{
  Outcome o;
  g_auto(GStrv) envp = make_envp(env);
  std::vector<gchar *> args = make_argv(argv);
  StdinSetup setup;
  int fds[2] = { -1, -1 };
  if (stdin_text != nullptr)
  {
    if (!g_unix_open_pipe(fds, FD_CLOEXEC, nullptr))
      return o;
    // Small texts only: the pipe holds them before the child reads.
    const ssize_t n = write(fds[1], stdin_text, strlen(stdin_text));
    // Closing the write end before the spawn lets the child see end of file after the text instead
    // of waiting for more.
    close(fds[1]);
    if (n != ssize_t(strlen(stdin_text)))
    {
      close(fds[0]);
      return o;
    }
    setup.fd = fds[0];
  }
  gchar *out = nullptr;
  gchar *err = nullptr;
  gint wait_status = 0;
  GError *error = nullptr;
  const gboolean ok = g_spawn_sync(nullptr, args.data(), envp, G_SPAWN_SEARCH_PATH, stdin_setup,
                                   &setup, &out, &err, &wait_status, &error);
  if (setup.fd >= 0)
    close(setup.fd);
  if (!ok)
  {
    // When the program can't be launched, GLib's message takes the place of stderr and status
    // keeps its initial value.
    o.err = error->message;
    g_error_free(error);
    return o;
  }
  o.status = exit_status(wait_status);
  o.out = out != nullptr ? out : "";
  o.err = err != nullptr ? err : "";
  g_free(out);
  g_free(err);
  return o;
}

Outcome
velmorctl(const std::vector<std::string> &args, const Env &env, const char *stdin_text)
{
  std::vector<std::string> argv = { VELMORCTL_BIN, "--address", velmor_test::bus_address() };
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env, stdin_text);
}

// With no random bytes passed in, libcrypt draws its own salt, so the same password hashes
// differently on each call. Failure in either step gives an empty string.
std::string
crypt_hash(const char *clear)
{
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr)
    return {};
  // crypt_data is large, so it lives on the heap; make_unique also zeroes it before crypt_rn uses
  // it as its work area.
  auto data = std::make_unique<crypt_data>();
  const char *out = crypt_rn(clear, setting, data.get(), sizeof *data);
  return out != nullptr ? out : "";
}

// --- TempDir ---------------------------------------------------------------

TempDir::TempDir()
{
  // On failure path_ stays empty, which tells the destructor that there is nothing to remove.
  gchar *dir = g_dir_make_tmp("velmor-tools-test-XXXXXX", nullptr);
  path_ = dir != nullptr ? dir : "";
  g_free(dir);
}

TempDir::~TempDir()
{
  if (path_.empty())
    return;
  g_autoptr(GFile) root = g_file_new_for_path(path_.c_str());
  // Depth first; symlinks are removed, never followed.
  std::function<void(GFile *)> remove = [&](GFile *file)
  {
    g_autoptr(GFileEnumerator) children = g_file_enumerate_children(
        file, G_FILE_ATTRIBUTE_STANDARD_NAME "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
        G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr);
    GFileInfo *info = nullptr;
    GFile *child = nullptr;
    // At the end of a directory the iterate call still succeeds but leaves info null, hence the
    // extra test. The enumerator owns info and child, so neither is freed here.
    while (children != nullptr
           && g_file_enumerator_iterate(children, &info, &child, nullptr, nullptr) && info)
    {
      if (g_file_info_get_file_type(info) == G_FILE_TYPE_DIRECTORY)
        remove(child);
      else
        g_file_delete(child, nullptr, nullptr);
    }
    // A directory can be deleted only once it is empty, so this follows the loop. Errors are
    // ignored, making the cleanup best effort.
    g_file_delete(file, nullptr, nullptr);
  };
  remove(root);
}

void
TempDir::write(const std::string &name, const std::string &content) const
{
  g_file_set_contents(file(name).c_str(), content.data(), gssize(content.size()), nullptr);
}

// Alice joins audio through her own secondary_groups and video through that group's members list,
// so both ways of stating membership occur. Her password hash is made afresh on each call, so two
// results are not byte-identical.
std::string
test_state_text()
{
  return "[device]\n"
         "serial_number=VLM-TEST-0001\n"
         "log_dir=logs\n"
         "[network]\n"
         "speed=100\n"
         "duplex=0\n"
         "auto_neg=1\n"
         "[bootblock]\n"
         "bootdelay=3\n"
         "console=ttyS0,115200\n"
         "[group:root]\n"
         "gid=0\n"
         "[group:users]\n"
         "gid=100\n"
         "[group:video]\n"
         "gid=44\n"
         "members=alice\n"
         "[group:audio]\n"
         "gid=29\n"
         "[user:root]\n"
         "uid=0\n"
         "primary_group=root\n"
         "comment=Superuser\n"
         "[user:alice]\n"
         "uid=1000\n"
         "primary_group=users\n"
         "secondary_groups=audio\n"
         "comment=Alice\n"
         "shell=/bin/bash\n"
         "digest=true\n"
         "password_hash="
         + crypt_hash(kAlicePassword) + "\n";
}

// --- Child -----------------------------------------------------------------

Child::~Child()
{
  // A pid_ of 0 means no child is left to reap.
  if (pid_ != 0)
    stop(SIGKILL);
}

bool
Child::spawn(const std::vector<std::string> &argv, const Env &env, GError **error)
{
  g_auto(GStrv) envp = make_envp(env);
  std::vector<gchar *> args = make_argv(argv);
  // Output goes to files rather than pipes, so the child can't block on a full pipe and out() and
  // err() can be read while it runs.
  const int out_fd = open(files_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err_fd = open(files_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status for running() to collect with waitpid.
  const gboolean ok = g_spawn_async_with_pipes_and_fds(
      nullptr, args.data(), envp, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
      die_with_parent, nullptr, -1, out_fd, err_fd, nullptr, nullptr, 0, &pid_, nullptr, nullptr,
      nullptr, error);
  close(out_fd);
  close(err_fd);
  if (!ok)
    pid_ = 0;
  return ok;
}

// Also reaps: the first call after the child exits stores its status and clears pid_, so the old
// pid is never waited for or signalled again.
bool
Child::running()
{
  if (pid_ == 0)
    return false;
  int ws = 0;
  const pid_t r = waitpid(pid_, &ws, WNOHANG);
  if (r == pid_)
  {
    status_ = exit_status(ws);
    g_spawn_close_pid(pid_);
    pid_ = 0;
    return false;
  }
  return true;
}

// Returns -2 on timeout, distinct from the -1 that exit_status() gives for a signal death. The
// deadline is in microseconds, so 200 ms adds 200000.
int
Child::wait_exit(int timeout_ms)
{
  const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
  while (running())
  {
    if (g_get_monotonic_time() > deadline)
      return -2;
    g_usleep(5000);
  }
  return status_;
}

// Returns the stored status if the child has already exited. If signo doesn't end it within the
// timeout, SIGKILL follows and the result is -1.
int
Child::stop(int signo, int timeout_ms)
{
  if (!running())
    return status_;
  kill(pid_, signo);
  const int status = wait_exit(timeout_ms);
  if (status != -2)
    return status;
  kill(pid_, SIGKILL);
  wait_exit(timeout_ms);
  return -1;
}

std::string
Child::out() const
{
  return read_file(files_.file("stdout"));
}

std::string
Child::err() const
{
  return read_file(files_.file("stderr"));
}

bool
Child::wait_for(const std::function<bool(const std::string &, const std::string &)> &pred,
                int timeout_ms)
{
  // The predicate is tested once before the deadline counts, so even a zero timeout checks the
  // current output. Child exit is not noticed here; a predicate that cares must call running()
  // itself.
  const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
  bool ok = pred(out(), err());
  while (!ok && g_get_monotonic_time() < deadline)
  {
    g_usleep(5000);
    ok = pred(out(), err());
  }
  return ok;
}

// --- Service ---------------------------------------------------------------

bool
service_name_owned(GDBusConnection *connection)
{
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", VELMOR_SERVICE_NAME), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // Stays FALSE if the call fails, so an unreachable bus reads as a name without an owner.
  gboolean owned = FALSE;
  if (reply != nullptr)
    g_variant_get(reply, "(b)", &owned);
  return owned;
}

bool
Service::start(const std::string &state_path, const Env &env, const char *address)
{
  const std::string bus = address != nullptr ? address : velmor_test::bus_address();
  std::vector<std::string> argv = { VELMOR_SERVICE_BIN, "--address", bus };
  if (!state_path.empty())
  {
    argv.push_back("--state");
    argv.push_back(state_path);
  }
  g_autoptr(GError) error = nullptr;
  if (!child_.spawn(argv, env, &error))
  {
    failure_ = error->message;
    return false;
  }
  // The service says when it serves: after export and name ownership.
  const bool up = child_.wait_for(
      [&](const std::string &, const std::string &err)
      { return err.find("velmor-service: serving") != std::string::npos || !child_.running(); });
  // The wait also ends when the process exits early, so a true result alone doesn't prove it is
  // serving; the second running() check tells the two apart.
  if (!up || !child_.running())
  {
    failure_ = "velmor-service did not start: " + child_.err();
    return false;
  }
  return true;
}

bool
ServiceFixture::start(const Env &env)
{
  // The state file and the log must exist before the service is launched, and the logs directory
  // before its file. It matches log_dir=logs in the state text.
  dir.write("state.ini", test_state_text());
  g_mkdir(dir.file("logs").c_str(), 0755);
  dir.write("logs/messages.log", kMessagesLog);
  return service.start(state_path(), env);
}

// Gives an empty string on success and the D-Bus error name when the peer replied with an error.
// Failures raised on this side, such as the 10-second timeout, carry no such name and come back as
// "(local) " plus the message.
std::string
call_error_name(GDBusConnection *connection, const char *method, GVariant *args)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, method, args,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply != nullptr)
    return "";
  g_autofree gchar *name = g_dbus_error_get_remote_error(error);
  return name != nullptr ? name : std::string("(local) ") + error->message;
}

} // namespace velmor_tools_test
