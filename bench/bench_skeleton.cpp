// SPDX-License-Identifier: LGPL-2.1-or-later
// The service side: a "GetUser" round trip served by VelmorSkeleton (handle
// signal, completion function) against the same call served by a
// hand-written GDBusInterfaceVTable, both in one service thread, on two
// connections of their own, called by one client in the same run. Also
// counts the service thread's allocations per call, and times a completion
// that follows an emission of "UserDatabaseUpdated" while a 3.4 MB message
// is still on its way out of the service's connection, as a service that
// announces each change before it answers does.
//
// Modes for callgrind, in which only the service runs in the measured
// process and the client is a helper process that valgrind does not follow:
//   bench_skeleton --serve-only=skeleton|raw [--calls=N]
//   bench_skeleton --client-only --address=A --dest=D --calls=N  (the helper)
#include "alloc_count.hpp"
#include "bench_support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace velmor_bench;

namespace
{

// Blocks the calling thread until the reply comes, and returns a reference the caller must drop,
// or null with the error set. The expected type "(bsassu)" makes GDBus turn a reply of any other
// shape into an error, so a variant that answers wrongly cannot pass as a fast one.
GVariant *
get_user(GDBusConnection *client, const char *destination, GError **error)
{
  return g_dbus_connection_call_sync(client, destination, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME,
                                     "GetUser", g_variant_new("(s)", kUsername),
                                     G_VARIANT_TYPE("(bsassu)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                     nullptr, error);
}

// Lets round_trip/alternating drive either variant as a plain success or failure. The reply is
// dropped here, and on failure the error is left for the caller to free.
bool
call_once(GDBusConnection *client, const char *destination, GError **error)
{
  GVariant *reply = get_user(client, destination, error);
  if (reply == nullptr)
    return false;
  g_variant_unref(reply);
  return true;
}

// Measures one variant, chosen by destination alone: client and request are the same for both, so
// the difference lies on the service side.
void
round_trip(benchmark::State &state, GDBusConnection *client, const char *destination)
{
  // The count is a running total, so only its growth across the loop belongs to this run.
  // kAvgIterations then divides it by the iterations: a growth of 5000 over 1000 calls shows as 5.
  const std::uint64_t before = counted_allocations();
  for (auto _ : state)
  {
    GError *error = nullptr;
    GVariant *reply = get_user(client, destination, &error);
    if (reply == nullptr)
    {
      // The message is stored by the benchmark state before the error is freed. SkipWithError does
      // not leave the loop by itself, hence the break.
      state.SkipWithError(error->message);
      g_error_free(error);
      break;
    }
    g_variant_unref(reply);
  }
  state.counters["service_allocs"] = benchmark::Counter(double(counted_allocations() - before),
                                                        benchmark::Counter::kAvgIterations);
}

// The "GetUser" handler of the completion measurement: sends a 3.4 MB
// signal, which the connection's worker is still writing when the
// completion runs, emits UserDatabaseUpdated, then completes, timed.
struct CompletionTimes
{
  GVariant *big;             // the body of the 3.4 MB signal
  std::vector<double> us;    // the service thread's only
  std::vector<double> taken; // copied out by the client thread between runs
};

gboolean
emit_then_complete_timed(Velmor *object, GDBusMethodInvocation *invocation, const gchar *,
                         CompletionTimes *times)
{
  GDBusConnection *connection = g_dbus_method_invocation_get_connection(invocation);
  g_dbus_connection_emit_signal(connection, nullptr, VELMOR_OBJECT_PATH, "org.velmor.Bench", "Bulk",
                                times->big, nullptr);
  velmor__emit_user_database_updated(object);
  const auto start = std::chrono::steady_clock::now();
  velmor__complete_get_user(object, invocation, kPasswd, kPrimaryGroup, kSecondaryGroups, kComment,
                            kUserId);
  const auto end = std::chrono::steady_clock::now();
  times->us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  return TRUE;
}

void
completion_after_emission(benchmark::State &state, ServiceThread *service, GDBusConnection *client,
                          const char *destination, CompletionTimes *times)
{
  service->run([&] { times->us.clear(); });
  for (auto _ : state)
  {
    GError *error = nullptr;
    if (!call_once(client, destination, &error))
    {
      state.SkipWithError(error->message);
      g_error_free(error);
      break;
    }
  }
  service->run([&] { times->taken = times->us; });
  state.counters["p50_us"] = percentile(times->taken, 0.50);
  state.counters["p99_us"] = percentile(times->taken, 0.99);
  state.counters["max_us"] = percentile(times->taken, 1.0);
}

// The service of one variant on the main thread; the client runs in a helper.
int
serve_only(const char *argv0, const std::string &variant, guint calls)
{
  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  GDBusConnection *connection = connect_to(bus.address());
  // Exactly one of skeleton and raw_id gets set below. A null skeleton later tells the teardown
  // that the raw object has to be unregistered.
  Velmor *skeleton = nullptr;
  guint raw_id = 0;
  if (variant == "skeleton")
    skeleton = export_skeleton(connection, VELMOR_OBJECT_PATH);
  else if (variant == "raw")
    raw_id = register_raw(connection, VELMOR_OBJECT_PATH);
  else
    die("--serve-only takes skeleton or raw");

  // The helper is given the connection's unique name, so the service need not own a well-known
  // one. Calls that arrive before the main loop runs wait in the queue until it does.
  GPid pid = spawn_helper(argv0,
                          { "--client-only", std::string("--address=") + bus.address(),
                            std::string("--dest=") + g_dbus_connection_get_unique_name(connection),
                            "--calls=" + std::to_string(calls) });
  // Lives on this stack frame, which is enough because the loop it belongs to ends before the
  // function returns.
  struct Wait
  {
    GMainLoop *loop;
    gint status;
  } wait = { g_main_loop_new(nullptr, FALSE), -1 };
  // The child's exit is what ends the service: the same loop answers the calls and sees the exit,
  // so the service runs just as long as its client. The status is stored before the loop quits,
  // which replaces the initial -1.
  g_child_watch_add(
      pid,
      [](GPid child, gint status, gpointer data)
      {
        Wait *w = static_cast<Wait *>(data);
        w->status = status;
        g_spawn_close_pid(child);
        g_main_loop_quit(w->loop);
      },
      &wait);
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);

  if (skeleton != nullptr)
    unexport_skeleton(skeleton);
  else
    g_dbus_connection_unregister_object(connection, raw_id);
  close_connection(connection);
  bus.stop();
  // Checked only after the object, connection and bus are gone, so a failed client leaves by the
  // same teardown. A non-zero exit and death by a signal both count as failure.
  if (!g_spawn_check_wait_status(wait.status, nullptr))
  {
    g_printerr("the client helper failed\n");
    return 1;
  }
  return 0;
}

// Makes a fixed number of calls with no timing, so the work seen by the measured service depends
// on the count alone. The first failure ends the run instead of being skipped.
int
client_only(const char *address, const char *destination, guint calls)
{
  if (address == nullptr || destination == nullptr)
    die("--client-only needs --address and --dest");
  GDBusConnection *client = connect_to(address);
  for (guint i = 0; i < calls; i++)
  {
    GError *error = nullptr;
    GVariant *reply = get_user(client, destination, &error);
    if (reply == nullptr)
      die("GetUser failed", error);
    g_variant_unref(reply);
  }
  close_connection(client);
  return 0;
}

} // namespace

int
main(int argc, char **argv)
{
  if (const char *variant = option(argc, argv, "--serve-only"))
    return serve_only(argv[0], variant, count_option(argc, argv, "--calls", 2000));
  if (option(argc, argv, "--client-only") != nullptr)
    return client_only(option(argc, argv, "--address"), option(argc, argv, "--dest"),
                       count_option(argc, argv, "--calls", 2000));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  const std::string address = bus.address();
  {
    ServiceThread service;
    GDBusConnection *skeleton_connection = nullptr;
    GDBusConnection *raw_connection = nullptr;
    GDBusConnection *emitting_connection = nullptr;
    Velmor *skeleton = nullptr, *emitting = nullptr;
    guint raw_id = 0;
    CompletionTimes times;
    {
      // 3.4 MB: 3,400,000 bytes of string.
      g_autofree gchar *text = g_strnfill(3400000, 'x');
      times.big = g_variant_ref_sink(g_variant_new("(s)", text));
    }
    service.run(
        [&]
        {
          count_allocations_of_this_thread();
          skeleton_connection = connect_to(address.c_str());
          raw_connection = connect_to(address.c_str());
          skeleton = export_skeleton(skeleton_connection, VELMOR_OBJECT_PATH);
          raw_id = register_raw(raw_connection, VELMOR_OBJECT_PATH);
          emitting_connection = connect_to(address.c_str());
          emitting = velmor__skeleton_new();
          g_signal_connect(emitting, "handle-get-user", G_CALLBACK(emit_then_complete_timed),
                           &times);
          GError *error = nullptr;
          if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(emitting),
                                                emitting_connection, VELMOR_OBJECT_PATH, &error))
            die("export", error);
        });
    const std::string emitting_name = g_dbus_connection_get_unique_name(emitting_connection);
    const std::string skeleton_name = g_dbus_connection_get_unique_name(skeleton_connection);
    const std::string raw_name = g_dbus_connection_get_unique_name(raw_connection);
    GDBusConnection *client = connect_to(address.c_str());

    with_min_max(benchmark::RegisterBenchmark("round_trip/skeleton", round_trip, client,
                                              skeleton_name.c_str()))
        ->UseRealTime();
    with_min_max(
        benchmark::RegisterBenchmark("round_trip/raw_vtable", round_trip, client, raw_name.c_str()))
        ->UseRealTime();
    with_min_max(benchmark::RegisterBenchmark(
                     "round_trip/alternating",
                     [client, skeleton_dest = skeleton_name.c_str(),
                      raw_dest = raw_name.c_str()](benchmark::State &state)
                     {
                       alternate(
                           state, "skeleton_us",
                           [=](GError **error) { return call_once(client, skeleton_dest, error); },
                           "raw_us",
                           [=](GError **error) { return call_once(client, raw_dest, error); });
                     }))
        ->UseRealTime();
    with_min_max(benchmark::RegisterBenchmark("completion_after_emission/3.4MB_in_flight",
                                              completion_after_emission, &service, client,
                                              emitting_name.c_str(), &times))
        ->UseRealTime()
        ->Iterations(500);
    const char *slice = g_getenv("G_SLICE");
    benchmark::AddCustomContext("G_SLICE", slice != nullptr ? slice : "unset");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    close_connection(client);
    service.run(
        [&]
        {
          unexport_skeleton(skeleton);
          g_dbus_connection_unregister_object(raw_connection, raw_id);
          unexport_skeleton(emitting);
          close_connection(skeleton_connection);
          close_connection(raw_connection);
          close_connection(emitting_connection);
        });
    g_variant_unref(times.big);
  }
  bus.stop();
  return 0;
}
