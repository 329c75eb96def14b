// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers of the reliability tests: a service in a process of its own, weak
// watches on GObjects, and the message bus's own statistics.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace velmor_test
{

// The stub service program (stub_service.cpp) as a child process that a test
// may SIGKILL. The child also dies with the thread that started it.
class StubProcess
{
public:
  StubProcess() = default;
  ~StubProcess();
  StubProcess(const StubProcess &) = delete;
  StubProcess &operator=(const StubProcess &) = delete;

  // Spawns the stub on the bus at address with extra options (e.g.
  // "--hold=Reboot") and waits until it owns the service name.
  bool start(const char *address, const std::vector<std::string> &options, GError **error);
  // Waits for the next line of the stub's output; false on timeout or EOF.
  bool read_line(std::string &line, int timeout_ms = 10000);
  // Reads lines until one equals text.
  bool wait_for_line(const std::string &text, int timeout_ms = 10000);
  // SIGKILL and reap; idempotent.
  void kill_hard();

  const std::string &
  unique_name() const
  {
    return unique_name_;
  }

private:
  GPid pid_ = 0;
  int out_fd_ = -1;
  std::string pending_;
  std::string unique_name_;
};

// Watches a GObject through a weak pointer.
class WeakWatch
{
public:
  explicit WeakWatch(gpointer object);
  ~WeakWatch();
  WeakWatch(const WeakWatch &) = delete;
  WeakWatch &operator=(const WeakWatch &) = delete;

  // Iterates the thread-default main context until the object is gone.
  bool wait_gone(int timeout_ms = 5000);
  bool
  gone() const
  {
    return object_ == nullptr;
  }

private:
  gpointer object_;
};

// One figure of org.freedesktop.DBus.Debug.Stats.GetStats (e.g. "MatchRules",
// "ActiveConnections") of the bus that connection is on; nullopt when the
// daemon has no statistics interface.
std::optional<guint32> bus_stat(GDBusConnection *connection, const char *key);

} // namespace velmor_test
