// SPDX-License-Identifier: LGPL-2.1-or-later
// velmor-service against hostile and heavy callers, on a private bus:
//   victim/FLOOD       a genuine login (AuthUserBasic of alice, one call at a
//                      time) while other clients keep AuthUserBasic calls
//                      for an unknown user in flight: none (idle), one
//                      connection with 200, one process (of another user
//                      when run as root) with 4 or 50 connections of 16
//                      each, or 9 users (root only) with 4 of 16 each: how
//                      many logins are answered (not refused
//                      with LimitExceeded), and their latency
//   cheap_call/K       the latency of a trivial call (GetNetworkSpeedDuplex)
//                      while K clients loop GetGroupListFull, at the default
//                      limits (10,000 users in 32 of 10,000 groups each)
//   list_round_trip    one GetGroupListFull of that state on an idle
//                      service, the scale the cheap call's waits compare to
//   sigterm_exit/16    the time from SIGTERM to the exit of a service with
//                      100,000 users while 16 clients loop GetGroupListFull,
//                      and the exit status
//   sigterm_startup    SIGTERM while a 100,000-user state file loads: the
//                      time to exit and the status
// Each prints its figures as counters and, at the end, one summary. The
// flooding and looping clients are processes of their own (this program
// with --loop); the measured calls are made here, one at a time.
//
//   bench_service_fairness [benchmark flags] [--runs=N] [--cheap-calls=N]
#include "bench_support.hpp"
#include "stand_in.hpp"
#include "other_uids.hpp"

#include <benchmark/benchmark.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef VELMOR_SERVICE_BIN
#error "VELMOR_SERVICE_BIN must name the velmor-service binary"
#endif

using namespace velmor_bench;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr char kPassword[] = "bench-Secret-1";
constexpr guint kVictimCalls = 100;
// Flooding users, when run as root: the first ones of the password
// database other than root.
std::vector<guint>
flood_uids(guint n)
{
  const std::vector<uid_t> found = velmor_test::other_uids(n);
  if (found.size() < n)
    die("not enough users in the password database");
  return std::vector<guint>(found.begin(), found.end());
}

struct Flood
{
  const char *name;
  guint users;       // processes of users of their own (0: none, idle)
  guint connections; // per process
  guint in_flight;   // per connection
};
const Flood kFloods[] = {
  { "idle", 0, 0, 0 },    { "1x200", 1, 1, 200 }, { "4x16", 1, 4, 16 },
  { "50x16", 1, 50, 16 }, { "9uids", 9, 4, 16 },
};
constexpr guint kListClients[] = { 0, 1, 2, 4, 8 };

std::string g_address;
guint g_runs = 5;
guint g_cheap_calls = 400;

// users users, each in `per_user` secondary groups out of `groups` groups,
// plus alice in "users".
std::string
state_text(guint users, guint groups, guint per_user)
{
  std::string s;
  s.reserve(gsize(users) * (80 + 9 * per_user) + gsize(groups) * 40 + 512);
  s += "[limits]\nmax_users=" + std::to_string(std::max(users + 1, 10000u))
       + "\nmax_groups=" + std::to_string(std::max(groups + 1, 10000u)) + "\n";
  s += "[group:users]\ngid=100\n[user:alice]\nuid=900\nprimary_group=users\n";
  for (guint i = 0; i < groups; i++)
    s += "[group:" + numbered_name('g', i) + "]\ngid=" + std::to_string(1000 + i) + "\n";
  for (guint i = 0; i < users; i++)
  {
    s += "[user:" + numbered_name('u', i) + "]\nuid=" + std::to_string(1000 + i)
         + "\nprimary_group=" + numbered_name('g', i % groups) + "\nsecondary_groups=";
    for (guint k = 0; k < per_user; k++)
      s += numbered_name('g', (i + 1 + k * 313) % groups) + ";";
    s += "\n";
  }
  return s;
}

GVariant *
call(GDBusConnection *connection, const char *method, GVariant *args, GError **error)
{
  return g_dbus_connection_call_sync(connection, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
                                     VELMOR_SERVICE_NAME, method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, error);
}

// A thread with a main context of its own that keeps `depth` calls of one
// method in flight on one connection, sending the next as each answer comes.
class LoopThread
{
public:
  LoopThread(const char *method, GVariant *args, guint depth)
      : method_(method), args_(args != nullptr ? g_variant_ref_sink(args) : nullptr), depth_(depth)
  {
    thread_ = std::thread([this] { run(); });
    while (!started_.load())
      g_usleep(1000);
  }
  ~LoopThread()
  {
    stop_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
    if (args_ != nullptr)
      g_variant_unref(args_);
  }
  LoopThread(const LoopThread &) = delete;
  LoopThread &operator=(const LoopThread &) = delete;

  guint64
  answers() const
  {
    return ok_.load() + failed_.load();
  }

private:
  static void
  done(GObject *source, GAsyncResult *result, gpointer data)
  {
    LoopThread *self = static_cast<LoopThread *>(data);
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr)
    {
      self->ok_++;
      g_variant_unref(reply);
    }
    else
    {
      self->failed_++;
      g_error_free(error);
    }
    self->in_flight_--;
    if (!self->stop_.load())
      self->send();
  }
  void
  send()
  {
    in_flight_++;
    g_dbus_connection_call(connection_, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
                           VELMOR_SERVICE_NAME, method_, args_, nullptr, G_DBUS_CALL_FLAGS_NONE,
                           G_MAXINT, nullptr, done, this);
  }
  void
  run()
  {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    connection_ = connect_to(g_address.c_str());
    for (guint i = 0; i < depth_; i++)
      send();
    started_ = true;
    while (!stop_.load())
      g_main_context_iteration(context_, TRUE);
    // The answers still due, or the service's exit, end the calls.
    close_connection(connection_);
    while (in_flight_ > 0)
      g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  const char *method_;
  GVariant *args_;
  guint depth_;
  std::thread thread_;
  GMainContext *context_ = nullptr;
  GDBusConnection *connection_ = nullptr;
  std::atomic<bool> started_{ false }, stop_{ false };
  std::atomic<guint64> ok_{ 0 }, failed_{ 0 };
  guint in_flight_ = 0;
};

const char *g_argv0 = nullptr;

// A client in a process of its own (this program again, with --loop): GDBus
// reads and parses every message of a process in one worker thread, so
// clients that receive megabytes in the measuring process would hold up the
// replies it measures. Ready once each of its calls has been answered once.
class Looper
{
public:
  Looper(const char *method, const char *args, guint depth, guint connections = 1, guint uid = 0)
  {
    std::vector<std::string> options
        = { std::string("--loop=") + method, std::string("--loop-args=") + args,
            "--loop-depth=" + std::to_string(depth),
            "--loop-connections=" + std::to_string(connections), "--loop-address=" + g_address };
    if (uid != 0)
      options.push_back("--loop-uid=" + std::to_string(uid));
    pid_ = spawn_helper(g_argv0, options, &ready_);
    if (!wait_ready(ready_))
      die("a looping client did not start");
  }
  ~Looper()
  {
    kill(pid_, SIGTERM);
    wait_helper(pid_);
    close(ready_);
  }
  Looper(const Looper &) = delete;
  Looper &operator=(const Looper &) = delete;

private:
  GPid pid_ = 0;
  int ready_ = -1;
};

// The helper's side: loops until it is killed, on connections connections
// of the user uid (0: the one it was started as).
[[noreturn]] void
loop_helper(const char *method, const char *args_text, guint depth, guint connections, guint uid,
            const char *address)
{
  g_address = address;
  if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
    die("cannot become the flooding user");
  GVariant *args = nullptr;
  if (args_text != nullptr && *args_text != '\0')
  {
    GError *error = nullptr;
    args = g_variant_parse(nullptr, args_text, nullptr, nullptr, &error);
    if (args == nullptr)
      die("--loop-args is no GVariant text", error);
  }
  std::vector<std::unique_ptr<LoopThread>> loops;
  for (guint c = 0; c < connections; c++)
    loops.push_back(std::make_unique<LoopThread>(method, args, depth));
  for (const auto &loop : loops)
    while (loop->answers() < depth)
      g_usleep(1000);
  signal_ready();
  for (;;)
    pause();
}

double
median(std::vector<double> v)
{
  return percentile(std::move(v), 0.5);
}

// --- victim/FLOOD -------------------------------------------------------------

struct VictimRun
{
  guint ok = 0, limited = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};
std::vector<VictimRun> g_victim[std::size(kFloods)];

void
victim(benchmark::State &state, size_t which)
{
  const Flood &flood = kFloods[which];
  if (flood.users > 1 && geteuid() != 0)
  {
    state.SkipWithError("flooding users of their own need root");
    return;
  }
  for (auto _ : state)
  {
    StandIn service(g_address, state_text(0, 1, 0), {});
    GError *error = nullptr;
    GVariant *r = call(service.connection(), "ChpasswdUser",
                       g_variant_new("(ss)", "alice", kPassword), &error);
    if (r == nullptr)
      die("cannot set the password of alice", error);
    g_variant_unref(r);
    const std::vector<guint> uids
        = geteuid() == 0 ? flood_uids(flood.users) : std::vector<guint>(flood.users, 0);
    std::vector<std::unique_ptr<Looper>> flooders;
    for (guint uid : uids)
      flooders.push_back(std::make_unique<Looper>("AuthUserBasic", "('nobody', 'guess')",
                                                  flood.in_flight, flood.connections, uid));
    GDBusConnection *connection = connect_to(g_address.c_str());
    VictimRun run;
    // Of the logins answered: a refusal is quick, and no login.
    std::vector<double> ms;
    for (guint i = 0; i < kVictimCalls; i++)
    {
      const Clock::time_point start = Clock::now();
      GVariant *reply
          = call(connection, "AuthUserBasic", g_variant_new("(ss)", "alice", kPassword), &error);
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (reply != nullptr)
      {
        run.ok++;
        ms.push_back(took);
        g_variant_unref(reply);
        continue;
      }
      g_autofree gchar *name = g_dbus_error_get_remote_error(error);
      run.limited += g_strcmp0(name, VELMOR_SERVICE_NAME ".Error.LimitExceeded") == 0;
      g_clear_error(&error);
    }
    close_connection(connection);
    flooders.clear();
    run.p50_ms = median(ms);
    run.p99_ms = percentile(ms, 0.99);
    run.max_ms = percentile(ms, 1.0);
    state.counters["ok"] = run.ok;
    state.counters["limited"] = run.limited;
    state.counters["p50_ms"] = run.p50_ms;
    state.counters["p99_ms"] = run.p99_ms;
    state.counters["max_ms"] = run.max_ms;
    g_victim[which].push_back(run);
  }
}

// --- cheap_call/K -------------------------------------------------------------

std::unique_ptr<StandIn> g_default_limits;

struct CheapRun
{
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};
std::vector<std::pair<guint, CheapRun>> g_cheap;

void
cheap_call(benchmark::State &state, guint clients)
{
  if (g_default_limits == nullptr)
    g_default_limits
        = std::make_unique<StandIn>(g_address, state_text(10000, 10000, 32), StandIn::Options{});
  for (auto _ : state)
  {
    std::vector<std::unique_ptr<Looper>> lists;
    for (guint c = 0; c < clients; c++)
      lists.push_back(std::make_unique<Looper>("GetGroupListFull", "", 1));
    std::vector<double> ms;
    GError *error = nullptr;
    for (guint i = 0; i < g_cheap_calls; i++)
    {
      const Clock::time_point start = Clock::now();
      GVariant *reply
          = call(g_default_limits->connection(), "GetNetworkSpeedDuplex", nullptr, &error);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (reply == nullptr)
        die("GetNetworkSpeedDuplex failed", error);
      g_variant_unref(reply);
      // A client's pace, not a flood of its own.
      g_usleep(2000);
    }
    lists.clear();
    CheapRun run{ median(ms), percentile(ms, 0.99), percentile(ms, 1.0) };
    state.counters["p50_ms"] = run.p50_ms;
    state.counters["p99_ms"] = run.p99_ms;
    state.counters["max_ms"] = run.max_ms;
    g_cheap.emplace_back(clients, run);
  }
}

// --- list_round_trip ----------------------------------------------------------

constexpr guint kListRoundTrips = 5;
std::vector<double> g_list_round_trip;

void
list_round_trip(benchmark::State &state)
{
  if (g_default_limits == nullptr)
    g_default_limits
        = std::make_unique<StandIn>(g_address, state_text(10000, 10000, 32), StandIn::Options{});
  for (auto _ : state)
  {
    std::vector<double> ms;
    GError *error = nullptr;
    for (guint i = 0; i < kListRoundTrips; i++)
    {
      const Clock::time_point start = Clock::now();
      GVariant *reply = call(g_default_limits->connection(), "GetGroupListFull", nullptr, &error);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (reply == nullptr)
        die("GetGroupListFull failed", error);
      g_variant_unref(reply);
    }
    state.counters["median_ms"] = median(ms);
    g_list_round_trip.push_back(median(ms));
  }
}

// --- sigterm_exit/16, sigterm_startup -----------------------------------------

std::string g_big_state;
std::vector<std::pair<double, int>> g_exit, g_startup;

void
sigterm_exit(benchmark::State &state, guint clients)
{
  // One service owns the name at a time.
  g_default_limits.reset();
  for (auto _ : state)
  {
    StandIn service(g_address, g_big_state, {});
    std::vector<std::unique_ptr<Looper>> lists;
    for (guint c = 0; c < clients; c++)
      lists.push_back(std::make_unique<Looper>("GetGroupListFull", "", 1));
    // The backlog builds up.
    g_usleep(1500000);
    const auto [seconds, status] = service.terminate();
    lists.clear();
    state.counters["exit_ms"] = seconds * 1000;
    state.counters["status"] = status;
    g_exit.emplace_back(seconds, status);
  }
}

void
sigterm_startup(benchmark::State &state)
{
  g_default_limits.reset();
  for (auto _ : state)
  {
    StandIn service(g_address, g_big_state, { .wait_for_name = false });
    // Well into the load of the file.
    g_usleep(500000);
    const auto [seconds, status] = service.terminate();
    state.counters["exit_ms"] = seconds * 1000;
    state.counters["status"] = status;
    g_startup.emplace_back(seconds, status);
  }
}

void
print_summary()
{
  std::printf("\nvictim: %u AuthUserBasic of alice, one at a time; latency of those answered "
              "(medians over runs)\n",
              kVictimCalls);
  for (size_t f = 0; f < std::size(kFloods); f++)
  {
    std::vector<double> ok, limited, p50, p99, max;
    for (const VictimRun &r : g_victim[f])
    {
      ok.push_back(r.ok);
      limited.push_back(r.limited);
      p50.push_back(r.p50_ms);
      p99.push_back(r.p99_ms);
      max.push_back(r.max_ms);
    }
    if (ok.empty())
      continue;
    std::printf("  %-6s answered %4.0f/%u  LimitExceeded %4.0f  p50 %8.1f ms  p99 %8.1f ms  "
                "max %8.1f ms\n",
                kFloods[f].name, median(ok), kVictimCalls, median(limited), median(p50),
                median(p99), median(max));
  }
  std::printf("\ncheap call (GetNetworkSpeedDuplex) while K clients loop GetGroupListFull at "
              "10,000 users x 32 groups\n");
  if (!g_list_round_trip.empty())
    std::printf("  one idle GetGroupListFull round trip: %.2f ms\n", median(g_list_round_trip));
  double idle_p99 = 0;
  for (guint k : kListClients)
  {
    std::vector<double> p50, p99, max;
    for (const auto &[clients, r] : g_cheap)
      if (clients == k)
      {
        p50.push_back(r.p50_ms);
        p99.push_back(r.p99_ms);
        max.push_back(r.max_ms);
      }
    if (p99.empty())
      continue;
    if (k == 0)
      idle_p99 = median(p99);
    std::printf("  K=%u  p50 %8.2f ms  p99 %8.2f ms (idle %+8.2f)  max %8.2f ms\n", k, median(p50),
                median(p99), median(p99) - idle_p99, median(max));
  }
  auto print_exits = [](const char *what, const std::vector<std::pair<double, int>> &runs)
  {
    if (runs.empty())
      return;
    std::vector<double> ms;
    std::string statuses;
    for (const auto &[s, status] : runs)
    {
      ms.push_back(s * 1000);
      statuses += " " + std::to_string(status);
    }
    std::printf("\n%s: %zu runs, exit after SIGTERM median %.0f ms, max %.0f ms; statuses%s\n",
                what, runs.size(), median(ms), percentile(ms, 1.0), statuses.c_str());
  };
  print_exits("100,000 users, 16 clients looping GetGroupListFull", g_exit);
  print_exits("SIGTERM 0.5 s into loading a 100,000-user state file", g_startup);
}

} // namespace

int
main(int argc, char **argv)
{
  g_argv0 = argv[0];
  if (const char *method = take_option(argc, argv, "--loop"); method != nullptr)
  {
    const char *args = take_option(argc, argv, "--loop-args");
    const guint depth = take_count_option(argc, argv, "--loop-depth", 1);
    const guint connections = take_count_option(argc, argv, "--loop-connections", 1);
    const guint uid = take_count_option(argc, argv, "--loop-uid", 0);
    const char *address = take_option(argc, argv, "--loop-address");
    if (address == nullptr)
      die("--loop needs --loop-address");
    loop_helper(method, args, depth, connections, uid, address);
  }
  g_runs = take_count_option(argc, argv, "--runs", 5);
  g_cheap_calls = take_count_option(argc, argv, "--cheap-calls", 400);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  // A client that loses the service mid-call must not die of it.
  signal(SIGPIPE, SIG_IGN);

  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  g_address = bus.address();
  g_big_state = state_text(100000, 100000, 2);

  for (size_t f = 0; f < std::size(kFloods); f++)
    benchmark::RegisterBenchmark((std::string("victim/") + kFloods[f].name).c_str(), victim, f)
        ->Iterations(1)
        ->Repetitions(int(g_runs))
        ->Unit(benchmark::kMillisecond);
  for (guint k : kListClients)
    benchmark::RegisterBenchmark(("cheap_call/" + std::to_string(k)).c_str(), cheap_call, k)
        ->Iterations(1)
        ->Repetitions(int(g_runs))
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("list_round_trip", list_round_trip)
      ->Iterations(1)
      ->Repetitions(int(g_runs))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sigterm_exit/16", sigterm_exit, 16u)
      ->Iterations(1)
      ->Repetitions(int(g_runs))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sigterm_startup", sigterm_startup)
      ->Iterations(1)
      ->Repetitions(int(g_runs))
      ->Unit(benchmark::kMillisecond);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_default_limits.reset();
  print_summary();
  bus.stop();
  return 0;
}
