// SPDX-License-Identifier: LGPL-2.1-or-later
// One-shot calls from a host over time: they come back after the bus
// restarts on the same address, whether the host runs its main context or
// not, they follow a changed system bus address, and they stay as cheap
// while signals flow on the bus as they were at the start. The bounds are
// regression bounds, far above what a working build shows.
#include <harness.hpp>
#include <running_on_valgrind.hpp>
#include <served_skeleton.hpp>
#include <test_service.hpp>
#include <velmor_client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glib/gstdio.h>
#include <malloc.h>
#include <sys/time.h>
#include <unistd.h>

using namespace velmor_test;

namespace
{

const char *
message_of(const GError *error)
{
  return error != nullptr ? error->message : "(no error)";
}

// GDBus's default time-out of a call: the bound for coming back.
constexpr gint64 kDefaultTimeoutUs = 25 * G_USEC_PER_SEC;

// --- Bus restarts ------------------------------------------------------------

// A service on a bus of the test's own: answers ReadSerno with its serial
// and SetTimeOfDay with 0, or holds the next call unanswered when asked to.
class HoldingService
{
public:
  explicit HoldingService(const char *serial = "VM-RESTART") : serial_(serial) {}
  ~HoldingService() { stop(); }

  bool
  start(const char *address, GError **error)
  {
    return served_.start(
        address,
        [this](Velmor *skeleton)
        {
          g_signal_connect(skeleton, "handle-read-serno", G_CALLBACK(answer_serno), this);
          g_signal_connect(skeleton, "handle-set-time-of-day", G_CALLBACK(answer_time), this);
        },
        error);
  }

  void
  stop()
  {
    served_.stop();
    g_clear_object(&held_);
  }

  void
  hold_next()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }

  bool
  wait_held()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(10), [this] { return held_ != nullptr; });
  }

  // The connections that the calls came over.
  std::set<std::string>
  senders()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return senders_;
  }

private:
  // TRUE when the call is held.
  bool
  held(GDBusMethodInvocation *invocation)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    senders_.insert(g_dbus_method_invocation_get_sender(invocation));
    if (!hold_)
      return false;
    hold_ = false;
    // The reference that taking the call hands over; dropped unanswered by
    // stop().
    held_ = invocation;
    cond_.notify_all();
    return true;
  }

  static gboolean
  answer_serno(Velmor *object, GDBusMethodInvocation *invocation, gpointer data)
  {
    HoldingService *self = static_cast<HoldingService *>(data);
    if (!self->held(invocation))
      velmor__complete_read_serno(object, invocation, self->serial_);
    return TRUE;
  }

  static gboolean
  answer_time(Velmor *object, GDBusMethodInvocation *invocation, gint, gint, gpointer data)
  {
    if (!static_cast<HoldingService *>(data)->held(invocation))
      velmor__complete_set_time_of_day(object, invocation, 0);
    return TRUE;
  }

  const char *serial_;
  ServedSkeleton served_;
  std::mutex mutex_; // guards hold_, held_ and senders_
  std::condition_variable cond_;
  bool hold_ = false;
  GDBusMethodInvocation *held_ = nullptr;
  std::set<std::string> senders_;
};

// The serial that a one-shot ReadSerno brought back, or "" when it failed.
std::string
read_serno()
{
  gchar *serial = nullptr;
  GError *error = nullptr;
  const bool ok = velmor_read_serno(&serial, &error);
  std::string got = ok && serial != nullptr ? serial : "";
  g_free(serial);
  g_clear_error(&error);
  return got;
}

bool
read_serno_ok()
{
  return read_serno() == "VM-RESTART";
}

// Points the system bus at address until destroyed, and back at the
// program's bus then.
class SystemBusAt
{
public:
  explicit SystemBusAt(const char *address) { g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address, TRUE); }
  ~SystemBusAt() { g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address(), TRUE); }
  SystemBusAt(const SystemBusAt &) = delete;
  SystemBusAt &operator=(const SystemBusAt &) = delete;
};

enum class Host
{
  no_main_loop, // never runs its main context
  main_loop     // runs its main context between calls
};

// Runs in a death-test child, a process of its own: so that GIO's shared
// connection is only ever the host's, and a host ended by an exit on close
// shows as a child killed by SIGTERM. Kills the bus while a call is in
// flight, so that the layer's connection is alive when it closes, starts
// the bus again on the same address and calls until a call succeeds; twice,
// so that the second restart also closes whatever the first recovery used.
// After each recovery the host's own g_bus_get_sync() must give an open
// connection. Prints each failed check to stderr and returns their number.
int
calls_after_bus_restarts(Host host)
{
  int failures = 0;
  auto check = [&](bool ok, const char *what)
  {
    if (!ok)
    {
      fprintf(stderr, "%s\n", what);
      failures++;
    }
  };
  // Where the host would get what a connection of the process left for it:
  // its "closed", and with it an exit on close.
  auto run_host_context = [&]
  {
    if (host != Host::main_loop)
      return;
    while (g_main_context_iteration(nullptr, FALSE))
      ;
    spin_for(50);
  };
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *dir = g_dir_make_tmp("velmor-restart-XXXXXX", &error);
  if (dir == nullptr)
  {
    fprintf(stderr, "no folder for the bus: %s\n", message_of(error));
    return 1;
  }
  g_autofree gchar *socket = g_build_filename(dir, "bus", nullptr);
  g_autofree gchar *escaped = g_dbus_address_escape_value(socket);
  const std::string address = std::string("unix:path=") + escaped;
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);

  LogCapture log;
  {
    PrivateBus bus;
    bus.listen_on(address);
    auto service = std::make_unique<HoldingService>();
    if (!bus.start(&error) || !service->start(address.c_str(), &error))
    {
      fprintf(stderr, "no bus or service: %s\n", message_of(error));
      return 1;
    }
    check(read_serno_ok(), "the first call failed");
    run_host_context();

    for (int restart = 1; restart <= 2; restart++)
    {
      service->hold_next();
      std::thread caller([&] { check(!read_serno_ok(), "the call in flight succeeded"); });
      check(service->wait_held(), "the call in flight never came");
      bus.kill_hard();
      caller.join();
      service.reset();
      // The connection's "closed" was queued before the call in flight failed.
      run_host_context();

      service = std::make_unique<HoldingService>();
      if (!bus.start(&error) || !service->start(address.c_str(), &error))
      {
        fprintf(stderr, "no bus or service after restart %d: %s\n", restart, message_of(error));
        return failures + 1;
      }
      const gint64 back = g_get_monotonic_time();
      bool ok = false;
      while (!(ok = read_serno_ok()) && g_get_monotonic_time() - back < kDefaultTimeoutUs)
      {
        run_host_context();
        g_usleep(20 * 1000);
      }
      fprintf(stderr, "restart %d: first success after %.1f ms\n", restart,
              double(g_get_monotonic_time() - back) / 1000);
      check(ok, "no call succeeded within one default time-out after the restart");
      int later = 0;
      for (int k = 0; k < 20; k++)
      {
        later += read_serno_ok() ? 1 : 0;
        run_host_context();
      }
      check(later == 20, "a later call failed");

      g_autoptr(GDBusConnection) hosts = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
      check(hosts != nullptr && !g_dbus_connection_is_closed(hosts),
            "the host's own system bus is closed");
      // The host's own connection may not end it at the next restart.
      if (hosts != nullptr)
        g_dbus_connection_set_exit_on_close(hosts, FALSE);
      g_clear_error(&error);
    }
    service.reset();
    bus.stop();
  }
  for (const LogRecord &line : log.lines())
    check(!(line.domain == "GLib-GIO" && line.level == G_LOG_LEVEL_CRITICAL),
          ("GIO critical: " + line.message).c_str());
  g_rmdir(dir);
  return failures;
}

TEST(OneShotHostDeathTest, CallsSucceedAgainAfterTheBusRestartsOnTheSameAddress)
{
  for (const Host host : { Host::no_main_loop, Host::main_loop })
  {
    SCOPED_TRACE(host == Host::main_loop ? "a host running its main context"
                                         : "a host that never runs its main context");
    EXPECT_EXIT(exit(calls_after_bus_restarts(host) == 0 ? 0 : 1), ::testing::ExitedWithCode(0),
                "");
  }
}

// The calls follow DBUS_SYSTEM_BUS_ADDRESS from one call to the next: each
// reaches the bus named when it starts.
TEST(OneShotHost, ACallGoesToTheSystemBusNamedWhenItStarts)
{
  PrivateBus first, second;
  HoldingService on_first("VM-FIRST"), on_second("VM-SECOND");
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(first.start(&error)) << message_of(error);
  ASSERT_TRUE(second.start(&error)) << message_of(error);
  ASSERT_TRUE(on_first.start(first.address(), &error)) << message_of(error);
  ASSERT_TRUE(on_second.start(second.address(), &error)) << message_of(error);
  {
    const struct
    {
      const PrivateBus &bus;
      const char *serial;
    } kSteps[] = { { first, "VM-FIRST" }, { second, "VM-SECOND" }, { first, "VM-FIRST" } };
    for (const auto &step : kSteps)
    {
      SCOPED_TRACE(step.serial);
      SystemBusAt system_bus(step.bus.address());
      EXPECT_EQ(read_serno(), step.serial);
      EXPECT_EQ(read_serno(), step.serial);
    }
  }
  on_first.stop();
  on_second.stop();
}

// Threads that make their first calls to a bus all at once, as after a
// change of address: every call answered, all over one connection.
TEST(OneShotHost, ThreadsCallingAtOnceShareOneConnection)
{
  PrivateBus bus;
  HoldingService service("VM-THREADS");
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(bus.start(&error)) << message_of(error);
  ASSERT_TRUE(service.start(bus.address(), &error)) << message_of(error);
  SystemBusAt system_bus(bus.address());
  constexpr int kThreads = 16;
  constexpr int kCalls = 20;
  std::latch start(kThreads);
  std::atomic<int> wrong{ 0 };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back(
        [&]
        {
          start.arrive_and_wait();
          for (int k = 0; k < kCalls; k++)
            if (read_serno() != "VM-THREADS")
              wrong++;
        });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(service.senders().size(), 1u);
  service.stop();
}

// A SetTimeOfDay whose answer is lost because the bus went away while the
// service held the call (the client's connection closed under it) is judged
// by the clock, as any lost answer is.
TEST(OneShotHost, SetTimeOfDayLostWithTheBusIsJudgedByTheClock)
{
  const struct
  {
    const char *label;
    gint64 ahead; // seconds from now; G_MININT64: long past
    gboolean expected;
  } kCases[] = {
    { "time long past", G_MININT64, TRUE },
    { "time an hour ahead", 3600, FALSE },
  };
  for (const auto &c : kCases)
  {
    SCOPED_TRACE(c.label);
    PrivateBus bus;
    HoldingService service;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(bus.start(&error)) << message_of(error);
    ASSERT_TRUE(service.start(bus.address(), &error)) << message_of(error);
    SystemBusAt system_bus(bus.address());
    struct timeval now;
    gettimeofday(&now, nullptr);
    const struct timeval tv
        = { static_cast<time_t>(c.ahead == G_MININT64 ? 1000 : now.tv_sec + c.ahead), 0 };

    LogCapture log;
    service.hold_next();
    gboolean result = !c.expected;
    GError *call_error = nullptr;
    std::thread caller([&] { result = velmor_set_time_of_day(&tv, nullptr, &call_error); });
    ASSERT_TRUE(service.wait_held());
    bus.kill_hard();
    caller.join();
    service.stop();

    EXPECT_EQ(result, c.expected);
    if (c.expected)
    {
      EXPECT_EQ(call_error, nullptr) << message_of(call_error);
      EXPECT_EQ(log.count_matching(G_LOG_LEVEL_WARNING, "*"), 0u);
    }
    else
    {
      EXPECT_TRUE(g_error_matches(call_error, VELMOR_LIB_ERROR, VELMOR_LIB_ERROR_SET_TIME))
          << message_of(call_error);
      EXPECT_STREQ(message_of(call_error), "Request to set time failed");
      EXPECT_EQ(log.count(G_LOG_LEVEL_WARNING, "Request to set time failed"), 1u);
    }
    g_clear_error(&call_error);
  }
}

// --- Signals on the bus ---------------------------------------------------------

gint64
median(std::vector<gint64> values)
{
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// 10,000 calls while another client changes the user database. A call once
// left something behind for GDBus's worker thread now and then (with each
// connection that it closed), and the calls slowed down as that piled up: by
// 2.5 times over 14,000 calls. Bounds: the median call of the last tenth
// within twice that of the first; all calls over one connection; the heap a
// quarter of a kilobyte per call at most.
TEST(OneShotHost, StaysAsCheapWhileSignalsFlow)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  if (RUNNING_ON_VALGRIND)
    GTEST_SKIP() << "10,000 calls take too long under valgrind";
  TestService service;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(service.start(&error)) << message_of(error);
  service.answer_decline("AddGroup");
  service.answer_decline("RemoveGroup");
  service.run_in_service([&] { connect_group_changes(service.skeleton()); });

  // Fewer under an emulator, where a call costs tens of times more; the
  // connection count and the growth per call still tell a regression.
  const char *calls_setting = g_getenv("VELMOR_TEST_ONE_SHOT_CALLS");
  const int kCalls = calls_setting != nullptr ? atoi(calls_setting) : 10000;
  const int kTenth = kCalls / 10;
  std::vector<gint64> durations;
  durations.reserve(kCalls);
  std::set<std::string> senders;
  std::size_t heap_after_first_tenth = 0;
  int failed = 0;
  {
    // Another client that changes the user database, each change announced.
    GroupChanger changer(bus_address(), "wheel");
    for (int k = 0; k < kCalls; k++)
    {
      gchar *serial = nullptr;
      GError *call_error = nullptr;
      const gint64 start = g_get_monotonic_time();
      const gboolean ok = velmor_read_serno(&serial, &call_error);
      durations.push_back(g_get_monotonic_time() - start);
      if (!ok && failed++ == 0)
        ADD_FAILURE() << "call " << k << ": " << message_of(call_error);
      g_clear_error(&call_error);
      g_free(serial);
      // The service records every call; keep what it holds small.
      if ((k + 1) % kTenth == 0)
      {
        for (const ReceivedCall &call : service.calls())
          if (call.method == "ReadSerno")
            senders.insert(call.sender);
        service.clear_calls();
        if (k + 1 == kTenth)
          heap_after_first_tenth = mallinfo2().uordblks;
      }
    }
    EXPECT_GT(changer.changes(), kCalls / 10) << "the signals did not flow";
  }
  const std::size_t heap_at_end = mallinfo2().uordblks;
  EXPECT_EQ(failed, 0);

  const gint64 first = median({ durations.begin(), durations.begin() + kTenth });
  const gint64 last = median({ durations.end() - kTenth, durations.end() });
  fprintf(stderr,
          "median call: first tenth %" G_GINT64_FORMAT " us, last tenth %" G_GINT64_FORMAT " us\n",
          first, last);
  EXPECT_LT(last, 2 * first) << "first tenth " << first << " us, last tenth " << last << " us";
  EXPECT_EQ(senders.size(), 1u) << "the calls came over " << senders.size() << " connections";
  EXPECT_LT(heap_at_end, heap_after_first_tenth + (kCalls - kTenth) * 1024 / 4)
      << "in use after the first tenth " << heap_after_first_tenth << " bytes, at the end "
      << heap_at_end;
  EXPECT_FALSE(g_main_context_pending(nullptr));
  service.stop();
}

} // namespace
