// SPDX-License-Identifier: LGPL-2.1-or-later
// Payload scaling: string arrays of 10, 1,000 and 100,000 entries in both
// directions. Out of the service: "GetUser" (the secondary groups) and
// "GetGroupListFull" (names, gids and one-member lists); into it: "Iod" and
// "Digest" (the arguments). libvelmor on both ends (VelmorProxy call
// function, VelmorSkeleton handler and completion) against GDBus by hand on
// both ends (plain GDBusProxy, GDBusInterfaceVTable), one call of each in
// turn; the service runs in a helper process.
//
// Modes for callgrind:
//   bench_payload --measure=CASE/N/velmor|raw [--calls=C]        the client
//   bench_payload --serve-measure=CASE/N/velmor|raw [--calls=C]  the service
// with CASE one of get_user, get_group_list_full, iod, digest.
#include "bench_service.hpp"
#include "bench_support.hpp"

#include <benchmark/benchmark.h>

#include <glib-unix.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

using namespace velmor_bench;

namespace
{

// The case names that split_target accepts and main registers. velmor_call, raw_call and
// body_bytes each branch on these strings, so a new case needs a branch in all three; velmor_call
// treats an unmatched name as digest.
const char *const kCases[] = { "get_user", "get_group_list_full", "iod", "digest" };

// The proxies of one payload size and the entries that go in.
struct Sized
{
  // n is declared before entries, and both are set in that order from the constructor's argument.
  guint n;
  gchar **entries;
  Velmor *velmor;
  GDBusProxy *raw;

  // Both proxies point at the same object path, which is derived from the size, but at different
  // peers: one name for the skeleton service, one for the handwritten one. The size must therefore
  // be one that the service was started with.
  Sized(guint size, GDBusConnection *connection, const char *skeleton_name, const char *raw_name)
      : n(size), entries(make_entries(size))
  {
    const std::string path = sized_path(size);
    GError *error = nullptr;
    velmor = velmor__proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, skeleton_name,
                                    path.c_str(), nullptr, &error);
    if (velmor == nullptr)
      die("cannot build the proxy", error);
    raw = g_dbus_proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, raw_name,
                                path.c_str(), VELMOR_SERVICE_NAME, nullptr, &error);
    if (raw == nullptr)
      die("cannot build the plain proxy", error);
  }
  // Drops the proxies, so a Sized has to go before its connection is closed; the callers use an
  // inner scope or clear the vector for that. Copying is deleted because two owners would free the
  // same pointers.
  ~Sized()
  {
    g_object_unref(raw);
    g_object_unref(velmor);
    g_strfreev(entries);
  }
  Sized(const Sized &) = delete;
  Sized &operator=(const Sized &) = delete;
};

// Returns false so that a caller can write "right || wrong_count(error)" and set the error only on
// a mismatch.
bool
wrong_count(GError **error)
{
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "wrong number of entries");
  return false;
}

/* --- libvelmor on the client ------------------------------------------- */

bool
velmor_call(const std::string &c, const Sized &s, GError **error)
{
  if (c == "get_user")
  {
    gboolean passwd = FALSE;
    gchar *primary = nullptr, *comment = nullptr;
    gchar **groups = nullptr;
    guint uid = 0;
    if (!velmor__call_get_user_sync(s.velmor, kUsername, &passwd, &primary, &groups, &comment, &uid,
                                    nullptr, error))
      return false;
    const bool right = g_strv_length(groups) == s.n;
    g_free(primary);
    g_strfreev(groups);
    g_free(comment);
    return right || wrong_count(error);
  }
  if (c == "get_group_list_full")
  {
    gchar **names = nullptr;
    GVariant *gids = nullptr, *members = nullptr;
    if (!velmor__call_get_group_list_full_sync(s.velmor, &names, &gids, &members, nullptr, error))
      return false;
    const bool right = g_strv_length(names) == s.n && g_variant_n_children(members) == s.n;
    g_strfreev(names);
    g_variant_unref(gids);
    g_variant_unref(members);
    return right || wrong_count(error);
  }
  if (c == "iod")
  {
    gint ret = -1;
    if (!velmor__call_iod_sync(s.velmor, s.entries, &ret, nullptr, error))
      return false;
    return guint(ret) == s.n || wrong_count(error);
  }
  // Digest returns no value to compare, so success of the call is the whole check.
  return velmor__call_digest_sync(s.velmor, s.entries, nullptr, error);
}

/* --- GDBus by hand on the client ----------------------------------------- */

__attribute__((noinline)) bool
raw_call(const std::string &c, const Sized &s, GError **error)
{
  GVariant *reply;
  if (c == "get_user")
  {
    reply = g_dbus_proxy_call_sync(s.raw, "GetUser", g_variant_new("(s)", kUsername),
                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (reply == nullptr)
      return false;
    gboolean passwd = FALSE;
    gchar *primary = nullptr, *comment = nullptr;
    gchar **groups = nullptr;
    guint uid = 0;
    // The ^as conversion and the plain strings are copies, so the reply can be dropped before they
    // are used.
    g_variant_get(reply, "(bs^assu)", &passwd, &primary, &groups, &comment, &uid);
    g_variant_unref(reply);
    const bool right = g_strv_length(groups) == s.n;
    g_free(primary);
    g_strfreev(groups);
    g_free(comment);
    return right || wrong_count(error);
  }
  if (c == "get_group_list_full")
  {
    reply = g_dbus_proxy_call_sync(s.raw, "GetGroupListFull", nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                   nullptr, error);
    if (reply == nullptr)
      return false;
    gchar **names = nullptr;
    GVariant *gids = nullptr, *members = nullptr;
    // Here ^as copies the names, while the @ conversions hand out references to the child values;
    // these outlive the reply and need their own unref.
    g_variant_get(reply, "(^as@ai@aas)", &names, &gids, &members);
    g_variant_unref(reply);
    const bool right = g_strv_length(names) == s.n && g_variant_n_children(members) == s.n;
    g_strfreev(names);
    g_variant_unref(gids);
    g_variant_unref(members);
    return right || wrong_count(error);
  }
  // Iod and Digest take the same single string array, so they share the call. g_variant_new copies
  // the strings, leaving s.entries intact for the next call, and the call consumes the floating
  // argument tuple.
  reply = g_dbus_proxy_call_sync(s.raw, c == "iod" ? "Iod" : "Digest",
                                 g_variant_new("(^as)", s.entries), G_DBUS_CALL_FLAGS_NONE, -1,
                                 nullptr, error);
  if (reply == nullptr)
    return false;
  gint ret = -1;
  if (c == "iod")
    g_variant_get(reply, "(i)", &ret);
  g_variant_unref(reply);
  // For digest the first test is already true. For iod the returned number must match: with 1000
  // entries sent, a reply of 999 reports the wrong count.
  return c != "iod" || guint(ret) == s.n || wrong_count(error);
}

// The bytes of the message body that carries the entries.
double
body_bytes(const std::string &c, const Sized &s)
{
  // Arguments are built locally and need ref_sink, since no call takes the floating reference; a
  // reply already belongs to the caller. Either way exactly one reference is held for the unref
  // below.
  GVariant *body;
  if (c == "iod" || c == "digest")
    body = g_variant_ref_sink(g_variant_new("(^as)", s.entries));
  else
  {
    body = g_dbus_proxy_call_sync(s.raw, c == "get_user" ? "GetUser" : "GetGroupListFull",
                                  c == "get_user" ? g_variant_new("(s)", kUsername) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (body == nullptr)
      die("cannot measure the reply size");
  }
  const double bytes = double(g_variant_get_size(body));
  g_variant_unref(body);
  return bytes;
}

// Splits CASE/N/WHO: "get_user/1000/raw" gives c = get_user, n = 1000 and who = raw. N must be a
// decimal from 1 to G_MAXUINT, which keeps the cast to guint lossless. The outputs may be written
// even when the result is false, so use them only on true.
bool
split_target(const std::string &target, std::string &c, guint &n, std::string &who)
{
  // With a limit of 3, any further slash stays in the last part, so "iod/10/raw/x" leaves "raw/x"
  // there and the check on who rejects it.
  gchar **parts = g_strsplit(target.c_str(), "/", 3);
  bool ok = g_strv_length(parts) == 3;
  guint64 size = 0;
  if (ok)
  {
    c = parts[0];
    who = parts[2];
    ok = g_ascii_string_to_unsigned(parts[1], 10, 1, G_MAXUINT, &size, nullptr)
         && (who == "velmor" || who == "raw");
    n = guint(size);
  }
  g_strfreev(parts);
  bool known = false;
  for (const char *k : kCases)
    known = known || c == k;
  return ok && known;
}

// Stops the process at the first failure, so a profile that completes covers exactly count
// successful calls.
void
calls(const std::string &c, const Sized &s, const std::string &who, guint count)
{
  for (guint i = 0; i < count; i++)
  {
    GError *error = nullptr;
    if (!(who == "velmor" ? velmor_call(c, s, &error) : raw_call(c, s, &error)))
      die("a call failed", error);
  }
}

// The client under callgrind; the service is a helper.
int
measure_client(const char *argv0, const std::string &target, guint count)
{
  std::string c, who;
  guint n = 0;
  if (!split_target(target, c, n, who))
    die("--measure takes CASE/N/velmor|raw");
  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  {
    ServiceProcess service(argv0, bus.address(), { n });
    GDBusConnection *connection = connect_to(bus.address());
    {
      Sized s(n, connection, service.skeleton_name(), service.raw_name());
      calls(c, s, who, count);
    }
    close_connection(connection);
  }
  bus.stop();
  return 0;
}

// The service under callgrind; the client is a helper (--client-only).
int
measure_service(const char *argv0, const std::string &target, guint count)
{
  std::string c, who;
  guint n = 0;
  if (!split_target(target, c, n, who))
    die("--serve-measure takes CASE/N/velmor|raw");
  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  int status = 0;
  {
    // Only the requested size is served, and in this process, so the handlers' cost lands in this
    // profile while the client's stays in the helper.
    LocalService service(bus.address(), { n });
    // The helper runs this same program again. It gets the unique names of the two service
    // connections, which Sized needs to reach each implementation, and parses the target anew.
    GPid pid = spawn_helper(
        argv0,
        { "--client-only", std::string("--address=") + bus.address(),
          std::string("--skeleton=")
              + g_dbus_connection_get_unique_name(service.skeleton_connection()),
          std::string("--raw=") + g_dbus_connection_get_unique_name(service.raw_connection()),
          "--target=" + target, "--calls=" + std::to_string(count) });
    struct Wait
    {
      GMainLoop *loop;
      gint status;
    } wait = { g_main_loop_new(nullptr, FALSE), -1 };
    // The watch fires from the main loop, so a client that exits before g_main_loop_run starts is
    // still noticed and the loop still ends.
    g_child_watch_add(
        pid,
        [](GPid child, gint st, gpointer data)
        {
          Wait *w = static_cast<Wait *>(data);
          w->status = st;
          g_spawn_close_pid(child);
          g_main_loop_quit(w->loop);
        },
        &wait);
    g_main_loop_run(wait.loop);
    g_main_loop_unref(wait.loop);
    // True only for a normal exit with code 0; a client that failed or was killed by a signal
    // makes this run return 1.
    if (!g_spawn_check_wait_status(wait.status, nullptr))
      status = 1;
  }
  bus.stop();
  return status;
}

// The client half of measure_service. It makes its calls and exits, and its exit code is what the
// parent waits for.
int
client_only(int argc, char **argv)
{
  const char *address = option(argc, argv, "--address");
  const char *skeleton = option(argc, argv, "--skeleton");
  const char *raw = option(argc, argv, "--raw");
  const char *target = option(argc, argv, "--target");
  std::string c, who;
  guint n = 0;
  if (address == nullptr || skeleton == nullptr || raw == nullptr || target == nullptr
      || !split_target(target, c, n, who))
    die("--client-only needs --address, --skeleton, --raw and --target");
  GDBusConnection *connection = connect_to(address);
  {
    Sized s(n, connection, skeleton, raw);
    calls(c, s, who, count_option(argc, argv, "--calls", 1));
  }
  close_connection(connection);
  return 0;
}

} // namespace

int
main(int argc, char **argv)
{
  // A negative result means that this process was not asked to serve. This and the other special
  // modes are handled before the benchmark library parses the arguments, because their flags would
  // be reported as unrecognized.
  const int served = serve_if_asked(argc, argv);
  if (served >= 0)
    return served;
  if (const char *target = option(argc, argv, "--measure"))
    return measure_client(argv[0], target, count_option(argc, argv, "--calls", 2));
  if (const char *target = option(argc, argv, "--serve-measure"))
    return measure_service(argv[0], target, count_option(argc, argv, "--calls", 2));
  if (option(argc, argv, "--client-only") != nullptr)
    return client_only(argc, argv);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  {
    const std::vector<guint> sizes(std::begin(kPayloadSizes), std::end(kPayloadSizes));
    ServiceProcess service(argv[0], bus.address(), sizes);
    GDBusConnection *connection = connect_to(bus.address());
    // Held by pointer so that each Sized keeps its address while the vector grows; the lambdas
    // below capture that address.
    std::vector<std::unique_ptr<Sized>> sized;
    for (guint n : sizes)
      sized.push_back(
          std::make_unique<Sized>(n, connection, service.skeleton_name(), service.raw_name()));

    // A std::map keeps its elements in place when others are added, so the pointer v taken below
    // stays valid through all registrations. The map must live until the benchmarks have run.
    std::map<std::string, std::vector<Variant>> interleavings;
    for (const char *c : kCases)
      for (const auto &s : sized)
      {
        const std::string name = std::string("payload/") + c + "/" + std::to_string(s->n);
        const Sized *p = s.get();
        const std::string cs = c;
        interleavings[name] = {
          { "velmor", [p, cs](GError **e) { return velmor_call(cs, *p, e); } },
          { "raw", [p, cs](GError **e) { return raw_call(cs, *p, e); } },
        };
        // Measured once here, outside the timed loop. For the two get cases this makes a real
        // call, so a service that does not answer ends the program before any timing.
        const double bytes = body_bytes(cs, *p);
        const std::vector<Variant> *v = &interleavings[name];
        // Real time is used because much of a call is spent waiting for the service process, which
        // the client's CPU time would leave out.
        with_min_max(benchmark::RegisterBenchmark(name.c_str(),
                                                  [v, bytes](benchmark::State &state)
                                                  {
                                                    interleave(state, *v);
                                                    state.counters["bytes"] = bytes;
                                                  }))
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
      }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The proxies go before their connection. The registered lambdas still hold pointers to them,
    // so no benchmark may run after this.
    sized.clear();
    close_connection(connection);
  }
  bus.stop();
  return 0;
}
