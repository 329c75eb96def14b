// SPDX-License-Identifier: LGPL-2.1-or-later
// The client side: velmor__call_get_user_sync against a hand-written
// g_dbus_proxy_call_sync of "GetUser" with the same unpacking, on the same
// VelmorProxy and service, in the same run.
//
// Modes for callgrind, in which only the client runs in the measured process
// and the service is a helper process that valgrind does not follow:
//   bench_calls --measure=velmor|hand_written [--calls=N]
//   bench_calls --serve-only --address=A  (the helper)
#include "bench_support.hpp"

#include <benchmark/benchmark.h>

#include <glib-unix.h>

#include <csignal>
#include <string>

using namespace velmor_bench;

namespace
{

using GetUserSync = gboolean (*)(Velmor *, const gchar *, gboolean *, gchar **, gchar ***, gchar **,
                                 guint *, GCancellable *, GError **);

// What a caller without the binding writes. Kept out of line so that
// callgrind can name it.
__attribute__((noinline)) gboolean
hand_written_get_user_sync(Velmor *proxy, const gchar *username, gboolean *out_passwd,
                           gchar **out_primary_grp, gchar ***out_secondary_grps,
                           gchar **out_comment, guint *out_user_id, GCancellable *cancellable,
                           GError **error)
{
  // The floating variant from g_variant_new is taken over by the call, so nothing is left to free
  // here. A timeout of -1 means the proxy's default timeout.
  GVariant *reply
      = g_dbus_proxy_call_sync(G_DBUS_PROXY(proxy), "GetUser", g_variant_new("(s)", username),
                               G_DBUS_CALL_FLAGS_NONE, -1, cancellable, error);
  // On failure the call has already filled error, and the out parameters keep the values the
  // caller gave them.
  if (reply == nullptr)
    return FALSE;
  // The format "s" yields a newly allocated string and "^as" a newly allocated, null-terminated
  // array of copied strings. The results therefore don't point into reply, which can be dropped
  // straight afterwards.
  g_variant_get(reply, "(bs^assu)", out_passwd, out_primary_grp, out_secondary_grps, out_comment,
                out_user_id);
  g_variant_unref(reply);
  return TRUE;
}

// Both candidates have the same signature, so one_call drives either through the same pointer and
// the surrounding work is identical.
GetUserSync
variant_function(const std::string &variant)
{
  if (variant == "velmor")
    return velmor__call_get_user_sync;
  if (variant == "hand_written")
    return hand_written_get_user_sync;
  die("--measure takes velmor or hand_written");
}

// One call with the caller's part of the work: the out values freed.
bool
one_call(GetUserSync get_user_sync, Velmor *proxy, GError **error)
{
  // The pointers start as null because a failed call may return before it has written to them.
  gboolean passwd = FALSE;
  gchar *primary_grp = nullptr;
  gchar **secondary_grps = nullptr;
  gchar *comment = nullptr;
  guint user_id = 0;
  if (!get_user_sync(proxy, kUsername, &passwd, &primary_grp, &secondary_grps, &comment, &user_id,
                     nullptr, error))
    return false;
  // Nothing else reads user_id, so this keeps the compiler from treating the value as unused.
  benchmark::DoNotOptimize(user_id);
  g_free(primary_grp);
  g_strfreev(secondary_grps);
  g_free(comment);
  return true;
}

void
call_get_user(benchmark::State &state, GetUserSync get_user_sync, Velmor *proxy)
{
  for (auto _ : state)
  {
    GError *error = nullptr;
    if (!one_call(get_user_sync, proxy, &error))
    {
      // The message must be handed over before the error that owns its text is freed. The break is
      // needed as well, since SkipWithError only marks the run and doesn't leave the loop body.
      state.SkipWithError(error->message);
      g_error_free(error);
      break;
    }
  }
}

Velmor *
new_proxy(GDBusConnection *connection)
{
  GError *error = nullptr;
  Velmor *proxy = velmor__proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME,
                                         VELMOR_OBJECT_PATH, nullptr, &error);
  if (proxy == nullptr)
    die("cannot build the proxy", error);
  return proxy;
}

// The client of one variant; the service runs in a helper.
int
measure(const char *argv0, const std::string &variant, guint calls)
{
  // The name is resolved before the bus and the helper are started, so an unknown variant is
  // rejected before there is anything to shut down.
  GetUserSync get_user_sync = variant_function(variant);
  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  int ready_fd = -1;
  GPid pid = spawn_helper(argv0, { "--serve-only", std::string("--address=") + bus.address() },
                          &ready_fd);
  // The helper signals only after it has exported the object and requested the name. Without this
  // wait the proxy could be built against a service that isn't there yet.
  if (!wait_ready(ready_fd))
    die("the service helper did not start");
  close(ready_fd);

  GDBusConnection *connection = connect_to(bus.address());
  Velmor *proxy = new_proxy(connection);
  for (guint i = 0; i < calls; i++)
  {
    GError *error = nullptr;
    if (!one_call(get_user_sync, proxy, &error))
      die("GetUser failed", error);
  }
  g_object_unref(proxy);
  close_connection(connection);

  // SIGTERM makes serve_only quit its main loop and return 0. The helper is waited for before the
  // bus stops, and a nonzero status becomes exit code 1 here.
  kill(pid, SIGTERM);
  const int status = wait_helper(pid);
  bus.stop();
  return status == 0 ? 0 : 1;
}

int
serve_only(const char *address)
{
  if (address == nullptr)
    die("--serve-only needs --address");
  GDBusConnection *connection = connect_to(address);
  // The object is exported before the name is requested, so a client that finds the name also
  // finds the object behind it.
  Velmor *skeleton = export_skeleton(connection, VELMOR_OBJECT_PATH);
  own_name(connection, VELMOR_SERVICE_NAME);
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  // GLib runs this callback from the main loop and not inside the signal handler, which is why it
  // may call g_main_loop_quit. G_SOURCE_REMOVE drops the source after the first signal.
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean
      {
        g_main_loop_quit(static_cast<GMainLoop *>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  // Ends with the bus too, so a helper never outlives its parent's bus.
  g_signal_connect_swapped(connection, "closed", G_CALLBACK(g_main_loop_quit), loop);
  signal_ready();
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  unexport_skeleton(skeleton);
  close_connection(connection);
  return 0;
}

} // namespace

int
main(int argc, char **argv)
{
  // The special modes are looked up before the benchmark library parses the arguments, because its
  // check for unrecognized ones would otherwise reject these flags.
  if (const char *variant = option(argc, argv, "--measure"))
    return measure(argv[0], variant, count_option(argc, argv, "--calls", 2000));
  if (option(argc, argv, "--serve-only") != nullptr)
    return serve_only(option(argc, argv, "--address"));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  const std::string address = bus.address();
  {
    ServiceThread service;
    GDBusConnection *service_connection = nullptr;
    Velmor *skeleton = nullptr;
    // GDBus delivers method calls to the main context that was the thread default at export time.
    // The export is therefore done through the service thread, as the main thread blocks inside
    // its synchronous calls and couldn't answer them.
    service.run(
        [&]
        {
          service_connection = connect_to(address.c_str());
          skeleton = export_skeleton(service_connection, VELMOR_OBJECT_PATH);
          own_name(service_connection, VELMOR_SERVICE_NAME);
        });
    GDBusConnection *client = connect_to(address.c_str());
    Velmor *proxy = new_proxy(client);

    // Wall-clock time is used because the client mostly sleeps while the bus and the service work,
    // which its own CPU time would not show.
    benchmark::RegisterBenchmark("get_user_sync/velmor", call_get_user,
                                 GetUserSync(velmor__call_get_user_sync), proxy)
        ->UseRealTime();
    benchmark::RegisterBenchmark("get_user_sync/hand_written", call_get_user,
                                 GetUserSync(hand_written_get_user_sync), proxy)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        "get_user_sync/alternating",
        [proxy](benchmark::State &state)
        {
          alternate(
              state, "velmor_us",
              [=](GError **error) { return one_call(velmor__call_get_user_sync, proxy, error); },
              "hand_written_us",
              [=](GError **error) { return one_call(hand_written_get_user_sync, proxy, error); });
        })
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    g_object_unref(proxy);
    close_connection(client);
    // The skeleton and its connection are taken down through the same thread that set them up, and
    // only after the client has gone.
    service.run(
        [&]
        {
          unexport_skeleton(skeleton);
          close_connection(service_connection);
        });
  }
  bus.stop();
  return 0;
}
