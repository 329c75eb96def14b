// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared pieces of the benchmark programs: the private bus, connections, the
// services under measurement (skeleton and hand-written vtable), a service
// thread with its own main context, and helper processes.
//
// Set-up failures end the program with a message: a benchmark has no use for
// a half-built set-up.
#pragma once

#include "private_bus.hpp"

#include <velmor_generated.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velmor_bench
{

// "u000042", "g000042": valid user and group names for generated state
// files of velmor-service.
inline std::string
numbered_name(char prefix, guint i)
{
  char buf[16];
  g_snprintf(buf, sizeof buf, "%c%06u", prefix, i);
  return buf;
}

// The value below which the fraction p (0 to 1) of the values lie; 0 for
// none.
double percentile(std::vector<double> values, double p);

// The argument and the fixed answer of every "GetUser" call.
inline constexpr const char kUsername[] = "alice";
inline constexpr gboolean kPasswd = TRUE;
inline constexpr const char kPrimaryGroup[] = "users";
extern const gchar *const kSecondaryGroups[];
inline constexpr const char kComment[] = "Alice Example";
inline constexpr guint kUserId = 1000;

// Prints the message (and the error, if any) and exits with status 2.
[[noreturn]] void die(const char *what, GError *error = nullptr);

// Starts the bus and points DBUS_SYSTEM_BUS_ADDRESS and
// DBUS_SESSION_BUS_ADDRESS at it, before GIO can open either bus.
void start_private_bus(velmor_test::PrivateBus &bus);

// A fresh message-bus connection of its own (never a g_bus_get() singleton).
GDBusConnection *connect_to(const char *address);
// Takes the well-known name; the name must be free.
void own_name(GDBusConnection *connection, const char *name);
// Closes and drops the connection.
void close_connection(GDBusConnection *connection);

// A VelmorSkeleton exported at path whose handlers answer "GetUser" with the
// fixed values and "Reboot" with 0 through the completion functions. Create
// it in the thread whose thread-default main context is to serve it.
Velmor *export_skeleton(GDBusConnection *connection, const char *path);
void unexport_skeleton(Velmor *skeleton);

// The same "GetUser" answer from a hand-written GDBusInterfaceVTable
// registered with the binding's interface description. Returns the id for
// g_dbus_connection_unregister_object().
guint register_raw(GDBusConnection *connection, const char *path);

// The hand-written method-call handler (named in callgrind measurements).
void raw_method_call(GDBusConnection *connection, const gchar *sender, const gchar *object_path,
                     const gchar *interface_name, const gchar *method_name, GVariant *parameters,
                     GDBusMethodInvocation *invocation, gpointer user_data);

// A thread running a main loop on a main context of its own, which is its
// thread-default context while it runs.
class ServiceThread
{
public:
  ServiceThread();
  ~ServiceThread();
  ServiceThread(const ServiceThread &) = delete;
  ServiceThread &operator=(const ServiceThread &) = delete;

  // Runs fn in the thread and waits until it has returned.
  void run(const std::function<void()> &fn);

private:
  GMainContext *context_;
  GMainLoop *loop_;
  std::thread thread_;
};

// One call of a and one of b per iteration, each timed on its own: the finest
// interleaving, so that a change of load cannot favour either.
// Reports the mean real time per call of each (us) and their ratio a / b.
// a and b take a GError ** and return false with it set on failure.
template <typename A, typename B>
void
alternate(benchmark::State &state, const char *name_a, A a, const char *name_b, B b)
{
  using clock = std::chrono::steady_clock;
  clock::duration total_a{}, total_b{};
  bool a_first = true;
  // Times one call into total; false with the error reported on failure.
  auto timed = [&state](auto &call, clock::duration &total)
  {
    GError *error = nullptr;
    const clock::time_point start = clock::now();
    const bool ok = call(&error);
    total += clock::now() - start;
    if (!ok)
    {
      state.SkipWithError(error != nullptr ? error->message : "the call failed");
      g_clear_error(&error);
    }
    return ok;
  };
  for (auto _ : state)
  {
    // Each goes first every other iteration: neither always follows the other.
    const bool ok
        = a_first ? timed(a, total_a) && timed(b, total_b) : timed(b, total_b) && timed(a, total_a);
    if (!ok)
      return;
    a_first = !a_first;
  }
  const double us_a = std::chrono::duration<double, std::micro>(total_a).count();
  const double us_b = std::chrono::duration<double, std::micro>(total_b).count();
  state.counters[name_a] = benchmark::Counter(us_a, benchmark::Counter::kAvgIterations);
  state.counters[name_b] = benchmark::Counter(us_b, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = us_b > 0 ? us_a / us_b : 0;
}

// One timed call of a variant in an interleaving; false with *error set on
// failure.
struct Variant
{
  std::string name;
  std::function<bool(GError **)> call;
};

// One call of every variant per iteration, each timed on its own, in an
// order shuffled every iteration (a fixed seed), so that no variant always
// follows the same one: alternate() for any number of variants. Reports the
// mean real time per call of each variant as "<name>_us" and, for all but
// the first, "<name>_ratio": the first variant's time over its own.
void interleave(benchmark::State &state, const std::vector<Variant> &variants);

// Adds min and max to the aggregates of repeated runs.
benchmark::internal::Benchmark *with_min_max(benchmark::internal::Benchmark *b);

// Runs round(true) and round(false) once each per iteration, the order
// swapped every iteration, each returning its seconds (or < 0 with message
// set), and reports both throughputs and their ratio, velmor over raw.
void alternate_throughput(benchmark::State &state, double calls_per_round,
                          const std::function<double(bool velmor, std::string &message)> &round);

// The value of --name=VALUE in argv, or nullptr; "" for a bare --name.
const char *option(int argc, char **argv, const char *name);
// The value of --name=N as a positive count, or fallback.
guint count_option(int argc, char **argv, const char *name, guint fallback);
// The same, and removes the option from argv, so that Google Benchmark does
// not see a flag that is not its own.
guint take_count_option(int &argc, char **argv, const char *name, guint fallback);
// The value of --name as option() gives it, after removing the option from
// argv as take_count_option() does.
const char *take_option(int &argc, char **argv, const char *name);

// Whether the bus says that name has an owner; false when it cannot say.
bool name_has_owner(GDBusConnection *connection, const char *name);

// Starts this program again (argv0) with args, as a helper process that the
// measuring process does not count: under valgrind it runs natively, since
// valgrind follows no exec by default. With ready_fd, returns a pipe on which
// the helper writes one line when it is ready (read it with wait_ready()).
GPid spawn_helper(const char *argv0, const std::vector<std::string> &args, int *ready_fd = nullptr);
// In a helper: tells the parent that it is ready.
void signal_ready();
// Blocks until the helper has written its line; false on EOF.
bool wait_ready(int fd);
// Waits for the helper to end; its exit status, or -1 if it did not exit.
int wait_helper(GPid pid);

} // namespace velmor_bench
