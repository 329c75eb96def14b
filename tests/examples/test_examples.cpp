// SPDX-License-Identifier: LGPL-2.1-or-later
// The programs of examples/, run as child processes: the clients against
// velmor-service on the harness's private bus, the example service called
// there, and the reconnecting client on buses of its own that the test kills
// under it.
#include "harness.hpp"
#include "tools_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace velmor_tools_test;

namespace
{

// The message is the bus daemon's (see without_bus_messages).
const std::string kServiceUnknown = "... [org.freedesktop.DBus.Error.ServiceUnknown]";
// The two leading spaces and the newline are part of the expected text. In the NoService case it
// follows each of the two failed calls, while in NoBus it is absent.
const std::string kNoServiceHint
    = "  (nobody serves " VELMOR_SERVICE_NAME " on this bus: is the service running?)\n";
// Each case with a running service starts with these lines, including those where the log file is
// then refused: the device calls succeed first, and only ReadLogFile makes the status 1.
const std::string kDeviceLines
    = "serial number: VLM-TEST-0001\nnetwork: speed 100, duplex 0, auto-negotiation 1\n";

// The search resumes one character after the start of the last match, so overlapping matches count
// too: "aa" occurs twice in "aaa". The loop tests for npos before it adds 1 to the position.
size_t
occurrences(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

// stderr without GLib's own log lines ("** (process:PID): WARNING **: ...",
// which carry a pid and a time) and the blank lines it puts before them.
std::string
without_glib_log_lines(const std::string &text)
{
  // getline() takes the newline off, so kept lines get one back, even a last line that had none.
  // rfind() with position 0 can match only at the start of the line, so "** (" further in does not
  // drop it.
  std::istringstream in(text);
  std::string line;
  std::string kept;
  while (std::getline(in, line))
    if (!line.empty() && line.rfind("** (", 0) != 0)
      kept += line + "\n";
  return kept;
}

// --- one_shot.c ----------------------------------------------------------------

enum class Bus
{
  served,     // velmor-service with test_state_text()
  no_service, // the harness bus, nobody owning the name
  no_bus,     // nothing listens at the address
};

struct OneShotCase
{
  // Also the last part of the test's name, through the generator lambda given to
  // INSTANTIATE_TEST_SUITE_P, so it must be unique and made of characters GoogleTest accepts in
  // names, with no spaces or dashes.
  const char *name;
  Bus bus;
  std::vector<std::string> args;
  std::string out;
  std::string err; // without GLib's log lines
  int status;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OneShotCase. Without it, a failure would show the parameter as raw bytes.
void
PrintTo(const OneShotCase &c, std::ostream *os)
{
  *os << c.name;
}

// Empty because it only ties the parameter type to TEST_P; each test body sets up its own service
// and environment.
class OneShotExample : public testing::TestWithParam<OneShotCase>
{
};

TEST_P(OneShotExample, PrintsValuesOrErrorsWithTheirNames)
{
  const OneShotCase &c = GetParam();
  // Started for Bus::served alone; in the other cases it stays idle, so nobody owns the service
  // name.
  ServiceFixture fixture;
  if (c.bus == Bus::served)
  {
    ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  }
  Env env;
  if (c.bus == Bus::no_bus)
    env.push_back({ "DBUS_SYSTEM_BUS_ADDRESS", kNowhere });

  std::vector<std::string> argv = { VELMOR_EXAMPLE_ONE_SHOT };
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const Outcome o = run(argv, env);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.out, c.out);
  // The log lines go first, then the bus daemon's own wording is reduced to the "..." that the
  // expected texts contain.
  EXPECT_EQ(without_bus_messages(without_glib_log_lines(o.err)), c.err);
  // Looks at the unfiltered stderr: a GLib critical is itself a log line, which the filter in the
  // comparison above would have hidden.
  EXPECT_EQ(o.err.find("CRITICAL"), std::string::npos) << o.err;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Examples, OneShotExample, testing::Values(
    OneShotCase{ "Served", Bus::served, {}, kDeviceLines, "", 0 },
    OneShotCase{ "LogFile", Bus::served, { "messages.log" },
                 kDeviceLines + "messages.log:\n" + kMessagesLog, "", 0 },
    OneShotCase{ "NoSuchLogFile", Bus::served, { "missing.log" }, kDeviceLines,
                 "ReadLogFile: no log file named \"missing.log\" [" VELMOR_SERVICE_NAME ".Error.NotFound]\n", 1 },
    OneShotCase{ "RefusedLogFile", Bus::served, { "../state.ini" }, kDeviceLines,
                 "ReadLogFile: not a log file name: \"../state.ini\" [" VELMOR_SERVICE_NAME ".Error.InvalidArgs]\n", 1 },
    OneShotCase{ "NoService", Bus::no_service, {}, "",
                 "ReadSerno: " + kServiceUnknown + "\n" + kNoServiceHint
                 + "GetNetworkSpeedDuplex: " + kServiceUnknown + "\n" + kNoServiceHint, 1 },
    OneShotCase{ "NoBus", Bus::no_bus, {}, "",
                 "ReadSerno: Failed to get velmor proxy [libvelmor]\n"
                 "GetNetworkSpeedDuplex: Failed to get velmor proxy [libvelmor]\n", 1 }),
    [](const testing::TestParamInfo<OneShotCase> &param) { return std::string(param.param.name); });
// clang-format on

// --- watch_users.c ---------------------------------------------------------------

TEST(WatchUsersExample, ListsWaitsForAChangeAndListsAgain)
{
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  Child watch;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(watch.spawn({ VELMOR_EXAMPLE_WATCH_USERS }, {}, &error)) << error->message;
  // The change must come after the client's first listing, or bob could already appear in it and
  // no later change would end the wait. Part of the line is enough here; the full text is compared
  // at the end.
  ASSERT_TRUE(watch.wait_for([](const std::string &out, const std::string &)
                             { return out.find("waiting for") != std::string::npos; }))
      << watch.out() << watch.err();

  const Outcome added = velmorctl({ "add-user", "bob", "-", "users", "", "Bob" }, {}, "pw-bob\n");
  ASSERT_EQ(added.status, 0) << added.err;

  // Nothing stops the client: it has to end by itself after one change.
  EXPECT_EQ(watch.wait_exit(), 0);
  // The second list has bob between alice and root, although he was added last.
  EXPECT_EQ(watch.out(), "users: alice, root\n"
                         "waiting for a change of the user database\n"
                         "user database updated\n"
                         "users: alice, bob, root\n");
  EXPECT_EQ(watch.err(), "");
}

TEST(WatchUsersExample, ReportsAFailedCallByName)
{
  // No service is started in this test, so the call reaches the bus but finds no owner of the
  // name.
  const Outcome o = run({ VELMOR_EXAMPLE_WATCH_USERS });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(without_bus_messages(o.err), "GetUserList: " + kServiceUnknown + "\n");
}

// --- service.c ---------------------------------------------------------------------

struct ServiceCall
{
  const char *what;
  // Returns TRUE only if the call succeeded and the value is the expected one. A wrong value gives
  // FALSE with the error left unset, which the loop below reports as "wrong value".
  std::function<gboolean(Velmor *, GError **)> call;
  const char *error_name; // the D-Bus error name of the reply, nullptr for success
  // When error_name is set but this is nullptr, as for Reboot, the message is not compared.
  const char *message;    // its message
};

// GLib returns a newly allocated string, or NULL if the error did not come from a remote peer. The
// caller owns it through storage, so the result can be used inside an expectation and still be
// freed.
const gchar *
dbus_error_name(GError *error, gchar **storage)
{
  *storage = g_dbus_error_get_remote_error(error);
  return *storage;
}

TEST(ServiceExample, ServesCompletesLaterRepliesWithErrorsAndAnnouncesChanges)
{
  Child service;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(service.spawn({ VELMOR_EXAMPLE_SERVICE }, {}, &error)) << error->message;
  const std::string serving = "velmor-example-service: serving " VELMOR_SERVICE_NAME "\n";
  ASSERT_TRUE(service.wait_for([&](const std::string &out, const std::string &)
                               { return out.find(serving) != std::string::npos; }))
      << service.out() << service.err();

  g_autoptr(GDBusConnection) connection = velmor_test::new_connection(&error);
  ASSERT_NE(connection, nullptr) << error->message;
  g_autoptr(Velmor) proxy
      = velmor__proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
                               VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, nullptr, &error);
  ASSERT_NE(proxy, nullptr) << error->message;
  // Counts signals through the swapped handler, which gets this address as its first argument.
  // GDBus delivers signals from the main context, which the synchronous calls below do not run, so
  // the count only moves once that context is run after the loop.
  int updates = 0;
  g_signal_connect_swapped(proxy, "user-database-updated", G_CALLBACK(+[](int *n) { (*n)++; }),
                           &updates);

  const auto add_group = [](const char *name)
  {
    // Captures the pointer, not the text, so callers must pass strings that outlive the table; the
    // ones below are literals.
    return [name](Velmor *p, GError **e)
    { return velmor__call_add_group_sync(p, name, nullptr, e); };
  };
  const auto check_group = [](const char *name, gboolean expected)
  {
    return [name, expected](Velmor *p, GError **e)
    {
      // Starts as the opposite of the expected answer, so a call that succeeds without setting it
      // still fails the check.
      gboolean exists = !expected;
      return velmor__call_check_group_sync(p, name, &exists, nullptr, e) && exists == expected;
    };
  };
  // The order matters, since the rows share one running service: the second AddGroup needs the
  // first to have created wheel, and CheckGroup relies on it too. Only the first AddGroup changes
  // anything.
  const std::vector<ServiceCall> calls = {
    { "ReadSerno, completed from a timeout",
      [](Velmor *p, GError **e)
      {
        g_autofree gchar *serial = nullptr;
        return velmor__call_read_serno_sync(p, &serial, nullptr, e)
               && g_strcmp0(serial, "EXAMPLE-0001") == 0;
      },
      nullptr, nullptr },
    { "AddGroup wheel", add_group("wheel"), nullptr, nullptr },
    { "AddGroup wheel again", add_group("wheel"), VELMOR_SERVICE_NAME ".Error.Exists",
      "group wheel already exists" },
    { "AddGroup Bad", add_group("Bad"), VELMOR_SERVICE_NAME ".Error.InvalidArgs",
      "invalid group name" },
    { "CheckGroup wheel", check_group("wheel", TRUE), nullptr, nullptr },
    { "CheckGroup audio", check_group("audio", FALSE), nullptr, nullptr },
    { "Reboot, which it leaves to the skeleton",
      [](Velmor *p, GError **e) { return velmor__call_reboot_sync(p, nullptr, nullptr, e); },
      "org.freedesktop.DBus.Error.UnknownMethod", nullptr },
  };
  for (const ServiceCall &c : calls)
  {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that each call starts with a null error, as GError requires, and
    // the previous one is freed.
    g_autoptr(GError) call_error = nullptr;
    const gboolean ok = c.call(proxy, &call_error);
    if (c.error_name == nullptr)
    {
      EXPECT_TRUE(ok) << (call_error != nullptr ? call_error->message : "wrong value");
      continue;
    }
    ASSERT_FALSE(ok);
    ASSERT_NE(call_error, nullptr);
    g_autofree gchar *name = nullptr;
    EXPECT_STREQ(dbus_error_name(call_error, &name), c.error_name);
    // Removes the "GDBus.Error:NAME: " prefix that GDBus puts before the message, so the plain
    // text can be compared. The name is read first because, for an unregistered error, that prefix
    // is its only source.
    g_dbus_error_strip_remote_error(call_error);
    if (c.message != nullptr)
    {
      EXPECT_STREQ(call_error->message, c.message);
    }
  }

  // One change, announced before its reply; the test's connection gets the
  // signal in order with the replies, so it is there by now or soon.
  EXPECT_TRUE(velmor_test::spin_until([&] { return updates >= 1; }));
  // The refused calls, the second wheel and Bad, must not announce a change, so five group calls
  // still give a single signal.
  EXPECT_EQ(updates, 1);

  // A second instance finds the name taken and ends at once.
  const Outcome second = run({ VELMOR_EXAMPLE_SERVICE });
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "velmor-example-service: the name " VELMOR_SERVICE_NAME " is taken or was lost\n");

  // The first instance is still running after the second one failed, and SIGTERM is its regular
  // end, with status 0.
  EXPECT_EQ(service.stop(SIGTERM), 0);
  EXPECT_EQ(service.out(), serving + "group wheel added\n");
  EXPECT_EQ(service.err(), "");
}

TEST(ServiceExample, EndsWithoutABus)
{
  const Outcome o = run({ VELMOR_EXAMPLE_SERVICE }, { { "DBUS_SYSTEM_BUS_ADDRESS", kNowhere } });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "velmor-example-service: no connection to the bus\n");
}

// --- reconnect.c -------------------------------------------------------------------

// A bus daemon of this test's own at a fixed socket path, so that a new
// daemon after a kill has the same address.
class FixedBus
{
public:
  // A socket of /tmp/x/bus becomes "unix:path=/tmp/x/bus". The same string goes to the daemon, the
  // services and the client.
  explicit FixedBus(const std::string &socket) : address_("unix:path=" + socket) {}

  // May be called again after kill_hard() to bring up a new daemon at the same address. Returns
  // false if the daemon cannot be spawned or its address does not show up in its output; the
  // GError itself is dropped.
  bool
  start()
  {
    g_autoptr(GError) error = nullptr;
    // A new Child for each daemon, so the wait below cannot be satisfied by the address that a
    // previous daemon printed.
    daemon_ = std::make_unique<Child>();
    if (!daemon_->spawn({ velmor_test::bus_daemon(), "--nofork",
                          "--config-file=" VELMOR_TEST_BUS_CONFIG, "--address=" + address_,
                          "--print-address=1" },
                        {}, &error))
      return false;
    // The daemon prints its address once it listens.
    return daemon_->wait_for([&](const std::string &out, const std::string &)
                             { return out.find(address_) != std::string::npos; });
  }
  // The bus vanishes without any goodbye to its clients.
  void
  kill_hard()
  {
    // Needs an earlier start(), as daemon_ is null until then. SIGKILL cannot be caught, so the
    // daemon gets no chance to close its connections in order.
    daemon_->stop(SIGKILL);
  }
  const std::string &
  address() const
  {
    return address_;
  }

private:
  std::string address_;
  std::unique_ptr<Child> daemon_;
};

TEST(ReconnectExample, SurvivesItsBusAndReconnectsWhenItComesBack)
{
  // Declared first and therefore destroyed last, after the bus, the services and the client that
  // use files in it.
  TempDir dir;
  dir.write("state.ini", test_state_text());
  g_mkdir(dir.file("logs").c_str(), 0755);
  FixedBus bus(dir.file("bus"));
  ASSERT_TRUE(bus.start());
  Service first;
  ASSERT_TRUE(first.start(dir.file("state.ini"), {}, bus.address().c_str())) << first.failure();

  // Enough attempts for the new bus to come up before it gives up.
  Child client;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(client.spawn({ VELMOR_EXAMPLE_RECONNECT, "--address", bus.address(), "--interval",
                             "50", "--retries", "400" },
                           {}, &error))
      << error->message;
  // Counts over all the output since the client started, so the second round must ask for 2: the
  // line from the first round would satisfy a 1 at once.
  const auto has = [&](const std::string &line, size_t times)
  {
    return client.wait_for([&](const std::string &out, const std::string &)
                           { return occurrences(out, line) >= times; });
  };
  ASSERT_TRUE(has("serial number: VLM-TEST-0001\n", 1)) << client.out() << client.err();

  bus.kill_hard();
  ASSERT_TRUE(has("connection closed: the bus went away\n", 1)) << client.out() << client.err();
  // The service does not outlive the bus, so the second round needs a new one, while the client
  // has to keep running.
  EXPECT_EQ(first.child().wait_exit(), 1); // velmor-service ends with its bus
  EXPECT_TRUE(client.running());

  ASSERT_TRUE(bus.start());
  Service second;
  // Reads the same state file as the first service, which is why the client prints the same serial
  // number again.
  ASSERT_TRUE(second.start(dir.file("state.ini"), {}, bus.address().c_str())) << second.failure();
  ASSERT_TRUE(has("serial number: VLM-TEST-0001\n", 2)) << client.out() << client.err();

  bus.kill_hard();
  ASSERT_TRUE(has("connection closed: the bus went away\n", 2)) << client.out() << client.err();
  // Sent while the bus is gone, so the client must also end with status 0 when it has no
  // connection.
  EXPECT_EQ(client.stop(SIGTERM), 0);
  // The whole of stdout: attempts that fail between the two rounds must leave no trace here.
  EXPECT_EQ(client.out(), "connected\n"
                          "serial number: VLM-TEST-0001\n"
                          "connection closed: the bus went away\n"
                          "connected\n"
                          "serial number: VLM-TEST-0001\n"
                          "connection closed: the bus went away\n");
}

TEST(ReconnectExample, GivesUpAfterItsRetries)
{
  const Outcome o = run(
      { VELMOR_EXAMPLE_RECONNECT, "--address", kNowhere, "--interval", "10", "--retries", "3" });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "giving up after 3 attempts\n");
  // The first attempt counts as one of the three, so a value of 3 gives three failures on stderr,
  // not four.
  EXPECT_EQ(occurrences(o.err, "cannot connect: "), 3u) << o.err;
}

} // namespace
