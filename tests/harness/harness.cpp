// SPDX-License-Identifier: LGPL-2.1-or-later
#include "harness.hpp"

#include <cerrno>
#include <memory>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace velmor_test
{

namespace
{

// Gives a test program its message bus, main-loop waiting and log capture. harness_init() must run
// first: it installs the log writer, then either adopts the bus named in the environment or starts
// a new one, and publishes the address through g_address and the environment. Log lines reach one
// process-wide writer, which appends them to the capture at the head of a linked stack before
// usually passing them on to GLib's default writer.
std::string g_address;
std::unique_ptr<PrivateBus> g_bus; // null when reusing a parent's bus

// Innermost live LogCapture; guarded by g_active_mutex.
std::mutex g_active_mutex;
LogCapture *g_active = nullptr;

// The whole string must be a positive decimal number, so "12x" and "" fail. Zero and negatives are
// refused because kill() would take them as process groups. Signal 0 only probes, and EPERM still
// proves that the process exists.
bool
owner_alive(const char *pid_str)
{
  char *end = nullptr;
  const long pid = strtol(pid_str, &end, 10);
  return end != pid_str && *end == '\0' && pid > 0 && (kill((pid_t)pid, 0) == 0 || errno == EPERM);
}

} // namespace

const char *
bus_address()
{
  return g_address.c_str();
}

GDBusConnection *
new_connection(GError **error)
{
  return connect_to(bus_address(), error);
}

void
use_unreachable_bus()
{
  static const char kNowhere[] = "unix:path=/nonexistent/velmor-test/no-bus-socket";
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", kNowhere, TRUE);
  g_setenv("DBUS_SESSION_BUS_ADDRESS", kNowhere, TRUE);
}

bool
spin_until(const std::function<bool()> &cond, int timeout_ms)
{
  GMainContext *ctx = g_main_context_ref_thread_default();
  // Monotonic time is in microseconds: 5000 ms becomes 5,000,000. The cast comes first so that a
  // long timeout cannot overflow int.
  const gint64 deadline = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
  // Wakes a blocking iteration regularly so the deadline is honoured.
  GSource *tick = g_timeout_source_new(10);
  g_source_set_callback(
      tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, ctx);
  // Tested before any iteration, so a condition that already holds returns at once, and a zero
  // timeout still gets one check.
  bool ok = cond();
  while (!ok && g_get_monotonic_time() < deadline)
  {
    g_main_context_iteration(ctx, TRUE);
    ok = cond();
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  g_main_context_unref(ctx);
  return ok;
}

void
spin_for(int ms)
{
  spin_until([] { return false; }, ms);
}

// --- Log capture -----------------------------------------------------------

LogCapture::LogCapture(Echo echo) : echo_(echo)
{
  install_log_writer();
  std::lock_guard<std::mutex> lock(g_active_mutex);
  previous_ = g_active;
  g_active = this;
}

LogCapture::~LogCapture()
{
  std::lock_guard<std::mutex> lock(g_active_mutex);
  if (g_active == this)
  {
    g_active = previous_;
    return;
  }
  // Captures may die out of order. With A, B, C stacked and C innermost, destroying B makes C
  // point to A, so no link to B remains.
  for (LogCapture *c = g_active; c != nullptr; c = c->previous_)
  {
    if (c->previous_ == this)
    {
      c->previous_ = previous_;
      break;
    }
  }
}

std::vector<LogRecord>
LogCapture::lines() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

size_t
LogCapture::count(GLogLevelFlags level, const std::string &message) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto &r : records_)
    n += r.level == level && r.message == message;
  return n;
}

size_t
LogCapture::count_matching(GLogLevelFlags level, const char *pattern) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto &r : records_)
    n += r.level == level && g_pattern_match_simple(pattern, r.message.c_str());
  return n;
}

void
LogCapture::clear()
{
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

GLogWriterOutput
LogCapture::writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                   gpointer user_data)
{
  {
    // Held until the record is stored, so the destructor of the active capture cannot finish
    // midway. The order is g_active_mutex, then mutex_. The block ends before the default writer
    // runs, so output happens without the lock.
    std::lock_guard<std::mutex> lock(g_active_mutex);
    if (g_active != nullptr)
    {
      // Flags such as G_LOG_FLAG_FATAL are masked off because count() compares levels for
      // equality.
      LogRecord rec{ {}, GLogLevelFlags(level & G_LOG_LEVEL_MASK), {} };
      for (gsize i = 0; i < n_fields; i++)
      {
        const GLogField &f = fields[i];
        if (f.value == nullptr)
          continue;
        const char *v = static_cast<const char *>(f.value);
        // A negative length marks a NUL-terminated string; otherwise the length is the byte count
        // and no terminator is assumed.
        std::string value = f.length < 0 ? std::string(v) : std::string(v, (size_t)f.length);
        if (g_strcmp0(f.key, "GLIB_DOMAIN") == 0)
          rec.domain = std::move(value);
        else if (g_strcmp0(f.key, "MESSAGE") == 0)
          rec.message = std::move(value);
      }
      std::lock_guard<std::mutex> rlock(g_active->mutex_);
      g_active->records_.push_back(std::move(rec));
      if (g_active->echo_ == Echo::off)
        return G_LOG_WRITER_HANDLED;
    }
  }
  return g_log_writer_default(level, fields, n_fields, user_data);
}

void
install_log_writer()
{
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(LogCapture::writer, nullptr, nullptr); });
}

// --- Program bus -----------------------------------------------------------

bool
harness_init(GError **error)
{
  install_log_writer();

  // A stray activation environment would make GIO prefer another bus.
  g_unsetenv("DBUS_STARTER_ADDRESS");
  g_unsetenv("DBUS_STARTER_BUS_TYPE");

  const char *owner = g_getenv(kBusOwnerPidEnv);
  const char *inherited = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A leftover pid whose process has gone fails this test, and a new bus is started.
  if (owner != nullptr && inherited != nullptr && *inherited != '\0' && owner_alive(owner))
  {
    // Death-test child or helper program: share the parent's bus.
    g_address = inherited;
  }
  else
  {
    g_bus = std::make_unique<PrivateBus>();
    if (!g_bus->start(error))
    {
      g_bus.reset();
      return false;
    }
    g_address = g_bus->address();
    // Set only after a successful start, so children never see an owner without a bus.
    g_setenv(kBusOwnerPidEnv, std::to_string(getpid()).c_str(), TRUE);
  }
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", g_address.c_str(), TRUE);
  g_setenv("DBUS_SESSION_BUS_ADDRESS", g_address.c_str(), TRUE);
  return true;
}

void
harness_shutdown()
{
  // Does nothing in a child that adopted its parent's bus, since g_bus is null there.
  g_bus.reset();
}

} // namespace velmor_test
