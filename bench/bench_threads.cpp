// SPDX-License-Identifier: LGPL-2.1-or-later
// Threads: T threads making blocking "GetUser" calls, through one shared
// proxy or each through a proxy of its own (all on one connection), with
// velmor__call_get_user_sync against a hand-written g_dbus_proxy_call_sync
// on plain GDBusProxy objects with the same unpacking. One round of each per
// iteration, the order alternating; the service runs in a helper process.
//
//   bench_threads [benchmark flags] [--calls=N]   N calls per round (default 1024)
#include "bench_service.hpp"
#include "bench_support.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace velmor_bench;

namespace
{

constexpr int kThreads[] = { 1, 2, 4, 8, 16 };
// Number of proxies built per variant. No entry of kThreads may exceed it, since threads() indexes
// the proxy lists up to its thread count without a check.
constexpr int kMaxThreads = 16;

// Unpacks and frees every value although none is used, so that the cost of a complete call is
// measured. It must stay in step with raw_call, or the comparison would include different work.
bool
velmor_call(gpointer proxy, GError **error)
{
  gboolean passwd = FALSE;
  gchar *primary = nullptr, *comment = nullptr;
  gchar **groups = nullptr;
  guint uid = 0;
  if (!velmor__call_get_user_sync(VELMOR_VELMOR(proxy), kUsername, &passwd, &primary, &groups,
                                  &comment, &uid, nullptr, error))
    return false;
  g_free(primary);
  g_strfreev(groups);
  g_free(comment);
  return true;
}

bool
raw_call(gpointer proxy, GError **error)
{
  GVariant *reply
      = g_dbus_proxy_call_sync(G_DBUS_PROXY(proxy), "GetUser", g_variant_new("(s)", kUsername),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (reply == nullptr)
    return false;
  gboolean passwd = FALSE;
  gchar *primary = nullptr, *comment = nullptr;
  gchar **groups = nullptr;
  guint uid = 0;
  // "s" and "^as" hand out copies, so the strings outlive the reply released on the next line and
  // need g_free and g_strfreev, as in velmor_call.
  g_variant_get(reply, "(bs^assu)", &passwd, &primary, &groups, &comment, &uid);
  g_variant_unref(reply);
  g_free(primary);
  g_strfreev(groups);
  g_free(comment);
  return true;
}

using Call = bool (*)(gpointer, GError **);

// One round: calls spread evenly over the threads, thread t calling through
// proxies[t]. The seconds it took, or negative with the message set.
double
run_round(Call call, const std::vector<gpointer> &proxies, guint calls, std::string &message)
{
  // The length of the list sets the number of threads, even when its entries are all the same
  // proxy.
  const std::size_t threads = proxies.size();
  std::atomic<bool> failed{ false };
  std::vector<std::thread> pool;
  // One slot per thread, sized before any starts, so the threads write without a lock. The slots
  // are read only after the joins.
  std::vector<std::string> errors(threads);
  // Taken before the threads exist, so the result includes starting and joining them as well as
  // the calls.
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t t = 0; t < threads; t++)
    pool.emplace_back(
        [&, t]
        {
          // The first calls % threads threads take one call more: 10 calls over 4 threads give 3,
          // 3, 2 and 2. The shares add up to calls exactly.
          const guint mine = calls / guint(threads) + (t < calls % threads ? 1 : 0);
          // The flag only tells the other threads to stop early, between calls, so relaxed order
          // is enough; the joins make the messages visible.
          for (guint i = 0; i < mine && !failed.load(std::memory_order_relaxed); i++)
          {
            GError *error = nullptr;
            if (!call(proxies[t], &error))
            {
              errors[t] = error->message;
              g_error_free(error);
              failed = true;
            }
          }
        });
  for (std::thread &th : pool)
    th.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // With several failures the lowest thread number wins, not the earliest failure.
  for (const std::string &e : errors)
    if (!e.empty())
    {
      message = e;
      return -1;
    }
  return s;
}

// Entry t of each list serves thread t. The lists hold references that main releases after the
// last benchmark.
struct Proxies
{
  std::vector<gpointer> velmor; // [0] is the shared one
  std::vector<gpointer> raw;
};

void
threads(benchmark::State &state, const Proxies *p, bool shared, guint calls)
{
  const std::size_t n = std::size_t(state.range(0));
  std::vector<gpointer> velmor, raw;
  for (std::size_t t = 0; t < n; t++)
  {
    // In shared mode entry 0 is repeated n times, so run_round needs no case of its own: with n =
    // 4 its four threads all get the same pointer.
    velmor.push_back(p->velmor[shared ? 0 : t]);
    raw.push_back(p->raw[shared ? 0 : t]);
  }
  alternate_throughput(state, calls,
                       [&](bool v, std::string &message)
                       {
                         return v ? run_round(velmor_call, velmor, calls, message)
                                  : run_round(raw_call, raw, calls, message);
                       });
}

} // namespace

int
main(int argc, char **argv)
{
  // A negative result means this process is not the service helper and carries on as the
  // benchmark.
  const int served = serve_if_asked(argc, argv);
  if (served >= 0)
    return served;
  // Taken out of argv first, as the check below would otherwise refuse --calls.
  const guint calls = take_count_option(argc, argv, "--calls", 1024);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  {
    // Must be up before the proxies are built, and ends with this block, before the bus stops.
    ServiceProcess service(argv[0], bus.address());
    // One connection per variant, so the threads of a variant contend for a single connection but
    // not with the other variant's traffic.
    GDBusConnection *velmor_connection = connect_to(bus.address());
    GDBusConnection *raw_connection = connect_to(bus.address());
    Proxies proxies;
    // The full set is built before anything is registered, which keeps the set-up out of the
    // timings; smaller thread counts use the first entries.
    for (int t = 0; t < kMaxThreads; t++)
    {
      GError *error = nullptr;
      Velmor *v = velmor__proxy_new_sync(velmor_connection, G_DBUS_PROXY_FLAGS_NONE,
                                         VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, nullptr, &error);
      if (v == nullptr)
        die("cannot build a proxy", error);
      GDBusProxy *r = g_dbus_proxy_new_sync(raw_connection, G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                            VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
                                            VELMOR_SERVICE_NAME, nullptr, &error);
      if (r == nullptr)
        die("cannot build a plain proxy", error);
      proxies.velmor.push_back(v);
      proxies.raw.push_back(r);
    }

    for (bool shared : { true, false })
    {
      auto *b = benchmark::RegisterBenchmark(shared ? "threads/shared_proxy" : "threads/own_proxy",
                                             threads, &proxies, shared, calls);
      for (int t : kThreads)
        b->Arg(t);
      // The main thread only waits in join during a round, so its CPU time would say little; wall
      // time is reported.
      with_min_max(b)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The registered benchmarks point at these proxies, so they are released only after the runs,
    // and before their connections close.
    for (gpointer p : proxies.velmor)
      g_object_unref(p);
    for (gpointer p : proxies.raw)
      g_object_unref(p);
    close_connection(raw_connection);
    close_connection(velmor_connection);
  }
  bus.stop();
  return 0;
}
