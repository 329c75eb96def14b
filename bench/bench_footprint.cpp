// SPDX-License-Identifier: LGPL-2.1-or-later
// Footprint under load: the example service (tools/velmor-service) on a
// private bus, called N times by this process through one VelmorProxy, from
// T threads making blocking calls and from the main loop with K
// asynchronous calls in flight. The resident memory (VmRSS) of this client
// and of the service is sampled every M calls; after the warm-up both curves
// must be flat.
//
//   bench_footprint --service=PATH --state=FILE [--calls=N] [--every=M]
//                   [--threads=T] [--in-flight=K]
// Prints one line per sample: calls, client kB, service kB, calls/s.
#include "bench_support.hpp"

#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace velmor_bench;

namespace
{

// The user that the service's sample state file knows.
constexpr const char kUser[] = "root";

// Returns the VmRSS figure in kB, or -1 when the file cannot be read or has no such line. The
// newline in the search text ties the match to the start of a line, and strtol skips the padding
// and stops at the unit, so "VmRSS:  5120 kB" gives 5120.
long
rss_kb(const std::string &status_file)
{
  gchar *text = nullptr;
  if (!g_file_get_contents(status_file.c_str(), &text, nullptr, nullptr))
    return -1;
  const char *line = strstr(text, "\nVmRSS:");
  const long kb = line != nullptr ? strtol(line + strlen("\nVmRSS:"), nullptr, 10) : -1;
  g_free(text);
  return kb;
}

// Shared by the blocking threads and the main loop. The threads touch only the atomics and the
// fields set before they start; outstanding, next_sample and the interval fields are plain because
// the main thread alone uses them.
struct Load
{
  Velmor *proxy;
  guint64 total;
  guint64 every;
  guint in_flight;
  std::string service_status;
  std::atomic<guint64> claimed{ 0 }; // calls handed out
  std::atomic<guint64> done{ 0 };
  std::atomic<guint64> failures{ 0 };
  guint outstanding = 0;
  guint64 next_sample;
  gint64 interval_start;
  guint64 interval_calls = 0;
  GMainLoop *loop;
};

// fetch_add returns the value before the increment, so with total 3 the callers that get 0, 1 and
// 2 may go on and later ones may not. Refused claims still raise claimed past total, which is why
// progress is read from done.
bool
claim(Load *l)
{
  return l->claimed.fetch_add(1) < l->total;
}

void
sample(Load *l, guint64 calls)
{
  const gint64 now = g_get_monotonic_time();
  // Calls since the previous sample, scaled from microseconds to seconds: 100000 calls in 2000000
  // us print 50000. MAX keeps the divisor above zero when two samples fall in the same
  // microsecond.
  const double rate = double(calls - l->interval_calls) * G_USEC_PER_SEC
                      / double(MAX(now - l->interval_start, 1));
  std::printf("sample %" G_GUINT64_FORMAT " %ld %ld %.0f\n", calls, rss_kb("/proc/self/status"),
              rss_kb(l->service_status), rate);
  std::fflush(stdout);
  l->interval_start = now;
  l->interval_calls = calls;
}

void
count(Load *l, bool ok)
{
  if (!ok)
    l->failures++;
  l->done++;
}

void start_async(Load *l);

// Runs in the main loop for each finished call. It gives its slot back before start_async, which
// can then refill it; if nothing is outstanding after that, no call was left to claim and the loop
// can end.
void
async_done(GObject *source, GAsyncResult *res, gpointer data)
{
  Load *l = static_cast<Load *>(data);
  gboolean passwd = FALSE;
  gchar *primary = nullptr, *comment = nullptr;
  gchar **groups = nullptr;
  guint uid = 0;
  GError *error = nullptr;
  const bool ok = velmor__call_get_user_finish(VELMOR_VELMOR(source), &passwd, &primary, &groups,
                                               &comment, &uid, res, &error);
  g_clear_error(&error);
  g_free(primary);
  g_strfreev(groups);
  g_free(comment);
  count(l, ok);
  l->outstanding--;
  // Samples are taken here, in the main thread, as the count passes a mark.
  const guint64 done = l->done.load();
  // done also counts the blocking threads' calls, so it can jump past a mark. The mark moves one
  // step per sample, so if two marks were passed at once the next completion prints another
  // sample.
  if (done >= l->next_sample)
  {
    sample(l, done);
    l->next_sample += l->every;
  }
  start_async(l);
  if (l->outstanding == 0)
    g_main_loop_quit(l->loop);
}

void
start_async(Load *l)
{
  // The slot test must come first: a claim made with no free slot would use up a call that nobody
  // then makes.
  while (l->outstanding < l->in_flight && claim(l))
  {
    l->outstanding++;
    velmor__call_get_user(l->proxy, kUser, nullptr, async_done, l);
  }
}

void
blocking(Load *l)
{
  while (claim(l))
  {
    gboolean passwd = FALSE;
    gchar *primary = nullptr, *comment = nullptr;
    gchar **groups = nullptr;
    guint uid = 0;
    const bool ok = velmor__call_get_user_sync(l->proxy, kUser, &passwd, &primary, &groups,
                                               &comment, &uid, nullptr, nullptr);
    g_free(primary);
    g_strfreev(groups);
    g_free(comment);
    count(l, ok);
  }
}

bool
wait_for_name(GDBusConnection *connection)
{
  // Polls every 10 ms, giving the service about 10 seconds to appear.
  for (int i = 0; i < 1000; i++)
  {
    if (name_has_owner(connection, VELMOR_SERVICE_NAME))
      return true;
    g_usleep(10000);
  }
  return false;
}

} // namespace

int
main(int argc, char **argv)
{
  const char *service = option(argc, argv, "--service");
  const char *state = option(argc, argv, "--state");
  if (service == nullptr || state == nullptr)
    die("usage: bench_footprint --service=PATH --state=FILE [--calls=N] [--every=M] "
        "[--threads=T] [--in-flight=K]");
  const guint64 calls = count_option(argc, argv, "--calls", 1000000);
  const guint64 every = count_option(argc, argv, "--every", 100000);
  const guint threads = count_option(argc, argv, "--threads", 4);
  const guint in_flight = count_option(argc, argv, "--in-flight", 16);

  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  GPid pid = spawn_helper(
      service, { std::string("--address=") + bus.address(), std::string("--state=") + state });
  int status = 0;
  {
    GDBusConnection *connection = connect_to(bus.address());
    if (!wait_for_name(connection))
      die("the service did not take its name");
    GError *error = nullptr;
    Velmor *proxy = velmor__proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME,
                                           VELMOR_OBJECT_PATH, nullptr, &error);
    if (proxy == nullptr)
      die("cannot build the proxy", error);

    Load load;
    load.proxy = proxy;
    load.total = calls;
    load.every = every;
    load.in_flight = in_flight;
    load.service_status = "/proc/" + std::to_string(pid) + "/status";
    load.next_sample = every;
    load.loop = g_main_loop_new(nullptr, FALSE);
    std::printf("# %" G_GUINT64_FORMAT " GetUser calls to velmor-service: %u threads blocking, "
                "%u asynchronous in flight, one proxy\n",
                calls, threads, in_flight);
    load.interval_start = g_get_monotonic_time();
    // The baseline sample, taken before any load; interval_start has no initial value and must be
    // set first.
    sample(&load, 0);
    std::vector<std::thread> pool;
    for (guint t = 0; t < threads; t++)
      pool.emplace_back(blocking, &load);
    start_async(&load);
    // Only async_done quits the loop, so it must not run when nothing was started, as with zero in
    // flight or when the threads have already claimed every call.
    if (load.outstanding > 0)
      g_main_loop_run(load.loop);
    for (std::thread &th : pool)
      th.join();
    // Covers the calls finished after the last mark, and is skipped if the last sample already
    // counted them all. The threads are joined by now, so done is final.
    if (load.interval_calls != load.done.load())
      sample(&load, load.done.load());
    std::printf("# failed calls: %" G_GUINT64_FORMAT "\n", load.failures.load());
    status = load.failures.load() == 0 ? 0 : 1;
    g_main_loop_unref(load.loop);
    g_object_unref(proxy);
    close_connection(connection);
  }
  kill(pid, SIGTERM);
  wait_helper(pid);
  bus.stop();
  return status;
}
