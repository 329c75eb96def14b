// SPDX-License-Identifier: LGPL-2.1-or-later
// The one-shot layer against the shared library: what each function sends and
// delivers, how service errors pass through, the result rules, the time
// requests, the behaviour with no reachable bus, and the error domain.
#include <harness.hpp>
#include <running_on_valgrind.hpp>
#include <test_service.hpp>
#include <velmor_client.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/time.h>
#include <unistd.h>

using namespace velmor_test;

namespace
{

constexpr const char kNoProxy[] = "Failed to get velmor proxy";
constexpr const char kSetTimeError[] = "Error while setting time";
constexpr const char kSetTimeFailed[] = "Request to set time failed";

const char *
message_of(const GError *error)
{
  return error != nullptr ? error->message : "(no error)";
}

std::string
printed(GVariant *value)
{
  g_autofree gchar *text = g_variant_print(value, TRUE);
  return text;
}

// The form in which the test service records the in values it received.
std::string
canonical(const char *tuple_text)
{
  g_autoptr(GVariant) value = g_variant_ref_sink(g_variant_new_parsed(tuple_text));
  return printed(value);
}

// Out locations start as sentinels, so that both a write and a missing write
// show.
constexpr gint kIntSentinel = -7777;
constexpr gboolean kFlagSentinel = 77;
gchar kStrSentinel[] = "untouched";

struct Outs
{
  gint ints[3] = { kIntSentinel, kIntSentinel, kIntSentinel };
  gchar *str = kStrSentinel;
  gboolean flag = kFlagSentinel;

  Outs() = default;
  Outs(const Outs &) = delete;
  Outs &operator=(const Outs &) = delete;
  ~Outs()
  {
    if (str != kStrSentinel)
      g_free(str);
  }

  bool
  untouched() const
  {
    return ints[0] == kIntSentinel && ints[1] == kIntSentinel && ints[2] == kIntSentinel
           && str == kStrSentinel && flag == kFlagSentinel;
  }
};

// What reached the out locations, as a reply tuple (a sentinel left in place
// gives a tuple that matches no reply).
GVariant *
ints3(const Outs &o)
{
  return g_variant_new("(iii)", o.ints[0], o.ints[1], o.ints[2]);
}
GVariant *
str1(const Outs &o)
{
  return o.str != nullptr ? g_variant_new("(s)", o.str) : g_variant_new("()");
}
GVariant *
flag1(const Outs &o)
{
  return o.flag == TRUE || o.flag == FALSE ? g_variant_new("(b)", o.flag)
                                           : g_variant_new("(i)", o.flag);
}

const gchar *const kIodArgs[] = { "start", "--fast", nullptr };
const gchar *const kDigestArgs[] = { "alice", "realm=velmor", nullptr };
const struct timeval kSetTime = { 1700000000, 250000 };
const struct timeval kAdjust = { -2, 500 };

// One row per one-shot function: the method it must send, the in values the
// service must receive (the host's in values), the call, and how to read the
// host's out locations (nullptr: it has none).
struct Row
{
  const char *method;
  const char *in;
  gboolean (*call)(Outs &o, GError **error);
  GVariant *(*outs)(const Outs &o);
};

#define CALL(...) []([[maybe_unused]] Outs &o, GError **e) -> gboolean { return __VA_ARGS__; }

// clang-format off
const Row kRows[] = {
  { "GetNetworkSpeedDuplex", "()", CALL (velmor_get_network_speed_duplex (&o.ints[0], &o.ints[1], &o.ints[2], e)), ints3 },
  { "ReadLogFile", "('messages',)", CALL (velmor_read_log_file ("messages", &o.str, e)), str1 },
  { "SetTimeOfDay", "(1700000000, 250000)", CALL (velmor_set_time_of_day (&kSetTime, nullptr, e)), nullptr },
  { "UpdateReleaseFile", "('factory',)", CALL (velmor_update_release_file ("factory", e)), nullptr },
  { "Reboot", "()", CALL (velmor_reboot (e)), nullptr },
  { "RestartHTTPD", "()", CALL (velmor_restart_httpd (e)), nullptr },
  { "RTSPReadConfig", "()", CALL (velmor_rtsp_read_config (e)), nullptr },
  { "Iod", "(['start', '--fast'],)", CALL (velmor_iod (kIodArgs, e)), nullptr },
  { "Digest", "(['alice', 'realm=velmor'],)", CALL (velmor_digest (kDigestArgs, e)), nullptr },
  { "AuthUserBasic", "('alice', 'open sesame')", CALL (velmor_auth_user_basic ("alice", "open sesame", e)), nullptr },
  { "AdjTime", "(-2, 500)", CALL (velmor_adj_time (&kAdjust, (gconstpointer) 0x1, e)), nullptr },
  { "NotifyTimeSync", "()", CALL (velmor_notify_time_sync (e)), nullptr },
  { "CheckUser", "('alice',)", CALL (velmor_check_user ("alice", &o.flag, e)), flag1 },
  { "AddUser", "('bob', 'pw3', 'users', 'video', 'Bob B.')", CALL (velmor_add_user ("bob", "pw3", "users", "video", "Bob B.", e)), nullptr },
  { "RemoveUser", "('bob',)", CALL (velmor_remove_user ("bob", e)), nullptr },
  { "ChpasswdUser", "('alice', 'pw5')", CALL (velmor_chpasswd_user ("alice", "pw5", e)), nullptr },
  { "ReadBootblockParam", "('baud',)", CALL (velmor_read_bootblock_param ("baud", &o.str, e)), str1 },
  { "ReadSerno", "()", CALL (velmor_read_serno (&o.str, e)), str1 },
  { "AddBootblockParam", "('baud', '9600')", CALL (velmor_add_bootblock_param ("baud", "9600", e)), nullptr },
  { "DisableEcn", "()", CALL (velmor_disable_ecn (e)), nullptr },
  { "RestoreEcn", "()", CALL (velmor_restore_ecn (e)), nullptr },
};
// clang-format on
static_assert(G_N_ELEMENTS(kRows) == 21, "one row per one-shot function");

class OneShotTest : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(service.start(&error)) << message_of(error);
  }
  void
  TearDown() override
  {
    service.stop();
  }

  // After a service that vanished on purpose: the same service, back.
  void
  restart_service()
  {
    service.stop();
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(service.start(&error)) << message_of(error);
  }

  // The one call the service received since the last clear_calls().
  void
  expect_one_call(const char *method, const std::string &in)
  {
    std::vector<ReceivedCall> calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.back().method, method);
    EXPECT_EQ(calls.back().args, in);
  }

  // The call went over the layer's own connection to the system bus, the
  // one of the calls before it, kept open instead of connecting (and saying
  // Hello) again for each call; never over GIO's shared connection, which is
  // the host's.
  void
  expect_layer_connection_kept()
  {
    std::vector<ReceivedCall> calls = service.calls();
    ASSERT_FALSE(calls.empty());
    if (layer_sender_.empty())
      layer_sender_ = calls.back().sender;
    EXPECT_EQ(calls.back().sender, layer_sender_);
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    EXPECT_NE(calls.back().sender, g_dbus_connection_get_unique_name(bus));
  }

  std::string layer_sender_;
  TestService service;
};

// The lines a run without G_MESSAGES_DEBUG shows: GIO's own debug lines (a
// note per new bus connection) are not the layer's.
std::vector<LogRecord>
shown(const LogCapture &log)
{
  std::vector<LogRecord> lines;
  for (LogRecord &line : log.lines())
    if (line.level != G_LOG_LEVEL_DEBUG)
      lines.push_back(std::move(line));
  return lines;
}

// Exactly one warning line, in no log domain, reading message.
void
expect_one_warning(const LogCapture &log, const char *message)
{
  std::vector<LogRecord> lines = shown(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, G_LOG_LEVEL_WARNING);
  EXPECT_EQ(lines[0].domain, "");
  EXPECT_EQ(lines[0].message, message);
}

// No line shown; prints the ones that came.
void
expect_silent(const LogCapture &log)
{
  std::string seen;
  for (const LogRecord &line : shown(log))
    seen += "[" + line.domain + " " + std::to_string(line.level) + "] " + line.message + "\n";
  EXPECT_TRUE(seen.empty()) << seen;
}

// --- Every function: in values, canned reply, error replies -----------------

TEST_F(OneShotTest, EachFunctionSendsTheHostValuesAndDeliversTheReply)
{
  for (const Row &row : kRows)
  {
    SCOPED_TRACE(row.method);
    const CannedReply *canned = canned_reply(row.method);
    ASSERT_NE(canned, nullptr);
    service.clear_calls();
    LogCapture log;
    Outs outs;
    g_autoptr(GError) error = nullptr;

    // Every canned ret (0, 5) counts as success for its function.
    EXPECT_TRUE(row.call(outs, &error)) << message_of(error);
    EXPECT_EQ(error, nullptr);
    expect_one_call(row.method, canonical(row.in));
    expect_layer_connection_kept();
    if (row.outs != nullptr)
    {
      g_autoptr(GVariant) delivered = g_variant_ref_sink(row.outs(outs));
      EXPECT_EQ(printed(delivered), canonical(canned->reply));
    }
    expect_silent(log);
  }
}

TEST_F(OneShotTest, ServiceErrorRepliesPassThroughUnchanged)
{
  for (const Row &row : kRows)
  {
    // A failed SetTimeOfDay call is judged by the clock instead (below).
    if (std::string_view(row.method) == "SetTimeOfDay")
      continue;
    SCOPED_TRACE(row.method);
    // A name and message of its own per method, so no reply can stand in
    // for another.
    const std::string name = std::string("org.velmor.Test.Error.") + row.method;
    const std::string message = std::string("no ") + row.method + " today";
    service.answer_dbus_error(row.method, name.c_str(), message.c_str());
    service.clear_calls();
    LogCapture log;
    Outs outs;
    g_autoptr(GError) error = nullptr;

    EXPECT_FALSE(row.call(outs, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR))
        << g_quark_to_string(error->domain) << " " << error->code;
    g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
    EXPECT_STREQ(remote, name.c_str());
    EXPECT_EQ(std::string(error->message), "GDBus.Error:" + name + ": " + message);
    EXPECT_TRUE(outs.untouched());
    expect_silent(log);
    expect_one_call(row.method, canonical(row.in));
    expect_layer_connection_kept();
  }
}

// --- Result rules -----------------------------------------------------------

gboolean
iod(GError **error)
{
  return velmor_iod(kIodArgs, error);
}

TEST_F(OneShotTest, RetAnswersDecideTheResultAndLeaveTheErrorEmpty)
{
  const struct
  {
    const char *method;
    const char *reply;
    gboolean (*call)(GError **error);
    gboolean expected;
  } kCases[] = {
    { "Reboot", "(0,)", velmor_reboot, TRUE },
    { "Reboot", "(1,)", velmor_reboot, FALSE },
    { "Reboot", "(-1,)", velmor_reboot, FALSE },
    { "RestartHTTPD", "(0,)", velmor_restart_httpd, TRUE },
    { "RestartHTTPD", "(1,)", velmor_restart_httpd, FALSE },
    { "RestartHTTPD", "(-1,)", velmor_restart_httpd, FALSE },
    { "Iod", "(5,)", iod, TRUE },
    { "Iod", "(1,)", iod, TRUE },
    { "Iod", "(0,)", iod, FALSE },
    { "Iod", "(-3,)", iod, FALSE },
  };
  for (const auto &c : kCases)
  {
    SCOPED_TRACE(std::string(c.method) + " answering " + c.reply);
    service.answer_tuple(c.method, c.reply);
    service.clear_calls();
    LogCapture log;
    g_autoptr(GError) error = nullptr;

    EXPECT_EQ(c.call(&error), c.expected);
    EXPECT_EQ(error, nullptr) << message_of(error);
    expect_silent(log);
    ASSERT_EQ(service.calls().size(), 1u);
  }
}

TEST_F(OneShotTest, CheckUserAnsweredNoIsSuccessWithExistsFalse)
{
  service.answer_tuple("CheckUser", "(false,)");
  LogCapture log;
  gboolean exists = kFlagSentinel;
  g_autoptr(GError) error = nullptr;

  EXPECT_TRUE(velmor_check_user("mallory", &exists, &error)) << message_of(error);
  EXPECT_EQ(exists, FALSE);
  EXPECT_EQ(error, nullptr);
  expect_silent(log);
  expect_one_call("CheckUser", canonical("('mallory',)"));
}

// --- Time requests ----------------------------------------------------------

time_t
clock_seconds()
{
  struct timeval now;
  gettimeofday(&now, nullptr);
  return now.tv_sec;
}

TEST_F(OneShotTest, SetTimeOfDayOutcomes)
{
  enum class Reply
  {
    ret,     // the service answers with ret
    refused, // the service answers with an error reply
    lost     // the service vanishes unanswered: the library consults the clock
  };
  const struct
  {
    const char *label;
    Reply reply;
    const char *ret; // for Reply::ret
    bool from_now;   // sec is relative to the clock
    time_t sec;
    gboolean expected;
    const char *logged; // the error message, also logged once; nullptr: none
  } kCases[] = {
    { "answered 0", Reply::ret, "(0,)", false, 1700000000, TRUE, nullptr },
    { "answered 1", Reply::ret, "(1,)", false, 1700000000, FALSE, kSetTimeError },
    { "answered -1", Reply::ret, "(-1,)", false, 1700000000, FALSE, kSetTimeError },
    { "lost, time long past", Reply::lost, nullptr, false, 1000, TRUE, nullptr },
    { "lost, time is now", Reply::lost, nullptr, true, 0, TRUE, nullptr },
    { "lost, time an hour ahead", Reply::lost, nullptr, true, 3600, FALSE, kSetTimeFailed },
    { "lost, time in 2033", Reply::lost, nullptr, false, 2000000000, FALSE, kSetTimeFailed },
    // A refusal is never taken for success, whatever the clock reads.
    { "refused, time long past", Reply::refused, nullptr, false, 1000, FALSE, kSetTimeFailed },
    { "refused, time is now", Reply::refused, nullptr, true, 0, FALSE, kSetTimeFailed },
  };
  for (const auto &c : kCases)
    for (const bool with_error : { true, false })
    {
      SCOPED_TRACE(std::string(c.label) + (with_error ? "" : ", NULL error location"));
      if (c.reply == Reply::ret)
        service.answer_tuple("SetTimeOfDay", c.ret);
      else if (c.reply == Reply::refused)
        service.answer_dbus_error("SetTimeOfDay", "org.velmor.Test.Error.Clock", "clock is busy");
      else
        service.answer_vanish("SetTimeOfDay");
      service.clear_calls();
      const struct timeval tv = { c.from_now ? clock_seconds() + c.sec : c.sec, 250000 };
      LogCapture log;
      g_autoptr(GError) error = nullptr;

      // The second parameter is never read; pass junk on one of the runs.
      EXPECT_EQ(velmor_set_time_of_day(&tv, with_error ? nullptr : (gconstpointer)0x1,
                                       with_error ? &error : nullptr),
                c.expected);
      g_autofree gchar *in = g_strdup_printf("(%d, 250000)", gint(tv.tv_sec));
      expect_one_call("SetTimeOfDay", canonical(in));
      if (c.reply == Reply::lost)
        restart_service();
      if (c.logged == nullptr)
      {
        EXPECT_EQ(error, nullptr) << message_of(error);
        expect_silent(log);
        continue;
      }
      expect_one_warning(log, c.logged);
      if (with_error)
      {
        // Only the layer's own error: the call's error was freed.
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, VELMOR_LIB_ERROR, VELMOR_LIB_ERROR_SET_TIME))
            << g_quark_to_string(error->domain) << " " << error->code;
        EXPECT_STREQ(error->message, c.logged);
      }
    }
}

// The wire's fields are 32 bits; a wider value must be refused, never wrapped.
TEST_F(OneShotTest, TimeFieldsWiderThanTheWireAreRefusedBeforeAnyCall)
{
  // The fields' own types: with -D_TIME_BITS=64 on a 32-bit target both are
  // 64 bits, while suseconds_t stays 32.
  using Sec = decltype(timeval::tv_sec);
  using Usec = decltype(timeval::tv_usec);
  const struct
  {
    std::int64_t sec, usec;
  } kWideRows[] = {
    { std::int64_t(G_MAXINT32) + 1, 0 },
    { std::int64_t(G_MININT32) - 1, 0 },
    { G_MAXINT64, 0 },
    { G_MININT64, 0 },
    { 0, std::int64_t(G_MAXINT32) + 1 },
    { 0, std::int64_t(G_MININT32) - 1 },
  };
  // The rows that this platform's struct timeval can hold.
  std::vector<timeval> too_wide;
  for (const auto &row : kWideRows)
    if (std::int64_t(Sec(row.sec)) == row.sec && std::int64_t(Usec(row.usec)) == row.usec)
      too_wide.push_back(timeval{ Sec(row.sec), Usec(row.usec) });
  if (too_wide.empty())
    GTEST_SKIP() << "struct timeval has no fields wider than 32 bits here";
  const struct
  {
    const char *name;
    gboolean (*call)(const struct timeval *tv, gconstpointer unused, GError **error);
  } kFunctions[] = {
    { "velmor_set_time_of_day", velmor_set_time_of_day },
    { "velmor_adj_time", velmor_adj_time },
  };
  for (const auto &f : kFunctions)
    for (const timeval &t : too_wide)
      for (const bool with_error : { true, false })
      {
        SCOPED_TRACE(std::string(f.name) + " " + std::to_string(t.tv_sec) + "."
                     + std::to_string(t.tv_usec) + (with_error ? "" : ", NULL error"));
        service.clear_calls();
        LogCapture log;
        g_autoptr(GError) error = nullptr;

        EXPECT_FALSE(f.call(&t, nullptr, with_error ? &error : nullptr));
        EXPECT_TRUE(service.calls().empty());
        expect_one_warning(log, kSetTimeFailed);
        if (with_error)
        {
          ASSERT_NE(error, nullptr);
          EXPECT_TRUE(g_error_matches(error, VELMOR_LIB_ERROR, VELMOR_LIB_ERROR_SET_TIME));
          EXPECT_STREQ(error->message, kSetTimeFailed);
        }
      }
}

TEST_F(OneShotTest, TimeFieldsAtTheWireLimitsAreSentUnchanged)
{
  const struct
  {
    const char *method;
    gboolean (*call)(const struct timeval *tv, gconstpointer unused, GError **error);
    timeval tv;
    const char *in;
  } kCases[] = {
    { "SetTimeOfDay", velmor_set_time_of_day, { G_MAXINT32, 999999 }, "(2147483647, 999999)" },
    { "AdjTime", velmor_adj_time, { G_MAXINT32, G_MAXINT32 }, "(2147483647, 2147483647)" },
    { "AdjTime", velmor_adj_time, { G_MININT32, G_MININT32 }, "(-2147483648, -2147483648)" },
  };
  for (const auto &c : kCases)
  {
    SCOPED_TRACE(c.in);
    service.clear_calls();
    LogCapture log;
    g_autoptr(GError) error = nullptr;

    EXPECT_TRUE(c.call(&c.tv, nullptr, &error)) << message_of(error);
    expect_one_call(c.method, canonical(c.in));
    expect_silent(log);
  }
}

// --- No reachable bus -------------------------------------------------------

// Runs in a death-test child, where gtest assertions do not reach the parent:
// prints each failed check to stderr and returns their number.
int
check_every_function_without_bus()
{
  use_unreachable_bus();
  int failures = 0;
  auto check = [&](bool ok, const char *method, bool with_error, const char *what)
  {
    if (!ok)
    {
      fprintf(stderr, "%s (%s): %s\n", method, with_error ? "error location" : "NULL error", what);
      failures++;
    }
  };
  for (const Row &row : kRows)
    for (const bool with_error : { true, false })
    {
      LogCapture log;
      Outs outs;
      GError *error = nullptr;
      const gboolean result = row.call(outs, with_error ? &error : nullptr);
      check(!result, row.method, with_error, "returned TRUE");
      if (with_error)
        check(error != nullptr
                  && g_error_matches(error, VELMOR_LIB_ERROR, VELMOR_LIB_ERROR_NO_PROXY)
                  && g_strcmp0(error->message, kNoProxy) == 0,
              row.method, with_error, message_of(error));
      check(outs.untouched(), row.method, with_error, "wrote an out location");
      std::vector<LogRecord> lines = shown(log);
      check(lines.size() == 1, row.method, with_error, "not exactly one log line");
      for (const LogRecord &line : lines)
        check(line.level == G_LOG_LEVEL_WARNING && line.domain.empty() && line.message == kNoProxy,
              row.method, with_error, line.message.c_str());
      g_clear_error(&error);
    }
  if (failures != 0)
    fprintf(stderr, "%d checks failed\n", failures);
  return failures;
}

TEST(OneShotDeathTest, WithoutBusEveryFunctionFailsWithNoProxyLoggedOnce)
{
  EXPECT_EXIT(exit(check_every_function_without_bus() == 0 ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
}

// --- Memory of a host without a main loop ------------------------------------

// A blocking program that only makes one-shot calls never iterates its main
// context; nothing of a call may stay behind waiting for it. The heap in use
// after a warm-up may not grow by the kilobyte per call that was once left
// for that context (a bound of a quarter of that over 1,000 calls).
TEST_F(OneShotTest, CallsLeaveNothingBehindInAHostThatNeverIteratesItsContext)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  if (RUNNING_ON_VALGRIND)
    GTEST_SKIP() << "valgrind's allocator is not glibc's";
  auto call = []
  {
    gchar *serial = nullptr;
    GError *error = nullptr;
    EXPECT_TRUE(velmor_read_serno(&serial, &error)) << message_of(error);
    g_clear_error(&error);
    g_free(serial);
  };
  for (int i = 0; i < 100; i++)
    call();
  const std::size_t before = mallinfo2().uordblks;
  constexpr int kCalls = 1000;
  for (int i = 0; i < kCalls; i++)
    call();
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + kCalls * 1024 / 4)
      << "in use before " << before << " bytes, after " << after;
  EXPECT_FALSE(g_main_context_pending(nullptr));
}

// The host's own system-bus connection is not the one of the calls: while a
// call is in flight, the host gets GIO's shared connection, closes it, and
// the call and the next ones go on unaffected. The host's connection still
// tells the host, in the host's context.
TEST_F(OneShotTest, TheHostsSystemBusIsNotTheCallsConnection)
{
  std::string first_sender;
  {
    Outs outs;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(velmor_read_serno(&outs.str, &error)) << message_of(error);
    first_sender = service.calls().back().sender;
    service.clear_calls();
  }
  service.answer_defer("ReadSerno");
  std::thread caller(
      []
      {
        gchar *serial = nullptr;
        GError *error = nullptr;
        EXPECT_TRUE(velmor_read_serno(&serial, &error)) << message_of(error);
        g_clear_error(&error);
        g_free(serial);
      });
  ASSERT_TRUE(service.wait_for_calls(1));
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  EXPECT_NE(service.calls().back().sender, g_dbus_connection_get_unique_name(bus));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bool closed = false;
  g_signal_connect(bus, "closed",
                   G_CALLBACK(+[](GDBusConnection *, gboolean, GError *, gpointer data)
                              { *static_cast<bool *>(data) = true; }),
                   &closed);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  EXPECT_TRUE(spin_until([&] { return closed; }, 2000));
  g_signal_handlers_disconnect_by_data(bus, &closed);

  service.complete_deferred();
  caller.join();
  service.answer_canned("ReadSerno");
  Outs outs;
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(velmor_read_serno(&outs.str, &error)) << message_of(error);
  for (const ReceivedCall &call : service.calls())
    EXPECT_EQ(call.sender, first_sender);
}

// --- The error domain -------------------------------------------------------

TEST(LibErrorQuark, IsStableAndNamed)
{
  const GQuark quark = velmor_lib_error_quark();
  EXPECT_NE(quark, 0u);
  EXPECT_EQ(velmor_lib_error_quark(), quark);
  EXPECT_EQ(VELMOR_LIB_ERROR, quark);
  EXPECT_STREQ(g_quark_to_string(quark), "lib_velmor_error");
}

// Runs in a death-test child (a fresh process, so these are the first calls).
int
first_calls_from_threads()
{
  constexpr int kThreads = 8;
  if (g_quark_try_string("lib_velmor_error") != 0)
  {
    fprintf(stderr, "the domain was registered before the first call\n");
    return 2;
  }
  std::latch start(kThreads);
  std::vector<GQuark> got(kThreads, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; k++)
    threads.emplace_back(
        [&, k]
        {
          start.arrive_and_wait();
          got[k] = velmor_lib_error_quark();
        });
  for (std::thread &t : threads)
    t.join();
  int failures = 0;
  for (GQuark quark : got)
    if (quark == 0 || quark != got[0] || quark != velmor_lib_error_quark())
      failures++;
  if (g_strcmp0(g_quark_to_string(got[0]), "lib_velmor_error") != 0)
    failures++;
  if (failures != 0)
    fprintf(stderr, "%d threads disagree\n", failures);
  return failures;
}

TEST(LibErrorQuarkDeathTest, ConcurrentFirstCallsAgree)
{
  EXPECT_EXIT(exit(first_calls_from_threads() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

} // namespace
