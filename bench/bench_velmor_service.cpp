// SPDX-License-Identifier: LGPL-2.1-or-later
// velmor-service itself under load, on a private bus:
//   scale/METHOD/N   every method that touches users or groups, against a
//                    service seeded with N users and N groups (a generated
//                    state file); only the call is timed, the set-up and
//                    clean-up that keep N fixed are not
//   auth_flood/K     the latency of an unrelated call (GetUserList) while K
//                    clients loop AuthUserBasic; K = 0 is the idle baseline
//   bootblock_flood  the service's resident memory before and after 50,000
//                    AddBootblockParam calls of 1 KiB values
// At the end it prints the scale table (median over repetitions of the time
// per call, and the growth from one size to the next) and the flood figures
// side by side.
//
//   bench_velmor_service [benchmark flags] [--sizes=1000,10000,100000]
//                        [--skip-slow]   leave out the methods that hash
//
// The benchmarks run in registration order, one service per size; random
// interleaving would restart the service between runs.
#include "bench_support.hpp"
#include "stand_in.hpp"

#include <benchmark/benchmark.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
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

namespace
{

// Drives one velmor-service child at a time over D-Bus and keeps the timings for a closing report.
// main starts the bus, stores its address in g_address and registers the benchmarks, which get
// their service through service_of_size; that function keeps the current one in g_service and
// replaces it when another size is asked for. The benchmark functions append their results to
// g_scale, g_flood and g_bootblock, and print_summary reads these after the last run. The address
// must be set before the first service starts, and g_service must be emptied before the bus stops.
constexpr char kPassword[] = "bench-Secret-1";
// print_summary divides by the K = 0 figure, so without that entry the ratio column would show
// 0.00.
constexpr guint kFloodClients[] = { 0, 8 };
// Parameter names are numbered with five digits, which fits 0 to 49999; a larger count still gives
// distinct names, just longer ones.
constexpr guint kFloodCalls = 50000;
constexpr gsize kFloodValueSize = 1024;

// Written once in main before any benchmark runs, so the threads of auth_flood can read it without
// a lock.
std::string g_address;

// --- velmor-service as a child process ----------------------------------

// n users and n groups. The ids of the first 58,000 of each are consecutive
// from 1000, so that a search for a free id from 1000 has to pass them all;
// the rest lie far above the ranges the service picks from. Every user has
// a primary group and two secondary groups, every tenth one digest
// credentials. n == 0: the small state of the flood benchmarks.
std::string
state_text(guint n)
{
  // One allocation up front, estimated at 160 bytes per index, spares repeated regrowth at large
  // n; a low estimate would cost time only.
  std::string s;
  s.reserve(gsize(n) * 160 + 512);
  s += "[limits]\n";
  // The limits leave 1000 places above n, so the Add calls of the benchmarks have room at every
  // size.
  s += "max_users=" + std::to_string(n + 1000) + "\n";
  s += "max_groups=" + std::to_string(n + 1000) + "\n";
  s += "[group:users]\ngid=100\n";
  s += "[user:alice]\nuid=900\nprimary_group=users\n";
  // At least three groups exist even for n == 0, where the user loop below adds nobody and alice
  // is the only user.
  const guint groups = std::max(n, 3u);
  for (guint i = 0; i < groups; i++)
  {
    // Index 57999 gets id 58999 and index 58000 jumps to 158000, so the two ranges do not overlap.
    const guint id = i < 58000 ? 1000 + i : 100000 + i;
    s += "[group:" + numbered_name('g', i) + "]\ngid=" + std::to_string(id) + "\n";
  }
  for (guint i = 0; i < n; i++)
  {
    const guint id = i < 58000 ? 1000 + i : 100000 + i;
    // The modulo wraps the last users round to the first groups: with n = 1000, u999 has g999 as
    // primary group and g0 and g1 as secondary ones. The three are distinct only for n >= 3, the
    // minimum parse_sizes accepts. With n == 0 the loop body does not run, so there is no division
    // by zero.
    s += "[user:" + numbered_name('u', i) + "]\nuid=" + std::to_string(id) + "\nprimary_group="
         + numbered_name('g', i) + "\nsecondary_groups=" + numbered_name('g', (i + 1) % n) + ";"
         + numbered_name('g', (i + 2) % n) + "\n";
    if (i % 10 == 0)
      s += "digest=true\n";
  }
  return s;
}

// Makes one blocking call and reports failure through the return value, with the method's name put
// in front of the error message. A floating args variant is consumed by the call. On success the
// reply goes to the caller, who must unref it, or is released here when reply_out is null; on
// failure reply_out is left untouched.
bool
call(GDBusConnection *connection, const char *method, GVariant *args, GError **error,
     GVariant **reply_out = nullptr)
{
  // G_MAXINT means no time-out for GDBus, so a slow answer at a large N is measured rather than
  // turned into an error.
  GVariant *reply = g_dbus_connection_call_sync(connection, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
                                                VELMOR_SERVICE_NAME, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, error);
  if (reply == nullptr)
  {
    if (error != nullptr && *error != nullptr)
      g_prefix_error(error, "%s: ", method);
    return false;
  }
  if (reply_out != nullptr)
    *reply_out = reply;
  else
    g_variant_unref(reply);
  return true;
}

// velmor-service with a generated state file of n users and groups, and a
// password for alice.
class SizedStandIn : public StandIn
{
public:
  // The password is set through the service itself, so the object is ready for AuthUserBasic once
  // constructed. This happens before any timed call, and a failure goes to die.
  explicit SizedStandIn(guint n) : StandIn(g_address, state_text(n), { .keep_log = false }), n_(n)
  {
    GError *error = nullptr;
    if (!call(connection(), "ChpasswdUser", g_variant_new("(ss)", "alice", kPassword), &error))
      die("cannot set the password of alice", error);
  }

  guint
  size() const
  {
    return n_;
  }

private:
  guint n_;
};

// The one service shared by all benchmarks. It is created on demand and replaced only through
// service_of_size or an explicit reset.
std::unique_ptr<SizedStandIn> g_service;

// Returns the running service if its size matches, otherwise starts a new one. The reference is
// valid until the next call with another size or the next reset of g_service.
SizedStandIn &
service_of_size(guint n)
{
  if (g_service == nullptr || g_service->size() != n)
  {
    // make_unique would build the new service before the assignment destroyed the old one; the
    // reset keeps two of them from being on the bus together.
    g_service.reset();
    g_service = std::make_unique<SizedStandIn>(n);
  }
  return *g_service;
}

// Reads the resident memory of a process from its proc status text. Returns -1 when the file
// cannot be read or has no VmRSS line, and that -1 goes into the report as it is.
long
rss_kib(GPid pid)
{
  gchar *path = g_strdup_printf("/proc/%d/status", int(pid));
  gchar *text = nullptr;
  long kib = -1;
  if (g_file_get_contents(path, &text, nullptr, nullptr))
  {
    const char *line = strstr(text, "VmRSS:");
    if (line != nullptr)
      kib = strtol(line + strlen("VmRSS:"), nullptr, 10);
  }
  g_free(text);
  g_free(path);
  return kib;
}

// --- scale/METHOD/N ---------------------------------------------------------

// A step of a method's iteration: the call's arguments (a floating variant).
using Args = std::function<GVariant *(guint n, guint64 iteration)>;

// args builds a new variant for every call, because the call consumes the one it is given. A null
// variant stands for a method without arguments.
struct Step
{
  const char *method;
  Args args;
};

// The entries in methods() are aggregate-initialized by position, so the order of these fields
// must stay as it is.
struct Method
{
  const char *name;
  Step timed;
  std::vector<Step> before; // untimed, before the timed call
  std::vector<Step> after;  // untimed, after it
  bool hashes = false;      // costs a password hash or verification
};

// The pointers borrow from items only until g_variant_new_strv has copied the strings, so the
// result outlives both vectors. It is floating, which suits the "@as" places it is passed to.
GVariant *
strv_of(const std::vector<std::string> &items)
{
  std::vector<const gchar *> v;
  for (const std::string &s : items)
    v.push_back(s.c_str());
  return g_variant_new_strv(v.data(), gssize(v.size()));
}

// Builds the table that main registers and print_summary walks. The lambdas capture their helpers
// by value because they are called long after this function has returned.
std::vector<Method>
methods()
{
  // The target is the entry in the middle of the seeded ones, u500 for n = 1000, so a linear
  // search would pass about half of them.
  const auto mid_user = [](guint n) { return numbered_name('u', n / 2); };
  const auto mid_group = [](guint n) { return numbered_name('g', n / 2); };
  // The iteration number is ignored and the name is the same every time. An entry that adds this
  // user must therefore remove it in the same iteration, or the next add would meet an existing
  // name.
  const auto fresh = [](guint64) { return std::string("bench_new"); };
  const auto remove_fresh = Step{ "RemoveUser", [=](guint, guint64 i)
                                  { return g_variant_new("(s)", fresh(i).c_str()); } };
  // Serves both as the timed step of AddUser and as the untimed preparation of RemoveUser, with
  // remove_fresh in the opposite role.
  const auto add_fresh
      = Step{ "AddUser", [=](guint n, guint64 i)
              {
                return g_variant_new(
                    "(sssss)", fresh(i).c_str(), "", numbered_name('g', 0).c_str(),
                    (numbered_name('g', 1) + "," + numbered_name('g', n / 2)).c_str(), "");
              } };
  // Even iterations give g3 and g5, odd ones g4 and g6. With n = 3 the modulo turns these into g0
  // and g2, then g1 and g0, so the names exist at the smallest size too.
  const auto secondary = [](guint n, guint64 i)
  {
    // Alternates, so that every call changes the user.
    return strv_of(
        { numbered_name('g', guint((i % 2) + 3) % n), numbered_name('g', guint((i % 2) + 5) % n) });
  };
  // The order here is the order of registration and of the printed rows. ChpasswdUser sets the
  // same password that SizedStandIn set, so AuthUserBasic after it still logs in.
  return {
    { "CheckUser",
      { "CheckUser", [=](guint n, guint64) { return g_variant_new("(s)", mid_user(n).c_str()); } },
      {},
      {} },
    { "CheckGroup",
      { "CheckGroup",
        [=](guint n, guint64) { return g_variant_new("(s)", mid_group(n).c_str()); } },
      {},
      {} },
    { "GetUser",
      { "GetUser", [=](guint n, guint64) { return g_variant_new("(s)", mid_user(n).c_str()); } },
      {},
      {} },
    { "GetGroup",
      { "GetGroup", [=](guint n, guint64) { return g_variant_new("(s)", mid_group(n).c_str()); } },
      {},
      {} },
    { "GetUserList",
      { "GetUserList", [](guint, guint64) { return (GVariant *)nullptr; } },
      {},
      {} },
    { "GetGroupList",
      { "GetGroupList", [](guint, guint64) { return (GVariant *)nullptr; } },
      {},
      {} },
    { "GetGroupListFull",
      { "GetGroupListFull", [](guint, guint64) { return (GVariant *)nullptr; } },
      {},
      {} },
    { "GetDigestList",
      { "GetDigestList", [](guint, guint64) { return (GVariant *)nullptr; } },
      {},
      {} },
    { "AddUser", add_fresh, {}, { remove_fresh } },
    { "AddUidUser",
      { "AddUidUser",
        [=](guint, guint64 i)
        {
          // The uid lies above every generated one, whose highest possible value is 1099999 for a
          // million users, and still fits the unsigned 32-bit "u" of the format.
          return g_variant_new("(sssssu)", fresh(i).c_str(), "", numbered_name('g', 0).c_str(),
                               numbered_name('g', 1).c_str(), "", 4000000000u);
        } },
      {},
      { remove_fresh } },
    { "AddSystemUser",
      { "AddSystemUser",
        [=](guint n, guint64 i)
        {
          return g_variant_new("(sss@asss)", fresh(i).c_str(), "", numbered_name('g', 0).c_str(),
                               strv_of({ numbered_name('g', 1), numbered_name('g', n / 2) }),
                               "/bin/false", "");
        } },
      {},
      { remove_fresh } },
    { "RemoveUser", remove_fresh, { add_fresh }, {} },
    { "ModifyUser",
      { "ModifyUser",
        [=](guint n, guint64 i)
        {
          return g_variant_new("(sss@asss)", mid_user(n).c_str(), "", "", secondary(n, i), "",
                               "Bench user");
        } },
      {},
      {} },
    { "ClearUserFields",
      { "ClearUserFields", [=](guint n, guint64)
        { return g_variant_new("(sbbb)", mid_user(n).c_str(), FALSE, TRUE, FALSE); } },
      { { "ModifyUser",
          [=](guint n, guint64 i) {
            // Sends a group list before each timed ClearUserFields, so the call does not meet the
            // state its predecessor left behind.
            return g_variant_new("(sss@asss)", mid_user(n).c_str(), "", "", secondary(n, i), "",
                                 "");
          } } },
      {} },
    { "AddGroup",
      { "AddGroup", [](guint, guint64) { return g_variant_new("(s)", "bench_grp"); } },
      {},
      { { "RemoveGroup", [](guint, guint64) { return g_variant_new("(s)", "bench_grp"); } } } },
    { "RemoveGroup",
      { "RemoveGroup", [](guint, guint64) { return g_variant_new("(s)", "bench_grp"); } },
      { { "AddGroup", [](guint, guint64) { return g_variant_new("(s)", "bench_grp"); } } },
      {} },
    { "Digest",
      { "Digest",
        [=](guint n, guint64)
        {
          return g_variant_new(
              "(@as)", strv_of({ mid_user(n), "bench", "0123456789abcdef0123456789abcdef" }));
        } },
      {},
      { { "Digest",
          [=](guint n, guint64) { return g_variant_new("(@as)", strv_of({ mid_user(n) })); } } } },
    { "ChpasswdUser",
      { "ChpasswdUser", [](guint, guint64) { return g_variant_new("(ss)", "alice", kPassword); } },
      {},
      {},
      true },
    { "AuthUserBasic",
      { "AuthUserBasic", [](guint, guint64) { return g_variant_new("(ss)", "alice", kPassword); } },
      {},
      {},
      true },
  };
}

// Median seconds per call of each run, by method and size, for the table.
std::map<std::string, std::map<guint, std::vector<double>>> g_scale;

// Runs the steps in order and stops at the first failure, whose error is handed to the caller; the
// later steps are then not tried.
bool
run_steps(GDBusConnection *connection, const std::vector<Step> &steps, guint n, guint64 i,
          GError **error)
{
  for (const Step &s : steps)
    if (!call(connection, s.method, s.args(n, i), error))
      return false;
  return true;
}

// Runs one method at one size, taking the time only around the middle call and passing it on with
// SetIterationTime, which needs the UseManualTime set at registration. The library may enter this
// function several times for one benchmark, and each complete run adds one median to g_scale.
void
scale(benchmark::State &state, Method m, guint n)
{
  SizedStandIn &service = service_of_size(n);
  GDBusConnection *connection = service.connection();
  using clock = std::chrono::steady_clock;
  std::vector<double> seconds;
  guint64 i = 0;
  for (auto _ : state)
  {
    GError *error = nullptr;
    bool ok = run_steps(connection, m.before, n, i, &error);
    const clock::time_point start = clock::now();
    // The chain of ok skips the timed call when the preparation failed; the time taken is then
    // meaningless and is dropped by the return below.
    ok = ok && call(connection, m.timed.method, m.timed.args(n, i), &error);
    const double s = std::chrono::duration<double>(clock::now() - start).count();
    ok = ok && run_steps(connection, m.after, n, i, &error);
    if (!ok)
    {
      // A failed step ends the whole run, so the samples already collected in it do not reach
      // g_scale.
      state.SkipWithError(error != nullptr ? error->message : "the call failed");
      g_clear_error(&error);
      return;
    }
    state.SetIterationTime(s);
    seconds.push_back(s);
    i++;
  }
  // Sorting puts the median at index size / 2; with an even count that is the upper of the two
  // middle values, the third of four.
  std::sort(seconds.begin(), seconds.end());
  if (!seconds.empty())
    g_scale[m.name][n].push_back(seconds[seconds.size() / 2]);
}

// --- auth_flood/K -----------------------------------------------------------

std::map<guint, std::vector<double>> g_flood; // median ms of each run, by K

// Times GetUserList on the service's own connection while each client thread calls over a
// connection of its own. The threads use stop, auths and failures by reference, so they must all
// be joined before this function returns.
void
auth_flood(benchmark::State &state, guint clients)
{
  SizedStandIn &service = service_of_size(0);
  std::atomic<bool> stop{ false };
  std::atomic<guint64> auths{ 0 };
  std::atomic<int> failures{ 0 };
  std::vector<std::thread> threads;
  for (guint c = 0; c < clients; c++)
    threads.emplace_back(
        [&]
        {
          GDBusConnection *connection = connect_to(g_address.c_str());
          while (!stop.load())
          {
            GError *error = nullptr;
            if (call(connection, "AuthUserBasic", g_variant_new("(ss)", "alice", kPassword),
                     &error))
              auths++;
            else
            {
              failures++;
              g_clear_error(&error);
            }
          }
          close_connection(connection);
        });
  // Every client has had its first answer: the flood is on.
  while (clients > 0 && auths.load() < clients)
    g_usleep(1000);

  using clock = std::chrono::steady_clock;
  std::vector<double> ms;
  // Logins finished before the timing began are subtracted later: 8 before and 208 at the end of 2
  // s make 100 per second.
  const guint64 auths_before = auths.load();
  const clock::time_point began = clock::now();
  for (auto _ : state)
  {
    GError *error = nullptr;
    const clock::time_point start = clock::now();
    const bool ok = call(service.connection(), "GetUserList", nullptr, &error);
    const double s = std::chrono::duration<double>(clock::now() - start).count();
    if (!ok)
    {
      state.SkipWithError(error->message);
      g_clear_error(&error);
      // Leaves the loop instead of returning, because the threads still have to be stopped and
      // joined; destroying a joinable std::thread ends the process.
      break;
    }
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
  }
  const double elapsed = std::chrono::duration<double>(clock::now() - began).count();
  // Read before stop is set, so the logins that finish while the threads wind down do not raise
  // the rate.
  const guint64 auths_during = auths.load() - auths_before;
  stop = true;
  for (std::thread &t : threads)
    t.join();
  if (failures.load() > 0)
    state.SkipWithError("an AuthUserBasic of the flood failed");
  std::sort(ms.begin(), ms.end());
  if (!ms.empty())
  {
    state.counters["median_ms"] = ms[ms.size() / 2];
    // With the 50 iterations set in main this is index 45, next to index 25 for the median and 49
    // for the maximum. The index stays below the size for any non-empty vector.
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    state.counters["max_ms"] = ms.back();
    g_flood[clients].push_back(ms[ms.size() / 2]);
  }
  state.counters["auths_per_s"] = elapsed > 0 ? double(auths_during) / elapsed : 0;
}

// --- bootblock_flood ----------------------------------------------------------

struct FloodResult
{
  // Either value is -1 if rss_kib could not read it.
  long before_kib = 0, after_kib = 0;
  guint accepted = 0, refused = 0;
};
std::vector<FloodResult> g_bootblock;

// State shared by the callbacks of one flood. It lives on the stack of bootblock_flood, which is
// sound because the loop quits only after the last callback. All callbacks run in that one thread,
// so the counters need no lock.
struct Pipeline
{
  GDBusConnection *connection;
  std::string value;
  guint next = 0, finished = 0;
  FloodResult *result;
  GMainLoop *loop;
};

void send_one(Pipeline *p);

// Counts one answer and sends the next call, which keeps the number in flight constant. After
// 49936 answers the last call has gone out; the remaining 64 only drain, and the last of them
// quits the loop.
void
param_done(GObject *source, GAsyncResult *res, gpointer data)
{
  Pipeline *p = static_cast<Pipeline *>(data);
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (reply != nullptr)
  {
    p->result->accepted++;
    g_variant_unref(reply);
  }
  else
  {
    p->result->refused++;
    g_error_free(error);
  }
  p->finished++;
  if (p->next < kFloodCalls)
    send_one(p);
  else if (p->finished == kFloodCalls)
    g_main_loop_quit(p->loop);
}

// The variant copies both strings, so the local buffer may go out of scope while the call is still
// pending.
void
send_one(Pipeline *p)
{
  char param[32];
  g_snprintf(param, sizeof param, "flood%05u", p->next++);
  g_dbus_connection_call(p->connection, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
                         VELMOR_SERVICE_NAME, "AddBootblockParam",
                         g_variant_new("(ss)", param, p->value.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, param_done, p);
}

void
bootblock_flood(benchmark::State &state)
{
  for (auto _ : state)
  {
    // A fresh service every time: the flood is the only thing it has seen.
    g_service.reset();
    // g_service is empty here, so a new process starts even if auth_flood left one of size 0
    // behind.
    SizedStandIn &service = service_of_size(0);
    FloodResult r;
    // Taken after the constructor has set alice's password, so the memory used for that belongs to
    // the figure before the flood.
    r.before_kib = rss_kib(service.pid());
    GMainContext *context = g_main_context_new();
    // GDBus delivers the callback of an asynchronous call in the context that was the thread's
    // default when the call was made. The push must therefore come before the first send_one, or
    // p.loop would wait on a context that receives no answers.
    g_main_context_push_thread_default(context);
    GDBusConnection *connection = connect_to(g_address.c_str());
    Pipeline p{ connection, std::string(kFloodValueSize, 'v'), 0, 0,
                &r,         g_main_loop_new(context, FALSE) };
    // Fills the window of 64 open calls. No callback can run before g_main_loop_run, so these get
    // the numbers 0 to 63.
    for (int k = 0; k < 64; k++)
      send_one(&p);
    g_main_loop_run(p.loop);
    g_main_loop_unref(p.loop);
    close_connection(connection);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    r.after_kib = rss_kib(service.pid());
    state.counters["rss_before_kib"] = double(r.before_kib);
    state.counters["rss_after_kib"] = double(r.after_kib);
    state.counters["accepted"] = r.accepted;
    state.counters["refused"] = r.refused;
    g_bootblock.push_back(r);
    // Drops the service with its stored parameters, which service_of_size(0) would otherwise hand
    // out again.
    g_service.reset();
  }
}

// --- the summary ------------------------------------------------------------

double
median(std::vector<double> v)
{
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void
print_summary(const std::vector<guint> &sizes)
{
  if (!g_scale.empty())
  {
    std::printf("\nTime per call (median, ms) at N users and N groups; xN: growth from the size "
                "before\n%-18s",
                "method");
    for (size_t k = 0; k < sizes.size(); k++)
    {
      std::printf(" %10u", sizes[k]);
      if (k > 0)
        std::printf(" %7s", "x");
    }
    std::printf("\n");
    // Walks methods() rather than g_scale, whose keys are sorted by name. Methods that were
    // filtered out or failed at every size get no row.
    for (const Method &m : methods())
    {
      auto it = g_scale.find(m.name);
      if (it == g_scale.end())
        continue;
      std::printf("%-18s", m.name);
      double previous = 0;
      for (size_t k = 0; k < sizes.size(); k++)
      {
        auto run = it->second.find(sizes[k]);
        const double ms = run != it->second.end() ? median(run->second) * 1000 : 0;
        std::printf(" %10.3f", ms);
        // 0.5 ms followed by 5 ms prints 10.00. The comparison is with the size listed before,
        // whether smaller or not, and a missing figure on either side prints 0.
        if (k > 0)
          std::printf(" %7.2f", previous > 0 && ms > 0 ? ms / previous : 0);
        previous = ms;
      }
      std::printf("\n");
    }
  }
  if (!g_flood.empty())
  {
    std::printf("\nGetUserList while K clients loop AuthUserBasic (median of the runs' "
                "medians, ms)\n");
    // The count check keeps operator[] from inserting an empty K = 0 entry, which the loop below
    // would print as a row.
    const double idle = g_flood.count(0) ? median(g_flood[0]) : 0;
    for (auto &[k, runs] : g_flood)
    {
      const double ms = median(runs);
      std::printf("  K=%u  %8.3f ms  x%.2f of idle\n", k, ms, idle > 0 ? ms / idle : 0);
    }
  }
  for (const FloodResult &r : g_bootblock)
    std::printf("\n%u AddBootblockParam of %zu bytes: %u accepted, %u refused; service RSS %ld "
                "KiB before, %ld KiB after\n",
                kFloodCalls, kFloodValueSize, r.accepted, r.refused, r.before_kib, r.after_kib);
}

std::vector<guint>
parse_sizes(const char *text)
{
  std::vector<guint> sizes;
  gchar **parts = g_strsplit(text, ",", -1);
  for (gchar **p = parts; *p != nullptr; p++)
  {
    guint64 n = 0;
    // An empty item, as in "1000,,5000", is refused like any other non-number. The upper bound
    // also makes the cast to guint lossless.
    if (!g_ascii_string_to_unsigned(*p, 10, 3, 1000000, &n, nullptr))
      die("--sizes takes numbers from 3 to 1000000, comma-separated");
    sizes.push_back(guint(n));
  }
  g_strfreev(parts);
  return sizes;
}

} // namespace

int
main(int argc, char **argv)
{
  // Both options must be out of argv before the library looks at it, since
  // ReportUnrecognizedArguments ends the program over any it does not know.
  const char *sizes_text = take_option(argc, argv, "--sizes");
  const std::vector<guint> sizes = parse_sizes(
      sizes_text != nullptr && *sizes_text != '\0' ? sizes_text : "1000,10000,100000");
  const bool skip_slow = take_option(argc, argv, "--skip-slow") != nullptr;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  g_address = bus.address();

  // Sizes form the outer loop so that all methods of one size share a service. The default sizes
  // give 3 x 19 = 57 benchmarks, or 51 with --skip-slow.
  for (guint n : sizes)
    for (const Method &m : methods())
    {
      if (skip_slow && m.hashes)
        continue;
      const std::string label = std::string("scale/") + m.name + "/" + std::to_string(n);
      benchmark::RegisterBenchmark(label.c_str(), scale, m, n)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  for (guint k : kFloodClients)
    benchmark::RegisterBenchmark(("auth_flood/" + std::to_string(k)).c_str(), auth_flood, k)
        ->UseManualTime()
        ->Iterations(50)
        ->Unit(benchmark::kMillisecond);
  // One iteration is already the whole flood with a fresh service, so the library must not choose
  // a higher count.
  benchmark::RegisterBenchmark("bootblock_flood", bootblock_flood)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A global would be destroyed only after main has returned, when the local bus is already gone;
  // the explicit reset ends the service while its bus still runs.
  g_service.reset();
  print_summary(sizes);
  bus.stop();
  return 0;
}
