// SPDX-License-Identifier: LGPL-2.1-or-later
// Hostile and odd input from clients that are not ours: hand-built messages
// and the dbus-send tool. A bad message must get an error reply without
// reaching any handler; a huge but well-typed one is a valid call and reaches
// its handler intact; either way the service serves the next call.
#include <harness.hpp>
#include <test_service.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmor_test;

namespace
{

// Bounds each blocking call made through the client connection. The dbus-send runs carry the same
// 30000 as a literal in their argument list, so a change here has to be made there too.
constexpr int kReplyTimeoutMs = 30000;
// At 100,000 elements the int array takes 400,000 bytes on the wire. The longest string,
// "item-99999", takes 16 bytes with its length, terminator and padding, so that array stays near
// 1.6 MB, far below the 64 MiB that D-Bus allows for an array.
constexpr int kManyElements = 100000;
constexpr size_t kMiB = 1024 * 1024;

constexpr const char kUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

// Returns a floating "(as)" tuple holding "item-0" to "item-99999". The caller has to sink it.
GVariant *
many_strings()
{
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (int k = 0; k < kManyElements; k++)
  {
    g_autofree gchar *item = g_strdup_printf("item-%d", k);
    // The builder copies the text, so item can be freed at the end of each round.
    g_variant_builder_add(&builder, "s", item);
  }
  // The "as" format consumes the builder, which therefore needs neither an end nor a clear call.
  return g_variant_new("(as)", &builder);
}

GVariant *
many_ints()
{
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ai"));
  for (int k = 0; k < kManyElements; k++)
    g_variant_builder_add(&builder, "i", k);
  return g_variant_new("(ai)", &builder);
}

// Returns a bare floating string, not a tuple. The rows wrap it with "(@s)" or "(@s@s)", and the
// new tuple takes the floating reference over.
GVariant *
mebibyte_string(char fill)
{
  // fill must be a non-zero ASCII character: the value is built from c_str(), which a zero byte
  // would cut to nothing, and a lone byte above 127 is not valid UTF-8.
  std::string text(kMiB, fill);
  return g_variant_new_string(text.c_str());
}

// One message and what must come of it. Rows are filled by position and may leave off the
// defaulted tail, so a row that changes path has to spell out interface as well.
struct RawCase
{
  const char *label;
  const char *method;
  // Called when its row runs, so the large values exist only for that round.
  GVariant *(*body)();                         // floating tuple, or nullptr for an empty body
  // Selects which checks run: when it is set, the reply member is not looked at, while handled_by
  // is checked either way.
  const char *error_name;                      // nullptr: a method return is expected
  // Compared as exact text with the output of printed(), so it has to follow GVariant's print
  // format, as in "(5,)" for a tuple of one int.
  const char *reply;                           // the expected return body; nullptr: any
  // A successful call can have nullptr here too: Properties.GetAll gets a method return, yet no
  // handler call may be recorded.
  const char *handled_by;                      // the handler the call must reach; nullptr: none
  const char *interface = VELMOR_SERVICE_NAME; // nullptr: no interface field
  const char *path = VELMOR_OBJECT_PATH;
};

// The text must be valid GVariant notation, since g_variant_new_parsed aborts the program on a
// syntax error and treats % as a format argument. Plain integers become int32, so "(uint32 1, 2)"
// has type (ui), and a tuple of one needs its comma, as in "(5,)".
GVariant *
parsed(const char *text)
{
  return g_variant_new_parsed(text);
}

// clang-format off
const RawCase kRawCases[] = {
  // Names that do not exist.
  {"unknown method", "Frobnicate", [] { return parsed("()"); }, kUnknownMethod, nullptr, nullptr},
  {"the signal's name called as a method", "UserDatabaseUpdated", [] { return parsed("()"); }, kUnknownMethod, nullptr, nullptr},
  {"no interface field", "Reboot", nullptr, kUnknownMethod, nullptr, nullptr, nullptr},
  {"method name in the wrong case", "reboot", [] { return parsed("()"); }, kUnknownMethod, nullptr, nullptr},
  {"unknown interface", "Reboot", [] { return parsed("()"); }, kUnknownMethod, nullptr, nullptr, "org.velmor.Nope"},
  {"wrong object path", "Reboot", [] { return parsed("()"); }, kUnknownMethod, nullptr, nullptr, VELMOR_SERVICE_NAME, "/org/velmor/Other"},
  {"root object path", "Reboot", [] { return parsed("()"); }, kUnknownMethod, nullptr, nullptr, VELMOR_SERVICE_NAME, "/"},
  {"child of the object path", "Reboot", [] { return parsed("()"); }, kUnknownMethod, nullptr, nullptr, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH "/child"},
  // Arguments that do not match the method.
  {"int for a string", "ReadLogFile", [] { return parsed("(5,)"); }, kInvalidArgs, nullptr, nullptr},
  {"int array for a string array", "Iod", [] { return parsed("([1, 2],)"); }, kInvalidArgs, nullptr, nullptr},
  {"string boxed in a variant", "ReadLogFile", [] { return parsed("(<'messages'>,)"); }, kInvalidArgs, nullptr, nullptr},
  {"struct for two ints", "SetTimeOfDay", [] { return parsed("((1, 2),)"); }, kInvalidArgs, nullptr, nullptr},
  {"uint for an int", "AdjTime", [] { return parsed("(uint32 1, 2)"); }, kInvalidArgs, nullptr, nullptr},
  {"missing argument", "SetTimeOfDay", [] { return parsed("(1,)"); }, kInvalidArgs, nullptr, nullptr},
  {"missing last of six", "AddSystemUser", [] { return parsed("('u', 'p', 'g', ['x'], '/bin/sh')"); }, kInvalidArgs, nullptr, nullptr},
  {"extra argument", "ReadLogFile", [] { return parsed("('messages', 'more')"); }, kInvalidArgs, nullptr, nullptr},
  {"argument to a method without", "Reboot", [] { return parsed("('now',)"); }, kInvalidArgs, nullptr, nullptr},
  {"empty body for one string", "ReadLogFile", nullptr, kInvalidArgs, nullptr, nullptr},
  {"empty body for six arguments", "AddSystemUser", nullptr, kInvalidArgs, nullptr, nullptr},
  // Huge but well-typed: valid calls.
  {"100,000 strings to Iod", "Iod", many_strings, nullptr, "(5,)", "Iod"},
  {"100,000 strings to Digest", "Digest", many_strings, nullptr, "()", "Digest"},
  {"a 1 MiB string", "ReadLogFile", [] { return g_variant_new("(@s)", mebibyte_string('x')); }, nullptr, "('boot ok\\nlink up\\n',)", "ReadLogFile"},
  {"two 1 MiB strings", "AuthUserBasic", [] { return g_variant_new("(@s@s)", mebibyte_string('u'), mebibyte_string('p')); }, nullptr, "()", "AuthUserBasic"},
  // Huge and wrongly typed.
  {"100,000 ints to Iod", "Iod", many_ints, kInvalidArgs, nullptr, nullptr},
  {"two 1 MiB strings for one", "ReadLogFile", [] { return g_variant_new("(@s@s)", mebibyte_string('x'), mebibyte_string('y')); }, kInvalidArgs, nullptr, nullptr},
  // The standard interfaces on the object: GIO answers, no handler runs.
  {"Properties.Get of a property that does not exist", "Get", [] { return parsed("('" VELMOR_SERVICE_NAME "', 'Serno')"); }, kInvalidArgs, nullptr, nullptr, "org.freedesktop.DBus.Properties"},
  {"Properties.Set of a property that does not exist", "Set", [] { return parsed("('" VELMOR_SERVICE_NAME "', 'Serno', <'x'>)"); }, kInvalidArgs, nullptr, nullptr, "org.freedesktop.DBus.Properties"},
  {"Properties.Get on another interface", "Get", [] { return parsed("('org.velmor.Nope', 'Serno')"); }, kInvalidArgs, nullptr, nullptr, "org.freedesktop.DBus.Properties"},
  // GDBus takes a Properties call of a wrong signature for an unknown method.
  {"Properties.GetAll with the wrong signature", "GetAll", [] { return parsed("(5,)"); }, kUnknownMethod, nullptr, nullptr, "org.freedesktop.DBus.Properties"},
  {"Properties.GetAll", "GetAll", [] { return parsed("('" VELMOR_SERVICE_NAME "',)"); }, nullptr, "(@a{sv} {},)", nullptr, "org.freedesktop.DBus.Properties"},
  {"Introspect", "Introspect", nullptr, nullptr, nullptr, nullptr, "org.freedesktop.DBus.Introspectable"},
  // An empty body is right for a method without in arguments.
  {"empty body for a method without arguments", "Reboot", nullptr, nullptr, "(0,)", "Reboot"},
};
// clang-format on

std::string
printed(GVariant *value)
{
  if (value == nullptr)
    return "()"; // GDBus leaves an empty body out
  // TRUE adds type annotations where the text alone would be ambiguous, which is why the empty
  // dictionary is expected as "(@a{sv} {},)".
  g_autofree gchar *text = g_variant_print(value, TRUE);
  return text;
}

// Gives each test a fresh service and a client connection separate from the service's own. The
// tests block their thread while they wait for replies, so the service has to dispatch on another
// one.
class HostileInput : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(service.start(&error)) << error->message;
    client = new_connection(&error);
    ASSERT_NE(client, nullptr) << error->message;
  }
  // Also runs after a SetUp that failed part-way; client may then still be null, which
  // g_clear_object accepts.
  void
  TearDown() override
  {
    g_clear_object(&client);
    service.stop();
  }

  // The next valid call is served, and only it reaches a handler.
  void
  expect_still_serving()
  {
    // Drops what earlier steps recorded, so the count of one below covers this call alone. Callers
    // must therefore read service.calls() before they come here.
    service.clear_calls();
    g_autoptr(GError) error = nullptr;
    // The "(s)" reply type makes GIO turn a reply of another type into an error, so a null reply
    // covers that case as well as a timeout.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        client, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, "ReadSerno", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kReplyTimeoutMs, nullptr, &error);
    // A fatal assertion leaves only this helper; the calling test goes on with its next row.
    ASSERT_NE(reply, nullptr) << error->message;
    EXPECT_EQ(printed(reply), "('VM-000123',)");
    std::vector<ReceivedCall> calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "ReadSerno");
    service.clear_calls();
  }

  TestService service;
  GDBusConnection *client = nullptr;
};

} // namespace

TEST_F(HostileInput, HandBuiltMessagesReachOnlyTheirOwnHandler)
{
  // The ASSERT checks in this loop end the whole test, so the rows after a failing one do not run.
  // The EXPECT checks let the loop continue.
  for (const RawCase &c : kRawCases)
  {
    SCOPED_TRACE(c.label);
    service.clear_calls();
    g_autoptr(GDBusMessage) message
        = g_dbus_message_new_method_call(VELMOR_SERVICE_NAME, c.path, c.interface, c.method);
    // Sinking gives this scope a reference of its own, and the message takes another. The body
    // thus stays usable for the comparison with what the handler received.
    g_autoptr(GVariant) body = c.body != nullptr ? g_variant_ref_sink(c.body()) : nullptr;
    if (body != nullptr)
      g_dbus_message_set_body(message, body);

    g_autoptr(GError) error = nullptr;
    // An error reply comes back as an ordinary message here and does not set error. A null reply
    // means that none arrived, for instance after a timeout or a lost connection.
    g_autoptr(GDBusMessage) reply = g_dbus_connection_send_message_with_reply_sync(
        client, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, kReplyTimeoutMs, nullptr, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    if (c.error_name != nullptr)
    {
      ASSERT_EQ(g_dbus_message_get_message_type(reply), G_DBUS_MESSAGE_TYPE_ERROR)
          << printed(g_dbus_message_get_body(reply));
      EXPECT_STREQ(g_dbus_message_get_error_name(reply), c.error_name)
          << printed(g_dbus_message_get_body(reply));
    }
    else
    {
      const char *error_name = g_dbus_message_get_error_name(reply);
      ASSERT_EQ(g_dbus_message_get_message_type(reply), G_DBUS_MESSAGE_TYPE_METHOD_RETURN)
          << (error_name != nullptr ? error_name : "") << " "
          << printed(g_dbus_message_get_body(reply));
      // Introspect leaves this null, so its row checks only that a method return came back.
      if (c.reply != nullptr)
      {
        EXPECT_EQ(printed(g_dbus_message_get_body(reply)), c.reply);
      }
    }

    std::vector<ReceivedCall> calls = service.calls();
    if (c.handled_by == nullptr)
    {
      // calls[0] is evaluated only when the expectation fails, and then the list has at least one
      // entry.
      EXPECT_TRUE(calls.empty()) << "reached the handler of " << calls[0].method;
    }
    else
    {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].method, c.handled_by);
      // The handler saw every element and every byte.
      g_autoptr(GVariant) seen
          = g_variant_parse(nullptr, calls[0].args.c_str(), nullptr, nullptr, nullptr);
      ASSERT_NE(seen, nullptr);
      // Stands in for a null body: the Reboot row sends none, and its handler's arguments must
      // then parse to the empty tuple. Sinking is needed because the automatic cleanup drops a
      // full reference.
      g_autoptr(GVariant) empty = g_variant_ref_sink(parsed("()"));
      EXPECT_TRUE(g_variant_equal(seen, body != nullptr ? body : empty));
    }
    expect_still_serving();
  }
}

TEST_F(HostileInput, ASignalNamedLikeAMethodIsNoCall)
{
  // Unicast straight to the service, as a method call would be.
  g_autoptr(GDBusMessage) signal
      = g_dbus_message_new_signal(VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, "Reboot");
  // With a destination set, the bus delivers the signal to that connection without any match rule.
  g_dbus_message_set_destination(signal, g_dbus_connection_get_unique_name(service.connection()));
  g_autoptr(GError) error = nullptr;
  // TRUE says only that the message was queued for sending. A signal gets no reply, so the outcome
  // has to be judged from the next call.
  ASSERT_TRUE(g_dbus_connection_send_message(client, signal, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                             nullptr, &error))
      << error->message;
  // Messages from one sender arrive in order, so the call comes after it.
  expect_still_serving();
}

namespace
{

// One dbus-send run and its expected result. A row that expects success must give output, because
// it is passed to std::string::find, which does not accept null.
struct SendCase
{
  const char *label;
  // Passed to the tool as they stand, with no shell between, so they need no quoting. The value in
  // uint32:4000000000 is above 2147483647 and would not fit an int32.
  std::vector<std::string> args; // object path, interface.method, arguments
  const char *error_name;        // nullptr: success expected
  const char *output;            // part of the printed reply on success
  const char *handled_by;
};

// Both strings must be defined before kSendCases, whose rows read them during static
// initialisation, in order of definition.
const std::string kPath = VELMOR_OBJECT_PATH;
const std::string kIface = VELMOR_SERVICE_NAME;

// clang-format off
const SendCase kSendCases[] = {
  {"unknown method", {kPath, kIface + ".Frobnicate"}, kUnknownMethod, nullptr, nullptr},
  {"wrong object path", {"/org/velmor/Other", kIface + ".Reboot"}, kUnknownMethod, nullptr, nullptr},
  {"unknown interface", {kPath, "org.velmor.Nope.Reboot"}, kUnknownMethod, nullptr, nullptr},
  {"int for a string", {kPath, kIface + ".ReadLogFile", "int32:5"}, kInvalidArgs, nullptr, nullptr},
  {"missing argument", {kPath, kIface + ".SetTimeOfDay", "int32:1"}, kInvalidArgs, nullptr, nullptr},
  {"extra argument", {kPath, kIface + ".ReadLogFile", "string:messages", "string:more"}, kInvalidArgs, nullptr, nullptr},
  {"empty body for one string", {kPath, kIface + ".ReadLogFile"}, kInvalidArgs, nullptr, nullptr},
  {"dictionary for a string array", {kPath, kIface + ".Iod", "dict:string:string:a,b"}, kInvalidArgs, nullptr, nullptr},
  {"valid call without arguments", {kPath, kIface + ".ReadSerno"}, nullptr, "string \"VM-000123\"", "ReadSerno"},
  {"valid call with a string array", {kPath, kIface + ".Iod", "array:string:start,--fast"}, nullptr, "int32 5", "Iod"},
  {"valid call with a uint", {kPath, kIface + ".AddUidUser", "string:carol", "string:pw", "string:users", "string:audio", "string:Carol", "uint32:4000000000"}, nullptr, "method return", "AddUidUser"},
};
// clang-format on

} // namespace

TEST_F(HostileInput, DbusSendGetsErrorsForBadCallsAndRepliesForGoodOnes)
{
  // --bus registers on the bus; --address (the same as --peer) would not.
  const std::string address = std::string("--bus=") + bus_address();
  for (const SendCase &c : kSendCases)
  {
    SCOPED_TRACE(c.label);
    service.clear_calls();
    std::vector<std::string> argv
        = { VELMOR_DBUS_SEND,     address,         "--dest=" VELMOR_SERVICE_NAME,
            "--type=method_call", "--print-reply", "--reply-timeout=30000" };
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Holds pointers into the strings of argv, so argv must be complete first: a later insertion
    // could move the strings and leave these dangling.
    std::vector<gchar *> cargv;
    for (std::string &arg : argv)
      cargv.push_back(arg.data());
    // g_spawn_sync finds the end of the arguments by this null.
    cargv.push_back(nullptr);

    g_autofree gchar *out = nullptr;
    g_autofree gchar *err = nullptr;
    gint status = 0;
    g_autoptr(GError) error = nullptr;
    // Blocks until the tool exits and returns TRUE once it could be run at all. Whether the call
    // succeeded is in status.
    ASSERT_TRUE(g_spawn_sync(nullptr, cargv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                             &out, &err, &status, &error))
        << error->message;
    // False for a non-zero exit code and for death by a signal.
    const bool succeeded = g_spawn_check_wait_status(status, nullptr);
    if (c.error_name != nullptr)
    {
      EXPECT_FALSE(succeeded) << out;
      const std::string head = std::string("Error ") + c.error_name;
      // Only the start of the error output is compared, so the message text after the error name
      // is free to vary.
      EXPECT_TRUE(g_str_has_prefix(err, head.c_str())) << err;
    }
    else
    {
      EXPECT_TRUE(succeeded) << err;
      // The tool prints a header line before the values, so the expected text is searched for
      // anywhere in the output.
      EXPECT_NE(std::string(out).find(c.output), std::string::npos) << out;
    }

    std::vector<ReceivedCall> calls = service.calls();
    if (c.handled_by == nullptr)
    {
      EXPECT_TRUE(calls.empty()) << "reached the handler of " << calls[0].method;
    }
    else
    {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].method, c.handled_by);
    }
    expect_still_serving();
  }
}
