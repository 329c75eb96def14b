// SPDX-License-Identifier: LGPL-2.1-or-later
// The one-shot layer: velmor_reboot (a fresh proxy on the system bus per
// call) against velmor__call_reboot_sync on a proxy built once, in the same
// run; the system bus is the private bus.
//
//   bench_oneshot [benchmark flags]  the timings, and where the time goes:
//     opening a bus connection, building a proxy (VelmorProxy alone on its
//     connection or beside another one, plain GDBusProxy)
//   bench_oneshot --count-messages[=K]  the bus messages of K calls of each
//     kind, seen by a monitor connection between two marker signals, per call
//     and by kind
#include "bench_support.hpp"

#include <velmor_client.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace velmor_bench;

namespace
{

bool
one_shot(GError **error)
{
  return velmor_reboot(error);
}

bool
reused(Velmor *proxy, GError **error)
{
  gint ret = -1;
  return velmor__call_reboot_sync(proxy, &ret, nullptr, error) && ret == 0;
}

void
skip(benchmark::State &state, GError *error)
{
  state.SkipWithError(error != nullptr ? error->message : "the service did not answer 0");
  g_clear_error(&error);
}

void
reboot_one_shot(benchmark::State &state)
{
  for (auto _ : state)
  {
    GError *error = nullptr;
    if (!one_shot(&error))
    {
      skip(state, error);
      break;
    }
  }
}

// As above while the host holds GIO's shared system-bus connection, which
// the one-shot calls do not use: the same cost.
void
reboot_one_shot_bus_held(benchmark::State &state)
{
  GDBusConnection *system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  reboot_one_shot(state);
  g_clear_object(&system_bus);
}

void
reboot_reused_proxy(benchmark::State &state, Velmor *proxy)
{
  for (auto _ : state)
  {
    GError *error = nullptr;
    if (!reused(proxy, &error))
    {
      skip(state, error);
      break;
    }
  }
}

/* --- where the time of a one-shot call goes ------------------------------ */

// Opening and closing a message-bus connection (Hello included): what a
// one-shot call would pay on top if the layer connected for each call.
void
setup_connection(benchmark::State &state, const char *address)
{
  for (auto _ : state)
    close_connection(connect_to(address));
}

Velmor *
build_velmor(GDBusConnection *connection, GError **error)
{
  return velmor__proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME,
                                VELMOR_OBJECT_PATH, nullptr, error);
}

GDBusProxy *
build_plain(GDBusConnection *connection, GError **error)
{
  return g_dbus_proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, VELMOR_SERVICE_NAME,
                               VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, nullptr, error);
}

// Building and dropping a proxy on a connection that stays open; with
// `another`, while a second proxy for the object lives on the connection.
template <typename Build>
void
setup_proxy(benchmark::State &state, GDBusConnection *connection, Build build, bool another)
{
  GError *error = nullptr;
  GObject *other = another ? G_OBJECT(build(connection, &error)) : nullptr;
  if (another && other == nullptr)
  {
    skip(state, error);
    return;
  }
  for (auto _ : state)
  {
    GObject *proxy = G_OBJECT(build(connection, &error));
    if (proxy == nullptr)
    {
      skip(state, error);
      break;
    }
    g_object_unref(proxy);
  }
  g_clear_object(&other);
}

/* ------------------------------------------------------------------------ */

constexpr const char kMarkerInterface[] = "org.velmor.Bench";
constexpr const char kMarkerMember[] = "Marker";
constexpr gint64 kMarkerTimeoutUs = 10 * G_USEC_PER_SEC;
constexpr gint64 kQuietUs = 300 * 1000;

struct Seen
{
  GDBusMessageType type;
  std::string sender;
  std::string destination;
  std::string interface;
  std::string member; // the error name for an error reply
  guint32 serial;
  guint32 reply_serial;
};

// A monitor connection (BecomeMonitor with no match rules: every message on
// the bus) and a connection that sends the markers. A filter takes each
// message in GDBus's worker thread and drops it, so the monitor never answers
// anything, which a monitor must not.
class Monitor
{
public:
  explicit Monitor(const char *address)
  {
    monitor_ = connect_to(address);
    marker_ = connect_to(address);
    g_dbus_connection_add_filter(monitor_, filter, this, nullptr);
    const gchar *const no_rules[] = { nullptr };
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", no_rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr)
      die("BecomeMonitor failed", error);
    g_variant_unref(reply);
  }

  ~Monitor()
  {
    close_connection(marker_);
    close_connection(monitor_);
  }

  Monitor(const Monitor &) = delete;
  Monitor &operator=(const Monitor &) = delete;

  // The messages that the bus routed while traffic ran, and until the bus
  // fell quiet after it (a dropped proxy unsubscribes without waiting).
  std::vector<Seen>
  record(const std::function<void()> &traffic)
  {
    mark();
    traffic();
    wait_quiet();
    mark();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(inside_, {});
  }

private:
  // Sends a marker and waits until the monitor has seen it: then the bus has
  // routed everything sent before it and nothing sent after it.
  void
  mark()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const unsigned target = markers_ + 1;
    lock.unlock();
    GError *error = nullptr;
    if (!g_dbus_connection_emit_signal(marker_, nullptr, "/", kMarkerInterface, kMarkerMember,
                                       nullptr, &error))
      die("cannot send a marker", error);
    lock.lock();
    const gint64 deadline = g_get_monotonic_time() + kMarkerTimeoutUs;
    while (markers_ < target)
      if (cond_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout
          && g_get_monotonic_time() > deadline)
        die("the monitor did not see the marker");
  }

  void
  wait_quiet()
  {
    std::uint64_t last = ~std::uint64_t(0);
    for (;;)
    {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (total_ == last)
          return;
        last = total_;
      }
      g_usleep(kQuietUs);
    }
  }

  static GDBusMessage *
  filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
  {
    Monitor *self = static_cast<Monitor *>(data);
    if (!incoming)
      return message;
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (!self->monitoring_)
    {
      // The first reply after the filter came is the one to BecomeMonitor:
      // let it through to the waiting call; from then on, drop everything.
      if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)
        self->monitoring_ = true;
      return message;
    }
    self->total_++;
    auto text = [](const char *s) { return std::string(s != nullptr ? s : ""); };
    Seen seen = { type,
                  text(g_dbus_message_get_sender(message)),
                  text(g_dbus_message_get_destination(message)),
                  text(g_dbus_message_get_interface(message)),
                  text(type == G_DBUS_MESSAGE_TYPE_ERROR ? g_dbus_message_get_error_name(message)
                                                         : g_dbus_message_get_member(message)),
                  g_dbus_message_get_serial(message),
                  g_dbus_message_get_reply_serial(message) };
    if (type == G_DBUS_MESSAGE_TYPE_SIGNAL && seen.interface == kMarkerInterface
        && seen.member == kMarkerMember)
    {
      self->markers_++;
      self->cond_.notify_all();
    }
    else if (self->markers_ % 2 == 1)
      self->inside_.push_back(std::move(seen));
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection *monitor_;
  GDBusConnection *marker_;
  std::mutex mutex_; // guards the fields below, written by the filter
  std::condition_variable cond_;
  bool monitoring_ = false;
  unsigned markers_ = 0;
  std::uint64_t total_ = 0;
  std::vector<Seen> inside_;
};

// One line per kind of message: a reply is named after its call.
std::map<std::string, unsigned>
by_kind(const std::vector<Seen> &messages)
{
  std::map<std::pair<std::string, guint32>, std::string> calls;
  for (const Seen &m : messages)
    if (m.type == G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      calls[{ m.sender, m.serial }] = m.interface + "." + m.member;
  std::map<std::string, unsigned> kinds;
  for (const Seen &m : messages)
  {
    std::string kind;
    switch (m.type)
    {
    case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
      kind = "call   " + m.interface + "." + m.member;
      break;
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case G_DBUS_MESSAGE_TYPE_ERROR:
    {
      auto call = calls.find({ m.destination, m.reply_serial });
      kind = (m.type == G_DBUS_MESSAGE_TYPE_ERROR ? "error  " + m.member + " to " : "reply  to ")
             + (call != calls.end() ? call->second : std::string("(unseen call)"));
      break;
    }
    case G_DBUS_MESSAGE_TYPE_SIGNAL:
      kind = "signal " + m.interface + "." + m.member;
      break;
    default:
      kind = "other";
    }
    kinds[kind]++;
  }
  return kinds;
}

void
print_count(const char *scenario, const std::vector<Seen> &messages, guint calls)
{
  std::printf("%s: %.2f messages per call (%zu in %u calls)\n", scenario,
              double(messages.size()) / calls, messages.size(), calls);
  for (const auto &[kind, n] : by_kind(messages))
    std::printf("  %6.2f  %s\n", double(n) / calls, kind.c_str());
}

int
count_messages(const char *address, Velmor *proxy, guint calls)
{
  Monitor monitor(address);
  auto repeat = [calls](bool (*fn)(Velmor *, GError **), Velmor *p)
  {
    return [=]
    {
      for (guint i = 0; i < calls; i++)
      {
        GError *error = nullptr;
        if (!fn(p, &error))
          die("the call failed", error);
      }
    };
  };
  auto one_shot_call = [](Velmor *, GError **error) { return one_shot(error); };

  print_count("one_shot", monitor.record(repeat(one_shot_call, nullptr)), calls);
  GDBusConnection *system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  print_count("one_shot_bus_held", monitor.record(repeat(one_shot_call, nullptr)), calls);
  g_clear_object(&system_bus);
  print_count("reused_proxy", monitor.record(repeat(reused, proxy)), calls);

  // Where the messages of a one-shot call come from: building a proxy.
  GDBusConnection *connection = connect_to(address);
  auto build = [connection, calls](auto builder)
  {
    return [=]
    {
      for (guint i = 0; i < calls; i++)
      {
        GError *error = nullptr;
        GObject *p = G_OBJECT(builder(connection, &error));
        if (p == nullptr)
          die("cannot build a proxy", error);
        g_object_unref(p);
      }
    };
  };
  print_count("velmor_proxy_new", monitor.record(build(build_velmor)), calls);
  print_count("gdbus_proxy_new", monitor.record(build(build_plain)), calls);
  Velmor *other = build_velmor(connection, nullptr);
  print_count("velmor_proxy_new_second", monitor.record(build(build_velmor)), calls);
  g_clear_object(&other);
  close_connection(connection);
  return 0;
}

} // namespace

int
main(int argc, char **argv)
{
  const char *count = option(argc, argv, "--count-messages");
  if (count == nullptr)
  {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
      return 1;
  }

  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  const std::string address = bus.address();
  int status = 0;
  {
    ServiceThread service;
    GDBusConnection *service_connection = nullptr;
    Velmor *skeleton = nullptr;
    service.run(
        [&]
        {
          service_connection = connect_to(address.c_str());
          skeleton = export_skeleton(service_connection, VELMOR_OBJECT_PATH);
          own_name(service_connection, VELMOR_SERVICE_NAME);
        });
    // The reused proxy has a connection of its own, as the one-shot calls
    // have theirs.
    GDBusConnection *client = connect_to(address.c_str());
    GError *error = nullptr;
    Velmor *proxy = velmor__proxy_new_sync(client, G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME,
                                           VELMOR_OBJECT_PATH, nullptr, &error);
    if (proxy == nullptr)
      die("cannot build the proxy", error);

    GDBusConnection *setup = nullptr; // the proxies of the set-up timings
    if (count != nullptr)
      status = count_messages(address.c_str(), proxy,
                              count_option(argc, argv, "--count-messages", 100));
    else
    {
      with_min_max(benchmark::RegisterBenchmark("reboot/one_shot", reboot_one_shot))->UseRealTime();
      with_min_max(
          benchmark::RegisterBenchmark("reboot/one_shot_bus_held", reboot_one_shot_bus_held))
          ->UseRealTime();
      with_min_max(benchmark::RegisterBenchmark("reboot/reused_proxy", reboot_reused_proxy, proxy))
          ->UseRealTime();
      setup = connect_to(address.c_str());
      with_min_max(
          benchmark::RegisterBenchmark("setup/connection", setup_connection, address.c_str()))
          ->UseRealTime();
      with_min_max(benchmark::RegisterBenchmark("setup/velmor_proxy_new",
                                                setup_proxy<decltype(&build_velmor)>, setup,
                                                build_velmor, false))
          ->UseRealTime();
      with_min_max(benchmark::RegisterBenchmark("setup/velmor_proxy_new_second",
                                                setup_proxy<decltype(&build_velmor)>, setup,
                                                build_velmor, true))
          ->UseRealTime();
      with_min_max(benchmark::RegisterBenchmark("setup/gdbus_proxy_new",
                                                setup_proxy<decltype(&build_plain)>, setup,
                                                build_plain, false))
          ->UseRealTime();
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }

    if (setup != nullptr)
      close_connection(setup);
    g_object_unref(proxy);
    close_connection(client);
    service.run(
        [&]
        {
          unexport_skeleton(skeleton);
          close_connection(service_connection);
        });
  }
  bus.stop();
  return status;
}
