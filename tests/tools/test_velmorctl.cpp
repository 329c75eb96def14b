// SPDX-License-Identifier: LGPL-2.1-or-later
// velmorctl against velmor-service on the private bus, both real binaries
// run as child processes: every subcommand (plain and --json), usage and
// service errors, the command-line conventions (help, "--", options after
// the command, secrets on standard input, --version), the reasons given for
// a missing proxy, the bus options, monitor, and password secrecy.
#include "harness.hpp"
#include "method_table.hpp"
#include "tools_support.hpp"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <set>

using namespace velmor_tools_test;

namespace
{

struct Step
{
  std::vector<std::string> args; // empty: no step
  const char *plain;             // expected stdout without --json
  const char *json;              // expected stdout with --json, one object
  std::string input = {};        // standard input: the secret given as "-"
};

struct SubcommandCase
{
  Step run;
  Step check;      // a later read that shows the effect of run
  const char *log; // a line the service must have logged, or nullptr
};

const std::string kHa1 = "0123456789abcdef0123456789abcdef";

// clang-format off
const SubcommandCase kSubcommands[] = {
  {{{"get-network-speed-duplex"}, "speed: 100\nduplex: 0\nauto_neg: 1\n", R"({"speed":100,"duplex":0,"auto_neg":1})"}, {}, nullptr},
  {{{"read-log-file", "messages.log"}, "boot ok\nlink up\n", R"({"log_file_content":"boot ok\nlink up\n"})"}, {}, nullptr},
  {{{"set-time-of-day", "1700000000", "250000"}, "", "{}"}, {}, "simulated: set the clock to 1700000000.250000"},
  {{{"update-release-file", "factory"}, "", "{}"}, {}, "simulated: update the release file (reset string \"factory\")"},
  {{{"reboot"}, "", "{}"}, {}, "simulated: reboot"},
  {{{"restart-httpd"}, "", "{}"}, {}, "simulated: restart the HTTP server"},
  {{{"rtspread-config"}, "", "{}"}, {}, "simulated: the RTSP server rereads its configuration"},
  {{{"iod", "--", "start", "--fast"}, "", "{}"}, {}, "simulated: Iod with 2 argument(s)"},
  {{{"digest", "root", "cams", "-"}, "", "{}", kHa1}, {{"get-digest-list"}, "alice\nroot\n", R"({"digest_users":["alice","root"]})"}, nullptr},
  {{{"auth-user-basic", "alice", "-"}, "", "{}", kAlicePassword}, {}, "authentication of alice succeeded"},
  {{{"adj-time", "-2", "500"}, "", "{}"}, {}, "simulated: adjust the clock by -2 s 500 us"},
  {{{"notify-time-sync"}, "", "{}"}, {}, "simulated: time synchronisation noted"},
  {{{"check-user", "alice"}, "yes\n", R"({"exists":true})"}, {{"check-user", "zed"}, "no\n", R"({"exists":false})"}, nullptr},
  {{{"check-group", "video"}, "yes\n", R"({"exists":true})"}, {{"check-group", "staff"}, "no\n", R"({"exists":false})"}, nullptr},
  {{{"add-system-user", "svc", "-", "users", "video,audio", "/bin/false", "Service"}, "", "{}", "pw-svc"},
   {{"get-user", "svc"}, "passwd: yes\nprimary_grp: users\nsecondary_grps: audio, video\ncomment: Service\nuser_id: 100\n",
    R"({"passwd":true,"primary_grp":"users","secondary_grps":["audio","video"],"comment":"Service","user_id":100})"}, nullptr},
  {{{"modify-user", "alice", "", "", "video", "/bin/zsh", "Alice B."}, "", "{}"},
   {{"get-user", "alice"}, "passwd: yes\nprimary_grp: users\nsecondary_grps: video\ncomment: Alice B.\nuser_id: 1000\n",
    R"({"passwd":true,"primary_grp":"users","secondary_grps":["video"],"comment":"Alice B.","user_id":1000})"}, "user alice modified"},
  {{{"clear-user-fields", "alice", "--passwd", "--comment"}, "", "{}"},
   {{"get-user", "alice"}, "passwd: no\nprimary_grp: users\nsecondary_grps: audio, video\ncomment: \nuser_id: 1000\n",
    R"({"passwd":false,"primary_grp":"users","secondary_grps":["audio","video"],"comment":"","user_id":1000})"}, nullptr},
  {{{"add-user", "bob", "-", "users", "video", "Bob"}, "", "{}", "pw-bob"},
   {{"get-user", "bob"}, "passwd: yes\nprimary_grp: users\nsecondary_grps: video\ncomment: Bob\nuser_id: 1001\n",
    R"({"passwd":true,"primary_grp":"users","secondary_grps":["video"],"comment":"Bob","user_id":1001})"}, "user bob added (uid 1001, primary group users)"},
  {{{"add-uid-user", "carol", "-", "users", "", "Carol", "4000"}, "", "{}", "pw-carol"},
   {{"get-user", "carol"}, "passwd: yes\nprimary_grp: users\nsecondary_grps: (none)\ncomment: Carol\nuser_id: 4000\n",
    R"({"passwd":true,"primary_grp":"users","secondary_grps":[],"comment":"Carol","user_id":4000})"}, nullptr},
  // The highest uid AddUidUser takes: above G_MAXINT32, so the uid is parsed as unsigned.
  {{{"add-uid-user", "dave", "-", "users", "", "Dave", "4294967294"}, "", "{}", "pw-dave"},
   {{"get-user", "dave"}, "passwd: yes\nprimary_grp: users\nsecondary_grps: (none)\ncomment: Dave\nuser_id: 4294967294\n",
    R"({"passwd":true,"primary_grp":"users","secondary_grps":[],"comment":"Dave","user_id":4294967294})"}, nullptr},
  {{{"remove-user", "alice"}, "", "{}"}, {{"get-user-list"}, "root\n", R"({"usernames":["root"]})"}, "user alice removed"},
  {{{"get-user", "alice"}, "passwd: yes\nprimary_grp: users\nsecondary_grps: audio, video\ncomment: Alice\nuser_id: 1000\n",
    R"({"passwd":true,"primary_grp":"users","secondary_grps":["audio","video"],"comment":"Alice","user_id":1000})"}, {}, nullptr},
  {{{"chpasswd-user", "alice", "-"}, "", "{}", "pw-new"}, {{"auth-user-basic", "alice", "-"}, "", "{}", "pw-new"}, "user alice: password changed"},
  {{{"add-group", "staff"}, "", "{}"}, {{"get-group", "staff"}, "gid: 1000\nmembers: (none)\n", R"({"gid":1000,"members":[]})"}, "group staff added (gid 1000)"},
  {{{"remove-group", "audio"}, "", "{}"}, {{"get-group-list"}, "root\nusers\nvideo\n", R"({"groupname":["root","users","video"]})"}, nullptr},
  {{{"get-group", "video"}, "gid: 44\nmembers: alice\n", R"({"gid":44,"members":["alice"]})"}, {}, nullptr},
  {{{"get-group-list"}, "audio\nroot\nusers\nvideo\n", R"({"groupname":["audio","root","users","video"]})"}, {}, nullptr},
  {{{"get-digest-list"}, "alice\n", R"({"digest_users":["alice"]})"}, {}, nullptr},
  {{{"get-group-list-full"}, "audio (gid 29): alice\nroot (gid 0): (none)\nusers (gid 100): (none)\nvideo (gid 44): alice\n",
    R"({"groupname":["audio","root","users","video"],"groupgids":[29,0,100,44],"groupmembers":[["alice"],[],[],["alice"]]})"}, {}, nullptr},
  {{{"get-user-list"}, "alice\nroot\n", R"({"usernames":["alice","root"]})"}, {}, nullptr},
  {{{"read-bootblock-param", "console"}, "ttyS0,115200\n", R"({"paramvalue":"ttyS0,115200"})"}, {}, nullptr},
  {{{"add-bootblock-param", "bootdelay", "5"}, "", "{}"}, {{"read-bootblock-param", "bootdelay"}, "5\n", R"({"paramvalue":"5"})"}, "boot-block parameter bootdelay set"},
  {{{"read-serno"}, "VLM-TEST-0001\n", R"({"paramvalue":"VLM-TEST-0001"})"}, {}, nullptr},
  {{{"disable-ecn"}, "", "{}"}, {}, "simulated: ECN disabled"},
  {{{"restore-ecn"}, "", "{}"}, {}, "simulated: ECN restored"},
};

// Every subcommand with its arguments, as --help must list it.
const char *const kHelpLines[] = {
  "get-network-speed-duplex", "read-log-file NAME", "set-time-of-day SECONDS [USEC]",
  "update-release-file STR", "reboot", "restart-httpd", "rtspread-config", "iod ARG...",
  "digest USER [REALM HA1]", "auth-user-basic USER PASSWORD", "adj-time SEC USEC",
  "notify-time-sync", "check-user USER", "check-group GROUP",
  "add-system-user USER PASSWD PRIMARY SECONDARY,... SHELL COMMENT",
  "modify-user USER PASSWD PRIMARY SECONDARY,... SHELL COMMENT",
  "clear-user-fields USER [--passwd] [--secondary-grps] [--comment]",
  "add-user USER PASSWD PRIMARY SECONDARY COMMENT",
  "add-uid-user USER PASSWD PRIMARY SECONDARY COMMENT UID", "remove-user USER", "get-user USER",
  "chpasswd-user USER PASSWD", "add-group GROUP", "remove-group GROUP", "get-group GROUP",
  "get-group-list", "get-digest-list", "get-group-list-full", "get-user-list",
  "read-bootblock-param NAME", "add-bootblock-param NAME VALUE", "read-serno", "disable-ecn",
  "restore-ecn", "monitor [--timestamps]", "help [COMMAND]",
};
// clang-format on

std::string
joined(const std::vector<std::string> &args)
{
  std::string s;
  for (const std::string &a : args)
    s += (s.empty() ? "" : " ") + a;
  return s;
}

// Compares JSON texts as values; also checks that actual is one line.
void
expect_json(const std::string &actual, const char *expected)
{
  ASSERT_FALSE(actual.empty());
  EXPECT_EQ(actual.find('\n'), actual.size() - 1) << "not one line: " << actual;
  g_autoptr(GError) error = nullptr;
  g_autoptr(JsonNode) got = json_from_string(actual.c_str(), &error);
  ASSERT_NE(got, nullptr) << actual << ": " << error->message;
  g_autoptr(JsonNode) want = json_from_string(expected, &error);
  ASSERT_NE(want, nullptr) << expected;
  EXPECT_TRUE(JSON_NODE_HOLDS_OBJECT(got)) << actual;
  EXPECT_TRUE(json_node_equal(got, want)) << "got " << actual << "want " << expected;
}

void
run_step(const Step &step, bool json)
{
  std::vector<std::string> args = step.args;
  if (json)
    args.insert(args.begin(), "--json");
  SCOPED_TRACE("velmorctl " + joined(args));
  const Outcome o = velmorctl(args, {}, step.input.empty() ? nullptr : step.input.c_str());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  if (json)
    expect_json(o.out, step.json);
  else
    EXPECT_EQ(o.out, step.plain);
}

// A bus of its own in dir, listening on listen, that activates services
// from the .service files in dir; false when it does not come up (error set
// when it could not be started). Its address is the first line of its
// output.
bool
start_activating_bus(const TempDir &dir, const std::string &listen, Child *daemon, GError **error)
{
  dir.write("bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>"
                + listen + "</listen>\n  <servicedir>" + dir.path()
                + "</servicedir>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow user=\"*\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "    <allow send_destination=\"*\"/>\n"
                  "    <allow receive_sender=\"*\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n");
  return daemon->spawn({ velmor_test::bus_daemon(), "--config-file=" + dir.file("bus.conf"),
                         "--nofork", "--print-address=1" },
                       {}, error)
         && daemon->wait_for([](const std::string &out, const std::string &)
                             { return out.find('\n') != std::string::npos; });
}

// A call to the service that velmorctl never makes: the monitor's marker.
bool
ping(GDBusConnection *connection, GError **error)
{
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, "org.freedesktop.DBus.Peer", "Ping",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  return reply != nullptr;
}

// Every connection to a bus starts with Hello. A monitor on the harness bus
// counts them, and the calls of one method, to tell whether a velmorctl run
// reached the bus at all.
class BusWatch
{
public:
  explicit BusWatch(const char *marker) : marker_(marker) {}
  ~BusWatch()
  {
    if (connection_ != nullptr)
    {
      g_dbus_connection_remove_filter(connection_, filter_id_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  BusWatch(const BusWatch &) = delete;
  BusWatch &operator=(const BusWatch &) = delete;

  bool
  start(GError **error)
  {
    connection_ = velmor_test::new_connection(error);
    if (connection_ == nullptr)
      return false;
    filter_id_ = g_dbus_connection_add_filter(connection_, filter, this, nullptr);
    g_autoptr(GVariant) reply
        = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                      g_variant_new("(@asu)", g_variant_new_strv(nullptr, 0), 0u),
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    return reply != nullptr;
  }
  int
  hellos() const
  {
    return hellos_.load();
  }
  int
  markers() const
  {
    return markers_.load();
  }

private:
  // Runs in GDBus's worker thread. Calls seen as a monitor are dropped, so
  // that GDBus never answers them.
  static GDBusMessage *
  filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
  {
    BusWatch *self = static_cast<BusWatch *>(data);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    const char *member = g_dbus_message_get_member(message);
    if (g_strcmp0(member, "Hello") == 0)
      self->hellos_++;
    if (g_strcmp0(member, self->marker_) == 0)
      self->markers_++;
    g_object_unref(message);
    return nullptr;
  }

  const char *marker_;
  GDBusConnection *connection_ = nullptr;
  guint filter_id_ = 0;
  std::atomic<int> hellos_{ 0 };
  std::atomic<int> markers_{ 0 };
};

// Replaces "@BUS@" in args with the harness bus's address.
std::vector<std::string>
on_bus(std::vector<std::string> args)
{
  for (std::string &a : args)
    if (a == "@BUS@")
      a = velmor_test::bus_address();
    else if (a == "--address=@BUS@")
      a = std::string("--address=") + velmor_test::bus_address();
  return args;
}

} // namespace

TEST(Velmorctl, EverySubcommandAnswersInPlainTextAndJson)
{
  std::set<std::string> covered;
  for (const SubcommandCase &c : kSubcommands)
    covered.insert(c.run.args[0]);
  for (const char *line : kHelpLines)
  {
    const std::string name = std::string(line).substr(0, std::string(line).find(' '));
    EXPECT_TRUE(name == "monitor" || name == "help" || covered.count(name) == 1)
        << name << " has no row";
  }
  EXPECT_EQ(covered.size(), 34u);

  for (const SubcommandCase &c : kSubcommands)
    for (bool json : { false, true })
    {
      SCOPED_TRACE(json ? "--json" : "plain");
      ServiceFixture fixture; // a fresh device for every run
      ASSERT_TRUE(fixture.start()) << fixture.service.failure();
      run_step(c.run, json);
      if (!c.check.args.empty())
        run_step(c.check, json);
      if (c.log != nullptr)
      {
        EXPECT_NE(fixture.service.log().find(c.log), std::string::npos)
            << "no \"" << c.log << "\" in\n"
            << fixture.service.log();
      }
      EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
      EXPECT_EQ(fixture.service.log().find("CRITICAL"), std::string::npos);
      EXPECT_EQ(fixture.service.log().find("WARNING"), std::string::npos);
    }
}

TEST(Velmorctl, HelpListsEveryCommandWithItsArguments)
{
  const Outcome o = run({ VELMORCTL_BIN, "--help" });
  EXPECT_EQ(o.status, 0);
  for (const char *line : kHelpLines)
  {
    // The usage line, then a one-line description.
    const size_t at = o.out.find(std::string("\n  ") + line + "\n");
    ASSERT_NE(at, std::string::npos) << line << " missing from\n" << o.out;
    const size_t description = at + strlen(line) + 4;
    EXPECT_EQ(o.out.compare(description, 6, "      "), 0) << line;
    EXPECT_TRUE(g_ascii_isupper(o.out[description + 6])) << line;
  }
  EXPECT_NE(o.out.find("--address ADDR"), std::string::npos);
  EXPECT_NE(o.out.find("--json"), std::string::npos);
}

// The method table's texts as plain text: "%TRUE" reads "true".
std::string
plain_doc(std::string_view text)
{
  std::string out;
  for (size_t i = 0; i < text.size(); i++)
    if (!((text[i] == '%' || text[i] == '#') && i + 1 < text.size()
          && g_ascii_isalpha(text[i + 1])))
      out += text[i];
  for (const char *constant : { "TRUE", "FALSE", "NULL" })
  {
    g_autofree gchar *lower = g_ascii_strdown(constant, -1);
    for (size_t at = out.find(constant); at != std::string::npos; at = out.find(constant, at))
      out.replace(at, strlen(constant), lower);
  }
  return out;
}

// Each method's command says what the method table says of it: its summary
// in --help and in COMMAND --help, and each argument's name and
// description; one command per method.
TEST(Velmorctl, DescriptionsAndArgumentsComeFromTheMethodTable)
{
  const Outcome help = run({ VELMORCTL_BIN, "--help" });
  ASSERT_EQ(help.status, 0);
  std::map<std::string, std::string> listed;  // command -> its line in --help
  std::map<std::string, std::string> by_call; // method -> COMMAND --help
  std::map<std::string, std::string> command_of;
  g_auto(GStrv) lines
      = g_strsplit(help.out.substr(help.out.find("\nCommands:\n")).c_str(), "\n", -1);
  for (gchar **p = lines; *p != nullptr; p++)
    if (g_str_has_prefix(*p, "  ") && g_ascii_islower((*p)[2]) && p[1] != nullptr)
    {
      const std::string name = std::string(*p + 2).substr(0, std::string(*p + 2).find(' '));
      listed[name] = p[1];
      const Outcome o = run({ VELMORCTL_BIN, name, "--help" });
      ASSERT_EQ(o.status, 0) << name;
      const std::string marker = "\nCalls " VELMOR_SERVICE_NAME ".";
      const size_t at = o.out.find(marker);
      if (at == std::string::npos)
        continue; // monitor and help
      const std::string method = o.out.substr(
          at + marker.size(), o.out.find(".\n", at + marker.size()) - at - marker.size());
      EXPECT_EQ(by_call.count(method), 0u) << method << " has two commands";
      by_call[method] = o.out;
      command_of[method] = name;
    }
  EXPECT_EQ(by_call.size(), velmor::kNumMethods);
  for (const velmor::Method &m : velmor::kMethods)
  {
    const std::string method(m.name);
    SCOPED_TRACE(method);
    ASSERT_EQ(by_call.count(method), 1u);
    const std::string &text = by_call[method];
    const std::string summary = plain_doc(m.summary);
    EXPECT_EQ(listed[command_of[method]], "      " + summary);
    EXPECT_NE(text.find("\n\n" + summary + "\nCalls "), std::string::npos) << text;
    for (size_t i = 0; i < m.in.size; i++)
    {
      const velmor::Arg &arg = m.in.items[i];
      if (arg.signature == "b")
        continue; // a command option of velmorctl's own (clear-user-fields)
      const std::string described = " " + plain_doc(arg.doc) + " (" + std::string(arg.name) + ")\n";
      EXPECT_NE(text.find(described), std::string::npos) << described << " not in\n" << text;
    }
  }
}

// Refused before any call, so no service is needed.
TEST(Velmorctl, WrongArgumentsPrintUsageAndExitTwo)
{
  const std::vector<std::vector<std::string>> cases = {
    {},
    { "frobnicate" },
    { "get-user" },
    { "get-user", "alice", "bob" },
    { "iod" },
    { "set-time-of-day", "soon" },
    { "set-time-of-day", "99999999999" },
    { "adj-time", "1" },
    { "add-uid-user", "dave", "", "users", "", "", "-1" },
    { "clear-user-fields", "alice", "--everything" },
    { "get-user", "alice", "--passwd" },
    { "get-user", "al\xffice" },
    { "iod", "start", "--fast" },
    { "monitor", "extra" },
    { "help", "frobnicate" },
    { "help", "get-user", "extra" },
    { "frobnicate", "--help" },
    { "get-user-list", "--address" },
    { "--bogus", "get-user-list" },
    { "--system", "--session", "get-user-list" },
    { "--address", "not-an-address", "get-user-list" },
    { "--address", "", "get-user-list" },
    { "--address=", "get-user-list" },
    { "--timeout", "0", "get-user-list" },
    { "--timeout", "soon", "get-user-list" },
    { "--timeout=86401", "get-user-list" },
    { "get-user-list", "--timeout" },
    { "--password-file", "", "chpasswd-user", "alice", "-" },
    { "chpasswd-user", "alice", "-", "--password-file" },
  };
  for (const auto &args : cases)
  {
    SCOPED_TRACE("velmorctl " + joined(args));
    std::vector<std::string> argv = { VELMORCTL_BIN };
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome o = run(argv, { { "DBUS_SYSTEM_BUS_ADDRESS", kNowhere } });
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(g_str_has_prefix(o.err.c_str(), "velmorctl: ")) << o.err;
    EXPECT_NE(o.err.find("Usage: velmorctl"), std::string::npos) << o.err;
  }
}

// An unknown command names the nearest ones, found by edit distance
// over the names without case, dashes or underscores, so that a C
// function's or a method's name leads to its command; nothing near, no
// guess.
TEST(Velmorctl, UnknownCommandSuggestsTheNearest)
{
  const std::pair<std::vector<std::string>, const char *> cases[] = {
    { { "rtsp-read-config" }, "; did you mean \"rtspread-config\"?\n" },
    { { "velmor_rtsp_read_config" }, "; did you mean \"rtspread-config\"?\n" },
    { { "GetUserList" }, "; did you mean \"get-user-list\"?\n" },
    { { "get-usr" }, "; did you mean \"get-user\"?\n" },
    { { "help", "remove-grop" }, "; did you mean \"remove-group\"?\n" },
    { { "read-serial" }, "; did you mean \"read-serno\"?\n" },
    { { "frobnicate" }, "\n" },
  };
  for (const auto &[args, suggestion] : cases)
  {
    SCOPED_TRACE(joined(args));
    std::vector<std::string> argv = { VELMORCTL_BIN };
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome o = run(argv, { { "DBUS_SYSTEM_BUS_ADDRESS", kNowhere } });
    EXPECT_EQ(o.status, 2);
    const std::string first_line
        = "velmorctl: unknown command \"" + args.back() + "\"" + suggestion;
    EXPECT_TRUE(g_str_has_prefix(o.err.c_str(), first_line.c_str())) << o.err;
  }
}

// The JSON object of an error on stderr: its error name and message, or
// "(not JSON)" when stderr is not one object on one line.
std::pair<std::string, std::string>
json_error(const std::string &err)
{
  g_autoptr(JsonParser) parser = json_parser_new();
  if (err.empty() || err.back() != '\n' || err.find('\n') != err.size() - 1
      || !json_parser_load_from_data(parser, err.c_str(), -1, nullptr))
    return { "(not JSON)", err };
  JsonNode *root = json_parser_get_root(parser);
  if (!JSON_NODE_HOLDS_OBJECT(root))
    return { "(not JSON)", err };
  JsonObject *object = json_node_get_object(root);
  if (json_object_get_size(object) != 2 || !json_object_has_member(object, "error")
      || !json_object_has_member(object, "message"))
    return { "(not JSON)", err };
  return { json_object_get_string_member(object, "error"),
           json_object_get_string_member(object, "message") };
}

// A refusal prints the service's message with the reply's D-Bus name, as
// gdbus does; --json makes it one JSON object on stderr.
TEST(Velmorctl, ServiceErrorsCarryTheirNameAndExitOne)
{
  struct Case
  {
    std::vector<std::string> args;
    const char *name; // after VELMOR_SERVICE_NAME ".Error."
    const char *message;
    const char *input = nullptr; // the secret given as "-"
  };
  const Case cases[] = {
    { { "get-user", "zed" }, "NoSuchUser", "no such user: zed" },
    { { "check-user", "Alice" },
      "InvalidArgs",
      "not a valid user name: \"Alice\" (expected [a-z_][a-z0-9_-]*, at most 32 bytes)" },
    { { "add-user", "alice", "-", "users", "", "" }, "Exists", "user alice already exists", "pw" },
    { { "add-user", "bob", "", "nogroup", "", "" }, "NoSuchGroup", "no such group: nogroup" },
    { { "add-uid-user", "dave", "-", "users", "", "", "0" },
      "InvalidArgs",
      "uid 0 may not be given to a user",
      "pw" },
    { { "get-group", "nogroup" }, "NoSuchGroup", "no such group: nogroup" },
    { { "remove-user", "root" }, "AccessDenied", "the superuser root may not be removed" },
    { { "auth-user-basic", "alice", "-" },
      "AccessDenied",
      "authentication failed for alice",
      "wrong\n" },
    { { "read-log-file", "missing.log" }, "NotFound", "no log file named \"missing.log\"" },
    { { "read-bootblock-param", "nothere" }, "NotFound", "no boot-block parameter named nothere" },
    { { "digest", "alice", "realm" },
      "InvalidArgs",
      "Digest takes [user, realm, ha1] to store credentials or [user] to remove them" },
  };
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  for (const Case &c : cases)
    for (bool json : { false, true })
    {
      std::vector<std::string> args = c.args;
      if (json)
        args.insert(args.begin(), "--json");
      SCOPED_TRACE("velmorctl " + joined(args));
      const std::string name = std::string(VELMOR_SERVICE_NAME ".Error.") + c.name;
      const Outcome o = velmorctl(args, {}, c.input);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      if (json)
      {
        EXPECT_EQ(json_error(o.err), std::make_pair(name, std::string(c.message)));
      }
      else
      {
        EXPECT_EQ(o.err, "velmorctl: " + std::string(c.message) + " [" + name + "]\n");
      }
    }
  EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
}

// The exit status tells the kind of failure, and the name which one: 1 a
// refusal, 2 wrong arguments, 3 no bus or no service, 4 a time-out (see
// VelmorctlHostile); plain and --json alike.
TEST(Velmorctl, ExitStatusAndNameTellTheKindOfFailure)
{
  struct Case
  {
    const char *what;
    std::vector<std::string> args; // after the binary; "@BUS@" is the harness bus
    bool service;                  // velmor-service runs on the harness bus
    int status;
    const char *name;
  };
  // clang-format off
  const Case cases[] = {
    {"a refusal", {"--address", "@BUS@", "get-user", "zed"}, true, 1, VELMOR_SERVICE_NAME ".Error.NoSuchUser"},
    {"a refusal, one-shot", {"--address", "@BUS@", "remove-user", "zed"}, true, 1, VELMOR_SERVICE_NAME ".Error.NoSuchUser"},
    {"wrong arguments", {"get-user"}, false, 2, "org.freedesktop.DBus.Error.InvalidArgs"},
    {"an unknown option", {"--bogus", "get-user-list"}, false, 2, "org.freedesktop.DBus.Error.InvalidArgs"},
    {"no bus, proxy", {"--address", kNowhere, "get-user-list"}, false, 3, "org.freedesktop.DBus.Error.NoServer"},
    {"no bus, one-shot", {"--address", kNowhere, "read-serno"}, false, 3, "org.freedesktop.DBus.Error.NoServer"},
    {"no bus, monitor", {"--address", kNowhere, "monitor"}, false, 3, "org.freedesktop.DBus.Error.NoServer"},
    {"no service, proxy", {"--address", "@BUS@", "get-user-list"}, false, 3, "org.freedesktop.DBus.Error.ServiceUnknown"},
    {"no service, one-shot", {"--address", "@BUS@", "read-serno"}, false, 3, "org.freedesktop.DBus.Error.ServiceUnknown"},
  };
  // clang-format on
  for (const Case &c : cases)
  {
    ServiceFixture fixture;
    if (c.service)
    {
      ASSERT_TRUE(fixture.start()) << fixture.service.failure();
    }
    for (bool json : { false, true })
    {
      std::vector<std::string> argv = { VELMORCTL_BIN };
      for (const std::string &a : c.args)
        argv.push_back(a == "@BUS@" ? velmor_test::bus_address() : a);
      if (json)
        argv.push_back("--json");
      SCOPED_TRACE(std::string(c.what) + ": " + joined(argv));
      const Outcome o = run(argv, { { "DBUS_SYSTEM_BUS_ADDRESS", kNowhere } });
      EXPECT_EQ(o.status, c.status) << o.err;
      EXPECT_EQ(o.out, "");
      if (json)
      {
        EXPECT_EQ(json_error(o.err).first, c.name) << o.err;
      }
      else
      {
        EXPECT_TRUE(g_str_has_prefix(o.err.c_str(), "velmorctl: ")) << o.err;
        const std::string tail = std::string(" [") + c.name + "]\n";
        EXPECT_TRUE(c.status == 2 || g_str_has_suffix(o.err.c_str(), tail.c_str())) << o.err;
        EXPECT_EQ(o.err.find("GDBus.Error"), std::string::npos) << o.err;
      }
    }
    if (c.service)
    {
      EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
    }
  }
}

// Output that did not arrive is no success: a full disk or a closed
// standard output gives exit status 1 and says so, whatever printed it.
TEST(Velmorctl, LostOutputFails)
{
  struct Case
  {
    const char *redirect; // for sh
    const char *reason;
  };
  const Case targets[] = {
    { ">/dev/full", "No space left on device" },
    { ">&-", "Bad file descriptor" },
  };
  const std::vector<std::vector<std::string>> commands = {
    { "get-user-list" }, { "--json", "get-user", "alice" }, { "read-serno" },
    { "--help" },        { "get-user", "--help" },          { "--version" },
  };
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  for (const Case &t : targets)
    for (const auto &args : commands)
    {
      SCOPED_TRACE("velmorctl " + joined(args) + " " + t.redirect);
      const bool json = args[0] == "--json";
      std::vector<std::string> argv
          = { "sh",          "-c",        std::string("exec \"$0\" \"$@\" ") + t.redirect,
              VELMORCTL_BIN, "--address", velmor_test::bus_address() };
      argv.insert(argv.end(), args.begin(), args.end());
      const Outcome o = run(argv);
      EXPECT_EQ(o.status, 1) << o.err;
      const std::string message = std::string("cannot write to standard output: ") + t.reason;
      if (json)
      {
        EXPECT_EQ(json_error(o.err),
                  std::make_pair(std::string("org.freedesktop.DBus.Error.IOError"), message));
      }
      else
      {
        EXPECT_EQ(o.err, "velmorctl: " + message + " [org.freedesktop.DBus.Error.IOError]\n");
      }
    }
  // Nothing to print is nothing lost.
  const Outcome o = run({ "sh", "-c", "exec \"$0\" \"$@\" >&-", VELMORCTL_BIN, "--address",
                          velmor_test::bus_address(), "add-group", "staff" });
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
}

// GIO ignores SIGPIPE, so a monitor whose reader went away sees EPIPE; it
// must end then, not run for ever: "velmorctl monitor | head -1".
TEST(Velmorctl, MonitorEndsWhenItsReaderGoes)
{
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  Child pipeline;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(pipeline.spawn({ "bash", "-c",
                               "\"$0\" --address \"$1\" monitor | head -1; "
                               "echo \"monitor exit ${PIPESTATUS[0]}\"",
                               VELMORCTL_BIN, velmor_test::bus_address() },
                             {}, &error))
      << error->message;
  ASSERT_TRUE(pipeline.wait_for([](const std::string &, const std::string &err)
                                { return err.find("monitoring") != std::string::npos; }))
      << pipeline.err();
  EXPECT_EQ(velmorctl({ "add-group", "staff" }).status, 0);
  EXPECT_EQ(pipeline.wait_exit(), 0) << pipeline.out() << pipeline.err();
  EXPECT_EQ(pipeline.out(), "UserDatabaseUpdated\nmonitor exit 1\n");
  EXPECT_NE(pipeline.err().find("velmorctl: cannot write to standard output: Broken pipe "
                                "[org.freedesktop.DBus.Error.IOError]\n"),
            std::string::npos)
      << pipeline.err();
  EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
}

// The conventions of busctl and gdbus, each row one run of velmorctl on a
// fresh service: help never calls, "--" ends the options, options stand
// after the command too, secrets on standard input must not be empty.
TEST(Velmorctl, CommandLineFollowsBusctlAndGdbusConventions)
{
  // Both versions, as velmorctl(1) promises: its own and the library's.
  const std::string ctl_version = std::string("velmorctl ") + VELMOR_TOOLS_VERSION + "\nlibvelmor "
                                  + std::to_string(VELMOR_VERSION_MAJOR) + "."
                                  + std::to_string(VELMOR_VERSION_MINOR) + "."
                                  + std::to_string(VELMOR_VERSION_MICRO)
                                  + "\nservice " VELMOR_SERVICE_NAME " at " VELMOR_OBJECT_PATH "\n";
  const std::string nowhere_reason = std::string("velmorctl: Failed to get velmor proxy: Failed to "
                                                 "connect to bus at ")
                                     + kNowhere + ": ";
  const char *const kEmpty = "from standard input refused: it is empty";
  struct Case
  {
    std::vector<std::string> args; // after the binary; "@BUS@" is the harness bus
    const char *stdin_text;        // nullptr: an empty standard input
    bool env_nowhere;              // DBUS_SYSTEM_BUS_ADDRESS points where no bus is
    int status;
    std::string out; // stdout starts with it
    std::string err; // stderr starts with it ("": stderr is empty)
    const char *log; // a line the service logs, or nullptr
    bool calls;      // whether it reaches the harness bus
  };
  const std::string brp = "Usage: velmorctl [OPTIONS] add-bootblock-param NAME VALUE\n\n"
                          "Sets a parameter of the device's boot block, adding it when it is "
                          "new.\nCalls " VELMOR_SERVICE_NAME ".AddBootblockParam.\n";
  const std::string global = "Usage: velmorctl [OPTIONS] COMMAND [ARG...]\n";
  // clang-format off
  const Case cases[] = {
    // COMMAND --help, COMMAND -h and help COMMAND: the usage, no call.
    {{"update-release-file", "--help"}, nullptr, false, 0, "Usage: velmorctl [OPTIONS] update-release-file STR\n\nUpdates the device's release file with a reset string.\n", "", nullptr, false},
    {{"iod", "--help"}, nullptr, false, 0, "Usage: velmorctl [OPTIONS] iod ARG...\n\nPasses a request to the device's I/O daemon.\n", "", nullptr, false},
    {{"iod", "start", "-h"}, nullptr, false, 0, "Usage: velmorctl [OPTIONS] iod ARG...\n", "", nullptr, false},
    {{"add-bootblock-param", "k", "--help"}, nullptr, false, 0, brp, "", nullptr, false},
    {{"add-bootblock-param", "k", "-h"}, nullptr, false, 0, brp, "", nullptr, false},
    {{"help", "add-bootblock-param"}, nullptr, false, 0, brp, "", nullptr, false},
    {{"--address", "@BUS@", "add-bootblock-param", "--help"}, nullptr, false, 0, brp, "", nullptr, false},
    {{"add-user", "bob", "-", "users", "", "Bob", "--help"}, nullptr, false, 0, "Usage: velmorctl [OPTIONS] add-user USER PASSWD", "", nullptr, false},
    {{"help"}, nullptr, false, 0, global, "", nullptr, false},
    {{"-h"}, nullptr, false, 0, global, "", nullptr, false},
    // --version: no call either.
    {{"--version"}, nullptr, false, 0, ctl_version, "", nullptr, false},
    // "--" ends the options.
    {{"iod", "--", "--fast"}, nullptr, false, 0, "", "", "simulated: Iod with 1 argument(s)", true},
    {{"add-bootblock-param", "--", "k", "--help"}, nullptr, false, 0, "", "", "boot-block parameter k set", true},
    {{"adj-time", "-2", "-500"}, nullptr, false, 0, "", "", "simulated: adjust the clock by -2 s -500 us", true},
    // Options after the command.
    {{"get-user", "alice", "--json"}, nullptr, false, 0, R"({"passwd":true,"primary_grp":"users")", "", nullptr, true},
    {{"get-user-list", "--address", "@BUS@"}, nullptr, true, 0, "alice\nroot\n", "", nullptr, true},
    {{"read-serno", "--address=@BUS@"}, nullptr, true, 0, "VLM-TEST-0001\n", "", nullptr, true},
    {{"clear-user-fields", "--comment", "alice"}, nullptr, false, 0, "", "", "user alice: fields cleared (password no, secondary groups no, comment yes)", true},
    // A secret from standard input: empty is refused before any call.
    {{"add-user", "bob", "-", "users", "", "x"}, nullptr, false, 2, "", "velmorctl: PASSWD " + std::string(kEmpty), nullptr, false},
    {{"add-user", "bob", "-", "users", "", "x"}, "\n", false, 2, "", "velmorctl: PASSWD " + std::string(kEmpty), nullptr, false},
    {{"add-uid-user", "bob", "-", "users", "", "x", "4000"}, "\r\n", false, 2, "", "velmorctl: PASSWD " + std::string(kEmpty), nullptr, false},
    {{"add-system-user", "svc", "-", "users", "", "/bin/false", "S"}, "", false, 2, "", "velmorctl: PASSWD " + std::string(kEmpty), nullptr, false},
    {{"modify-user", "alice", "-", "", "", "", ""}, "", false, 2, "", "velmorctl: PASSWD " + std::string(kEmpty), nullptr, false},
    {{"chpasswd-user", "alice", "-"}, "\nsecond line\n", false, 2, "", "velmorctl: PASSWD " + std::string(kEmpty), nullptr, false},
    {{"auth-user-basic", "alice", "-"}, "", false, 2, "", "velmorctl: PASSWORD " + std::string(kEmpty), nullptr, false},
    {{"digest", "root", "cams", "-"}, "", false, 2, "", "velmorctl: HA1 " + std::string(kEmpty), nullptr, false},
    // The HA1 of digest may come from standard input like a password.
    {{"digest", "root", "cams", "-"}, "0123456789abcdef0123456789abcdef\n", false, 0, "", "", "user root: digest credentials stored for realm \"cams\"", true},
    // No proxy: velmorctl says why, for one-shot and proxy commands alike.
    {{"--address", kNowhere, "read-serno"}, nullptr, false, 3, "", nowhere_reason, nullptr, false},
    {{"read-serno"}, nullptr, true, 3, "", nowhere_reason, nullptr, false},
    {{"set-time-of-day", "1700000000"}, nullptr, true, 3, "", nowhere_reason, nullptr, false},
    {{"get-user-list", "--address", kNowhere}, nullptr, false, 3, "", nowhere_reason, nullptr, false},
  };
  // clang-format on
  BusWatch watch("Ping");
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(watch.start(&error)) << error->message;
  g_autoptr(GDBusConnection) probe = velmor_test::new_connection(&error);
  ASSERT_NE(probe, nullptr) << error->message;
  for (const Case &c : cases)
  {
    const std::vector<std::string> args = on_bus(c.args);
    SCOPED_TRACE("velmorctl " + joined(args) + (c.env_nowhere ? " (system bus nowhere)" : ""));
    ServiceFixture fixture;
    ASSERT_TRUE(fixture.start()) << fixture.service.failure();
    // The monitor may not have read the service's own Hello yet: a marker
    // call of ours, once seen, says it has.
    const int seen = watch.markers();
    ASSERT_TRUE(ping(probe, &error)) << error->message;
    ASSERT_TRUE(velmor_test::spin_until([&] { return watch.markers() > seen; }, 10000));
    const int hellos = watch.hellos();

    std::vector<std::string> argv = { VELMORCTL_BIN };
    argv.insert(argv.end(), args.begin(), args.end());
    Env env;
    if (c.env_nowhere)
      env.push_back({ "DBUS_SYSTEM_BUS_ADDRESS", kNowhere });
    const Outcome o = run(argv, env, c.stdin_text != nullptr ? c.stdin_text : "");
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_TRUE(g_str_has_prefix(o.out.c_str(), c.out.c_str())) << o.out;
    if (c.err.empty())
    {
      EXPECT_EQ(o.err, "");
    }
    else
    {
      EXPECT_TRUE(g_str_has_prefix(o.err.c_str(), c.err.c_str())) << o.err;
    }
    if (c.log != nullptr)
    {
      EXPECT_NE(fixture.service.log().find(c.log), std::string::npos) << fixture.service.log();
    }

    // A marker call after the run: once the monitor has seen it, it has
    // seen every connection the run made. velmorctl never pings, so the
    // run's own calls cannot pass for the marker.
    const int markers = watch.markers();
    ASSERT_TRUE(ping(probe, &error)) << error->message;
    ASSERT_TRUE(velmor_test::spin_until([&] { return watch.markers() > markers; }, 10000));
    const int connections = watch.hellos() - hellos;
    if (c.calls)
    {
      EXPECT_GT(connections, 0);
    }
    else
    {
      EXPECT_EQ(connections, 0) << "velmorctl reached the bus";
    }
    EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
  }
}

// A secret comes from standard input or from --password-file, never from
// the command line, where every local user can read it in /proc; "" is no
// secret and keeps its meaning. One service for all rows, in order.
TEST(Velmorctl, SecretsComeFromStandardInputOrAFileNeverTheCommandLine)
{
  const std::string visible = " on the command line are visible to other users; give - to read "
                              "it from standard input, or --password-file FILE\n";
  const std::string passwd = "velmorctl: PASSWD on the command line refused: passwords" + visible;
  const std::string password
      = "velmorctl: PASSWORD on the command line refused: passwords" + visible;
  const std::string ha1 = "velmorctl: HA1 on the command line refused: HA1 values" + visible;
  const std::string none
      = "velmorctl: --password-file reads the secret argument given as \"-\", and there is none\n";
  const std::string alice = kAlicePassword;
  struct Case
  {
    std::vector<std::string> args;        // "@FILE@" is a file that holds file_text
    std::optional<std::string> file_text; // none: there is no such file
    const char *stdin_text;
    int status;
    std::string err; // stderr starts with it ("@FILE@" replaced too); "": empty
    const char *out; // stdout, or nullptr
    const char *log; // what the service logs for the call, or nullptr
  };
  // clang-format off
  const Case cases[] = {
    // A literal secret: refused before anything is read or called.
    {{"add-user", "bob", "pw-bob", "users", "", "Bob"}, std::nullopt, nullptr, 2, passwd, "", nullptr},
    {{"add-uid-user", "bob", "pw-bob", "users", "", "Bob", "4000"}, std::nullopt, nullptr, 2, passwd, "", nullptr},
    {{"add-system-user", "svc", "pw-svc", "users", "", "/bin/false", "S"}, std::nullopt, nullptr, 2, passwd, "", nullptr},
    {{"modify-user", "alice", "pw-new", "", "", "", ""}, std::nullopt, nullptr, 2, passwd, "", nullptr},
    {{"chpasswd-user", "alice", "pw-new"}, std::nullopt, "pw-stdin\n", 2, passwd, "", nullptr},
    {{"auth-user-basic", "alice", alice}, std::nullopt, nullptr, 2, password, "", nullptr},
    {{"digest", "root", "cams", kHa1}, std::nullopt, nullptr, 2, ha1, "", nullptr},
    // --password-file: the first line of the file is the argument "-".
    {{"auth-user-basic", "alice", "-", "--password-file", "@FILE@"}, alice + "\nsecond line\n", nullptr, 0, "", "", "authentication of alice succeeded"},
    {{"--password-file=@FILE@", "auth-user-basic", "alice", "-"}, alice, "wrong\n", 0, "", "", "authentication of alice succeeded"},
    {{"--password-file", "@FILE@", "digest", "root", "cams", "-"}, kHa1 + "\r\n", nullptr, 0, "", "", "user root: digest credentials stored"},
    {{"chpasswd-user", "alice", "-", "--password-file", "@FILE@"}, "", nullptr, 2, "velmorctl: PASSWD from @FILE@ refused: it is empty\n", "", nullptr},
    {{"chpasswd-user", "alice", "-", "--password-file", "@FILE@"}, "\npw-second-line\n", nullptr, 2, "velmorctl: PASSWD from @FILE@ refused: it is empty\n", "", nullptr},
    {{"chpasswd-user", "alice", "-", "--password-file", "@FILE@"}, std::nullopt, nullptr, 2, "velmorctl: cannot open the password file @FILE@: No such file or directory\n", "", nullptr},
    {{"get-user", "alice", "--password-file", "@FILE@"}, "pw\n", nullptr, 2, none, "", nullptr},
    {{"digest", "root", "--password-file", "@FILE@"}, "pw\n", nullptr, 2, none, "", nullptr},
    {{"modify-user", "alice", "", "", "", "", "A", "--password-file", "@FILE@"}, "pw\n", nullptr, 2, none, "", nullptr},
    // "" is no secret: a new user without a password, a password kept.
    {{"add-user", "bob", "", "users", "", "Bob"}, std::nullopt, nullptr, 0, "", "", "user bob added"},
    {{"get-user", "bob"}, std::nullopt, nullptr, 0, "", "passwd: no\nprimary_grp: users\nsecondary_grps: (none)\ncomment: Bob\nuser_id: 1001\n", nullptr},
    {{"modify-user", "alice", "", "", "", "", "Alice B."}, std::nullopt, nullptr, 0, "", "", "user alice modified"},
    {{"auth-user-basic", "alice", "-"}, std::nullopt, kAlicePassword, 0, "", "", "authentication of alice succeeded"},
  };
  // clang-format on
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  int row = 0;
  for (const Case &c : cases)
  {
    TempDir dir;
    const std::string name = "secret-" + std::to_string(row++);
    const std::string file = dir.file(name);
    if (c.file_text)
      dir.write(name, *c.file_text);
    auto with_file = [&](std::string text)
    {
      for (size_t at; (at = text.find("@FILE@")) != std::string::npos;)
        text.replace(at, 6, file);
      return text;
    };
    std::vector<std::string> args;
    for (const std::string &a : c.args)
      args.push_back(with_file(a));
    SCOPED_TRACE("velmorctl " + joined(args));
    const size_t logged = fixture.service.log().size();
    const Outcome o = velmorctl(args, {}, c.stdin_text != nullptr ? c.stdin_text : "");
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.err.empty())
    {
      EXPECT_EQ(o.err, "");
    }
    else
    {
      const std::string head = with_file(c.err);
      EXPECT_TRUE(g_str_has_prefix(o.err.c_str(), head.c_str())) << o.err;
    }
    if (c.out != nullptr)
    {
      EXPECT_EQ(o.out, c.out);
    }
    if (c.log != nullptr)
    {
      EXPECT_NE(fixture.service.log().find(c.log, logged), std::string::npos)
          << fixture.service.log().substr(logged);
    }
  }
  EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
}

// The library says only "Failed to get velmor proxy"; velmorctl adds the
// reason that GIO and the bus give, here a service whose activation fails.
// The daemons answer that failure differently: dbus-daemon with an error of
// its own, so GIO makes no proxy; dbus-broker with ServiceUnknown, which GIO
// takes for a name that may still appear, so the proxy is made and the call
// fails with the bus's answer.
TEST(Velmorctl, NoProxyNamesTheReasonWhenActivationFails)
{
  TempDir dir;
  dir.write(VELMOR_SERVICE_NAME ".service",
            "[D-BUS Service]\nName=" VELMOR_SERVICE_NAME "\nExec=/bin/false\n");
  Child daemon;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(start_activating_bus(dir, "unix:dir=" + dir.path(), &daemon, &error))
      << (error != nullptr ? error->message : daemon.err());
  const std::string address = daemon.out().substr(0, daemon.out().find('\n'));

  struct Answer
  {
    const char *daemon;
    const char *activation_error; // the bus's answer to StartServiceByName
    bool no_proxy;                // whether GIO makes no proxy of it
  };
  const Answer answers[] = {
    { "dbus-daemon", "org.freedesktop.DBus.Error.Spawn.ChildExited", true },
    { "dbus-broker", "org.freedesktop.DBus.Error.ServiceUnknown", false },
  };
  const Answer *answer = nullptr;
  for (const Answer &a : answers)
    if (g_str_equal(a.daemon, velmor_test::bus_daemon_name()))
      answer = &a;
  ASSERT_NE(answer, nullptr);

  g_autoptr(GDBusConnection) connection = velmor_test::connect_to(address.c_str(), &error);
  ASSERT_NE(connection, nullptr) << error->message;
  g_autoptr(GVariant) started = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "StartServiceByName", g_variant_new("(su)", VELMOR_SERVICE_NAME, 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_EQ(started, nullptr);
  g_autofree gchar *name = g_dbus_error_get_remote_error(error);
  EXPECT_STREQ(name, answer->activation_error);

  for (const char *command : { "read-serno", "get-user-list" })
  {
    SCOPED_TRACE(command);
    const Outcome o = run({ VELMORCTL_BIN, "--address", address, command });
    EXPECT_EQ(o.status, 3); // no service
    EXPECT_EQ(o.out, "");
    if (answer->no_proxy)
    {
      EXPECT_TRUE(g_str_has_prefix(o.err.c_str(),
                                   "velmorctl: Failed to get velmor proxy: Error "
                                   "calling StartServiceByName for " VELMOR_SERVICE_NAME ": "))
          << o.err;
    }
    else
    {
      EXPECT_TRUE(g_str_has_prefix(o.err.c_str(), "velmorctl: ")) << o.err;
      EXPECT_EQ(o.err.find("Failed to get velmor proxy"), std::string::npos) << o.err;
    }
  }
  daemon.stop(SIGTERM);
}

// A service file starts velmor-service on the first call, on either daemon
// (dbus-broker hands the start to systemd's manager, which the harness's
// velmor-test-broker stands in for).
TEST(Velmorctl, ActivationStartsTheServiceForTheFirstCall)
{
  TempDir dir;
  dir.write("state.ini", test_state_text());
  g_mkdir(dir.file("logs").c_str(), 0755);
  const std::string address = "unix:path=" + dir.file("bus");
  dir.write(VELMOR_SERVICE_NAME ".service",
            "[D-BUS Service]\nName=" VELMOR_SERVICE_NAME "\nExec=" VELMOR_SERVICE_BIN " --address "
                + address + " --state " + dir.file("state.ini") + "\n");
  Child daemon;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(start_activating_bus(dir, address, &daemon, &error))
      << (error != nullptr ? error->message : daemon.err());

  const Outcome o = run({ VELMORCTL_BIN, "--address", address, "read-serno" });
  EXPECT_EQ(o.status, 0) << o.err << daemon.err();
  EXPECT_EQ(o.out, "VLM-TEST-0001\n");
  daemon.stop(SIGTERM);
}

// The one-shot functions use the system bus, so --session and --address
// must redirect it; a proxy command and a one-shot command per row.
TEST(Velmorctl, BusOptionsChooseTheBus)
{
  struct Case
  {
    std::vector<std::string> options;
    std::string system_bus, session_bus;
    int status;
  };
  const std::string bus = velmor_test::bus_address();
  const Case cases[] = {
    { {}, bus, kNowhere, 0 },
    { { "--system" }, bus, kNowhere, 0 },
    { { "--system" }, kNowhere, bus, 3 },
    { { "--session" }, kNowhere, bus, 0 },
    { { "--session" }, bus, kNowhere, 3 },
    { { "--address", bus }, kNowhere, kNowhere, 0 },
    { { "--address=" + bus }, kNowhere, kNowhere, 0 },
    { { "--address", kNowhere }, bus, bus, 3 },
  };
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  for (const Case &c : cases)
    for (const char *command : { "read-serno", "get-group-list" })
    {
      std::vector<std::string> argv = { VELMORCTL_BIN };
      argv.insert(argv.end(), c.options.begin(), c.options.end());
      argv.push_back(command);
      SCOPED_TRACE(joined(argv) + " system=" + c.system_bus + " session=" + c.session_bus);
      const Outcome o = run(argv, { { "DBUS_SYSTEM_BUS_ADDRESS", c.system_bus },
                                    { "DBUS_SESSION_BUS_ADDRESS", c.session_bus } });
      EXPECT_EQ(o.status, c.status) << o.err;
      if (c.status == 0)
      {
        EXPECT_EQ(o.out, std::string(command) == "read-serno" ? "VLM-TEST-0001\n"
                                                              : "audio\nroot\nusers\nvideo\n");
      }
    }
  EXPECT_EQ(fixture.service.stop(), 0);
}

// The signal has one name in plain and JSON output; --timestamps puts the
// time before it (ISO 8601, UTC) or in a member of its own.
TEST(Velmorctl, MonitorPrintsEveryUserDatabaseUpdate)
{
#define VELMOR_TEST_ISO8601 "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z"
  struct Case
  {
    std::vector<std::string> options; // before and after "monitor"
    const char *line;                 // a regular expression for each line
  };
  const Case cases[] = {
    { { "monitor" }, "UserDatabaseUpdated" },
    { { "--json", "monitor" }, "\\{\"signal\":\"UserDatabaseUpdated\"\\}" },
    { { "monitor", "--timestamps" }, VELMOR_TEST_ISO8601 " UserDatabaseUpdated" },
    { { "--json", "monitor", "--timestamps" },
      "\\{\"signal\":\"UserDatabaseUpdated\",\"timestamp\":\"" VELMOR_TEST_ISO8601 "\"\\}" },
  };
#undef VELMOR_TEST_ISO8601
  for (const Case &c : cases)
  {
    SCOPED_TRACE(joined(c.options));
    ServiceFixture fixture;
    ASSERT_TRUE(fixture.start()) << fixture.service.failure();

    Child monitor;
    std::vector<std::string> argv = { VELMORCTL_BIN, "--address", velmor_test::bus_address() };
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(monitor.spawn(argv, {}, &error)) << error->message;
    ASSERT_TRUE(monitor.wait_for([](const std::string &, const std::string &err)
                                 { return err.find("monitoring") != std::string::npos; }))
        << monitor.err();

    // Whether out is n lines, each of the expected form.
    auto has_lines = [&](const std::string &out, size_t n)
    {
      g_auto(GStrv) lines = g_strsplit(out.c_str(), "\n", -1);
      if (g_strv_length(lines) != n + 1 || lines[n][0] != '\0')
        return false;
      const std::string anchored = std::string("^") + c.line + "$";
      for (size_t i = 0; i < n; i++)
        if (!g_regex_match_simple(anchored.c_str(), lines[i], G_REGEX_DEFAULT,
                                  G_REGEX_MATCH_DEFAULT))
          return false;
      return true;
    };
    auto lines = [&](size_t n)
    {
      return monitor.wait_for([&](const std::string &out, const std::string &)
                              { return has_lines(out, n); });
    };
    EXPECT_EQ(velmorctl({ "add-group", "staff" }).status, 0);
    EXPECT_TRUE(lines(1)) << monitor.out();
    // Not a user-database change, and a refused change: no line.
    EXPECT_EQ(velmorctl({ "add-bootblock-param", "bootdelay", "1" }).status, 0);
    EXPECT_EQ(velmorctl({ "add-group", "staff" }).status, 1);
    EXPECT_EQ(velmorctl({ "remove-user", "alice" }).status, 0);
    EXPECT_TRUE(lines(2)) << monitor.out();

    EXPECT_EQ(monitor.stop(SIGINT), 0) << monitor.err();
    EXPECT_TRUE(has_lines(monitor.out(), 2)) << monitor.out();
    EXPECT_EQ(fixture.service.stop(), 0);
  }
}

// Passwords on standard input and in a password file, right and wrong,
// with every debug message on: none appears in any output or in the
// service's log, and neither does a hash.
TEST(Velmorctl, PasswordsNeverAppearInAnyOutput)
{
  const char *const p1 = "Pw1-unique-7f3a9c";
  const char *const p2 = "Pw2-unique-b81e04";
  const char *const p3 = "Pw3-unique-c55d21";
  const Env debug = { { "G_MESSAGES_DEBUG", "all" } };
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start(debug)) << fixture.service.failure();
  TempDir dir;
  dir.write("p3", std::string(p3) + "\n");
  const std::string p3_file = dir.file("p3");

  struct Call
  {
    std::vector<std::string> args;
    const char *stdin_text;
    int status;
  };
  const Call calls[] = {
    { { "add-user", "bob", "-", "users", "", "Bob" }, p1, 0 },
    { { "auth-user-basic", "bob", "-" }, p1, 0 },
    { { "chpasswd-user", "bob", "-" }, p2, 0 },
    { { "auth-user-basic", "bob", "-" }, p2, 0 },
    { { "--json", "auth-user-basic", "bob", "-" }, p1, 1 },
    { { "auth-user-basic", "bob", "-", "--password-file", p3_file }, nullptr, 1 },
    { { "modify-user", "bob", "-", "", "", "", "", "--password-file", p3_file }, nullptr, 0 },
    { { "auth-user-basic", "bob", "-" }, p3, 0 },
    { { "add-uid-user", "carol", "-", "users", "", "Carol", "4000" }, p1, 0 },
    { { "add-system-user", "svc", "-", "users", "", "/bin/false", "S" }, p2, 0 },
    { { "auth-user-basic", "carol", "-" }, p1, 0 },
    { { "auth-user-basic", "zed", "-" }, p2, 1 },
    { { "auth-user-basic", "zed", p2 }, nullptr, 2 }, // refused unread
    { { "get-user", "bob" }, nullptr, 0 },
    { { "--json", "get-user", "carol" }, nullptr, 0 },
  };
  std::string everything;
  for (const Call &c : calls)
  {
    SCOPED_TRACE("velmorctl " + joined(c.args));
    const Outcome o = velmorctl(c.args, debug, c.stdin_text);
    EXPECT_EQ(o.status, c.status) << o.err;
    everything += o.out + o.err;
  }
  EXPECT_EQ(fixture.service.stop(), 0);
  everything += fixture.service.log();
  for (const char *secret : { p1, p2, p3, "$y$", "$6$" })
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in\n" << everything;
  EXPECT_NE(fixture.service.log().find("authentication of bob succeeded"), std::string::npos);
}
