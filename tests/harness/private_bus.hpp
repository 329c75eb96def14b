// SPDX-License-Identifier: LGPL-2.1-or-later
// A private bus daemon for one test program (or one test).
#pragma once

#include <gio/gio.h>

#include <string>
#include <utility>

namespace velmor_test
{

// The program that runs the suite's buses, with dbus-daemon's options
// (--config-file, --nofork, --print-address, --address): dbus-daemon, or
// velmor-test-broker when VELMOR_TEST_BUS_DAEMON is "dbus-broker". Any other
// value ends the program: a typo must not quietly test the other daemon.
const char *bus_daemon();
// "dbus-daemon" or "dbus-broker", for tests whose outcome differs by daemon.
const char *bus_daemon_name();
inline bool
on_dbus_broker()
{
  return g_str_equal(bus_daemon_name(), "dbus-broker");
}

// A fresh, non-shared message-bus connection to address. Caller owns it.
GDBusConnection *connect_to(const char *address, GError **error);

// Runs bus_daemon() with --nofork and the suite's own configuration. Each
// instance is an independent bus, so a test may run several at once.
//
// The daemon gets PR_SET_PDEATHSIG, so it dies with the thread that started
// it; start buses from a thread that outlives them (normally the main one).
class PrivateBus
{
public:
  // listen_dir empty: listen as the configuration says (unix:tmpdir=/tmp);
  // otherwise on a socket in listen_dir (unix:dir=...).
  explicit PrivateBus(std::string listen_dir = {});
  ~PrivateBus();

  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  // Listen on this address instead (e.g. unix:path=...), so that a daemon
  // started again after stop() has the same address. Call before start().
  void
  listen_on(std::string address)
  {
    listen_address_ = std::move(address);
  }

  // Spawns the daemon and waits until it prints its address.
  bool start(GError **error);
  // SIGTERM, then waitpid (SIGKILL if it lingers). Idempotent.
  void stop();
  // SIGKILL + waitpid: the bus vanishes without any cleanup.
  void kill_hard();

  // The address printed by the daemon; kept after stop() so tests can try a
  // dead bus. nullptr before the first successful start().
  const char *address() const;
  // 0 when not running.
  GPid
  pid() const
  {
    return pid_;
  }
  bool
  running() const
  {
    return pid_ != 0;
  }

private:
  void terminate(int signo);

  std::string listen_dir_;
  std::string listen_address_;
  std::string address_;
  GPid pid_ = 0;
};

} // namespace velmor_test
