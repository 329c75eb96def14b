// SPDX-License-Identifier: LGPL-2.1-or-later
// Load: 16 threads making blocking calls through one shared proxy and 16
// threads calling the one-shot functions (on the system bus, which is the
// harness's private bus), all at once. Every call must get its own reply,
// every thread must finish, and nothing may stay behind on the bus.
#include "reliability.hpp"

#include <harness.hpp>
#include <test_service.hpp>
#include <velmor_client.h>

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace velmor_test;

namespace
{

constexpr int kThreadsPerKind = 16;
constexpr int kCallsPerThread = 200;
constexpr int kSettleMs = 20000;

// Answers ReadBootblockParam with a value derived from the name, so that a
// reply that reached the wrong caller shows.
gboolean
echo_param(Velmor *object, GDBusMethodInvocation *invocation, const gchar *name, gpointer)
{
  g_autofree gchar *value = g_strconcat("value of ", name, nullptr);
  velmor__complete_read_bootblock_param(object, invocation, value);
  return TRUE;
}

std::string
expected_value(const std::string &name)
{
  return "value of " + name;
}

size_t
open_fds()
{
  size_t n = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return 0;
  while (readdir(dir) != nullptr)
    n++;
  closedir(dir);
  return n;
}

struct ThreadResult
{
  int completed = 0;
  int wrong = 0;
  std::string first_problem;

  void
  record(bool right, const GError *error, const std::string &what)
  {
    completed++;
    if (right)
      return;
    wrong++;
    if (first_problem.empty())
      first_problem = what + ": " + (error != nullptr ? error->message : "wrong reply");
  }
};

// Three methods in turn through the shared proxy.
void
proxy_calls(Velmor *proxy, int thread, ThreadResult *result)
{
  static const gchar *const kArgs[] = { "start", "--fast", nullptr };
  for (int k = 0; k < kCallsPerThread; k++)
  {
    g_autoptr(GError) error = nullptr;
    switch (k % 3)
    {
    case 0:
    {
      const std::string name = "proxy-" + std::to_string(thread) + "-" + std::to_string(k);
      g_autofree gchar *value = nullptr;
      const bool ok
          = velmor__call_read_bootblock_param_sync(proxy, name.c_str(), &value, nullptr, &error);
      result->record(ok && expected_value(name) == value, error, name);
      break;
    }
    case 1:
    {
      gboolean passwd = FALSE;
      g_autofree gchar *group = nullptr;
      g_auto(GStrv) groups = nullptr;
      g_autofree gchar *comment = nullptr;
      guint uid = 0;
      const bool ok = velmor__call_get_user_sync(proxy, "alice", &passwd, &group, &groups, &comment,
                                                 &uid, nullptr, &error);
      result->record(ok && passwd && g_str_equal(group, "users") && g_strv_length(groups) == 2
                         && g_str_equal(groups[1], "audio") && g_str_equal(comment, "Alice A.")
                         && uid == 1001,
                     error, "GetUser");
      break;
    }
    default:
    {
      gint ret = 0;
      const bool ok = velmor__call_iod_sync(proxy, kArgs, &ret, nullptr, &error);
      result->record(ok && ret == 5, error, "Iod");
      break;
    }
    }
  }
}

// Three one-shot functions in turn, each with a proxy of its own.
void
one_shot_calls(int thread, ThreadResult *result)
{
  for (int k = 0; k < kCallsPerThread; k++)
  {
    g_autoptr(GError) error = nullptr;
    switch (k % 3)
    {
    case 0:
    {
      const std::string name = "one-shot-" + std::to_string(thread) + "-" + std::to_string(k);
      g_autofree gchar *value = nullptr;
      const bool ok = velmor_read_bootblock_param(name.c_str(), &value, &error);
      result->record(ok && expected_value(name) == value, error, name);
      break;
    }
    case 1:
      result->record(velmor_reboot(&error), error, "velmor_reboot");
      break;
    default:
    {
      g_autofree gchar *serno = nullptr;
      const bool ok = velmor_read_serno(&serno, &error);
      result->record(ok && g_str_equal(serno, "VM-000123"), error, "velmor_read_serno");
      break;
    }
    }
  }
}

} // namespace

TEST(Load, SharedProxyAndOneShotsFromManyThreads)
{
  g_autoptr(GError) error = nullptr;
  TestService service;
  ASSERT_TRUE(service.start(&error)) << error->message;
  service.answer_decline("ReadBootblockParam"); // the echo handler takes it
  service.run_in_service(
      [&]
      {
        g_signal_connect(service.skeleton(), "handle-read-bootblock-param", G_CALLBACK(echo_param),
                         nullptr);
      });

  GDBusConnection *connection = new_connection(&error);
  ASSERT_NE(connection, nullptr) << error->message;
  Velmor *proxy = velmor__proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME,
                                         VELMOR_OBJECT_PATH, nullptr, &error);
  ASSERT_NE(proxy, nullptr) << error->message;
  WeakWatch proxy_watch(proxy), connection_watch(connection);

  const auto match_rules = bus_stat(connection, "MatchRules");
  // One one-shot call first: the layer keeps a connection of its own to the
  // system bus from its first call on, which is no leak of the calls below.
  // Its proxy's match rules go asynchronously.
  ASSERT_TRUE(velmor_read_serno(nullptr, &error)) << error->message;
  service.clear_calls();
  ASSERT_TRUE(
      spin_until([&] { return bus_stat(connection, "MatchRules") == match_rules; }, kSettleMs));
  const auto connections = bus_stat(connection, "ActiveConnections");
  const size_t fds = open_fds();

  std::vector<ThreadResult> results(2 * kThreadsPerKind);
  std::atomic<bool> go{ false };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreadsPerKind; t++)
    threads.emplace_back(
        [&, t]
        {
          while (!go)
            std::this_thread::yield();
          if (t < kThreadsPerKind)
            proxy_calls(proxy, t, &results[t]);
          else
            one_shot_calls(t, &results[t]);
        });
  go = true;
  for (std::thread &thread : threads)
    thread.join();

  for (int t = 0; t < 2 * kThreadsPerKind; t++)
  {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(results[t].completed, kCallsPerThread);
    EXPECT_EQ(results[t].wrong, 0) << results[t].first_problem;
  }
  EXPECT_EQ(service.calls().size(), size_t(2 * kThreadsPerKind * kCallsPerThread));
  // The proxy's connection, and the one that all threads' one-shot calls share.
  std::set<std::string> senders;
  for (const ReceivedCall &call : service.calls())
    senders.insert(call.sender);
  EXPECT_EQ(senders.size(), 2u);

  // Every proxy of the one-shot functions is gone again: a leaked one would
  // keep its match rules on the bus. Match rules go asynchronously.
  // (Fewer fds than at the start is no leak: one that GIO still held for a
  // moment when they were counted may be closed by now. Nor is one that a
  // thread holds for a moment after the state was once seen settled, so the
  // state is judged once, as a whole.)
  auto settled = [&]
  {
    return bus_stat(connection, "MatchRules") == match_rules
           && bus_stat(connection, "ActiveConnections") == connections && open_fds() <= fds;
  };
  auto shown = [](std::optional<guint> value) { return value ? std::to_string(*value) : "none"; };
  EXPECT_TRUE(spin_until(settled, kSettleMs))
      << "match rules " << shown(bus_stat(connection, "MatchRules")) << " (at the start "
      << shown(match_rules) << "), connections " << shown(bus_stat(connection, "ActiveConnections"))
      << " (" << shown(connections) << "), fds " << open_fds() << " (" << fds << ")";

  g_object_unref(proxy);
  g_object_unref(connection);
  EXPECT_TRUE(proxy_watch.wait_gone(kSettleMs));
  EXPECT_TRUE(connection_watch.wait_gone(kSettleMs));
}
