// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bench_support.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace velmor_bench
{

// Sorts its own copy, so the caller's order survives. The rank is p times the count, cut to an
// integer: ten values and p = 0.5 give index 5, the sixth smallest. p = 1 would give index 10, one
// past the end, hence the clamp to 9. p must not be negative.
double
percentile(std::vector<double> values, double p)
{
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Ends in nullptr because both the "^as" format and the generated completion call take a
// null-terminated string array.
const gchar *const kSecondaryGroups[] = { "wheel", "audio", nullptr };

// Does not return, so callers go on to use their results unchecked. std::exit() does not run the
// destructors of objects on the callers' stacks.
void
die(const char *what, GError *error)
{
  g_printerr("benchmark set-up failed: %s%s%s\n", what, error != nullptr ? ": " : "",
             error != nullptr ? error->message : "");
  std::exit(2);
}

void
start_private_bus(velmor_test::PrivateBus &bus)
{
  GError *error = nullptr;
  if (!bus.start(&error))
    die("cannot start the private bus", error);
  // Both bus types lead to the private bus, so a later lookup of either one cannot reach the real
  // bus. This has to come before the first such lookup and, since it changes the environment,
  // before other threads read it.
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address(), TRUE);
  g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address(), TRUE);
  g_unsetenv("DBUS_STARTER_ADDRESS");
  g_unsetenv("DBUS_STARTER_BUS_TYPE");
}

GDBusConnection *
connect_to(const char *address)
{
  GError *error = nullptr;
  GDBusConnection *connection = velmor_test::connect_to(address, &error);
  if (connection == nullptr)
    die("cannot connect to the private bus", error);
  return connection;
}

// Without queueing, a name held by someone else is answered at once with a refusal instead of a
// place in line. Only a fresh primary ownership passes: asking again on the connection that
// already owns the name gets a different code and ends in die().
void
own_name(GDBusConnection *connection, const char *name)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    die("RequestName failed", error);
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */)
    die("the service name is taken");
}

// Closing explicitly ends the connection, and with it the names it owns, even if something else
// still holds a reference.
void
close_connection(GDBusConnection *connection)
{
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

/* ------------------------------------------------------------------------ */

namespace
{

// Both services check the argument alike, so neither skips work the other does.
bool
expected_user(GDBusMethodInvocation *invocation, const gchar *username)
{
  if (g_strcmp0(username, kUsername) == 0)
    return true;
  // This answers the call and uses up the invocation, so a caller that gets false must not reply
  // again.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.velmor.Bench.Error.NoSuchUser",
                                             username);
  return false;
}

gboolean
on_get_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username, gpointer)
{
  if (expected_user(invocation, username))
    velmor__complete_get_user(object, invocation, kPasswd, kPrimaryGroup, kSecondaryGroups,
                              kComment, kUserId);
  // TRUE even for an unknown user: the error reply has been sent by then, and FALSE would let the
  // skeleton answer the same invocation a second time.
  return TRUE;
}

gboolean
on_reboot(Velmor *object, GDBusMethodInvocation *invocation, gpointer)
{
  velmor__complete_reboot(object, invocation, 0);
  return TRUE;
}

const GDBusInterfaceVTable kRawVTable = { raw_method_call, nullptr, nullptr, { nullptr } };

} // namespace

// Calls are dispatched in the thread-default main context of the thread that exports, so the
// export must run in the thread meant to serve. The handlers are connected first, so no call can
// arrive before them. The caller owns the result and gives it to unexport_skeleton().
Velmor *
export_skeleton(GDBusConnection *connection, const char *path)
{
  Velmor *skeleton = velmor__skeleton_new();
  g_signal_connect(skeleton, "handle-get-user", G_CALLBACK(on_get_user), nullptr);
  g_signal_connect(skeleton, "handle-reboot", G_CALLBACK(on_reboot), nullptr);
  GError *error = nullptr;
  if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), connection, path,
                                        &error))
    die("cannot export the skeleton", error);
  return skeleton;
}

void
unexport_skeleton(Velmor *skeleton)
{
  g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton));
  g_object_unref(skeleton);
}

void
raw_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                const gchar *method_name, GVariant *parameters, GDBusMethodInvocation *invocation,
                gpointer)
{
  if (g_strcmp0(method_name, "GetUser") != 0)
  {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "Method %s is not implemented", method_name);
    return;
  }
  // The cheapest reading of the argument (no format string, no copy), so
  // that the skeleton is measured against the leanest hand-written handler.
  GVariant *child = g_variant_get_child_value(parameters, 0);
  // The string belongs to child, which is therefore released only after the reply or the error has
  // been built. GDBus has already checked the arguments against the introspection data, so child 0
  // exists and is a string.
  if (expected_user(invocation, g_variant_get_string(child, nullptr)))
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(bs^assu)", kPasswd, kPrimaryGroup, kSecondaryGroups, kComment, kUserId));
  g_variant_unref(child);
}

// Registers with the skeleton's own interface description, so GDBus does the same argument checks
// for both services. The id is never 0 and serves to unregister the object.
guint
register_raw(GDBusConnection *connection, const char *path)
{
  GError *error = nullptr;
  guint id = g_dbus_connection_register_object(connection, path, velmor__interface_info(),
                                               &kRawVTable, nullptr, nullptr, &error);
  if (id == 0)
    die("cannot register the hand-written object", error);
  return id;
}

/* ------------------------------------------------------------------------ */

ServiceThread::ServiceThread()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE))
{
  // Started in the body, not in the initializer list, so the context and the loop exist before the
  // thread uses them.
  thread_ = std::thread(
      [this]
      {
        // Makes this context the one that objects exported from run() jobs are dispatched in.
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
      });
}

ServiceThread::~ServiceThread()
{
  // Quitting as a job means the loop is already running when it is told to stop. A direct call
  // could come before g_main_loop_run() and be lost, and join() would then wait forever.
  run([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Runs fn in the service thread and returns once it has finished, which is why the job and fn can
// stay on the caller's stack. Called from the service thread itself, fn runs directly and the wait
// ends at once.
void
ServiceThread::run(const std::function<void()> &fn)
{
  struct Job
  {
    const std::function<void()> *fn;
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
  } job;
  job.fn = &fn;
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean
      {
        Job *j = static_cast<Job *>(data);
        (*j->fn)();
        std::lock_guard<std::mutex> lock(j->mutex);
        j->done = true;
        // Notified with the lock held: the waiter destroys the job once it sees done, and it
        // cannot see it before the lock is released.
        j->cond.notify_one();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock<std::mutex> lock(job.mutex);
  // The predicate covers a job that finished before the wait began as well as spurious wake-ups.
  job.cond.wait(lock, [&] { return job.done; });
}

/* ------------------------------------------------------------------------ */

void
interleave(benchmark::State &state, const std::vector<Variant> &variants)
{
  using clock = std::chrono::steady_clock;
  // Each iteration calls every variant once in a new random order, so slow drift of the machine
  // and the effects of following a given neighbour spread over all of them. There must be at least
  // one variant, since the first is the baseline.
  const std::size_t k = variants.size();
  std::vector<clock::duration> totals(k);
  std::vector<std::size_t> order(k);
  for (std::size_t v = 0; v < k; v++)
    order[v] = v;
  // The fixed seed repeats the same sequence of orders from run to run.
  std::mt19937 random(20240601);
  for (auto _ : state)
  {
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t v : order)
    {
      GError *error = nullptr;
      const clock::time_point start = clock::now();
      const bool ok = variants[v].call(&error);
      // The clock stops before the result is looked at, so error handling is not timed.
      totals[v] += clock::now() - start;
      if (!ok)
      {
        const std::string message
            = variants[v].name + ": " + (error != nullptr ? error->message : "the call failed");
        state.SkipWithError(message.c_str());
        g_clear_error(&error);
        return;
      }
    }
  }
  const double base = std::chrono::duration<double, std::micro>(totals[0]).count();
  for (std::size_t v = 0; v < k; v++)
  {
    const double us = std::chrono::duration<double, std::micro>(totals[v]).count();
    state.counters[variants[v].name + "_us"]
        = benchmark::Counter(us, benchmark::Counter::kAvgIterations);
    // Above 1 means faster than the first variant: totals of 100 us for the first and 80 us for
    // this one give 1.25. Both made the same number of calls, so the totals compare directly,
    // while the _us counter is divided by the iterations.
    if (v > 0)
      state.counters[variants[v].name + "_ratio"] = us > 0 ? base / us : 0;
  }
}

// Both are taken over the repetitions of a benchmark, one value from each, not over single calls.
benchmark::internal::Benchmark *
with_min_max(benchmark::internal::Benchmark *b)
{
  return b
      ->ComputeStatistics("min", [](const std::vector<double> &v)
                          { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double> &v)
                          { return *std::max_element(v.begin(), v.end()); });
}

// Returns nullptr when the option is absent, "" when it has no value, and otherwise a pointer into
// argv. The character after the name must end it, so "--size" does not match "--sizes=10". The
// first match wins.
const char *
option(int argc, char **argv, const char *name)
{
  const size_t len = strlen(name);
  for (int i = 1; i < argc; i++)
  {
    if (strncmp(argv[i], name, len) != 0)
      continue;
    if (argv[i][len] == '\0')
      return "";
    if (argv[i][len] == '=')
      return argv[i] + len + 1;
  }
  return nullptr;
}

guint
count_option(int argc, char **argv, const char *name, guint fallback)
{
  const char *value = option(argc, argv, name);
  if (value == nullptr || *value == '\0')
    return fallback;
  guint64 n = 0;
  // Absent or empty values have already taken the fallback. Zero, signs, trailing text and numbers
  // beyond guint fail here and end the program.
  if (!g_ascii_string_to_unsigned(value, 10, 1, G_MAXUINT, &n, nullptr))
    die("a count option needs a positive number");
  return guint(n);
}

void
alternate_throughput(benchmark::State &state, double calls_per_round,
                     const std::function<double(bool velmor, std::string &message)> &round)
{
  double velmor_s = 0, raw_s = 0;
  bool velmor_first = true;
  for (auto _ : state)
  {
    for (int j = 0; j < 2; j++)
    {
      // True for velmor's turn. With velmor_first set, j = 0 gives velmor and j = 1 raw; the flip
      // after each iteration reverses that, so neither side always runs first.
      const bool v = velmor_first == (j == 0);
      std::string message;
      const double s = round(v, message);
      // A negative time is how round reports failure, with the reason in message.
      if (s < 0)
      {
        state.SkipWithError(message.c_str());
        return;
      }
      (v ? velmor_s : raw_s) += s;
    }
    velmor_first = !velmor_first;
  }
  // Each side made this many calls. With 5000 calls in 2 s for velmor and 1 s for raw, the rates
  // are 2500 and 5000 and the ratio is 0.5.
  const double calls = double(state.iterations()) * calls_per_round;
  state.counters["velmor_calls_per_s"] = calls / velmor_s;
  state.counters["raw_calls_per_s"] = calls / raw_s;
  state.counters["ratio"] = raw_s / velmor_s; // velmor throughput over raw throughput
}

// Removes every occurrence, so later parsers of argv do not meet the option, but returns the value
// of the first. That pointer stays good because only the argv slots move, not the strings.
const char *
take_option(int &argc, char **argv, const char *name)
{
  const char *value = option(argc, argv, name);
  const size_t len = strlen(name);
  for (int i = 1; i < argc; i++)
    if (strncmp(argv[i], name, len) == 0 && (argv[i][len] == '\0' || argv[i][len] == '='))
    {
      for (int j = i; j < argc - 1; j++)
        argv[j] = argv[j + 1];
      argc--;
      // The next argument has slid into this slot and must be examined too.
      i--;
    }
  return value;
}

guint
take_count_option(int &argc, char **argv, const char *name, guint fallback)
{
  // Read before take_option() removes it from argv.
  const guint n = count_option(argc, argv, name, fallback);
  take_option(argc, argv, name);
  return n;
}

// A failed call also counts as no owner.
bool
name_has_owner(GDBusConnection *connection, const char *name)
{
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr)
    g_variant_get(reply, "(b)", &owned);
  return owned;
}

// The child's standard output arrives at *ready_fd, which the caller closes. The child is not
// reaped automatically, so its pid stays valid until wait_helper() collects it.
GPid
spawn_helper(const char *argv0, const std::vector<std::string> &args, int *ready_fd)
{
  std::vector<const gchar *> argv = { argv0 };
  for (const std::string &arg : args)
    argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  GPid pid = 0;
  GError *error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv.data()), nullptr,
                                GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                                nullptr, nullptr, &pid, nullptr, ready_fd, nullptr, &error))
    die("cannot start the helper process", error);
  return pid;
}

void
signal_ready()
{
  std::fputs("ready\n", stdout);
  // Standard output to a pipe is fully buffered; without the flush the parent would stay blocked
  // in wait_ready().
  std::fflush(stdout);
}

// Reads single bytes so that nothing after the newline is consumed and later output stays in the
// pipe. Any complete line counts; end of file before a newline, as when the helper dies early,
// gives false.
bool
wait_ready(int fd)
{
  char c = 0;
  ssize_t n;
  do
    n = read(fd, &c, 1);
  while ((n == 1 && c != '\n') || (n < 0 && errno == EINTR));
  return n == 1;
}

int
wait_helper(GPid pid)
{
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    ;
  g_spawn_close_pid(pid);
  // A helper ended by a signal has no exit status and yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace velmor_bench
