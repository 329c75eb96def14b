// SPDX-License-Identifier: LGPL-2.1-or-later
// Signals: one velmor__emit_user_database_updated on an exported skeleton,
// fanned out to N proxies in other processes (N / P proxies on one
// connection in each of P = min(N, 10) receiver processes): the time from
// the emission until the last proxy has seen the signal.
//
// Each receiver takes CLOCK_MONOTONIC (one clock for all processes) when a
// proxy sees the signal and, once every proxy of its own has, writes the
// latest of those times to the measuring process through a pipe, so the pipe
// adds nothing to the figure. "velmor" receivers connect to VelmorProxy's
// "user-database-updated"; "raw" receivers to a plain GDBusProxy's
// "g-signal", as a program without the binding would.
//
//   bench_signals [benchmark flags]
//   bench_signals --receive --address=A --proxies=K --kind=velmor|raw  (the helper)
#include "bench_support.hpp"

#include <benchmark/benchmark.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

using namespace velmor_bench;

namespace
{

constexpr int kProxies[] = { 1, 10, 100 };
constexpr int kMaxProcesses = 10;
constexpr int kEmissions = 100;

std::int64_t
now_ns()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Receiver
{
  guint proxies;
  guint seen = 0;
  std::int64_t latest = 0;
};

void
seen(Receiver *r)
{
  r->latest = MAX(r->latest, now_ns());
  if (++r->seen < r->proxies)
    return;
  std::printf("%" G_GINT64_FORMAT "\n", gint64(r->latest));
  std::fflush(stdout);
  r->seen = 0;
  r->latest = 0;
}

int
receive(const char *address, guint proxies, const std::string &kind)
{
  if (address == nullptr)
    die("--receive needs --address");
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  GDBusConnection *connection = connect_to(address);
  Receiver r{ proxies };
  std::vector<GObject *> objects;
  for (guint i = 0; i < proxies; i++)
  {
    GError *error = nullptr;
    GObject *proxy;
    if (kind == "velmor")
    {
      proxy = G_OBJECT(velmor__proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE,
                                              VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, nullptr,
                                              &error));
      if (proxy != nullptr)
        g_signal_connect_swapped(proxy, "user-database-updated", G_CALLBACK(seen), &r);
    }
    else
    {
      proxy = G_OBJECT(g_dbus_proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                             VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
                                             VELMOR_SERVICE_NAME, nullptr, &error));
      if (proxy != nullptr)
        g_signal_connect(proxy, "g-signal",
                         G_CALLBACK(+[](GDBusProxy *, const gchar *, const gchar *signal_name,
                                        GVariant *, Receiver *rec)
                                    {
                                      if (g_strcmp0(signal_name, "UserDatabaseUpdated") == 0)
                                        seen(rec);
                                    }),
                         &r);
    }
    if (proxy == nullptr)
      die("cannot build a receiving proxy", error);
    objects.push_back(proxy);
  }
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect_swapped(connection, "closed", G_CALLBACK(g_main_loop_quit), loop);
  // The proxies subscribed before their first call, and the bus handles one
  // connection's messages in order: every match rule is in place.
  signal_ready();
  g_main_loop_run(loop);
  for (GObject *o : objects)
    g_object_unref(o);
  close_connection(connection);
  return 0;
}

struct Fixture
{
  const char *argv0;
  const char *address;
  Velmor *skeleton;
};

void
fan_out(benchmark::State &state, const Fixture *f, const char *kind)
{
  const int n = int(state.range(0));
  const int processes = MIN(n, kMaxProcesses);
  std::vector<GPid> pids;
  std::vector<int> fds;
  for (int p = 0; p < processes; p++)
  {
    const int mine = n / processes + (p < n % processes ? 1 : 0);
    int fd = -1;
    pids.push_back(
        spawn_helper(f->argv0,
                     { "--receive", std::string("--address=") + f->address,
                       "--proxies=" + std::to_string(mine), std::string("--kind=") + kind },
                     &fd));
    if (!wait_ready(fd))
      die("a receiver did not start");
    fds.push_back(fd);
  }
  FILE *streams[kMaxProcesses];
  for (int p = 0; p < processes; p++)
    streams[p] = fdopen(fds[p], "r");

  for (auto _ : state)
  {
    const std::int64_t t0 = now_ns();
    velmor__emit_user_database_updated(f->skeleton);
    std::int64_t last = t0;
    for (int p = 0; p < processes; p++)
    {
      gint64 t = 0;
      if (std::fscanf(streams[p], "%" G_GINT64_FORMAT, &t) != 1)
      {
        state.SkipWithError("a receiver went away");
        break;
      }
      last = MAX(last, std::int64_t(t));
    }
    state.SetIterationTime(double(last - t0) / 1e9);
  }

  for (int p = 0; p < processes; p++)
  {
    kill(pids[p], SIGTERM);
    wait_helper(pids[p]);
    std::fclose(streams[p]);
  }
  state.counters["proxies"] = n;
  state.counters["processes"] = processes;
}

} // namespace

int
main(int argc, char **argv)
{
  if (option(argc, argv, "--receive") != nullptr)
  {
    const char *kind = option(argc, argv, "--kind");
    return receive(option(argc, argv, "--address"), count_option(argc, argv, "--proxies", 1),
                   kind != nullptr ? kind : "velmor");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  int status = 0;
  {
    // The skeleton answers the proxies' set-up calls in a service thread; this
    // thread emits and reads the pipes.
    ServiceThread service;
    GDBusConnection *connection = nullptr;
    Velmor *skeleton = nullptr;
    service.run(
        [&]
        {
          connection = connect_to(bus.address());
          skeleton = export_skeleton(connection, VELMOR_OBJECT_PATH);
          own_name(connection, VELMOR_SERVICE_NAME);
        });
    Fixture fixture{ argv[0], bus.address(), skeleton };
    for (const char *kind : { "velmor", "raw" })
    {
      auto *b = benchmark::RegisterBenchmark((std::string("signals/") + kind).c_str(), fan_out,
                                             &fixture, kind);
      for (int n : kProxies)
        b->Arg(n);
      // A fixed count: each run starts its receivers once.
      with_min_max(b)->Iterations(kEmissions)->UseManualTime()->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    service.run(
        [&]
        {
          unexport_skeleton(skeleton);
          close_connection(connection);
        });
  }
  bus.stop();
  return status;
}
