// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers shared by every libvelmor test program.
//
// The harness main (test_main.cpp) starts one PrivateBus per test program
// and points both DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS at
// it before any test runs, so GIO never reaches the machine's own buses.
// Death tests default to the "threadsafe" style; their children reuse the
// parent's bus. A child ends with exit(), never _exit(), so that
// LeakSanitizer's check and the coverage counters run there too.
#pragma once

#include "private_bus.hpp"

#include <gio/gio.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmor_test
{

// Set in the environment by the program that owns the shared bus; a child
// (death test, helper program) that sees it reuses the bus instead.
inline constexpr const char kBusOwnerPidEnv[] = "VELMOR_TEST_BUS_OWNER_PID";

// Address of this program's private bus (the parent's, in a death-test
// child). Unaffected by use_unreachable_bus().
const char *bus_address();

// A fresh, non-shared message-bus connection to bus_address(). Caller owns
// the reference. Unlike g_bus_get() singletons it does not exit on close.
GDBusConnection *new_connection(GError **error);

// Points both bus addresses at a socket that does not exist. Call first in
// a death-test body (its own process), before GIO opens a bus.
void use_unreachable_bus();

// Iterates the thread-default main context until cond() holds or the
// timeout passes; returns the final cond().
bool spin_until(const std::function<bool()> &cond, int timeout_ms = 5000);
// Iterates the thread-default main context for ms milliseconds.
void spin_for(int ms);

struct LogRecord
{
  std::string domain;   // empty for the NULL domain
  GLogLevelFlags level; // one G_LOG_LEVEL_* value, flags stripped
  std::string message;
};

// While alive, records every g_log line (structured or plain) from any
// thread. Lines still go to the default writer too, so failures stay
// readable, unless the capture is made with Echo::off (for a test that
// expects thousands of lines). Captures nest; the innermost one records.
class LogCapture
{
public:
  enum class Echo
  {
    on,
    off
  };
  explicit LogCapture(Echo echo = Echo::on);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogRecord> lines() const;
  // Records at level whose message equals message exactly.
  size_t count(GLogLevelFlags level, const std::string &message) const;
  // Records at level whose message matches a g_pattern_match_simple() glob.
  size_t count_matching(GLogLevelFlags level, const char *pattern) const;
  void clear();

private:
  static GLogWriterOutput writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                                 gpointer user_data);
  friend void install_log_writer();

  LogCapture *previous_ = nullptr;
  Echo echo_;
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// Installs the process-wide writer behind LogCapture (once; GLib allows
// only one). Called by harness_init(); harmless to call again.
void install_log_writer();

// Used by test_main.cpp: install the log writer and set up (or reuse) the
// program's bus and environment. Returns false with error set on failure.
bool harness_init(GError **error);
void harness_shutdown();

} // namespace velmor_test
