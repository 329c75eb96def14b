// SPDX-License-Identifier: LGPL-2.1-or-later
// Soak: many GetUser calls through one proxy against a service in another
// thread, on a private bus, with the resident memory of the process (client
// and service together) sampled at fixed intervals. After the warm-up the
// curve must be flat: every reply, message and out value is released.
//
// With --one-shot the calls are velmor_read_serno() instead, each with a
// proxy of its own on the system bus (the private one), from a main thread
// that never iterates its main context: the host the one-shot layer is for.
// Two faults of the bus around that host can be added:
//   --signals            another client loops AddGroup/RemoveGroup, and the
//                        service emits UserDatabaseUpdated for each change;
//   --restart-bus-every=S  every S seconds the bus is killed and started
//                        again on the same address, with the service.
//
//   velmor_soak [--one-shot] [--signals] [--restart-bus-every=S] [--calls=N]
//               [--every=M] [--max-growth-kb=K] [--max-slowdown=R]
//
// Each sample line gives the wall and process CPU time per call of its
// interval, and the connections its calls came over (as the service saw
// their senders change): a layer that connects again for each call shows
// there first. Exits 1 when a call fails while the
// bus and the service are up, when the calls do not succeed again within one
// default time-out after a restart, on any GIO critical, when K > 0 and
// VmRSS grew by more than K kB from the first sample after the warm-up to
// the last one, or when R > 0 and the last interval's time per call is more
// than R times the first one's.
#include "private_bus.hpp"
#include "served_skeleton.hpp"

#include <velmor_client.h>
#include <velmor_generated.h>

#include <glib/gstdio.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// GDBus's default time-out of a call.
constexpr gint64 kDefaultTimeoutUs = 25 * G_USEC_PER_SEC;

// Resident set size in kB, from /proc/self/status.
long
vm_rss_kb()
{
  g_autofree gchar *status = nullptr;
  if (!g_file_get_contents("/proc/self/status", &status, nullptr, nullptr))
    return -1;
  const char *line = strstr(status, "\nVmRSS:");
  return line != nullptr ? strtol(line + strlen("\nVmRSS:"), nullptr, 10) : -1;
}

// --- log lines --------------------------------------------------------------

// Counts every line by domain and level; shows the first of each message and
// then every thousandth, so an outage does not flood the output.
class LogCount
{
public:
  LogCount() { g_log_set_writer_func(writer, this, nullptr); }

  std::size_t
  criticals(const char *domain)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return by_level_[{ domain, G_LOG_LEVEL_CRITICAL }];
  }

  std::size_t
  warnings(const char *domain)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return by_level_[{ domain, G_LOG_LEVEL_WARNING }];
  }

private:
  static GLogWriterOutput
  writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer data)
  {
    LogCount *self = static_cast<LogCount *>(data);
    std::string domain, message;
    for (gsize k = 0; k < n_fields; k++)
      if (g_str_equal(fields[k].key, "GLIB_DOMAIN"))
        domain = static_cast<const char *>(fields[k].value);
      else if (g_str_equal(fields[k].key, "MESSAGE"))
        message = static_cast<const char *>(fields[k].value);
    const GLogLevelFlags plain = GLogLevelFlags(level & G_LOG_LEVEL_MASK);
    std::size_t seen;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->by_level_[{ domain, plain }]++;
      seen = self->by_message_[domain + ": " + message]++;
    }
    if (plain == G_LOG_LEVEL_DEBUG || plain == G_LOG_LEVEL_INFO || (seen != 0 && seen % 1000 != 0))
      return G_LOG_WRITER_HANDLED;
    if (seen != 0)
      fprintf(stderr, "(%zu times so far) ", seen + 1);
    return g_log_writer_default(level, fields, n_fields, nullptr);
  }

  std::mutex mutex_; // guards the maps
  std::map<std::pair<std::string, GLogLevelFlags>, std::size_t> by_level_;
  std::map<std::string, std::size_t> by_message_;
};

// --- the service --------------------------------------------------------------

gboolean
answer_get_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *, gpointer)
{
  static const gchar *const groups[] = { "video", "audio", nullptr };
  velmor__complete_get_user(object, invocation, TRUE, "users", groups, "Alice A.", 1001);
  return TRUE;
}

// Times the sender of a ReadSerno changed: the connections of the calls.
std::atomic<gint64> sender_changes{ 0 };
std::string last_sender; // the service threads' own, one at a time

gboolean
answer_read_serno(Velmor *object, GDBusMethodInvocation *invocation, gpointer)
{
  const char *sender = g_dbus_method_invocation_get_sender(invocation);
  if (last_sender != sender)
  {
    last_sender = sender;
    sender_changes++;
  }
  velmor__complete_read_serno(object, invocation, "VLM-SOAK-0001");
  return TRUE;
}

// The service: a skeleton on a connection of its own, served by its own
// thread and main context.
class Service
{
public:
  bool
  start(const char *address, GError **error)
  {
    return served_.start(
        address,
        [](Velmor *skeleton)
        {
          g_signal_connect(skeleton, "handle-get-user", G_CALLBACK(answer_get_user), nullptr);
          g_signal_connect(skeleton, "handle-read-serno", G_CALLBACK(answer_read_serno), nullptr);
          velmor_test::connect_group_changes(skeleton);
        },
        error);
  }

private:
  velmor_test::ServedSkeleton served_;
};

// --- another client that changes the user database ----------------------------
// velmor_test::GroupChanger, on "soak", near a thousand changes a second.

// --- bus restarts -------------------------------------------------------------

// Kills the bus every `every_s` seconds and starts it again on the same
// address, with a new service. Runs in a thread of its own, which also owns
// every daemon it starts (they die with the thread that started them) and
// the last service.
class Restarter
{
public:
  struct Restart
  {
    gint64 back_us = 0;          // the service owns its name again
    gint64 first_success_us = 0; // the first call that succeeded after that
    gint64 failed = 0;           // calls that failed since the bus went down
  };

  Restarter(velmor_test::PrivateBus &bus, std::unique_ptr<Service> service, int every_s)
      : bus_(bus), service_(std::move(service)), every_s_(every_s), thread_([this] { run(); })
  {
  }
  ~Restarter()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    thread_.join();
  }
  Restarter(const Restarter &) = delete;
  Restarter &operator=(const Restarter &) = delete;

  // From the calling thread, after each call.
  void
  record(bool ok)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (restarts_.empty() || restarts_.back().first_success_us != 0)
      return;
    Restart &r = restarts_.back();
    if (!ok)
      r.failed++;
    else if (r.back_us != 0)
      r.first_success_us = g_get_monotonic_time();
  }

  // True while the bus or the service is down, or the calls have not yet
  // come back after a restart.
  bool
  in_outage()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return !restarts_.empty() && restarts_.back().first_success_us == 0;
  }

  std::vector<Restart>
  restarts()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return restarts_;
  }

private:
  void
  run()
  {
    for (;;)
    {
      const gint64 until = g_get_monotonic_time() + every_s_ * G_USEC_PER_SEC;
      while (g_get_monotonic_time() < until)
      {
        g_usleep(50 * 1000);
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_)
        {
          service_.reset();
          bus_.stop();
          return;
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        restarts_.push_back({});
      }
      bus_.kill_hard();
      service_.reset();
      g_autoptr(GError) error = nullptr;
      auto service = std::make_unique<Service>();
      if (!bus_.start(&error) || !service->start(bus_.address(), &error))
      {
        fprintf(stderr, "velmor_soak: restart: %s\n", error->message);
        abort();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      service_ = std::move(service);
      restarts_.back().back_us = g_get_monotonic_time();
    }
  }

  velmor_test::PrivateBus &bus_;
  std::unique_ptr<Service> service_;
  int every_s_;
  std::mutex mutex_; // guards the fields below
  bool stop_ = false;
  std::vector<Restart> restarts_;
  std::thread thread_;
};

// --- the calls ----------------------------------------------------------------

// One call, checked; every out value is released.
bool
get_user(Velmor *proxy, GError **error)
{
  gboolean passwd = FALSE;
  gchar *group = nullptr;
  gchar **groups = nullptr;
  gchar *comment = nullptr;
  guint uid = 0;
  if (!velmor__call_get_user_sync(proxy, "alice", &passwd, &group, &groups, &comment, &uid, nullptr,
                                  error))
    return false;
  const bool right = passwd && uid == 1001 && g_str_equal(group, "users")
                     && g_strv_length(groups) == 2 && g_str_equal(comment, "Alice A.");
  g_free(group);
  g_strfreev(groups);
  g_free(comment);
  if (!right)
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "wrong reply");
  return right;
}

// One one-shot call, checked.
bool
read_serno(GError **error)
{
  g_autofree gchar *serial = nullptr;
  if (!velmor_read_serno(&serial, error))
    return false;
  if (g_strcmp0(serial, "VLM-SOAK-0001") == 0)
    return true;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "wrong reply");
  return false;
}

struct Sample
{
  gint64 calls;
  long rss_kb;
  double us_per_call;
  double cpu_us_per_call;
};

// CPU time of the whole process (caller, service, GDBus's worker), in us.
gint64
cpu_us()
{
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return gint64(ts.tv_sec) * G_USEC_PER_SEC + ts.tv_nsec / 1000;
}

} // namespace

int
main(int argc, char **argv)
{
  gint64 calls = 1000000;
  gint64 every = 100000;
  gint64 max_growth_kb = 0;
  gint restart_every_s = 0;
  gdouble max_slowdown = 0;
  gboolean one_shot = FALSE;
  gboolean signals = FALSE;
  const GOptionEntry entries[] = {
    { "one-shot", 0, 0, G_OPTION_ARG_NONE, &one_shot,
      "velmor_read_serno() calls, a proxy each, no main loop", nullptr },
    { "signals", 0, 0, G_OPTION_ARG_NONE, &signals,
      "another client loops AddGroup/RemoveGroup (a UserDatabaseUpdated each)", nullptr },
    { "restart-bus-every", 0, 0, G_OPTION_ARG_INT, &restart_every_s,
      "kill the bus and start it again on the same address every S seconds", "S" },
    { "calls", 'n', 0, G_OPTION_ARG_INT64, &calls, "number of calls (default 1000000)", "N" },
    { "every", 'e', 0, G_OPTION_ARG_INT64, &every, "calls between samples (default 100000)", "M" },
    { "max-growth-kb", 0, 0, G_OPTION_ARG_INT64, &max_growth_kb,
      "fail when VmRSS grows by more after the warm-up (default 0: report only)", "K" },
    { "max-slowdown", 0, 0, G_OPTION_ARG_DOUBLE, &max_slowdown,
      "fail when the last interval's time per call exceeds the first's by this factor", "R" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr(GOptionContext) options = g_option_context_new("- memory and time over many calls");
  g_option_context_add_main_entries(options, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  // A proxy of the soak's own would not outlive the first bus: restarts are
  // for the one-shot calls.
  if (!g_option_context_parse(options, &argc, &argv, &error) || calls <= 0 || every <= 0
      || restart_every_s < 0 || (restart_every_s > 0 && !one_shot))
  {
    fprintf(stderr, "velmor_soak: %s\n",
            error != nullptr ? error->message : "bad counts, or restarts without --one-shot");
    return 2;
  }

  // A restarted bus must come back on the same address: a socket of a fixed
  // name in a folder of this run's own.
  g_autofree gchar *socket_dir
      = restart_every_s > 0 ? g_dir_make_tmp("velmor-soak-XXXXXX", &error) : nullptr;
  if (restart_every_s > 0 && socket_dir == nullptr)
  {
    fprintf(stderr, "velmor_soak: %s\n", error->message);
    return 1;
  }
  velmor_test::PrivateBus bus;
  std::string fixed_address;
  if (socket_dir != nullptr)
  {
    g_autofree gchar *path = g_build_filename(socket_dir, "bus", nullptr);
    g_autofree gchar *escaped = g_dbus_address_escape_value(path);
    fixed_address = std::string("unix:path=") + escaped;
    bus.listen_on(fixed_address);
  }
  if (!bus.start(&error))
  {
    fprintf(stderr, "velmor_soak: %s\n", error->message);
    return 1;
  }
  // Without the daemon's guid, which a new daemon does not share.
  const std::string address = !fixed_address.empty() ? fixed_address : bus.address();
  int status = 0;
  LogCount log;
  // The one-shot layer talks to the system bus.
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
  {
    auto service = std::make_unique<Service>();
    if (!service->start(address.c_str(), &error))
    {
      fprintf(stderr, "velmor_soak: service: %s\n", error->message);
      return 1;
    }
    g_autoptr(GDBusConnection) connection = velmor_test::connect_to(address.c_str(), &error);
    g_autoptr(Velmor) proxy
        = connection == nullptr || one_shot
              ? nullptr
              : velmor__proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME,
                                       VELMOR_OBJECT_PATH, nullptr, &error);
    if (proxy == nullptr && !one_shot)
    {
      fprintf(stderr, "velmor_soak: client: %s\n", error->message);
      return 1;
    }
    std::unique_ptr<velmor_test::GroupChanger> changer
        = signals ? std::make_unique<velmor_test::GroupChanger>(address, "soak") : nullptr;
    std::unique_ptr<Restarter> restarter
        = restart_every_s > 0
              ? std::make_unique<Restarter>(bus, std::move(service), restart_every_s)
              : nullptr;

    if (one_shot)
      printf("# velmor_soak: %" G_GINT64_FORMAT " one-shot velmor_read_serno() calls, a proxy "
             "each, main context never iterated, service in another thread%s%s, VmRSS every "
             "%" G_GINT64_FORMAT " calls\n",
             calls, signals ? ", another client changing the user database" : "",
             restart_every_s > 0 ? ", bus restarted on the same address" : "", every);
    else
      printf("# velmor_soak: %" G_GINT64_FORMAT " GetUser calls through one proxy, service in "
             "another thread%s%s, VmRSS every %" G_GINT64_FORMAT " calls\n",
             calls, signals ? ", another client changing the user database" : "",
             restart_every_s > 0 ? ", bus restarted on the same address" : "", every);
    printf("%10s %10s %12s %10s %10s %10s %8s\n", "calls", "VmRSS kB", "change kB", "calls/s",
           "us/call", "cpu us", "conns");
    std::vector<Sample> samples;
    samples.push_back({ 0, vm_rss_kb(), 0, 0 });
    printf("%10d %10ld\n", 0, samples.back().rss_kb);
    fflush(stdout);

    gint64 failures = 0;
    gint64 interval_start = g_get_monotonic_time();
    gint64 interval_cpu = cpu_us();
    gint64 interval_senders = sender_changes.load();
    for (gint64 k = 1; k <= calls; k++)
    {
      g_autoptr(GError) call_error = nullptr;
      // A call that began or ended while the bus was down may fail.
      bool outage = restarter != nullptr && restarter->in_outage();
      const bool ok = one_shot ? read_serno(&call_error) : get_user(proxy, &call_error);
      if (restarter != nullptr)
      {
        outage = outage || restarter->in_outage();
        restarter->record(ok);
      }
      if (!ok && !outage && failures++ == 0)
        fprintf(stderr, "velmor_soak: call %" G_GINT64_FORMAT ": %s\n", k, call_error->message);
      if (k % every == 0 || k == calls)
      {
        const gint64 now = g_get_monotonic_time();
        const gint64 cpu = cpu_us();
        const gint64 senders = sender_changes.load();
        const double done = double(MAX(k - samples.back().calls, 1));
        samples.push_back({ k, vm_rss_kb(), double(MAX(now - interval_start, 1)) / done,
                            double(cpu - interval_cpu) / done });
        printf("%10" G_GINT64_FORMAT " %10ld %+12ld %10.0f %10.1f %10.1f %8" G_GINT64_FORMAT "\n",
               k, samples.back().rss_kb, samples.back().rss_kb - samples[samples.size() - 2].rss_kb,
               G_USEC_PER_SEC / samples.back().us_per_call, samples.back().us_per_call,
               samples.back().cpu_us_per_call, senders - interval_senders);
        fflush(stdout);
        interval_start = g_get_monotonic_time();
        interval_cpu = cpu_us();
        interval_senders = senders;
      }
    }

    // The first interval is the warm-up: caches, pools and allocator arenas
    // reach their working size there.
    long lowest = samples[1].rss_kb, highest = samples[1].rss_kb;
    for (size_t k = 1; k < samples.size(); k++)
    {
      lowest = MIN(lowest, samples[k].rss_kb);
      highest = MAX(highest, samples[k].rss_kb);
    }
    const long growth = samples.back().rss_kb - samples[1].rss_kb;
    const double slowdown = samples.back().us_per_call / samples[1].us_per_call;
    printf("# after the warm-up (from %" G_GINT64_FORMAT " calls): growth %+ld kB, "
           "range %ld kB; last interval %.2fx the first's time per call (CPU %.2fx); "
           "failed calls: %" G_GINT64_FORMAT "\n",
           samples[1].calls, growth, highest - lowest, slowdown,
           samples.back().cpu_us_per_call / samples[1].cpu_us_per_call, failures);
    if (changer != nullptr)
      printf("# user database changes by the other client: %" G_GINT64_FORMAT "\n",
             changer->changes());
    bool recovered = true;
    if (restarter != nullptr)
    {
      const std::vector<Restarter::Restart> restarts = restarter->restarts();
      const gint64 ended_us = g_get_monotonic_time();
      restarter.reset(); // stops the last bus
      int k = 0;
      for (const Restarter::Restart &r : restarts)
      {
        if (r.first_success_us == 0)
        {
          // The run ended first: only a run that outlived the time-out failed.
          const gint64 waited_us = r.back_us != 0 ? ended_us - r.back_us : 0;
          printf("# restart %d: no call succeeded in the %.1f s from the service being back to the "
                 "end (%" G_GINT64_FORMAT " calls failed)\n",
                 ++k, double(waited_us) / G_USEC_PER_SEC, r.failed);
          recovered = recovered && waited_us <= kDefaultTimeoutUs;
          continue;
        }
        const gint64 after_us = r.first_success_us - r.back_us;
        printf("# restart %d: first success %.1f ms after the service was back; %" G_GINT64_FORMAT
               " calls failed\n",
               ++k, double(after_us) / 1000, r.failed);
        recovered = recovered && after_us <= kDefaultTimeoutUs;
      }
    }
    const std::size_t criticals = log.criticals("GLib-GIO");
    printf("# GLib-GIO criticals: %zu; warnings of the library: %zu\n", criticals,
           log.warnings(""));
    if (failures > 0 || !recovered || criticals > 0 || (max_growth_kb > 0 && growth > max_growth_kb)
        || (max_slowdown > 0 && slowdown > max_slowdown))
      status = 1;
  }
  bus.stop();
  if (socket_dir != nullptr)
    g_rmdir(socket_dir);
  return status;
}
