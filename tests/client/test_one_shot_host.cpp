// SPDX-License-Identifier: LGPL-2.1-or-later
// One-shot calls from a host that never runs its main context, over time:
// they come back after the bus restarts on the same address, and they stay
// as cheap while signals flow on the bus as they were at the start. The
// bounds are regression bounds, far above what a working build shows.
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
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glib/gstdio.h>
#include <malloc.h>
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

// A service on a bus of the test's own: answers ReadSerno, or holds the next
// one unanswered when asked to.
class SernoService
{
public:
  ~SernoService() { stop(); }

  bool
  start(const char *address, GError **error)
  {
    return served_.start(
        address,
        [this](Velmor *skeleton)
        { g_signal_connect(skeleton, "handle-read-serno", G_CALLBACK(answer), this); },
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

private:
  static gboolean
  answer(Velmor *object, GDBusMethodInvocation *invocation, gpointer data)
  {
    SernoService *self = static_cast<SernoService *>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->hold_)
    {
      self->hold_ = false;
      self->held_ = G_DBUS_METHOD_INVOCATION(g_object_ref(invocation));
      self->cond_.notify_all();
      return TRUE;
    }
    velmor__complete_read_serno(object, invocation, "VM-RESTART");
    return TRUE;
  }

  ServedSkeleton served_;
  std::mutex mutex_; // guards hold_ and held_
  std::condition_variable cond_;
  bool hold_ = false;
  GDBusMethodInvocation *held_ = nullptr;
};

bool
read_serno_ok()
{
  gchar *serial = nullptr;
  GError *error = nullptr;
  const bool ok = velmor_read_serno(&serial, &error) && g_strcmp0(serial, "VM-RESTART") == 0;
  g_free(serial);
  g_clear_error(&error);
  return ok;
}

// Runs in a death-test child, a process of its own whose main context is
// never run (the host of the one-shot layer). Kills the bus while a call is
// in flight, so that the shared connection is alive when it closes, starts
// the bus again on the same address and calls until a call succeeds; twice,
// so that the second restart also closes whatever the first recovery used.
// Prints each failed check to stderr and returns their number.
int
calls_after_bus_restarts()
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
    auto service = std::make_unique<SernoService>();
    if (!bus.start(&error) || !service->start(address.c_str(), &error))
    {
      fprintf(stderr, "no bus or service: %s\n", message_of(error));
      return 1;
    }
    check(read_serno_ok(), "the first call failed");

    for (int restart = 1; restart <= 2; restart++)
    {
      service->hold_next();
      std::thread caller([&] { check(!read_serno_ok(), "the call in flight succeeded"); });
      check(service->wait_held(), "the call in flight never came");
      bus.kill_hard();
      caller.join();
      service.reset();

      service = std::make_unique<SernoService>();
      if (!bus.start(&error) || !service->start(address.c_str(), &error))
      {
        fprintf(stderr, "no bus or service after restart %d: %s\n", restart, message_of(error));
        return failures + 1;
      }
      const gint64 back = g_get_monotonic_time();
      bool ok = false;
      while (!(ok = read_serno_ok()) && g_get_monotonic_time() - back < kDefaultTimeoutUs)
        g_usleep(20 * 1000);
      fprintf(stderr, "restart %d: first success after %.1f ms\n", restart,
              double(g_get_monotonic_time() - back) / 1000);
      check(ok, "no call succeeded within one default time-out after the restart");
      int later = 0;
      for (int k = 0; k < 20; k++)
        later += read_serno_ok() ? 1 : 0;
      check(later == 20, "a later call failed");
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
  EXPECT_EXIT(_exit(calls_after_bus_restarts() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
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
