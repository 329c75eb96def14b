// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers for the tests of velmor-service and velmorctl: the real binaries
// run as child processes on the harness's private bus.
#pragma once

#include <velmor_generated.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <signal.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#ifndef VELMOR_SERVICE_BIN
#error "VELMOR_SERVICE_BIN must name the velmor-service binary"
#endif
#ifndef VELMORCTL_BIN
#error "VELMORCTL_BIN must name the velmorctl binary"
#endif

namespace velmor_tools_test
{

// An address where no bus listens.
inline constexpr const char kNowhere[] = "unix:path=/nonexistent/velmor-test/no-bus-socket";

using Env = std::vector<std::pair<std::string, std::string>>;

struct Outcome
{
  int status = -1; // exit status; -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs argv to completion (g_spawn_sync). env entries override the test's
// environment; stdin_text, if given, is the child's standard input.
Outcome run(const std::vector<std::string> &argv, const Env &env = {},
            const char *stdin_text = nullptr);

// velmorctl --address <the harness bus> args...
Outcome velmorctl(const std::vector<std::string> &args, const Env &env = {},
                  const char *stdin_text = nullptr);

// Lines of the form "WHAT: MESSAGE [NAME]" where NAME is an error of the bus
// itself (org.freedesktop.DBus.Error.*) become "WHAT: ... [NAME]": such a
// message is the bus daemon's own text, which dbus-daemon and dbus-broker
// word differently; the error name is what programs rely on.
std::string without_bus_messages(const std::string &text);

// A crypt(3) hash of clear, made as the service makes them.
std::string crypt_hash(const char *clear);

// A temporary folder, removed with everything in it.
class TempDir
{
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &
  path() const
  {
    return path_;
  }
  std::string
  file(const std::string &name) const
  {
    return path_ + "/" + name;
  }
  void write(const std::string &name, const std::string &content) const;

private:
  std::string path_;
};

// The state the tests seed the service with: users root and alice (password
// kAlicePassword), groups root/users/video/audio, a log folder "logs" next to
// the state file holding messages.log.
inline constexpr const char kAlicePassword[] = "alice-Secret-1";
inline constexpr const char kMessagesLog[] = "boot ok\nlink up\n";
std::string test_state_text();

// A process running in the background with stdout and stderr in files.
class Child
{
public:
  Child() = default;
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool spawn(const std::vector<std::string> &argv, const Env &env, GError **error);
  bool running();
  // Sends signo and waits for the exit; returns the exit status (-1 if it
  // did not exit normally), killing it after timeout_ms.
  int stop(int signo, int timeout_ms = 10000);
  // Waits for the child to exit by itself; -2 on timeout.
  int wait_exit(int timeout_ms = 10000);
  std::string out() const;
  std::string err() const;
  // Polls until pred(out(), err()) holds or timeout; returns the last pred.
  bool wait_for(const std::function<bool(const std::string &, const std::string &)> &pred,
                int timeout_ms = 10000);
  GPid
  pid() const
  {
    return pid_;
  }

private:
  TempDir files_;
  GPid pid_ = 0;
  int status_ = -1;
};

// velmor-service on the harness bus (or another address), with a state file.
class Service
{
public:
  Service() = default;
  // Starts the service and waits until it owns the name; false if it does
  // not (it exited, or timed out), with the reason in failure().
  bool start(const std::string &state_path, const Env &env = {}, const char *address = nullptr);
  // SIGTERM; returns its exit status.
  int
  stop()
  {
    return child_.stop(SIGTERM);
  }
  Child &
  child()
  {
    return child_;
  }
  std::string
  log() const
  {
    return child_.err();
  }
  const std::string &
  failure() const
  {
    return failure_;
  }

private:
  Child child_;
  std::string failure_;
};

// A state folder with test_state_text() and its logs, and a service on it.
struct ServiceFixture
{
  TempDir dir;
  Service service;
  // Writes the state (and logs/messages.log) and starts the service.
  bool start(const Env &env = {});
  std::string
  state_path() const
  {
    return dir.file("state.ini");
  }
};

// Whether the harness bus has an owner for the service name.
bool service_name_owned(GDBusConnection *connection);

// Calls a method of the service on connection: "" on success, else the
// reply's D-Bus error name ("(local) MESSAGE" for a failure without one).
std::string call_error_name(GDBusConnection *connection, const char *method, GVariant *args);

} // namespace velmor_tools_test
