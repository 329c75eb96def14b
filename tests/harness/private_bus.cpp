// SPDX-License-Identifier: LGPL-2.1-or-later
#include "private_bus.hpp"

#include <glib-unix.h>

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VELMOR_TEST_BUS_CONFIG
#error "VELMOR_TEST_BUS_CONFIG must name the test bus configuration file"
#endif
#ifndef VELMOR_TEST_BROKER
// Programs built without the test suite's velmor-test-broker (the
// benchmarks) run on dbus-daemon only.
#define VELMOR_TEST_BROKER ""
#endif

namespace velmor_test
{

// Runs message-bus daemons as child processes for tests and opens connections to them. The program
// is picked once from the environment. start() spawns it with a pipe on a fixed descriptor, and
// read_line() blocks until the daemon has printed its address there, so a successful start leaves
// an address to connect to. Both stop() and kill_hard(), and the destructor through stop(), end in
// terminate(), which reaps the child and removes its socket. A nonzero pid_ marks a child that
// still has to be reaped; listen_on() takes effect only at a later start().
const char *
bus_daemon_name()
{
  static const char *const name = []
  {
    const char *value = g_getenv("VELMOR_TEST_BUS_DAEMON");
    if (value == nullptr || *value == '\0' || g_str_equal(value, "dbus-daemon"))
      return "dbus-daemon";
    if (g_str_equal(value, "dbus-broker") && VELMOR_TEST_BROKER[0] != '\0')
      return "dbus-broker";
    g_printerr("VELMOR_TEST_BUS_DAEMON=%s: expected dbus-daemon%s\n", value,
               VELMOR_TEST_BROKER[0] != '\0' ? " or dbus-broker" : " (built without dbus-broker)");
    exit(2);
  }();
  return name;
}

const char *
bus_daemon()
{
  return on_dbus_broker() ? VELMOR_TEST_BROKER : "dbus-daemon";
}

GDBusConnection *
connect_to(const char *address, GError **error)
{
  return g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                           | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

namespace
{

// The fd on which the daemon prints its address, in the child.
constexpr int kAddressFd = 3;
constexpr gint64 kStartTimeoutUs = 20 * G_USEC_PER_SEC;
constexpr gint64 kStopTimeoutUs = 5 * G_USEC_PER_SEC;

void
child_setup(gpointer)
{
  // Never leave a daemon behind if the test program crashes or is killed.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// Reads one line from fd; false on timeout, EOF before a newline or error.
bool
read_line(int fd, std::string &line)
{
  // The deadline is fixed once, so interrupted polls and partial reads do not extend the wait.
  const gint64 deadline = g_get_monotonic_time() + kStartTimeoutUs;
  for (;;)
  {
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0)
      return false;
    struct pollfd pfd = { fd, POLLIN, 0 };
    const int r = poll(&pfd, 1, (int)left_ms);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    // The address may come in pieces, so bytes pile up in line until a newline shows up; resize()
    // then drops the newline and whatever follows it.
    line.append(buf, (size_t)n);
    const auto nl = line.find('\n');
    if (nl != std::string::npos)
    {
      line.resize(nl);
      return true;
    }
  }
}

// The daemon does not always unlink its socket (never after SIGKILL, nor for
// unix:dir=), so remove what the address names to keep /tmp clean.
void
unlink_socket(const std::string &address)
{
  const std::string key = "unix:path=";
  if (address.compare(0, key.size(), key) != 0)
    return;
  // For unix:path=/tmp/bus-1,guid=ab the key is 10 long and the comma is at 20, so substr(10, 10)
  // gives /tmp/bus-1. Without a separator, end is npos and substr() takes the rest.
  const auto end = address.find_first_of(",;", key.size());
  const std::string escaped = address.substr(key.size(), end - key.size());
  char *path = g_uri_unescape_string(escaped.c_str(), nullptr);
  if (path != nullptr)
    unlink(path);
  g_free(path);
}

} // namespace

PrivateBus::PrivateBus(std::string listen_dir) : listen_dir_(std::move(listen_dir)) {}

PrivateBus::~PrivateBus() { stop(); }

const char *
PrivateBus::address() const
{
  return address_.empty() ? nullptr : address_.c_str();
}

bool
PrivateBus::start(GError **error)
{
  // A second spawn would overwrite pid_ and leave the first daemon unreaped.
  if (pid_ != 0)
  {
    g_set_error(error, G_SPAWN_ERROR, G_SPAWN_ERROR_FAILED, "private bus already running (pid %d)",
                (int)pid_);
    return false;
  }

  // Cleared so that a failed restart leaves address() at nullptr, not at the previous daemon's
  // address.
  address_.clear();
  int fds[2];
  if (!g_unix_open_pipe(fds, FD_CLOEXEC, error))
    return false;

  std::string config = std::string("--config-file=") + VELMOR_TEST_BUS_CONFIG;
  std::string print = "--print-address=" + std::to_string(kAddressFd);
  std::string listen = !listen_address_.empty() ? "--address=" + listen_address_
                                                : "--address=unix:dir=" + listen_dir_;
  // argv ends at its first nullptr, so with neither a directory nor an address set the --address
  // option is left out and the configuration decides.
  const gchar *argv[] = { bus_daemon(),
                          config.c_str(),
                          "--nofork",
                          print.c_str(),
                          listen_dir_.empty() && listen_address_.empty() ? nullptr : listen.c_str(),
                          nullptr };
  const gint source_fds[] = { fds[1] };
  const gint target_fds[] = { kAddressFd };

  GPid pid = 0;
  const gboolean spawned = g_spawn_async_with_pipes_and_fds(
      nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
      child_setup, nullptr, -1, -1, -1, source_fds, target_fds, 1, &pid, nullptr, nullptr, nullptr,
      error);
  // With the parent's copy of the write end still open, read_line() would get no EOF from a daemon
  // that died early and would wait the full 20 seconds.
  close(fds[1]);
  if (!spawned)
  {
    close(fds[0]);
    g_prefix_error(error, "cannot run %s: ", bus_daemon());
    return false;
  }
  // Set before the wait, since the kill_hard() on failure below acts only when pid_ is nonzero.
  pid_ = pid;

  std::string line;
  const bool ok = read_line(fds[0], line);
  close(fds[0]);
  if (!ok || line.empty())
  {
    kill_hard();
    g_set_error(error, G_SPAWN_ERROR, G_SPAWN_ERROR_FAILED,
                "%s did not print an address (config %s)", bus_daemon(), VELMOR_TEST_BUS_CONFIG);
    return false;
  }
  address_ = line;
  return true;
}

void
PrivateBus::stop()
{
  terminate(SIGTERM);
}

void
PrivateBus::kill_hard()
{
  terminate(SIGKILL);
}

void
PrivateBus::terminate(int signo)
{
  if (pid_ == 0)
    return;
  kill(pid_, signo);
  const gint64 deadline = g_get_monotonic_time() + kStopTimeoutUs;
  int status = 0;
  for (;;)
  {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR))
      break;
    if (r == 0 && g_get_monotonic_time() > deadline)
    {
      // A daemon that ignores SIGTERM must not hang the suite.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    g_usleep(10 * 1000);
  }
  g_spawn_close_pid(pid_);
  // Zero makes a later stop() or kill_hard() return at once, so a process ID that the system has
  // reused is not signalled.
  pid_ = 0;
  unlink_socket(address_);
}

} // namespace velmor_test
