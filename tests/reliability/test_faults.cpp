// SPDX-License-Identifier: LGPL-2.1-or-later
// Faults around calls: the service process dies with calls in flight, the bus
// dies under a client and a service, the service never answers, the caller
// cancels, and the one-shot functions run without a service or a bus.
#include "reliability.hpp"

#include <harness.hpp>
#include <private_bus.hpp>
#include <test_service.hpp>
#include <velmor_client.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace velmor_test;

namespace
{

// Preset for out parameters. A failed call must leave them alone, so finding this value afterwards
// shows that nothing was written.
constexpr gint kUntouched = -4242;
constexpr int kAsyncCalls = 100;
constexpr int kEndMs = 10000; // far below any call's time-out in these tests

// The outcome of one Reboot call, filled in by whichever thread ends it.
struct Outcome
{
  // Set last by the thread that ends the call and polled by the test. The atomic store publishes
  // the plain fields below, so read those only once done is true.
  std::atomic<bool> done{ false };
  // Starts as TRUE, the opposite of what the tests expect, so a result that was never stored
  // cannot pass for a failed call.
  gboolean ok = TRUE;
  gint ret = kUntouched;
  GError *error = nullptr;
  ~Outcome() { g_clear_error(&error); }
};

// Completion callback of the asynchronous calls. It runs in the main context of the thread that
// started the call, so that thread has to iterate it, as spin_until does. The error moves into the
// Outcome, which frees it.
void
reboot_done(GObject *source, GAsyncResult *res, gpointer data)
{
  Outcome *outcome = static_cast<Outcome *>(data);
  outcome->ok
      = velmor__call_reboot_finish(VELMOR_VELMOR(source), &outcome->ret, res, &outcome->error);
  outcome->done = true;
}

// Runs the call in a thread of its own, so that the test can hold it, cancel it or kill its peer
// meanwhile. Only pointers are copied: proxy, cancellable and outcome must outlive the thread. The
// caller has to join it, because destroying a joinable std::thread terminates the program.
std::thread
blocking_reboot(Velmor *proxy, GCancellable *cancellable, Outcome *outcome)
{
  return std::thread(
      [=]
      {
        outcome->ok = velmor__call_reboot_sync(proxy, &outcome->ret, cancellable, &outcome->error);
        outcome->done = true;
      });
}

// Runs fn when the scope ends, also when an assertion leaves it early.
struct Finally
{
  // The function often captures locals by reference. Declare the Finally after them, so that it is
  // destroyed, and runs, before they go.
  std::function<void()> fn;
  ~Finally() { fn(); }
};

// Blocks while the proxy loads its properties from the service, so the service must not depend on
// the calling thread to answer. The caller owns the result.
Velmor *
new_proxy(GDBusConnection *connection, GError **error)
{
  return velmor__proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME,
                                VELMOR_OBJECT_PATH, nullptr, error);
}

// Empty when nobody owns the name. The proxy updates its owner from bus signals handled in the
// main context, so a change shows only after some iterations; callers wait with spin_until.
std::string
name_owner(Velmor *proxy)
{
  g_autofree gchar *owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(proxy));
  return owner != nullptr ? owner : "";
}

// Returns a failure as text in place of the serial number, so that a failed comparison prints the
// reason.
std::string
read_serno(Velmor *proxy)
{
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *serno = nullptr;
  if (!velmor__call_read_serno_sync(proxy, &serno, nullptr, &error))
    return std::string("error: ") + error->message;
  return serno;
}

std::string
error_text(const GError *error)
{
  return error != nullptr ? std::string(g_quark_to_string(error->domain)) + " "
                                + std::to_string(error->code) + ": " + error->message
                          : "no error";
}

} // namespace

// --- The service process dies ------------------------------------------------

TEST(ServiceDeath, CallsInFlightFailAtOnceAndTheProxyFollowsTheNextOwner)
{
  g_autoptr(GError) error = nullptr;
  StubProcess first;
  ASSERT_TRUE(first.start(bus_address(), { "--hold=Reboot", "--serno=first" }, &error))
      << error->message;
  g_autoptr(GDBusConnection) connection = new_connection(&error);
  ASSERT_NE(connection, nullptr) << error->message;
  Velmor *proxy = new_proxy(connection, &error);
  ASSERT_NE(proxy, nullptr) << error->message;
  WeakWatch proxy_watch(proxy);
  EXPECT_EQ(name_owner(proxy), first.unique_name());
  // Without a time-out only the service's death can end the calls.
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), G_MAXINT);

  // The outcomes come before settle and thus outlive it: calls that are still pending on an early
  // exit need somewhere to write.
  Outcome blocking;
  auto async = std::make_unique<Outcome[]>(kAsyncCalls);
  auto all_done = [&]
  {
    for (int k = 0; k < kAsyncCalls; k++)
      if (!async[k].done)
        return false;
    return blocking.done.load();
  };
  std::thread thread = blocking_reboot(proxy, nullptr, &blocking);
  // On an early exit the kill ends the pending calls, without which the join would block for good.
  // On the normal path the process is dead and the calls are done, so only the join has an effect.
  Finally settle{ [&]
                  {
                    first.kill_hard();
                    spin_until(all_done, kEndMs);
                    thread.join();
                  } };
  // The blocking call has to be held before the others start, which shows that it really is in
  // flight. It takes number 1, so the last asynchronous one prints 100 + 1 = 101.
  ASSERT_TRUE(first.wait_for_line("held 1"));
  for (int k = 0; k < kAsyncCalls; k++)
    velmor__call_reboot(proxy, nullptr, reboot_done, &async[k]);
  ASSERT_TRUE(first.wait_for_line("held " + std::to_string(kAsyncCalls + 1)));

  first.kill_hard();
  ASSERT_TRUE(spin_until(all_done, kEndMs));
  // The bus answers for the vanished service.
  auto check = [](const Outcome &outcome)
  {
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(g_error_matches(outcome.error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
        << error_text(outcome.error);
    // The finish function must not write its out parameter on failure.
    EXPECT_EQ(outcome.ret, kUntouched);
  };
  check(blocking);
  for (int k = 0; k < kAsyncCalls; k++)
    check(async[k]);
  // The old proxy has to see the name become free before a new owner appears; otherwise the later
  // wait could not tell both changes apart.
  EXPECT_TRUE(spin_until([&] { return name_owner(proxy).empty(); }));

  StubProcess second;
  ASSERT_TRUE(second.start(bus_address(), { "--serno=second" }, &error)) << error->message;
  // A new proxy shows that the second stub answers, so a failure after this point lies with the
  // old proxy.
  g_autoptr(Velmor) fresh = new_proxy(connection, &error);
  ASSERT_NE(fresh, nullptr) << error->message;
  EXPECT_EQ(read_serno(fresh), "second");
  // The old proxy was never rebuilt: it learns the new unique name from the bus signal and then
  // has to reach the second stub.
  EXPECT_TRUE(spin_until([&] { return name_owner(proxy) == second.unique_name(); }))
      << name_owner(proxy);
  EXPECT_EQ(read_serno(proxy), "second");

  // The blocking thread no longer uses the proxy, as it sets done after its call has returned.
  // This drops the test's own reference, and the watch finds any that a finished call left behind.
  g_object_unref(proxy);
  EXPECT_TRUE(proxy_watch.wait_gone());
}

// --- The bus dies ------------------------------------------------------------

namespace
{

struct Closed
{
  bool seen = false;
  bool peer_vanished = false;
};

// The flag is TRUE when the other side went away and FALSE when the connection was closed locally,
// so it tells the death of the bus from an ordinary close.
void
on_closed(GDBusConnection *, gboolean remote_peer_vanished, GError *, gpointer data)
{
  Closed *closed = static_cast<Closed *>(data);
  closed->seen = true;
  closed->peer_vanished = remote_peer_vanished;
}

// Returning TRUE claims the call, and with it the invocation's reference, which then belongs to
// the vector. It is given up by completing the call later.
gboolean
hold_call(Velmor *, GDBusMethodInvocation *invocation, gpointer data)
{
  static_cast<std::vector<GDBusMethodInvocation *> *>(data)->push_back(invocation);
  return TRUE;
}

gboolean
answer_serno(Velmor *object, GDBusMethodInvocation *invocation, gpointer)
{
  velmor__complete_read_serno(object, invocation, "VM-1");
  return TRUE;
}

// Stores either the serial number or the error text, then sets the flag that the waiting loop
// polls. Both run in the same thread, so no atomic is needed.
void
serno_done(GObject *source, GAsyncResult *res, gpointer data)
{
  auto *result = static_cast<std::pair<bool, std::string> *>(data);
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *serno = nullptr;
  if (velmor__call_read_serno_finish(VELMOR_VELMOR(source), &serno, res, &error))
    result->second = serno;
  else
    result->second = error_text(error);
  result->first = true;
}

// ReadSerno, asynchronously: the service of these tests runs in this thread.
std::string
read_serno_async(Velmor *proxy)
{
  std::pair<bool, std::string> result{ false, "no answer" };
  velmor__call_read_serno(proxy, nullptr, serno_done, &result);
  spin_until([&] { return result.first; }, kEndMs);
  return result.second;
}

} // namespace

TEST(BusDeath, ClientAndServiceGetErrorsAndReleaseEverything)
{
  // Declared first so that it records from before the bus starts until the last object is gone;
  // the checks at the end depend on that.
  LogCapture log;
  g_autoptr(GError) error = nullptr;
  PrivateBus bus;
  ASSERT_TRUE(bus.start(&error)) << error->message;
  GDBusConnection *service = connect_to(bus.address(), &error);
  ASSERT_NE(service, nullptr) << error->message;
  GDBusConnection *client = connect_to(bus.address(), &error);
  ASSERT_NE(client, nullptr) << error->message;
  // The watches start while the objects are alive and hold no reference, so they do not change the
  // lifetimes that they check.
  WeakWatch service_watch(service), client_watch(client);
  Closed service_closed, client_closed;
  g_signal_connect(service, "closed", G_CALLBACK(on_closed), &service_closed);
  g_signal_connect(client, "closed", G_CALLBACK(on_closed), &client_closed);

  // The service: handlers run in this thread's main context.
  Velmor *skeleton = velmor__skeleton_new();
  WeakWatch skeleton_watch(skeleton);
  std::vector<GDBusMethodInvocation *> held;
  g_signal_connect(skeleton, "handle-reboot", G_CALLBACK(hold_call), &held);
  g_signal_connect(skeleton, "handle-read-serno", G_CALLBACK(answer_serno), nullptr);
  ASSERT_TRUE(g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), service,
                                               VELMOR_OBJECT_PATH, &error))
      << error->message;
  // A blocking call is possible here although the service lives in this thread, because the bus
  // itself answers RequestName.
  g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
      service, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", VELMOR_SERVICE_NAME, 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(owned, nullptr) << error->message;

  // The client, built asynchronously: building it loads the properties from
  // the service, which answers in this thread.
  GAsyncResult *built = nullptr;
  // The result is valid only during the callback unless a reference is taken, so the lambda keeps
  // one for the finish call below. It has no captures, as it must convert to a plain function
  // pointer; built travels through the data argument.
  velmor__proxy_new(
      client, G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, nullptr,
      [](GObject *, GAsyncResult *res, gpointer data)
      { *static_cast<GAsyncResult **>(data) = G_ASYNC_RESULT(g_object_ref(res)); },
      &built);
  ASSERT_TRUE(spin_until([&] { return built != nullptr; }, kEndMs));
  Velmor *proxy = velmor__proxy_new_finish(built, &error);
  g_object_unref(built);
  ASSERT_NE(proxy, nullptr) << error->message;
  WeakWatch proxy_watch(proxy);
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), G_MAXINT);
  ASSERT_EQ(read_serno_async(proxy), "VM-1");

  Outcome blocking;
  auto async = std::make_unique<Outcome[]>(kAsyncCalls);
  auto all_done = [&]
  {
    for (int k = 0; k < kAsyncCalls; k++)
      if (!async[k].done)
        return false;
    return blocking.done.load();
  };
  // The blocking call needs another thread: this one has to run hold_call, or the call would never
  // be taken.
  std::thread thread = blocking_reboot(proxy, nullptr, &blocking);
  // Killing the bus ends the calls even when an assertion fails before the kill below, so that the
  // thread can be joined.
  Finally settle{ [&]
                  {
                    bus.kill_hard();
                    spin_until(all_done, kEndMs);
                    thread.join();
                  } };
  for (int k = 0; k < kAsyncCalls; k++)
    velmor__call_reboot(proxy, nullptr, reboot_done, &async[k]);
  // hold_call runs inside this wait. It ends at 100 asynchronous calls plus the blocking one, 101
  // in all, so every call has reached the service when the bus dies.
  ASSERT_TRUE(spin_until([&] { return held.size() == size_t(kAsyncCalls + 1); }, kEndMs));
  // A WeakWatch can be neither copied nor moved, so the growing vector holds pointers to them.
  std::vector<std::unique_ptr<WeakWatch>> held_watches;
  for (GDBusMethodInvocation *invocation : held)
    held_watches.push_back(std::make_unique<WeakWatch>(invocation));

  bus.kill_hard();
  // The calls and the two closed signals finish independently, so the wait covers them all before
  // the flags and outcomes are read.
  ASSERT_TRUE(
      spin_until([&] { return all_done() && service_closed.seen && client_closed.seen; }, kEndMs));
  EXPECT_TRUE(service_closed.peer_vanished);
  EXPECT_TRUE(client_closed.peer_vanished);
  // Here GIO makes the error itself because the connection is gone. When only the service dies,
  // the bus is still there to send NoReply.
  auto check = [](const Outcome &outcome)
  {
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(g_error_matches(outcome.error, G_IO_ERROR, G_IO_ERROR_CLOSED))
        << error_text(outcome.error);
    EXPECT_EQ(outcome.ret, kUntouched);
  };
  check(blocking);
  for (int k = 0; k < kAsyncCalls; k++)
    check(async[k]);

  // Later calls fail at once; the service may still complete what it holds
  // and emit its signal: nothing reaches a bus, nothing breaks.
  Outcome later;
  // A blocking call does not deadlock with the service in this thread: on a closed connection it
  // fails without waiting for an answer.
  later.ok = velmor__call_reboot_sync(proxy, &later.ret, nullptr, &later.error);
  check(later);
  for (GDBusMethodInvocation *invocation : held)
    velmor__complete_reboot(skeleton, invocation, 0);
  // Completing a call consumes its reference, so these pointers are dropped without another unref.
  held.clear();
  velmor__emit_user_database_updated(skeleton);

  // An exported skeleton and its connection refer to each other. Unexporting comes first, or the
  // watches on both would never see them go.
  g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton));
  g_object_unref(skeleton);
  g_object_unref(proxy);
  g_object_unref(service);
  g_object_unref(client);
  EXPECT_TRUE(skeleton_watch.wait_gone());
  EXPECT_TRUE(proxy_watch.wait_gone());
  EXPECT_TRUE(service_watch.wait_gone());
  EXPECT_TRUE(client_watch.wait_gone());
  for (const auto &watch : held_watches)
    EXPECT_TRUE(watch->wait_gone());
  EXPECT_EQ(log.count_matching(G_LOG_LEVEL_WARNING, "*"), 0u);
  EXPECT_EQ(log.count_matching(G_LOG_LEVEL_CRITICAL, "*"), 0u);
}

// --- The service never answers; the caller cancels ---------------------------

namespace
{

// Gives each test a service that takes Reboot without answering, and a proxy on a connection of
// its own. If an assertion in SetUp fails, gtest skips the test but still runs TearDown, where
// g_clear_object accepts the members that are still null.
class UnansweredCall : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(service.start(&error)) << error->message;
    service.answer_defer("Reboot");
    connection = new_connection(&error);
    ASSERT_NE(connection, nullptr) << error->message;
    proxy = new_proxy(connection, &error);
    ASSERT_NE(proxy, nullptr) << error->message;
  }
  void
  TearDown() override
  {
    g_clear_object(&proxy);
    g_clear_object(&connection);
    service.stop();
  }

  TestService service;
  GDBusConnection *connection = nullptr;
  Velmor *proxy = nullptr;
};

enum class Way
{
  blocking,
  async
};
enum class When
{
  in_flight,
  before_the_call
};
struct CancelCase
{
  const char *label;
  Way way;
  When when;
};
const CancelCase kCancelCases[] = {
  { "blocking call cancelled from another thread", Way::blocking, When::in_flight },
  { "asynchronous call cancelled in flight", Way::async, When::in_flight },
  { "blocking call with a cancelled cancellable", Way::blocking, When::before_the_call },
  { "asynchronous call with a cancelled cancellable", Way::async, When::before_the_call },
};

} // namespace

TEST_F(UnansweredCall, EndsWithTheTimeOutOfTheProxy)
{
  // The call functions pass -1, which selects the proxy's default time-out.
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), 500);
  // The two calls run one after the other, so this part takes about 2 x 500 ms, well within
  // kEndMs.
  Outcome blocking;
  blocking.ok = velmor__call_reboot_sync(proxy, &blocking.ret, nullptr, &blocking.error);
  Outcome async;
  velmor__call_reboot(proxy, nullptr, reboot_done, &async);
  ASSERT_TRUE(spin_until([&] { return async.done.load(); }, kEndMs));
  for (const Outcome *outcome : { &blocking, &async })
  {
    EXPECT_FALSE(outcome->ok);
    EXPECT_TRUE(g_error_matches(outcome->error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        << error_text(outcome->error);
    EXPECT_EQ(outcome->ret, kUntouched);
  }
  // Both calls did arrive, so they timed out for want of an answer and not because they were never
  // delivered.
  EXPECT_TRUE(service.wait_for_calls(2));
  EXPECT_EQ(service.deferred_count(), 2u);

  // Replies that come after the client gave up are dropped; calls go on.
  service.complete_deferred();
  service.answer_canned("Reboot");
  g_autoptr(GError) error = nullptr;
  gint ret = kUntouched;
  // Replies are matched to calls by serial number, so the two late ones cannot be taken for the
  // answer to this call.
  EXPECT_TRUE(velmor__call_reboot_sync(proxy, &ret, nullptr, &error)) << error_text(error);
  EXPECT_EQ(ret, 0);
}

TEST_F(UnansweredCall, CancellingEndsTheCallWithCancelled)
{
  // Without a time-out only the cancellation can end the calls.
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), G_MAXINT);
  // The cases share one service and one proxy. Clearing the recorded calls each time makes
  // wait_for_calls(1) below count only the call of this round.
  for (const CancelCase &c : kCancelCases)
  {
    SCOPED_TRACE(c.label);
    service.clear_calls();
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    if (c.when == When::before_the_call)
      g_cancellable_cancel(cancellable);
    Outcome outcome;
    std::thread thread;
    if (c.way == Way::blocking)
      thread = blocking_reboot(proxy, cancellable, &outcome);
    else
      velmor__call_reboot(proxy, cancellable, reboot_done, &outcome);
    if (c.when == When::in_flight)
    {
      // Without this wait the cancellation could overtake the call, and the case would turn into
      // the one with a cancelled cancellable.
      EXPECT_TRUE(service.wait_for_calls(1));
      g_cancellable_cancel(cancellable);
    }
    const bool ended = spin_until([&] { return outcome.done.load(); }, kEndMs);
    if (!ended)
      service.complete_deferred(); // unblocks the thread
    if (thread.joinable())
      thread.join();
    // This may leave the test, so it has to follow the join: a thread that is still joinable would
    // terminate the program when destroyed.
    ASSERT_TRUE(ended);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(g_error_matches(outcome.error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        << error_text(outcome.error);
    EXPECT_EQ(outcome.ret, kUntouched);
    // Cancelling must end just the one call, so the same proxy has to work again afterwards.
    EXPECT_EQ(read_serno(proxy), "VM-000123");
  }
}

// --- One-shot functions without a service or without a bus ------------------

namespace
{

// Compared by address and not by content, so any string that a function hands out counts as a
// change. It is a static array and must never be freed.
gchar kUntouchedText[] = "untouched";

struct Outs
{
  gint speed = kUntouched, duplex = kUntouched, auto_neg = kUntouched;
  gboolean exists = kUntouched;
  gchar *text = kUntouchedText;

  bool
  untouched() const
  {
    return speed == kUntouched && duplex == kUntouched && auto_neg == kUntouched
           && exists == kUntouched && text == kUntouchedText;
  }
};

const gchar *const kArguments[] = { "start", nullptr };

struct OneShot
{
  const char *name;
  // Takes lambdas without captures, which convert to a function pointer. This gives functions of
  // different signatures one common form for the loops below.
  gboolean (*call)(Outs &outs, GError **error);
  // When the service is absent: -1 for the bus's error passed through,
  // otherwise the VELMOR_LIB_ERROR code that the function reports instead.
  int absent_lib_code = -1;
};

// clang-format off
const OneShot kOneShots[] = {
  {"velmor_get_network_speed_duplex", [](Outs &o, GError **e) { return velmor_get_network_speed_duplex(&o.speed, &o.duplex, &o.auto_neg, e); }},
  {"velmor_read_log_file", [](Outs &o, GError **e) { return velmor_read_log_file("messages", &o.text, e); }},
  // A failed call is trusted when the clock reads the time already; this one
  // is far ahead, so the call's failure shows as the layer's own error.
  {"velmor_set_time_of_day", [](Outs &, GError **e) { const struct timeval tv = {G_MAXINT32, 0}; return velmor_set_time_of_day(&tv, nullptr, e); }, VELMOR_LIB_ERROR_SET_TIME},
  {"velmor_update_release_file", [](Outs &, GError **e) { return velmor_update_release_file("factory", e); }},
  {"velmor_reboot", [](Outs &, GError **e) { return velmor_reboot(e); }},
  {"velmor_restart_httpd", [](Outs &, GError **e) { return velmor_restart_httpd(e); }},
  {"velmor_rtsp_read_config", [](Outs &, GError **e) { return velmor_rtsp_read_config(e); }},
  {"velmor_iod", [](Outs &, GError **e) { return velmor_iod(kArguments, e); }},
  {"velmor_digest", [](Outs &, GError **e) { return velmor_digest(kArguments, e); }},
  {"velmor_auth_user_basic", [](Outs &, GError **e) { return velmor_auth_user_basic("alice", "pw", e); }},
  {"velmor_adj_time", [](Outs &, GError **e) { const struct timeval tv = {-2, 500}; return velmor_adj_time(&tv, nullptr, e); }},
  {"velmor_notify_time_sync", [](Outs &, GError **e) { return velmor_notify_time_sync(e); }},
  {"velmor_check_user", [](Outs &o, GError **e) { return velmor_check_user("alice", &o.exists, e); }},
  {"velmor_add_user", [](Outs &, GError **e) { return velmor_add_user("bob", "pw", "users", "video", "Bob", e); }},
  {"velmor_remove_user", [](Outs &, GError **e) { return velmor_remove_user("bob", e); }},
  {"velmor_chpasswd_user", [](Outs &, GError **e) { return velmor_chpasswd_user("alice", "pw", e); }},
  {"velmor_read_bootblock_param", [](Outs &o, GError **e) { return velmor_read_bootblock_param("baud", &o.text, e); }},
  {"velmor_read_serno", [](Outs &o, GError **e) { return velmor_read_serno(&o.text, e); }},
  {"velmor_add_bootblock_param", [](Outs &, GError **e) { return velmor_add_bootblock_param("baud", "9600", e); }},
  {"velmor_disable_ecn", [](Outs &, GError **e) { return velmor_disable_ecn(e); }},
  {"velmor_restore_ecn", [](Outs &, GError **e) { return velmor_restore_ecn(e); }},
};
// clang-format on
constexpr size_t kNumOneShots = sizeof kOneShots / sizeof kOneShots[0];
// A new row needs a new count here. BusAbsentDeathTest also expects one logged warning per row.
static_assert(kNumOneShots == 21, "one row per one-shot function");

} // namespace

TEST(ServiceAbsent, OneShotsReturnTheBusErrorUnchanged)
{
  // Nobody owns the name here: GDBusProxy (no flags) lets the bus try to
  // start the service, which has no activation file.
  LogCapture log;
  // Counts the rows that carry a library code. Only velmor_set_time_of_day does at present, so one
  // warning is expected at the end.
  size_t lib_errors = 0;
  for (const OneShot &row : kOneShots)
  {
    SCOPED_TRACE(row.name);
    Outs outs;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(row.call(outs, &error));
    EXPECT_TRUE(outs.untouched());
    ASSERT_NE(error, nullptr);
    if (row.absent_lib_code >= 0)
    {
      lib_errors++;
      EXPECT_TRUE(g_error_matches(error, VELMOR_LIB_ERROR, row.absent_lib_code))
          << error_text(error);
      // An error made by the library has no D-Bus name behind it, so the remaining checks do not
      // apply.
      continue;
    }
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
        << error_text(error);
    // GIO can recover the D-Bus name only from an error that came over the bus and still has its
    // message prefix, so this also catches a rewritten message.
    g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
    EXPECT_STREQ(remote, "org.freedesktop.DBus.Error.ServiceUnknown");
  }
  // Only the errors the layer makes itself are logged.
  EXPECT_EQ(log.count_matching(G_LOG_LEVEL_WARNING, "*"), lib_errors);
}

// The child counts misbehaving rows and passes only with none. Its stderr has to match as well,
// and gtest prints that output on a mismatch, so the lines written there name the function at
// fault. A wrong number of warnings adds one more to the count.
TEST(BusAbsentDeathTest, EveryOneShotFailsWithNoProxy)
{
  // Its own process, so that no bus connection of GIO's is cached yet.
  EXPECT_EXIT(
      {
        use_unreachable_bus();
        LogCapture log;
        int bad = 0;
        for (const OneShot &row : kOneShots)
        {
          Outs outs;
          // May still be null after the call. The condition below then stops at g_error_matches,
          // which is false for null, before it reads the message; error_text accepts null too.
          GError *error = nullptr;
          const gboolean ok = row.call(outs, &error);
          if (ok || !outs.untouched()
              || !g_error_matches(error, VELMOR_LIB_ERROR, VELMOR_LIB_ERROR_NO_PROXY)
              || g_strcmp0(error->message, "Failed to get velmor proxy") != 0)
          {
            fprintf(stderr, "%s: ok=%d untouched=%d %s\n", row.name, ok, outs.untouched(),
                    error_text(error).c_str());
            bad++;
          }
          g_clear_error(&error);
        }
        const size_t logged = log.count(G_LOG_LEVEL_WARNING, "Failed to get velmor proxy");
        if (logged != kNumOneShots)
        {
          fprintf(stderr, "%zu warnings logged\n", logged);
          bad++;
        }
        fprintf(stderr, "misbehaving: %d\n", bad);
        exit(bad == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "misbehaving: 0");
}
