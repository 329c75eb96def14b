// SPDX-License-Identifier: LGPL-2.1-or-later
#include "reliability.hpp"

#include "harness.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VELMOR_STUB_SERVICE
#error "VELMOR_STUB_SERVICE must name the stub service program"
#endif

namespace velmor_test
{

namespace
{

// Runs the stub service as a child process, tracks whether a GObject is still alive, and reads
// counters from the bus. StubProcess::start() spawns the child with its output on a pipe and waits
// for the ready line, after which read_line() and wait_for_line() take lines from the same buffer,
// so a line is delivered once. kill_hard() reaps the child and closes the pipe, and start() also
// uses it when the child does not get ready.
void
die_with_parent(gpointer)
{
  // A stub must not outlive a crashed or killed test program.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
}

} // namespace

StubProcess::~StubProcess() { kill_hard(); }

bool
StubProcess::start(const char *address, const std::vector<std::string> &options, GError **error)
{
  std::string address_option = std::string("--address=") + address;
  std::vector<const gchar *> argv = { VELMOR_STUB_SERVICE, address_option.c_str() };
  for (const std::string &option : options)
    argv.push_back(option.c_str());
  argv.push_back(nullptr);

  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv.data()), nullptr,
                                G_SPAWN_DO_NOT_REAP_CHILD, die_with_parent, nullptr, &pid_, nullptr,
                                &out_fd_, nullptr, error))
    return false;

  std::string line;
  if (!read_line(line) || !g_str_has_prefix(line.c_str(), "ready "))
  {
    g_set_error(error, G_SPAWN_ERROR, G_SPAWN_ERROR_FAILED,
                "the stub service did not get ready (said \"%s\")", line.c_str());
    kill_hard();
    return false;
  }
  unique_name_ = line.substr(strlen("ready "));
  return true;
}

bool
StubProcess::read_line(std::string &line, int timeout_ms)
{
  const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
  for (;;)
  {
    // Buffered lines come first, even after a timeout or EOF. With "held 1", a newline and "he" in
    // pending_, line becomes "held 1" and "he" waits for the rest.
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos)
    {
      line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (out_fd_ < 0 || left_ms <= 0)
      return false;
    struct pollfd pfd = { out_fd_, POLLIN, 0 };
    const int r = poll(&pfd, 1, int(left_ms));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    char buf[256];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    pending_.append(buf, size_t(n));
  }
}

bool
StubProcess::wait_for_line(const std::string &text, int timeout_ms)
{
  // One deadline covers all lines; lines that differ from text are consumed and lost to later
  // calls.
  const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
  std::string line;
  while (g_get_monotonic_time() < deadline)
  {
    if (!read_line(line, int((deadline - g_get_monotonic_time()) / 1000)))
      return false;
    if (line == text)
      return true;
  }
  return false;
}

void
StubProcess::kill_hard()
{
  if (pid_ != 0)
  {
    kill(pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught or ignored, so this wait has no timeout.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR)
      ;
    g_spawn_close_pid(pid_);
    pid_ = 0;
  }
  if (out_fd_ >= 0)
  {
    close(out_fd_);
    out_fd_ = -1;
  }
}

WeakWatch::WeakWatch(gpointer object) : object_(object)
{
  // GObject writes nullptr through &object_ when the object is disposed, so the watch must stay at
  // one address.
  g_object_add_weak_pointer(G_OBJECT(object_), &object_);
}

WeakWatch::~WeakWatch()
{
  // An object that is still alive would otherwise write into the destroyed watch later.
  if (object_ != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(object_), &object_);
}

bool
WeakWatch::wait_gone(int timeout_ms)
{
  // Pending callbacks may hold the last reference, so the context has to run for the object to go.
  return spin_until([this] { return object_ == nullptr; }, timeout_ms);
}

std::optional<guint32>
bus_stat(GDBusConnection *connection, const char *key)
{
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.Debug.Stats", "GetStats", nullptr, G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr)
    return std::nullopt;
  g_autoptr(GVariant) stats = g_variant_get_child_value(reply, 0);
  guint32 value = 0;
  // A missing key and a value that is not a uint32 both end as nullopt.
  if (!g_variant_lookup(stats, key, "u", &value))
    return std::nullopt;
  return value;
}

} // namespace velmor_test
