// SPDX-License-Identifier: LGPL-2.1-or-later
// velmor-service as a peer sees it: error replies in its own domain, the
// UserDatabaseUpdated signal, the confined log reader, simulated actions,
// its life cycle, and clients that nobody here wrote (gdbus, busctl).
#include "harness.hpp"
#include "tools_support.hpp"
#include "velmor_service_errors.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <atomic>
#include <crypt.h>
#include <fcntl.h>
#include <pwd.h>
#include <thread>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace velmor_tools_test;

namespace
{

// The tables below hold only the last part of an error name, so "NoSuchUser" is compared as the
// service name followed by ".Error.NoSuchUser". An error of the same last part in the bus's own
// domain does not pass for it.
const std::string kErrorPrefix = VELMOR_SERVICE_NAME ".Error.";

// A client connection that counts UserDatabaseUpdated from the service.
class Client
{
public:
  // A constructor cannot fail a test, so a failed connection is left as a null connection_, which
  // the subscription and the destructor both allow for. Callers that need a clear failure check
  // connection() themselves.
  Client()
  {
    connection_ = velmor_test::new_connection(nullptr);
    // No sender is given, so the signal counts from whichever connection sends it with this
    // interface and path. GDBus runs the callback from the main context of the subscribing thread,
    // so signals_ rises only while that context is iterated, which call() does, and needs no lock.
    if (connection_ != nullptr)
      subscription_ = g_dbus_connection_signal_subscribe(
          connection_, nullptr, VELMOR_SERVICE_NAME, "UserDatabaseUpdated", VELMOR_OBJECT_PATH,
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
             GVariant *, gpointer data) { ++*static_cast<int *>(data); },
          &signals_, nullptr);
  }
  // The subscription holds the address of signals_, so it is ended before this object goes, and
  // while the connection it belongs to is still referenced.
  ~Client()
  {
    if (connection_ != nullptr)
    {
      g_dbus_connection_signal_unsubscribe(connection_, subscription_);
      g_object_unref(connection_);
    }
  }
  // A copy would drop the same connection reference twice, and the callback would go on counting
  // in the first object's signals_.
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  GDBusConnection *
  connection() const
  {
    return connection_;
  }

  // A call; the reply text ("" on error) and the remote error name ("" on
  // success). The service emits before it replies, so by the reply any
  // signal of the call has been queued here.
  std::pair<std::string, std::string>
  call(const char *method, const char *args, std::string *message = nullptr)
  {
    // args is GVariant text and must be a tuple, so a single argument needs its comma: ('zed',).
    // GLib reads it as a format string: a '%' would be taken as a placeholder, and text that does
    // not parse ends the test program.
    g_autoptr(GError) error = nullptr;
    // The service name serves as both bus name and interface name. No reply type is demanded, so a
    // reply of another shape comes back as text and shows up in the caller's comparison. A service
    // that hangs costs 10 seconds, then yields a local error.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection_, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, method,
        g_variant_new_parsed(args), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    // Without blocking, runs whatever is queued, so signals() is up to date when call() returns.
    // The synchronous call above does not deliver signals to this context by itself.
    while (g_main_context_iteration(nullptr, FALSE))
      ;
    if (reply == nullptr)
    {
      // The name is read before the strip, because GDBus carries an unmapped remote name inside
      // the message text, as "GDBus.Error:name: text", and stripping removes it. What is left for
      // the caller is the text that the service wrote.
      g_autofree gchar *name = g_dbus_error_get_remote_error(error);
      g_dbus_error_strip_remote_error(error);
      if (message != nullptr)
        *message = error->message;
      // A failure on this side, a timeout for instance, has no remote name. The "(local) " text
      // keeps it from equalling an expected service error or passing for success.
      return { "", name != nullptr ? name : std::string("(local) ") + error->message };
    }
    // TRUE asks for type annotations, which is why the expected replies in this file read "uint32
    // 1000" and "@as []" where the bare text would leave the type open.
    g_autofree gchar *text = g_variant_print(reply, TRUE);
    return { text, "" };
  }

  int
  signals() const
  {
    return signals_;
  }

private:
  GDBusConnection *connection_ = nullptr;
  guint subscription_ = 0;
  int signals_ = 0;
};

// One call that must be refused. The argument types have to fit the method, so that the refusal
// comes from the service's own rules and carries its error prefix.
struct ErrorCase
{
  const char *method;
  const char *args;
  const char *error; // name after VELMOR_SERVICE_NAME ".Error."
};

// clang-format off
const ErrorCase kErrors[] = {
  {"GetUser", "('zed',)", "NoSuchUser"},
  {"GetUser", "('',)", "InvalidArgs"},
  {"GetUser", "('Alice',)", "InvalidArgs"},
  {"CheckUser", "('a b',)", "InvalidArgs"},
  {"CheckUser", "('9lives',)", "InvalidArgs"},
  {"CheckGroup", "('',)", "InvalidArgs"},
  {"AddUser", "('alice', 'pw', 'users', '', '')", "Exists"},
  {"AddUser", "('bob', 'pw', 'nogroup', '', '')", "NoSuchGroup"},
  {"AddUser", "('bob', 'pw', '', '', '')", "InvalidArgs"},
  {"AddUser", "('bob', 'pw', 'users', 'video,nope', '')", "NoSuchGroup"},
  {"AddUser", "('bob', 'pw', 'users', '', 'a:b')", "InvalidArgs"},
  {"AddUser", "('bob', 'pw', 'users', '', 'line\\nbreak')", "InvalidArgs"},
  {"AddUser", "('bob-with-a-name-of-more-than-32-bytes', 'pw', 'users', '', '')", "InvalidArgs"},
  {"AddUser", "('bob/x', 'pw', 'users', '', '')", "InvalidArgs"},
  {"AddUidUser", "('bob', 'pw', 'users', '', '', uint32 0)", "InvalidArgs"},
  {"AddUidUser", "('bob', 'pw', 'users', '', '', uint32 4294967295)", "InvalidArgs"},
  {"AddUidUser", "('bob', 'pw', 'users', '', '', uint32 1000)", "Exists"},
  {"AddSystemUser", "('svc', 'pw', 'users', ['video'], 'bin/sh', '')", "InvalidArgs"},
  {"AddSystemUser", "('svc', 'pw', 'users', ['nope'], '/bin/sh', '')", "NoSuchGroup"},
  {"AddSystemUser", "('root', 'pw', 'root', @as [], '/bin/sh', '')", "Exists"},
  {"ModifyUser", "('zed', '', '', @as [], '', '')", "NoSuchUser"},
  {"ModifyUser", "('alice', '', 'nogroup', @as [], '', '')", "NoSuchGroup"},
  {"ModifyUser", "('alice', '', '', ['Bad'], '', '')", "InvalidArgs"},
  {"ClearUserFields", "('zed', true, true, true)", "NoSuchUser"},
  {"RemoveUser", "('zed',)", "NoSuchUser"},
  {"RemoveUser", "('root',)", "AccessDenied"},
  {"ChpasswdUser", "('zed', 'x')", "NoSuchUser"},
  {"ChpasswdUser", "('alice', '')", "InvalidArgs"},
  {"AuthUserBasic", "('alice', 'wrong')", "AccessDenied"},
  {"AuthUserBasic", "('alice', '')", "AccessDenied"},
  {"AuthUserBasic", "('zed', 'x')", "AccessDenied"},
  {"AuthUserBasic", "('root', '')", "AccessDenied"},
  {"AuthUserBasic", "('Root', 'x')", "InvalidArgs"},
  {"AddGroup", "('video',)", "Exists"},
  {"AddGroup", "('Video',)", "InvalidArgs"},
  {"AddGroup", "('',)", "InvalidArgs"},
  {"RemoveGroup", "('nogroup',)", "NoSuchGroup"},
  {"RemoveGroup", "('users',)", "Failed"},
  {"GetGroup", "('nogroup',)", "NoSuchGroup"},
  {"Digest", "(@as [],)", "InvalidArgs"},
  {"Digest", "(['alice', 'realm'],)", "InvalidArgs"},
  {"Digest", "(['zed'],)", "NoSuchUser"},
  {"Digest", "(['alice', 'realm', 'not-hex'],)", "InvalidArgs"},
  {"Digest", "(['alice', '', '0123456789abcdef0123456789abcdef'],)", "InvalidArgs"},
  {"ReadBootblockParam", "('nope',)", "NotFound"},
  {"ReadBootblockParam", "('a/b',)", "InvalidArgs"},
  {"AddBootblockParam", "('', 'x')", "InvalidArgs"},
  {"AddBootblockParam", "('x', 'a\\nb')", "InvalidArgs"},
  {"SetTimeOfDay", "(-1, 0)", "InvalidArgs"},
  {"SetTimeOfDay", "(0, 1000000)", "InvalidArgs"},
  {"AdjTime", "(0, 1000000)", "InvalidArgs"},
  {"UpdateReleaseFile", "('a\\nb',)", "InvalidArgs"},
  // Every Unicode control character, C1 and DEL too: U+009B is a terminal's CSI.
  {"AddUser", "('bob', 'pw', 'users', '', 'csi \\u009b2J')", "InvalidArgs"},
  {"AddUser", "('bob', 'pw', 'users', '', 'del \\u007f')", "InvalidArgs"},
  {"AddSystemUser", "('svc', 'pw', 'users', @as [], '/bin/\\u0085sh', '')", "InvalidArgs"},
  {"ModifyUser", "('alice', '', '', @as [], '/bin/sh\\u009f', '')", "InvalidArgs"},
  {"ModifyUser", "('alice', '', '', @as [], '', 'nel \\u0085')", "InvalidArgs"},
  {"Digest", "(['alice', 'realm\\u009b', '0123456789abcdef0123456789abcdef'],)", "InvalidArgs"},
  {"AddBootblockParam", "('x', 'a\\u009bb')", "InvalidArgs"},
  {"UpdateReleaseFile", "('reset\\u0080',)", "InvalidArgs"},
};
// clang-format on

// Whether the list that the man pages, the introspection XML and the
// reference share (service-errors.scd) names `error` for `method`.
bool
documented(const std::string &method, const std::string &error)
{
  // The blanks on both sides make this a match of whole words in a list separated by blanks: "
  // GetUser " is not found in " GetUserList ", while the bare name would be. The first entry with
  // the error's name decides.
  for (const velmor::ServiceError &e : velmor::kServiceErrors)
    if (e.name == error)
      return (" " + std::string(e.methods) + " ").find(" " + method + " ") != std::string::npos;
  // An error name that is missing from the list counts as undocumented for every method.
  return false;
}

} // namespace

// All rows go to one service, between two snapshots of the lists. A refusal that had changed
// something on its way would show in the lists or in the signal count. The signals also cover
// fields that the lists do not show, such as a user's comment or shell.
TEST(ServiceErrors, RefusalsAreErrorRepliesInTheServiceDomainAndChangeNothing)
{
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  Client client;
  ASSERT_NE(client.connection(), nullptr);
  // The reply and the error name are kept as a pair, so the comparison at the end also fails if
  // the list itself can no longer be read.
  const auto users_before = client.call("GetUserList", "()");
  const auto groups_before = client.call("GetGroupListFull", "()");

  for (const ErrorCase &c : kErrors)
  {
    SCOPED_TRACE(std::string(c.method) + c.args);
    std::string message;
    // The message is fetched as well, since an error without a text would leave the caller with
    // nothing but its name.
    const auto [reply, error] = client.call(c.method, c.args, &message);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(error, kErrorPrefix + c.error) << message;
    EXPECT_FALSE(message.empty());
    // Ties the table to the documentation: a new refusal in kErrors also needs its method listed
    // under that error in service-errors.scd, or this fails although the service answers as
    // expected.
    EXPECT_TRUE(documented(c.method, c.error)) << "service-errors.scd does not list it";
  }
  // One byte more than crypt_rn takes: a malformed argument, refused before
  // any hashing.
  const std::string too_long(CRYPT_MAX_PASSPHRASE_SIZE, 'p');
  // These are the methods that set a password. AuthUserBasic is left out because it answers the
  // same length with AccessDenied, as the next test shows. The strings belong to the vector, which
  // lives as long as the loop.
  for (const auto &[method, args] : std::vector<std::pair<const char *, std::string>>{
           { "AddUser", "('bob', '" + too_long + "', 'users', '', '')" },
           { "AddUidUser", "('bob', '" + too_long + "', 'users', '', '', uint32 5000)" },
           { "AddSystemUser", "('svc', '" + too_long + "', 'users', @as [], '/bin/sh', '')" },
           { "ModifyUser", "('alice', '" + too_long + "', '', @as [], '', '')" },
           { "ChpasswdUser", "('alice', '" + too_long + "')" },
       })
  {
    SCOPED_TRACE(std::string(method) + " with a password of " + std::to_string(too_long.size())
                 + " bytes");
    EXPECT_EQ(client.call(method, args.c_str()).second, kErrorPrefix + "InvalidArgs");
  }
  // call() has already delivered the signals queued up to the last reply, so zero here speaks for
  // all the refused calls above.
  EXPECT_EQ(client.signals(), 0);
  EXPECT_EQ(client.call("GetUserList", "()"), users_before);
  EXPECT_EQ(client.call("GetGroupListFull", "()"), groups_before);
  EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
  // GLib prints the level of a message in capitals. A failed precondition check inside a library
  // call would leave "CRITICAL" in the log even where the reply looked right.
  EXPECT_EQ(fixture.service.log().find("CRITICAL"), std::string::npos) << fixture.service.log();
  EXPECT_EQ(fixture.service.log().find("WARNING"), std::string::npos) << fixture.service.log();
}

// The longest password that libxcrypt hashes is taken by every method that
// sets one, and it authenticates.
TEST(ServiceInput, PasswordsUpToWhatTheHasherTakes)
{
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  Client client;
  // One byte less than the constant is the longest password taken; a password of exactly the
  // constant's size is refused. The two strings of this length differ in every byte, so neither
  // can match the other's hash.
  const std::string longest(CRYPT_MAX_PASSPHRASE_SIZE - 1, 'p');
  const std::string other(CRYPT_MAX_PASSPHRASE_SIZE - 1, 'q');
  const std::string too_long(CRYPT_MAX_PASSPHRASE_SIZE, 'p');
  struct Case
  {
    const char *method;
    std::string args;
    const char *error; // "" for success
  };
  // The rows run in order on one service and build on each other: bob starts with the p's, changes
  // to the q's, after which the p's must fail, then goes back to the p's. The password that is too
  // long begins with bob's current one, so a check that cut its input to the limit would wrongly
  // accept it.
  const Case cases[] = {
    { "AddUser", "('bob', '" + longest + "', 'users', '', '')", "" },
    { "AuthUserBasic", "('bob', '" + longest + "')", "" },
    { "ChpasswdUser", "('bob', '" + other + "')", "" },
    { "AuthUserBasic", "('bob', '" + longest + "')", "AccessDenied" },
    { "AuthUserBasic", "('bob', '" + other + "')", "" },
    { "ModifyUser", "('bob', '" + longest + "', '', @as [], '', '')", "" },
    { "AuthUserBasic", "('bob', '" + longest + "')", "" },
    { "AuthUserBasic", "('bob', '" + too_long + "')", "AccessDenied" },
    { "AddSystemUser", "('svc', '" + longest + "', 'users', @as [], '/bin/sh', '')", "" },
    { "AuthUserBasic", "('svc', '" + longest + "')", "" },
  };
  for (const Case &c : cases)
  {
    // The row is named by its index, counted from 0, as AuthUserBasic appears several times and
    // the arguments would fill the trace with hundreds of equal letters.
    SCOPED_TRACE(std::string(c.method) + " #" + std::to_string(&c - cases));
    const auto [reply, error] = client.call(c.method, c.args.c_str());
    EXPECT_EQ(error, c.error[0] != '\0' ? kErrorPrefix + c.error : "");
  }
  EXPECT_EQ(fixture.service.stop(), 0);
  // The longer password of p's contains this one, so a single search covers both. The one made of
  // q's is not looked for.
  EXPECT_EQ(fixture.service.log().find(longest), std::string::npos);
}

// What counts is a change of the stored data, not the method called. ModifyUser emits for a new
// comment, but not when its fields are empty or equal to what alice already has. Clearing fields
// that root does not have is just as silent, and so are changes outside users and groups, such as
// a boot-block parameter.
TEST(ServiceSignals, EveryChangeOfUsersOrGroupsEmitsOnceAndNothingElseDoes)
{
  struct Case
  {
    const char *method;
    const char *args;
    int signals;
  };
  // clang-format off
  const Case cases[] = {
    {"AddUser", "('bob', 'pw', 'users', 'video', 'Bob')", 1},
    {"AddUidUser", "('bob', 'pw', 'users', '', 'Bob', uint32 5000)", 1},
    {"AddSystemUser", "('svc', '', 'users', @as [], '/bin/false', '')", 1},
    {"ModifyUser", "('alice', '', '', @as [], '', 'New comment')", 1},
    {"ModifyUser", "('alice', '', '', @as [], '', '')", 0},
    {"ModifyUser", "('alice', '', 'users', @as [], '/bin/bash', 'Alice')", 0},
    {"ClearUserFields", "('alice', false, true, false)", 1},
    {"ClearUserFields", "('root', true, true, false)", 0},
    {"RemoveUser", "('alice',)", 1},
    {"ChpasswdUser", "('root', 'pw')", 1},
    {"AddGroup", "('staff',)", 1},
    {"RemoveGroup", "('audio',)", 1},
    {"Digest", "(['root', 'cams', '0123456789ABCDEF0123456789ABCDEF'],)", 1},
    {"Digest", "(['alice'],)", 1},
    {"Digest", "(['root'],)", 0},
    {"AuthUserBasic", "('alice', 'alice-Secret-1')", 0},
    {"AddBootblockParam", "('bootdelay', '9')", 0},
    {"DisableEcn", "()", 0},
    {"GetUserList", "()", 0},
  };
  // clang-format on
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.method) + c.args);
    // Each row gets a service with the state file's data, so the order of rows does not matter:
    // alice is removed in one row and still there for a later one.
    ServiceFixture fixture;
    ASSERT_TRUE(fixture.start()) << fixture.service.failure();
    Client client;
    const auto [reply, error] = client.call(c.method, c.args);
    EXPECT_EQ(error, "");
    // A later round trip: no late signal either.
    client.call("GetUserList", "()");
    // Compared exactly, so a change announced twice fails just like one not announced at all.
    EXPECT_EQ(client.signals(), c.signals);
    EXPECT_EQ(fixture.service.stop(), 0);
  }
}

// The lists are answered from a reply kept until the next change: one
// read just before, and one just after, the removal of a group that still
// has members must differ.
TEST(ServiceSignals, RemovingAGroupTakesItFromItsMembers)
{
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  Client client;
  // The three arrays run in parallel: video stands fourth, with gid 44 and the members ['alice'].
  // Members are those who have the group as a secondary one: users is alice's primary group, yet
  // its list is empty.
  EXPECT_EQ(client.call("GetGroupListFull", "()").first,
            "(['audio', 'root', 'users', 'video'], [29, 0, 100, 44], [['alice'], [], [], "
            "['alice']])");
  EXPECT_EQ(client.call("RemoveGroup", "('video',)").second, "");
  EXPECT_EQ(client.call("GetGroupListFull", "()").first,
            "(['audio', 'root', 'users'], [29, 0, 100], [['alice'], [], []])");
  // This list has a kept reply of its own, which the removal must drop as well as that of the full
  // list.
  EXPECT_EQ(client.call("GetGroupList", "()").first, "(['audio', 'root', 'users'],)");
  EXPECT_EQ(client.call("GetUser", "('alice',)").first,
            "(true, 'users', ['audio'], 'Alice', uint32 1000)");
  EXPECT_EQ(client.call("GetGroup", "('video',)").second, kErrorPrefix + "NoSuchGroup");
  EXPECT_EQ(client.call("AddGroup", "('video',)").second, "");
  // A group made again under an old name is a new group: it gets gid 1000 instead of its former
  // 44, and alice does not become a member again.
  EXPECT_EQ(client.call("GetGroup", "('video',)").first, "(1000, @as [])");
  EXPECT_EQ(fixture.service.stop(), 0);
}

// Each call has to give its fixed reply, and the simulated ones must also leave their line in the
// log. That the host is untouched is measured on the clock alone.
TEST(SimulatedActions, AreLoggedAndAnsweredWithoutTouchingTheHost)
{
  // log is a part of the expected line, or null where none is looked for. In the first row 1
  // second and 2 microseconds must read "1.000002": the microseconds are padded to six digits,
  // since "1.2" would mean another time.
  struct Case
  {
    const char *method;
    const char *args;
    const char *reply;
    const char *log;
  };
  // clang-format off
  const Case cases[] = {
    {"SetTimeOfDay", "(1, 2)", "(0,)", "simulated: set the clock to 1.000002"},
    {"AdjTime", "(3, -4)", "()", "simulated: adjust the clock by 3 s -4 us"},
    {"NotifyTimeSync", "()", "()", "simulated: time synchronisation noted"},
    {"Reboot", "()", "(0,)", "simulated: reboot"},
    {"RestartHTTPD", "()", "(0,)", "simulated: restart the HTTP server"},
    {"RTSPReadConfig", "()", "()", "simulated: the RTSP server rereads its configuration"},
    {"DisableEcn", "()", "()", "simulated: ECN disabled"},
    {"RestoreEcn", "()", "()", "simulated: ECN restored"},
    {"UpdateReleaseFile", "('keep-network',)", "()", "(reset string \"keep-network\")"},
    {"Iod", "(['a', 'b', 'c'],)", "(3,)", "simulated: Iod with 3 argument(s)"},
    {"Iod", "(@as [],)", "(0,)", "simulated: Iod with 0 argument(s)"},
    {"GetNetworkSpeedDuplex", "()", "(100, 0, 1)", nullptr},
    {"ReadSerno", "()", "('VLM-TEST-0001',)", nullptr},
    {"ReadBootblockParam", "('bootdelay',)", "('3',)", nullptr},
  };
  // clang-format on
  struct timespec before;
  // The wall clock is the one that setting the time would change; a monotonic clock would not show
  // it.
  clock_gettime(CLOCK_REALTIME, &before);
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  Client client;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.method) + c.args);
    const auto [reply, error] = client.call(c.method, c.args);
    EXPECT_EQ(error, "");
    EXPECT_EQ(reply, c.reply);
  }
  // The log is searched after the service has ended, when its output is complete.
  EXPECT_EQ(fixture.service.stop(), 0);
  for (const Case &c : cases)
    if (c.log != nullptr)
    {
      EXPECT_NE(fixture.service.log().find(c.log), std::string::npos) << c.log;
    }
  // SetTimeOfDay(1, 2) would have sent the clock back to 1970.
  struct timespec after;
  clock_gettime(CLOCK_REALTIME, &after);
  // Whole seconds are enough, as a clock that had really been set would stand near second 1. The
  // check can only fail where the service has the right to set the clock, which an ordinary user
  // lacks.
  EXPECT_GE(after.tv_sec, before.tv_sec);
}

// Fills the folder with one entry for each way a name can lead elsewhere or to something that is
// no plain log, then asks for each by name. Nearly all of them exist, so a refusal is due to the
// rule and not to a missing file.
TEST(LogDirectory, ServesOnlyPlainFilesDirectlyInside)
{
  ServiceFixture fixture;
  const TempDir &dir = fixture.dir;
  g_mkdir(dir.file("logs").c_str(), 0755);
  // This file lies beside the log folder. It is reached below by a relative path, a symbolic link
  // and a hard link, and none of them may serve it.
  dir.write("outside.txt", "outside\n");
  dir.write("logs/.hidden", "hidden\n");
  g_mkdir(dir.file("logs/sub").c_str(), 0755);
  dir.write("logs/sub/inner.log", "inner\n");
  ASSERT_EQ(symlink("../outside.txt", dir.file("logs/link-out").c_str()), 0);
  // The target is a log that is served under its own name. The link is refused all the same: what
  // counts is that the entry is a link, not where it leads.
  ASSERT_EQ(symlink("messages.log", dir.file("logs/link-in").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", dir.file("logs/passwd").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("logs/fifo").c_str(), 0644), 0);
  // A second name of a file outside, as a hard link to /etc/shadow would be.
  ASSERT_EQ(link(dir.file("outside.txt").c_str(), dir.file("logs/hard.log").c_str()), 0);
  // The limit is 1 MiB: 1048576 bytes are served whole, while one byte more is refused with Failed
  // and not cut short.
  const std::string exact(1024 * 1024, 'x');
  dir.write("logs/exact.log", exact);
  dir.write("logs/big.log", exact + "x");
  // A D-Bus string must be valid UTF-8 and cannot contain a NUL byte, so neither this file nor the
  // next could be sent as it is.
  dir.write("logs/binary.log", "\xff\xfe log\n");
  // The length is passed because a string built from the literal alone would end at the NUL and
  // hold just "a".
  dir.write("logs/nul.log", std::string("a\0b\n", 4));
  dir.write("logs/a..b", "dots\n");
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();

  struct Case
  {
    const char *name;
    const char *error; // nullptr: served
  };
  // The error tells which stage refused. InvalidArgs is for the name alone, before the folder
  // matters; AccessDenied is for an entry that is there but is no plain file with a single name;
  // NotFound is for a missing one; Failed is for a plain file whose size or content cannot be
  // sent.
  const Case cases[] = {
    { "messages.log", nullptr },
    { "exact.log", nullptr },
    { "", "InvalidArgs" },
    { "../outside.txt", "InvalidArgs" },
    { "..", "InvalidArgs" },
    { ".", "InvalidArgs" },
    { "/etc/passwd", "InvalidArgs" },
    { ".hidden", "InvalidArgs" },
    { "a..b", "InvalidArgs" },
    { "sub/inner.log", "InvalidArgs" },
    { "sub", "AccessDenied" },
    { "link-out", "AccessDenied" },
    { "link-in", "AccessDenied" },
    { "passwd", "AccessDenied" },
    { "fifo", "AccessDenied" },
    { "hard.log", "AccessDenied" },
    { "missing.log", "NotFound" },
    { "big.log", "Failed" },
    { "binary.log", "Failed" },
    { "nul.log", "Failed" },
  };
  Client client;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string("ReadLogFile ") + c.name);
    g_autoptr(GError) error = nullptr;
    // Called directly, since Client::call would return the content as quoted and escaped GVariant
    // text. Building the argument from c.name also passes each name on without any parsing.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        client.connection(), VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME,
        "ReadLogFile", g_variant_new("(s)", c.name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, &error);
    if (c.error == nullptr)
    {
      ASSERT_NE(reply, nullptr) << error->message;
      const char *content = nullptr;
      // "&s" lends a pointer into reply instead of copying, so content is valid only while reply
      // lives.
      g_variant_get(reply, "(&s)", &content);
      EXPECT_EQ(content, std::string(c.name) == "exact.log" ? exact : kMessagesLog);
    }
    else
    {
      // This has to be an ASSERT: with a reply there is no error set, and the lines below read it.
      ASSERT_EQ(reply, nullptr);
      g_autofree gchar *name = g_dbus_error_get_remote_error(error);
      EXPECT_STREQ(name, (kErrorPrefix + c.error).c_str()) << error->message;
    }
  }
  EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
}

// Nothing is served from a log folder that anyone but the service's own
// user (or root) could change, the folder above it included, or from procfs
// and sysfs: a writer of the folder could otherwise race the one-link check
// by renaming files over a hard link. The modes are checked on every call.
TEST(LogDirectory, ServesNothingFromAFolderOthersCanWrite)
{
  // The service runs through all the rows while the modes change under it, so a check made once at
  // start-up would fail here.
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  const std::string top = fixture.dir.path(), logs = fixture.dir.file("logs");
  struct Case
  {
    const char *what;
    std::string path;
    mode_t mode;
    uid_t owner; // the test's own user: the mode only
    const char *error;
  };
  const uid_t self = geteuid();
  // The sticky bit makes the difference between the two folders. On the folder above, it keeps
  // other users from renaming or removing a log folder that is not theirs, so mode 01777 is
  // accepted. On the log folder itself others could still add files, so there it does not help.
  std::vector<Case> cases = {
    { "group may write the folder", logs, 0775, self, "AccessDenied" },
    { "others may write the folder", logs, 0757, self, "AccessDenied" },
    { "sticky, and everyone may write the folder", logs, 01777, self, "AccessDenied" },
    { "others may write the folder above", top, 0777, self, "AccessDenied" },
    { "sticky folder above that everyone may write", top, 01777, self, nullptr },
    { "a folder readable by all", logs, 0755, self, nullptr },
  };
  // Only root can give a folder away.
  if (self == 0)
    cases.push_back({ "another user owns the folder", logs, 0755, 65534, "AccessDenied" });
  Client client;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // Kept so that the mode can be put back after the row. Otherwise the next row would inherit it
    // and could be refused for the wrong reason, and the rows that expect success would fail.
    struct stat before;
    ASSERT_EQ(stat(c.path.c_str(), &before), 0);
    ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    if (c.owner != self)
    {
      // A group of -1 leaves the group as it is, so the owner is the one thing that changes.
      ASSERT_EQ(chown(c.path.c_str(), c.owner, gid_t(-1)), 0);
    }
    EXPECT_EQ(client.call("ReadLogFile", "('messages.log',)").second,
              c.error != nullptr ? kErrorPrefix + c.error : "");
    // st_mode also holds the file type; the mask keeps the permission, set-id and sticky bits,
    // which are what chmod takes.
    ASSERT_EQ(chmod(c.path.c_str(), before.st_mode & 07777), 0);
    if (c.owner != self)
    {
      ASSERT_EQ(chown(c.path.c_str(), self, gid_t(-1)), 0);
    }
  }
  // Only one connection can own the service name, so this service has to end before those started
  // below.
  EXPECT_EQ(fixture.service.stop(), 0);

  // The service's own maps and the kernel's files are no log files.
  const std::pair<const char *, const char *> pseudo[]
      = { { "/proc/self", "maps" }, { "/sys/kernel", "uevent_seqnum" } };
  // A check of the file type alone would not catch these: procfs and sysfs present both as regular
  // files. As the service resolves /proc/self, it stands for the service's own process.
  for (const auto &[dir, file] : pseudo)
  {
    SCOPED_TRACE(dir);
    TempDir state;
    state.write("state.ini", std::string("[device]\nlog_dir=") + dir + "\n");
    Service service;
    ASSERT_TRUE(service.start(state.file("state.ini"))) << service.failure();
    Client other;
    EXPECT_EQ(other.call("ReadLogFile", (std::string("('") + file + "',)").c_str()).second,
              kErrorPrefix + "AccessDenied");
    EXPECT_EQ(service.stop(), 0);
  }

  // A folder above that the service's user may not search: its ".." cannot
  // be opened, and the walk must not take the folder for the root and leave
  // the ones above it unchecked. Root searches every folder, so the service
  // runs as nobody, on a log folder it owns.
  g_autofree gchar *setpriv = g_find_program_in_path("setpriv");
  // The entry lies in static storage that a later getpwnam() may overwrite, so no other lookup may
  // come between here and the last use of nobody.
  const struct passwd *nobody = getpwnam("nobody");
  // By now the rows above have run, and a failure among them still fails the test. The skip covers
  // just the part that needs root, setpriv and a nobody account.
  if (self != 0 || setpriv == nullptr || nobody == nullptr)
    GTEST_SKIP() << "cannot run the service as nobody here";
  // nobody must reach the service in the build folder (a clone in a
  // mktemp -d folder, say, is root's alone).
  g_autofree gchar *dir = g_path_get_dirname(VELMOR_SERVICE_BIN);
  // Goes from the folder of the binary up to the root, which is not checked itself: for /a/b it
  // looks at /a/b, then /a, and stops at "/", whose length is 1. The bit for others is the one
  // that matters to a user who neither owns these folders nor is in their group.
  for (std::string d = dir; d.size() > 1;)
  {
    struct stat st;
    if (stat(d.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
      GTEST_SKIP() << "nobody may not search " << d << ", where the service is built";
    g_autofree gchar *up = g_path_get_dirname(d.c_str());
    // Copies the text before up is freed at the end of this round.
    d = up;
  }
  TempDir home;
  const std::string locked = home.file("locked"), nobody_logs = home.file("locked/logs");
  // Nobody has to get through this folder to the state file and the logs, whatever mode the
  // temporary folder was made with.
  ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);
  ASSERT_EQ(g_mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(g_mkdir(nobody_logs.c_str(), 0755), 0);
  // The log folder must belong to the service's user or to root. With nobody as its owner, the
  // folder itself passes, and only the mode of "locked" decides the rows below.
  ASSERT_EQ(chown(nobody_logs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  home.write("locked/logs/messages.log", kMessagesLog);
  home.write("state.ini", "[device]\nlog_dir=locked/logs\n");
  ASSERT_EQ(chmod(home.file("state.ini").c_str(), 0644), 0);
  Child as_nobody;
  g_autoptr(GError) error = nullptr;
  // Setting the ids alone would leave root's supplementary groups in place, hence --clear-groups.
  // setpriv replaces itself with the service, so the signal sent by stop() reaches the service
  // directly, and --pdeathsig ends it if the test program dies first.
  ASSERT_TRUE(as_nobody.spawn({ setpriv, "--reuid=" + std::to_string(nobody->pw_uid),
                                "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                                "--pdeathsig=KILL", "--", VELMOR_SERVICE_BIN, "--address",
                                velmor_test::bus_address(), "--state", home.file("state.ini") },
                              {}, &error))
      << error->message;
  // The call has to wait for this line: a request sent before the service owns its name would fail
  // for another reason.
  ASSERT_TRUE(
      as_nobody.wait_for([](const std::string &, const std::string &err)
                         { return err.find("velmor-service: serving") != std::string::npos; }))
      << as_nobody.err();
  struct Row
  {
    const char *what;
    mode_t mode; // of the folder above the log folder
    const char *error;
  };
  // The first row shows that the service as nobody can read the log at all, so the refusal in the
  // second is due to the mode alone. The order matters for that proof.
  const Row rows[] = {
    { "nobody may search the folder above", 0755, nullptr },
    { "nobody may not search the folder above", 0700, "AccessDenied" },
  };
  Client client_of_nobody;
  for (const Row &r : rows)
  {
    SCOPED_TRACE(r.what);
    // Changed while the service runs, so the refusal has to come from a check made at the call and
    // not at start-up.
    ASSERT_EQ(chmod(locked.c_str(), r.mode), 0);
    EXPECT_EQ(client_of_nobody.call("ReadLogFile", "('messages.log',)").second,
              r.error != nullptr ? kErrorPrefix + r.error : "");
  }
  EXPECT_EQ(as_nobody.stop(SIGTERM), 0) << as_nobody.err();
}

// A FIFO is refused without being opened: a writer blocked in open() would
// be let through by any reader.
TEST(LogDirectory, RefusesAFifoWithoutOpeningIt)
{
  // Sets a thread to wait as a writer on the FIFO, asks the service for the file, and sees whether
  // the writer was let through. The order is fixed: the writer must be known to wait before the
  // call, or an open by the service could go unnoticed.
  ServiceFixture fixture;
  g_mkdir(fixture.dir.file("logs").c_str(), 0755);
  const std::string fifo = fixture.dir.file("logs/fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();

  // Both are shared between the two threads, hence atomic. A writer_tid of 0 means that the thread
  // has not started its work yet.
  std::atomic<pid_t> writer_tid{ 0 };
  std::atomic<bool> opened{ false };
  std::thread writer(
      [&]
      {
        // procfs lists threads by the kernel's thread id, which std::thread does not give out.
        writer_tid = pid_t(syscall(SYS_gettid));
        // Opening a FIFO for writing alone waits until some process opens it for reading. That
        // wait is what makes an open by the service visible.
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        // Set once open() returns, whether it succeeded or failed, so a failed open does not pass
        // for a waiting writer.
        opened = true;
        if (fd >= 0)
          close(fd);
      });
  // The writer is blocked in openat() before the service is asked. Under
  // qemu-user the kernel reports the host's system call numbers, so a
  // sleeping writer that has not opened the FIFO counts as blocked too.
  const std::string in_openat = std::to_string(SYS_openat) + " ";
  // True once the writer has announced its thread id, has not come back from open(), and is seen
  // waiting by the kernel. The first source is exact; the second says only that the thread sleeps.
  auto blocked = [&]
  {
    if (writer_tid.load() == 0 || opened.load())
      return false;
    const std::string task = "/proc/self/task/" + std::to_string(writer_tid.load());
    g_autofree gchar *syscall_text = nullptr;
    if (g_file_get_contents((task + "/syscall").c_str(), &syscall_text, nullptr, nullptr)
        && g_str_has_prefix(syscall_text, in_openat.c_str()))
      return true;
    g_autofree gchar *stat = nullptr;
    if (!g_file_get_contents((task + "/stat").c_str(), &stat, nullptr, nullptr))
      return false;
    // The state letter follows the thread's name, which stands in parentheses and may itself
    // contain one. Searching from the end finds the one that closes the name.
    const char *state = strrchr(stat, ')');
    return state != nullptr && g_str_has_prefix(state, ") S");
  };
  // Polls for about a second at most, 500 times 2 ms, and goes on as soon as the writer waits.
  for (int i = 0; i < 500 && !blocked(); i++)
    g_usleep(2000);
  if (!blocked())
  {
    // Let the writer go before failing, so that the thread can be joined.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (reader >= 0)
      close(reader);
    FAIL() << "the writer never blocked in open()";
  }

  // From here to the join only EXPECT is used. An ASSERT would return with the writer still
  // running, and the destructor of the thread would end the test program.
  Client client;
  EXPECT_EQ(client.call("ReadLogFile", "('fifo',)").second, kErrorPrefix + "AccessDenied");
  // Had the service opened it, the writer's open() would return now.
  for (int i = 0; i < 100 && !opened.load(); i++)
    g_usleep(2000);
  // The writer has had about 200 ms to come back, 100 times 2 ms, so a wake-up that is slow to
  // arrive is seen too.
  EXPECT_FALSE(opened.load());

  // Now the test opens the reading end itself, which lets the writer finish so that it can be
  // joined.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (reader >= 0)
    close(reader);
  EXPECT_EQ(fixture.service.stop(), 0);
}

// Status 0 and the log line show that the service handles the signal itself instead of being
// killed by it. A new connection then asks whether the name is free again.
TEST(ServiceLifecycle, SigtermAndSigintEndItCleanly)
{
  for (const auto &[signo, name] :
       { std::pair{ SIGTERM, "SIGTERM" }, std::pair{ SIGINT, "SIGINT" } })
  {
    SCOPED_TRACE(name);
    ServiceFixture fixture;
    ASSERT_TRUE(fixture.start()) << fixture.service.failure();
    EXPECT_EQ(fixture.service.child().stop(signo), 0);
    EXPECT_NE(
        fixture.service.log().find(std::string("velmor-service: ") + name + " received, exiting"),
        std::string::npos)
        << fixture.service.log();
    Client client;
    EXPECT_FALSE(service_name_owned(client.connection()));
  }
}

// Three ways to lose or never get the name. Each must end the service by itself with status 1 and
// a line giving the reason, so wait_exit() is used and no signal is sent.
TEST(ServiceLifecycle, EndsWithTheReasonWhenItCannotOwnOrKeepTheName)
{
  // The name is taken: the service does not queue for it.
  {
    Client owner;
    // The other connection asks for the name before the service starts. Any answer of the bus is
    // accepted here; that the name was really taken is shown by the service's own message below.
    g_autoptr(GVariant) r = g_dbus_connection_call_sync(
        owner.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", VELMOR_SERVICE_NAME, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    Service service;
    EXPECT_FALSE(service.start(""));
    EXPECT_EQ(service.child().wait_exit(), 1);
    EXPECT_NE(service.log().find("cannot own " VELMOR_SERVICE_NAME ": another connection owns it"),
              std::string::npos)
        << service.log();
  }
  // The bus goes away under it.
  {
    // This block stops its bus, so it needs one of its own: the other tests still use the shared
    // one.
    velmor_test::PrivateBus bus;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(bus.start(&error)) << error->message;
    Service service;
    ASSERT_TRUE(service.start("", {}, bus.address())) << service.failure();
    bus.stop();
    EXPECT_EQ(service.child().wait_exit(), 1);
    EXPECT_NE(service.log().find("the connection to the bus was closed"), std::string::npos)
        << service.log();
  }
  // No bus at all.
  {
    // The address leads nowhere, so the service fails at its first contact with a bus and start()
    // must report that.
    Service service;
    EXPECT_FALSE(service.start("", {}, kNowhere));
    EXPECT_EQ(service.child().wait_exit(), 1);
    EXPECT_NE(service.log().find("velmor-service: cannot connect to"), std::string::npos)
        << service.log();
  }
}

// Bad options end with status 2 and a bad state file with status 1, so a caller can tell a wrong
// command line from wrong data.
TEST(ServiceLifecycle, RefusesBadOptionsAndBadStateFiles)
{
  for (const auto &args : std::vector<std::vector<std::string>>{
           { "--bogus" }, { "--system", "--session" }, { "extra" } })
  {
    std::vector<std::string> argv = { VELMOR_SERVICE_BIN };
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome o = run(argv);
    EXPECT_EQ(o.status, 2) << args[0];
    // The message has to be the first thing on stderr, so a library warning printed ahead of it
    // fails this too.
    EXPECT_TRUE(g_str_has_prefix(o.err.c_str(), "velmor-service: ")) << o.err;
  }

  // The state file passes the rules of the API; any entry that does not
  // refuses the whole file, naming the file, the group and the key. The bus
  // is out of reach, so a file that is wrongly taken fails with another
  // message instead of serving.
  const std::string group = "[group:users]\ngid=1\n";
  // Valid by itself, and its last section is [user:bob], so a key appended to it belongs to bob
  // and is the one thing wrong with the file.
  const std::string bob = group + "[user:bob]\nuid=1\nprimary_group=users\n";
  // A real hash made at run time. The rows need a valid one for the key given twice, and for the
  // hash that lacks just its last character.
  const std::string alice_hash = crypt_hash(kAlicePassword);
  struct Case
  {
    std::string state;
    const char *message;
  };
  // clang-format off
  const Case cases[] = {
    {bob + "password=clear\n", "[user:bob] password: clear-text passwords are not accepted"},
    {"[user:bob]\nuid=1\nprimary_group=nope\n", "[user:bob] primary_group: names no group of the file"},
    {group + "[user:bob]\nprimary_group=users\n", "[user:bob] uid: missing"},
    {"[user:Bob]\nuid=1\n", "[user:Bob]: not a valid user name"},
    {bob + "password_hash=plain\n", "[user:bob] password_hash: not a crypt(3) hash"},
    {bob + "password_hash=\xff\xfe\n", "[user:bob] password_hash: not UTF-8"},
    {bob + "comment=half\\\n", "[user:bob] comment: a value that cannot be read"},
    {bob + "comment=bad \\q escape\n", "[user:bob] comment: a value that cannot be read"},
    {"[network]\nspeed=100\\\n", "[network] speed: a value that cannot be read"},
    {bob + "comment=a:b\n", "[user:bob] comment: at most 256 bytes without ':' or control"},
    {bob + "comment=line\\nbreak\n", "[user:bob] comment: at most 256 bytes without ':' or control"},
    {bob + "comment=csi \xc2\x9b" "2J\n", "[user:bob] comment: at most 256 bytes without ':' or control"},
    {bob + "comment=" + std::string(257, 'c') + "\n", "[user:bob] comment: at most 256 bytes"},
    {bob + "shell=bin/sh\n", "[user:bob] shell: the shell must be an absolute path"},
    {bob + "shell=/bin/\xc2\x85sh\n", "[user:bob] shell: the shell must be at most 256 bytes"},
    {bob + "secondary_groups=users;Video\n", "[user:bob] secondary_groups: not a valid name in the list"},
    {bob + "secondary_groups=nope\n", "[user:bob] secondary_groups: names a group that the file lacks: nope"},
    {bob + "digest=maybe\n", "[user:bob] digest: expected true or false"},
    {bob + "pasword_hash=x\n", "[user:bob] pasword_hash: unknown key"},
    {"[users]\n", "[users]: unknown section"},
    {"[group:a]\ngid=5\n[group:b]\ngid=5\n", "[group:b] gid: 5 is used twice"},
    {group + "[user:a]\nuid=7\nprimary_group=users\n[user:b]\nuid=7\nprimary_group=users\n", "[user:b] uid: 7 is used twice"},
    {"[group:a]\ngid=5\nmembers=ghost\n", "[group:a] members: names a user that the file lacks: ghost"},
    {"[network]\nspeed=fast\n", "[network] speed: expected an integer"},
    {"[device]\nserial_number=VLM\\t1\n", "[device] serial_number: at most 256 bytes without control"},
    {"[device]\nlog_dir=no-such-folder\n", "[device] log_dir: cannot open"},
    {"[bootblock]\nbad!name=1\n", "[bootblock] bad!name: not a boot-block parameter name"},
    {"[bootblock]\nconsole=tty\\tS0\n", "[bootblock] console: at most max_bootblock_value (1024) bytes"},
    {"[bootblock]\nkey=" + std::string(1025, 'v') + "\n", "[bootblock] key: at most max_bootblock_value (1024) bytes"},
    {"[limits]\nmax_users=lots\n", "[limits] max_users: expected an integer in [0, 1000000]"},
    {"[limits]\nmax_users=1\n" + bob + "[user:carol]\nuid=2\nprimary_group=users\n", "[user:carol]: more users than max_users (1)"},
    {"[limits]\nmax_groups=1\n" + group + "[group:video]\ngid=2\n", "[group:video]: more groups than max_groups (1)"},
    {"[limits]\nmax_groups_per_user=1\n" + bob + "secondary_groups=users;video\n[group:video]\ngid=2\n", "[user:bob] secondary_groups: in more groups than max_groups_per_user (1)"},
    {"[limits]\nmax_bootblock_params=1\n[bootblock]\na=1\nb=2\n", "[bootblock] b: more parameters than max_bootblock_params (1)"},
    {"[limits]\nmax_bootblock_value=2\n[bootblock]\na=123\n", "[bootblock] a: at most max_bootblock_value (2) bytes"},
    {"not a key file", ""},
    // GKeyFile keeps a key with a locale without listing it, and merges
    // what appears twice: each is refused before GKeyFile reads the text.
    {bob + "password[de]=clear-text\n", "[user:bob] password[de]: keys with a locale are not accepted"},
    {bob + "bogus[de]=1\n", "[user:bob] bogus[de]: keys with a locale are not accepted"},
    {bob + "password_hash=" + alice_hash + "\npassword_hash=\n", "[user:bob] password_hash: the key appears twice"},
    {bob + "  uid =2\n", "[user:bob] uid: the key appears twice"},
    {"[user:root]\nuid=0\nprimary_group=users\n" + group + "[user:root]\nuid=7\n", "[user:root]: the section appears twice"},
    // Only the service's own methods, at no more than its own cost.
    {bob + "password_hash=$1$saltsalt$qjXMvbEw8oaL.CzflDugX/\n", "[user:bob] password_hash: only yescrypt ($y$) and SHA-512 crypt ($6$)"},
    {bob + "password_hash=$2b$05$BIdiozBuusiacCLWipwSqOeQ4DLU8qyNZ2F6Nr0dkYMJXY8mJVfwi\n", "[user:bob] password_hash: only yescrypt"},
    {bob + "password_hash=$6$rounds=20000000$saltsalt$x\n", "[user:bob] password_hash: a hash with parameters this service does not make, or a higher cost"},
    {bob + "password_hash=$y$jET$wI6cVt.9IaMk9jJx89D6B1$x\n", "[user:bob] password_hash: a hash with parameters this service does not make, or a higher cost"},
    {bob + "password_hash=$y$j9T1$wI6cVt.9IaMk9jJx89D6B1$x\n", "[user:bob] password_hash: a hash with parameters this service does not make"},
    // A setting, or a hash cut short: crypt's output never equals it.
    {bob + "password_hash=$6$saltsalt$\n", "[user:bob] password_hash: a crypt(3) setting without the hash itself"},
    {bob + "password_hash=$y$j9T$wI6cVt.9IaMk9jJx89D6B1$\n", "[user:bob] password_hash: a crypt(3) setting without the hash itself"},
    {bob + "password_hash=" + alice_hash.substr(0, alice_hash.size() - 1) + "\n", "[user:bob] password_hash: a crypt(3) setting without the hash itself"},
  };
  // clang-format on
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.state);
    TempDir dir;
    dir.write("state.ini", c.state);
    // With the address out of reach, a file wrongly accepted would end in status 1 as well. The
    // status proves little here; the texts checked below tell the two apart.
    const Outcome o
        = run({ VELMOR_SERVICE_BIN, "--address", kNowhere, "--state", dir.file("state.ini") });
    EXPECT_EQ(o.status, 1);
    const std::string head = "velmor-service: state file " + dir.file("state.ini");
    EXPECT_TRUE(g_str_has_prefix(o.err.c_str(), head.c_str())) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("CRITICAL"), std::string::npos) << o.err;
  }
}

// --state is a regular file of at most 64 MiB, checked before a byte is
// read: a FIFO would hang the start-up, /dev/zero would be read until an
// allocation failed.
TEST(ServiceLifecycle, RefusesAStatePathThatIsNoBoundedRegularFile)
{
  // Every path is refused by what it is, not by what it contains. run() returns only when the
  // service has ended, so a service that read from the FIFO would hang the test.
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  g_mkdir(dir.file("folder").c_str(), 0755);
  dir.write("huge.ini", "");
  // Grows the empty file to 67108865 bytes, one more than 64 MiB, without writing data, so on most
  // file systems it takes up next to no disk space.
  ASSERT_EQ(truncate(dir.file("huge.ini").c_str(), 64 * 1024 * 1024 + 1), 0);
  struct Case
  {
    std::string path;
    const char *message;
  };
  const Case cases[] = {
    { dir.file("fifo"), "not a regular file" },    { "/dev/zero", "not a regular file" },
    { dir.file("folder"), "not a regular file" },  { dir.file("huge.ini"), "larger than 64 MiB" },
    { dir.file("missing.ini"), "cannot open it" },
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.path);
    const Outcome o = run({ VELMOR_SERVICE_BIN, "--address", kNowhere, "--state", c.path });
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("velmor-service: state file " + c.path + ": " + c.message),
              std::string::npos)
        << o.err;
  }
}

// SIGTERM and SIGINT while a big state file loads end the service with
// status 0 at once. The bus is out of reach: a signal seen only after the
// load would end in status 1.
TEST(ServiceLifecycle, SignalsDuringStartUpEndItWithStatusZero)
{
  // The limits are raised above the 50000 users added below, and their uids run from 1000 to 50999
  // without a repeat. A file refused for either reason would end the load early with status 1.
  std::string state = "[limits]\nmax_users=60000\nmax_groups=60000\n[group:users]\ngid=100\n";
  for (int i = 0; i < 50000; i++)
    state += "[user:u" + std::to_string(i) + "]\nuid=" + std::to_string(1000 + i)
             + "\nprimary_group=users\ncomment=User " + std::to_string(i) + "\n";
  TempDir dir;
  dir.write("state.ini", state);
  for (const auto &[signo, name] :
       { std::pair{ SIGTERM, "SIGTERM" }, std::pair{ SIGINT, "SIGINT" } })
  {
    SCOPED_TRACE(name);
    Child child;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(
        child.spawn({ VELMOR_SERVICE_BIN, "--address", kNowhere, "--state", dir.file("state.ini") },
                    {}, &error))
        << error->message;
    // The signal must come after the service has set up its handling and before the load is done.
    // Too early, the signal would kill the process; too late, the unreachable bus would give
    // status 1. The size of the state file keeps this window open.
    g_usleep(100 * 1000);
    EXPECT_EQ(child.stop(signo), 0) << child.err();
    // This text differs from the "received, exiting" of a service that is already serving, so it
    // also shows when the signal arrived.
    EXPECT_NE(child.err().find(std::string(name) + " received during start-up, exiting"),
              std::string::npos)
        << child.err();
  }
}

// --version answers before any bus is opened, whatever the other options.
TEST(ServiceLifecycle, VersionNamesTheReleaseAndTheServiceName)
{
  // The adjacent literals and macros join into one string, so the whole output is two lines and is
  // compared exactly.
  const std::string expected = std::string("velmor-service (libvelmor) ") + VELMOR_TOOLS_VERSION
                               + "\nservice " VELMOR_SERVICE_NAME " at " VELMOR_OBJECT_PATH "\n";
  for (const auto &args : std::vector<std::vector<std::string>>{
           { "--version" }, { "--address", kNowhere, "--version" } })
  {
    // In the second row the address leads nowhere, so a service that tried the bus before it
    // looked at --version would end in status 1.
    std::vector<std::string> argv = { VELMOR_SERVICE_BIN };
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome o = run(argv);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.err, "");
  }
}

// Two ends of the range: a state file with users, a serial number and logs, and no state file at
// all. In the second case the service still answers, with empty lists or its own errors.
TEST(ServiceState, TheShippedSampleAndNoStateAtAllBothServe)
{
  {
    Service service;
    ASSERT_TRUE(service.start(VELMOR_SAMPLE_STATE)) << service.failure();
    Client client;
    EXPECT_EQ(client.call("GetUserList", "()").first, "(['operator', 'root'],)");
    EXPECT_EQ(client.call("ReadSerno", "()").first, "('VLM-2024-000042',)");
    const auto [log, error] = client.call("ReadLogFile", "('messages',)");
    EXPECT_EQ(error, "");
    EXPECT_NE(log.find("link up"), std::string::npos) << log;
    EXPECT_EQ(service.stop(), 0);
  }
  {
    Service service;
    ASSERT_TRUE(service.start("")) << service.failure();
    Client client;
    EXPECT_EQ(client.call("GetUserList", "()").first, "(@as [],)");
    EXPECT_EQ(client.call("ReadSerno", "()").second, kErrorPrefix + "NotFound");
    EXPECT_EQ(client.call("ReadLogFile", "('messages',)").second, kErrorPrefix + "NotFound");
    // Without a state there are no groups either, so a user cannot be added until the group
    // exists. The refusal names the missing group, not the user.
    EXPECT_EQ(client.call("AddUser", "('bob', 'pw', 'users', '', '')").second,
              kErrorPrefix + "NoSuchGroup");
    EXPECT_EQ(service.stop(), 0);
  }
}

// gdbus and busctl: clients that nobody here wrote.
TEST(ForeignClients, GdbusAndBusctlCallTheService)
{
  const std::string address = velmor_test::bus_address();
  const std::string name = VELMOR_SERVICE_NAME;
  const std::string path = VELMOR_OBJECT_PATH;
  // args[0] is the method and must be there; it is joined to the interface name, as gdbus expects.
  // The rest are passed on as one GVariant text each.
  auto gdbus = [&](std::vector<std::string> args)
  {
    std::vector<std::string> argv
        = { "gdbus", "call",          "--address", address,    "--dest",
            name,    "--object-path", path,        "--method", name + "." + args[0] };
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return argv;
  };
  // Leading arguments that start with "--" are options of busctl itself and go before "call". So {
  // "--json=short", "GetNetworkSpeedDuplex" } becomes busctl --address=... --json=short call, then
  // service, path, interface and method.
  auto busctl = [&](std::vector<std::string> args)
  {
    std::vector<std::string> argv = { "busctl", "--address=" + address };
    size_t i = 0;
    for (; i < args.size() && g_str_has_prefix(args[i].c_str(), "--"); i++)
      argv.push_back(args[i]);
    // The name appears twice because busctl wants the service and the interface separately, and
    // here both are the same.
    argv.insert(argv.end(), { "call", name, path, name });
    argv.insert(argv.end(), args.begin() + long(i), args.end());
    return argv;
  };
  struct Case
  {
    std::vector<std::string> argv;
    int status;
    std::string out; // exact stdout on success
    std::string err; // a part of stderr on failure
  };
  std::vector<Case> cases = {
    { gdbus({ "GetUserList" }), 0, "(['alice', 'root'],)\n", "" },
    { gdbus({ "GetUser", "alice" }), 0,
      "(true, 'users', ['audio', 'video'], 'Alice', uint32 1000)\n", "" },
    { gdbus({ "Iod", "['a', 'b', 'c']" }), 0, "(3,)\n", "" },
    { gdbus({ "AuthUserBasic", "alice", kAlicePassword }), 0, "()\n", "" },
    { gdbus({ "GetUser", "zed" }), 1, "",
      "GDBus.Error:" + name + ".Error.NoSuchUser: no such user: zed" },
  };
  g_autofree gchar *busctl_path = g_find_program_in_path("busctl");
  const bool have_busctl = busctl_path != nullptr;
  // The rows for busctl are added only where it is installed, so its absence does not fail the
  // others. After the method, busctl takes a type signature and then the values, as in "s"
  // "video".
  if (have_busctl)
    cases.insert(cases.end(),
                 {
                     { busctl({ "GetUserList" }), 0, "as 2 \"alice\" \"root\"\n", "" },
                     { busctl({ "CheckGroup", "s", "video" }), 0, "b true\n", "" },
                     { busctl({ "Reboot" }), 0, "i 0\n", "" },
                     { busctl({ "--json=short", "GetNetworkSpeedDuplex" }), 0,
                       "{\"type\":\"iii\",\"data\":[100,0,1]}\n", "" },
                     { busctl({ "GetGroup", "s", "nogroup" }), 1, "", "no such group: nogroup" },
                 });

  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  for (const Case &c : cases)
  {
    std::string shown;
    for (const std::string &a : c.argv)
      shown += a + " ";
    SCOPED_TRACE(shown);
    const Outcome o = run(c.argv);
    EXPECT_EQ(o.status, c.status) << o.err;
    // Output is compared exactly on success. On failure only a part of stderr is looked for, since
    // the two programs word the rest of the message in their own ways.
    if (c.status == 0)
    {
      EXPECT_EQ(o.out, c.out);
    }
    else
    {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
  }
  EXPECT_EQ(fixture.service.stop(), 0);
  // The skip comes last, after the gdbus rows have run and the service has stopped. It reports
  // that half of the test was left out, and does not hide a failure recorded before it.
  if (!have_busctl)
    GTEST_SKIP() << "busctl (package systemd) is not installed; only gdbus was tried";
}
