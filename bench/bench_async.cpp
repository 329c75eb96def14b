// SPDX-License-Identifier: LGPL-2.1-or-later
// Asynchronous throughput: K "GetUser" calls in flight through one proxy,
// started from and finished in a main loop (each finished call starts the
// next), with velmor__call_get_user + _finish against the same pattern with
// g_dbus_proxy_call + g_dbus_proxy_call_finish on a plain GDBusProxy and the
// same unpacking. One batch of each per iteration, the order alternating;
// the service runs in a helper process.
//
//   bench_async [benchmark flags] [--batch=N]   N calls per batch (default 2048)
#include "bench_service.hpp"
#include "bench_support.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

using namespace velmor_bench;

namespace
{

constexpr int kInFlight[] = { 1, 8, 64, 512 };

struct Batch
{
  gpointer proxy;
  guint total;
  guint started = 0;
  guint finished = 0;
  GError *error = nullptr;
  GMainLoop *loop;
};

void start_velmor(Batch *b);
void start_raw(Batch *b);

// Counts one finished call and starts the next, or ends the batch.
void
finished(Batch *b, bool ok, GError *error, void (*start)(Batch *))
{
  b->finished++;
  if (!ok && b->error == nullptr)
    b->error = error;
  else
    g_clear_error(&error);
  if (b->started < b->total)
    start(b);
  else if (b->finished == b->total)
    g_main_loop_quit(b->loop);
}

void
velmor_done(GObject *source, GAsyncResult *res, gpointer data)
{
  gboolean passwd = FALSE;
  gchar *primary = nullptr, *comment = nullptr;
  gchar **groups = nullptr;
  guint uid = 0;
  GError *error = nullptr;
  const bool ok = velmor__call_get_user_finish(VELMOR_VELMOR(source), &passwd, &primary, &groups,
                                               &comment, &uid, res, &error);
  g_free(primary);
  g_strfreev(groups);
  g_free(comment);
  finished(static_cast<Batch *>(data), ok, error, start_velmor);
}

void
start_velmor(Batch *b)
{
  b->started++;
  velmor__call_get_user(VELMOR_VELMOR(b->proxy), kUsername, nullptr, velmor_done, b);
}

void
raw_done(GObject *source, GAsyncResult *res, gpointer data)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), res, &error);
  if (reply != nullptr)
  {
    gboolean passwd = FALSE;
    gchar *primary = nullptr, *comment = nullptr;
    gchar **groups = nullptr;
    guint uid = 0;
    g_variant_get(reply, "(bs^assu)", &passwd, &primary, &groups, &comment, &uid);
    g_variant_unref(reply);
    g_free(primary);
    g_strfreev(groups);
    g_free(comment);
  }
  finished(static_cast<Batch *>(data), reply != nullptr, error, start_raw);
}

void
start_raw(Batch *b)
{
  b->started++;
  g_dbus_proxy_call(G_DBUS_PROXY(b->proxy), "GetUser", g_variant_new("(s)", kUsername),
                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, raw_done, b);
}

// Runs one batch of total calls with in_flight of them outstanding; the
// seconds it took, or a negative number with *error set.
double
run_batch(gpointer proxy, void (*start)(Batch *), guint total, guint in_flight, GError **error)
{
  Batch b{ proxy, total, 0, 0, nullptr, g_main_loop_new(nullptr, FALSE) };
  const auto t0 = std::chrono::steady_clock::now();
  for (guint i = 0; i < in_flight && i < total; i++)
    start(&b);
  g_main_loop_run(b.loop);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_main_loop_unref(b.loop);
  if (b.error != nullptr)
  {
    g_propagate_error(error, b.error);
    return -1;
  }
  return s;
}

void
in_flight(benchmark::State &state, Velmor *velmor, GDBusProxy *raw, guint batch)
{
  const guint k = guint(state.range(0));
  alternate_throughput(state, batch,
                       [&](bool v, std::string &message)
                       {
                         GError *error = nullptr;
                         const double s = v ? run_batch(velmor, start_velmor, batch, k, &error)
                                            : run_batch(raw, start_raw, batch, k, &error);
                         if (s < 0)
                         {
                           message = error->message;
                           g_error_free(error);
                         }
                         return s;
                       });
}

} // namespace

int
main(int argc, char **argv)
{
  const int served = serve_if_asked(argc, argv);
  if (served >= 0)
    return served;
  const guint batch = take_count_option(argc, argv, "--batch", 2048);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  {
    ServiceProcess service(argv[0], bus.address());
    GDBusConnection *velmor_connection = connect_to(bus.address());
    GDBusConnection *raw_connection = connect_to(bus.address());
    GError *error = nullptr;
    Velmor *velmor
        = velmor__proxy_new_sync(velmor_connection, G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME,
                                 VELMOR_OBJECT_PATH, nullptr, &error);
    if (velmor == nullptr)
      die("cannot build the proxy", error);
    GDBusProxy *raw = g_dbus_proxy_new_sync(raw_connection, G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                            VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
                                            VELMOR_SERVICE_NAME, nullptr, &error);
    if (raw == nullptr)
      die("cannot build the plain proxy", error);

    auto *b = benchmark::RegisterBenchmark("async/in_flight", in_flight, velmor, raw, batch);
    for (int k : kInFlight)
      b->Arg(k);
    with_min_max(b)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    g_object_unref(raw);
    g_object_unref(velmor);
    close_connection(raw_connection);
    close_connection(velmor_connection);
  }
  bus.stop();
  return 0;
}
