// SPDX-License-Identifier: LGPL-2.1-or-later
// Soak: many GetUser calls through one proxy against a service in another
// thread, on a private bus, with the resident memory of the process (client
// and service together) sampled at fixed intervals. After the warm-up the
// curve must be flat: every reply, message and out value is released.
//
// With --one-shot the calls are velmor_read_serno() instead, each with a
// proxy of its own on the system bus (the private one), from a main thread
// that never iterates its main context: the host the one-shot layer is for.
//
//   velmor_soak [--one-shot] [--calls=N] [--every=M] [--max-growth-kb=K]
//
// Exits 1 when a call fails, or when K > 0 and VmRSS grew by more than K kB
// from the first sample after the warm-up to the last one.
#include "private_bus.hpp"

#include <velmor_client.h>
#include <velmor_generated.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

GDBusConnection *
connect_to(const char *address, GError **error)
{
  return g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                           | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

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

gboolean
answer_get_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *, gpointer)
{
  static const gchar *const groups[] = { "video", "audio", nullptr };
  velmor__complete_get_user(object, invocation, TRUE, "users", groups, "Alice A.", 1001);
  return TRUE;
}

gboolean
answer_read_serno(Velmor *object, GDBusMethodInvocation *invocation, gpointer)
{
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
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    bool ok = false;
    connection_ = connect_to(address, error);
    if (connection_ != nullptr)
    {
      skeleton_ = velmor__skeleton_new();
      g_signal_connect(skeleton_, "handle-get-user", G_CALLBACK(answer_get_user), nullptr);
      g_signal_connect(skeleton_, "handle-read-serno", G_CALLBACK(answer_read_serno), nullptr);
      if (g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton_), connection_,
                                           VELMOR_OBJECT_PATH, error))
      {
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", VELMOR_SERVICE_NAME, 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
        ok = reply != nullptr;
      }
    }
    // Exported from this thread's context; served from the service thread.
    g_main_context_pop_thread_default(context_);
    if (ok)
      thread_ = std::thread(
          [this]
          {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
          });
    return ok;
  }

  ~Service()
  {
    if (thread_.joinable())
    {
      g_main_loop_quit(loop_);
      thread_.join();
    }
    if (skeleton_ != nullptr)
      g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton_));
    g_clear_object(&skeleton_);
    if (connection_ != nullptr)
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_clear_object(&connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

private:
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  GDBusConnection *connection_ = nullptr;
  Velmor *skeleton_ = nullptr;
  std::thread thread_;
};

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
  double calls_per_s;
};

} // namespace

int
main(int argc, char **argv)
{
  gint64 calls = 1000000;
  gint64 every = 100000;
  gint64 max_growth_kb = 0;
  gboolean one_shot = FALSE;
  const GOptionEntry entries[] = {
    { "one-shot", 0, 0, G_OPTION_ARG_NONE, &one_shot,
      "velmor_read_serno() calls, a proxy each, no main loop", nullptr },
    { "calls", 'n', 0, G_OPTION_ARG_INT64, &calls, "number of calls (default 1000000)", "N" },
    { "every", 'e', 0, G_OPTION_ARG_INT64, &every, "calls between samples (default 100000)", "M" },
    { "max-growth-kb", 0, 0, G_OPTION_ARG_INT64, &max_growth_kb,
      "fail when VmRSS grows by more after the warm-up (default 0: report only)", "K" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr(GOptionContext) options = g_option_context_new("- memory over many calls");
  g_option_context_add_main_entries(options, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(options, &argc, &argv, &error) || calls <= 0 || every <= 0)
  {
    fprintf(stderr, "velmor_soak: %s\n", error != nullptr ? error->message : "bad counts");
    return 2;
  }

  velmor_test::PrivateBus bus;
  if (!bus.start(&error))
  {
    fprintf(stderr, "velmor_soak: %s\n", error->message);
    return 1;
  }
  int status = 0;
  // The one-shot layer talks to the system bus.
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address(), TRUE);
  {
    Service service;
    if (!service.start(bus.address(), &error))
    {
      fprintf(stderr, "velmor_soak: service: %s\n", error->message);
      return 1;
    }
    g_autoptr(GDBusConnection) connection = connect_to(bus.address(), &error);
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

    if (one_shot)
      printf("# velmor_soak: %" G_GINT64_FORMAT " one-shot velmor_read_serno() calls, a proxy "
             "each, main context never iterated, service in another thread, VmRSS every "
             "%" G_GINT64_FORMAT " calls\n",
             calls, every);
    else
      printf("# velmor_soak: %" G_GINT64_FORMAT " GetUser calls through one proxy, service in "
             "another thread, VmRSS every %" G_GINT64_FORMAT " calls\n",
             calls, every);
    printf("%10s %10s %12s %10s\n", "calls", "VmRSS kB", "change kB", "calls/s");
    std::vector<Sample> samples;
    samples.push_back({ 0, vm_rss_kb(), 0 });
    printf("%10d %10ld %12s %10s\n", 0, samples.back().rss_kb, "", "");
    fflush(stdout);

    gint64 failures = 0;
    gint64 interval_start = g_get_monotonic_time();
    for (gint64 k = 1; k <= calls; k++)
    {
      g_autoptr(GError) call_error = nullptr;
      if (!(one_shot ? read_serno(&call_error) : get_user(proxy, &call_error)) && failures++ == 0)
        fprintf(stderr, "velmor_soak: call %" G_GINT64_FORMAT ": %s\n", k, call_error->message);
      if (k % every == 0 || k == calls)
      {
        const gint64 now = g_get_monotonic_time();
        const gint64 done = k - samples.back().calls;
        samples.push_back({ k, vm_rss_kb(),
                            double(done) * G_USEC_PER_SEC / double(MAX(now - interval_start, 1)) });
        printf("%10" G_GINT64_FORMAT " %10ld %+12ld %10.0f\n", k, samples.back().rss_kb,
               samples.back().rss_kb - samples[samples.size() - 2].rss_kb,
               samples.back().calls_per_s);
        fflush(stdout);
        interval_start = g_get_monotonic_time();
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
    printf("# after the warm-up (from %" G_GINT64_FORMAT " calls): growth %+ld kB, "
           "range %ld kB; failed calls: %" G_GINT64_FORMAT "\n",
           samples[1].calls, growth, highest - lowest, failures);
    if (failures > 0 || (max_growth_kb > 0 && growth > max_growth_kb))
      status = 1;
  }
  bus.stop();
  return status;
}
