// SPDX-License-Identifier: LGPL-2.1-or-later
// The deployment files: the introspection XML made at build time equals what
// an exported skeleton says about itself, and the system bus policy lets
// only root own the name and only root and the client group call it.
#include "harness.hpp"
#include "tools_support.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmor_tools_test;

namespace
{

// A canonical text of an interface in which an empty list and a NULL list
// read alike (the XML parser makes the former, static records the latter).
std::string
describe(const GDBusInterfaceInfo *info)
{
  std::string s = std::string("interface ") + info->name + "\n";
  auto annotations = [&](GDBusAnnotationInfo *const *list, const char *indent)
  {
    for (; list != nullptr && *list != nullptr; list++)
    {
      s += std::string(indent) + "@" + (*list)->key + "=" + (*list)->value + "\n";
      for (GDBusAnnotationInfo *const *a = (*list)->annotations; a != nullptr && *a != nullptr; a++)
        s += std::string(indent) + "  @" + (*a)->key + "=" + (*a)->value + "\n";
    }
  };
  auto args = [&](GDBusArgInfo *const *list, const char *dir)
  {
    for (; list != nullptr && *list != nullptr; list++)
    {
      s += std::string("  ") + dir + " " + (*list)->name + " " + (*list)->signature + "\n";
      annotations((*list)->annotations, "    ");
    }
  };
  annotations(info->annotations, "  ");
  for (GDBusMethodInfo *const *m = info->methods; m != nullptr && *m != nullptr; m++)
  {
    s += std::string("method ") + (*m)->name + "\n";
    annotations((*m)->annotations, "  ");
    args((*m)->in_args, "in");
    args((*m)->out_args, "out");
  }
  for (GDBusSignalInfo *const *sig = info->signals; sig != nullptr && *sig != nullptr; sig++)
  {
    s += std::string("signal ") + (*sig)->name + "\n";
    annotations((*sig)->annotations, "  ");
    args((*sig)->args, "arg");
  }
  for (GDBusPropertyInfo *const *p = info->properties; p != nullptr && *p != nullptr; p++)
  {
    s += std::string("property ") + (*p)->name + " " + (*p)->signature + " "
         + std::to_string(int((*p)->flags)) + "\n";
    annotations((*p)->annotations, "  ");
  }
  return s;
}

std::string
live_introspection()
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) service = velmor_test::new_connection(&error);
  g_autoptr(GDBusConnection) client = velmor_test::new_connection(&error);
  if (service == nullptr || client == nullptr)
    return {};
  g_autoptr(Velmor) skeleton = velmor__skeleton_new();
  if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), service,
                                        VELMOR_OBJECT_PATH, &error))
    return {};
  GVariant *reply = nullptr;
  g_dbus_connection_call(
      client, g_dbus_connection_get_unique_name(service), VELMOR_OBJECT_PATH,
      "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject *source, GAsyncResult *res, gpointer out)
      {
        *static_cast<GVariant **>(out)
            = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
      },
      &reply);
  velmor_test::spin_until([&] { return reply != nullptr; });
  g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton));
  if (reply == nullptr)
    return {};
  const char *xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  std::string text = xml;
  g_variant_unref(reply);
  return text;
}

} // namespace

TEST(InterfaceXml, TheBuildTimeFileEqualsLiveIntrospectionOfASkeleton)
{
  g_autofree gchar *file_xml = nullptr;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(g_file_get_contents(VELMOR_INTERFACE_XML, &file_xml, nullptr, &error))
      << error->message;
  g_autoptr(GDBusNodeInfo) file_node = g_dbus_node_info_new_for_xml(file_xml, &error);
  ASSERT_NE(file_node, nullptr) << error->message;
  ASSERT_NE(file_node->interfaces, nullptr);
  ASSERT_NE(file_node->interfaces[0], nullptr);
  EXPECT_EQ(file_node->interfaces[1], nullptr) << "one interface only";
  EXPECT_TRUE(file_node->nodes == nullptr || file_node->nodes[0] == nullptr);

  const std::string live_xml = live_introspection();
  ASSERT_FALSE(live_xml.empty());
  g_autoptr(GDBusNodeInfo) live_node = g_dbus_node_info_new_for_xml(live_xml.c_str(), &error);
  ASSERT_NE(live_node, nullptr) << error->message;
  const GDBusInterfaceInfo *live
      = g_dbus_node_info_lookup_interface(live_node, VELMOR_SERVICE_NAME);
  ASSERT_NE(live, nullptr) << live_xml;

  const std::string from_file = describe(file_node->interfaces[0]);
  EXPECT_EQ(from_file, describe(live));
  // And both are the library's own records.
  EXPECT_EQ(from_file, describe(velmor__interface_info()));
  EXPECT_NE(from_file.find("method GetNetworkSpeedDuplex\n"), std::string::npos);
  EXPECT_NE(from_file.find("signal UserDatabaseUpdated\n"), std::string::npos);
}

// The file's elements, its comments left out, are byte for byte what GIO
// writes for the library's records: the build-time writer reads the method
// table, not the records, and must not drift from them.
TEST(InterfaceXml, TheBuildTimeFileIsGiosRenderingOfTheLibraryRecords)
{
  g_autofree gchar *file_xml = nullptr;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(g_file_get_contents(VELMOR_INTERFACE_XML, &file_xml, nullptr, &error))
      << error->message;
  std::string elements;
  for (std::string_view rest = file_xml; !rest.empty();)
  {
    const std::size_t open = rest.find("<!--");
    elements += rest.substr(0, open);
    if (open == std::string_view::npos)
      break;
    const std::size_t close = rest.find("-->", open);
    ASSERT_NE(close, std::string_view::npos) << "an unterminated comment";
    // The comment and the indentation and line end that carry it.
    while (!elements.empty() && elements.back() == ' ')
      elements.pop_back();
    rest = rest.substr(close + 3);
    if (!rest.empty() && rest.front() == '\n')
      rest.remove_prefix(1);
  }

  g_autoptr(GString) expected = g_string_new(
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n");
  g_dbus_interface_info_generate_xml(velmor__interface_info(), 2, expected);
  g_string_append(expected, "</node>\n");
  EXPECT_EQ(elements, expected->str);
}

namespace
{

// Every <allow> of the policy names the service: own= or send_destination=.
struct PolicyScan
{
  std::vector<std::string> problems;
  int allows = 0;
};

void
scan_element(GMarkupParseContext *, const gchar *element, const gchar **names, const gchar **values,
             gpointer data, GError **)
{
  PolicyScan *scan = static_cast<PolicyScan *>(data);
  if (g_strcmp0(element, "allow") != 0)
    return;
  scan->allows++;
  bool bound = false;
  for (int i = 0; names[i] != nullptr; i++)
  {
    const bool names_service = g_strcmp0(values[i], VELMOR_SERVICE_NAME) == 0;
    if ((g_strcmp0(names[i], "own") == 0 || g_strcmp0(names[i], "send_destination") == 0)
        && names_service)
      bound = true;
    else if (g_str_has_prefix(names[i], "receive_") || g_strcmp0(names[i], "own_prefix") == 0
             || g_strcmp0(names[i], "eavesdrop") == 0 || g_strcmp0(names[i], "user") == 0
             || g_strcmp0(names[i], "group") == 0)
      scan->problems.push_back(std::string("allow with ") + names[i]);
  }
  if (!bound)
    scan->problems.push_back("an allow rule not bound to " VELMOR_SERVICE_NAME);
}

std::string
read_text(const char *path)
{
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path, &text, &len, nullptr))
    return {};
  return std::string(text, len);
}

// The account the system bus runs as: Debian's messagebus (from
// dbus-system-bus-common), when we are root and it exists; no client of the
// tests is that account, which both daemons trust as they trust root. Empty:
// the bus runs as we do.
std::string
bus_account()
{
  if (getuid() != 0 || getpwnam("messagebus") == nullptr)
    return {};
  return "messagebus";
}

// A system-type bus as Debian's system.conf sets it up (deny by default, the
// daemon dropping to its own account), with one policy file included;
// listens in its own folder.
class PolicyBus
{
public:
  bool
  start(const std::string &policy_text)
  {
    // The daemon's folder and files must be readable (and the folder
    // writable) for its account, whatever the build tree allows.
    const std::string account = bus_account();
    chmod(dir_.path().c_str(), 0755);
    if (!account.empty())
    {
      const struct passwd *pw = getpwnam(account.c_str());
      if (pw == nullptr || chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
        return false;
    }
    dir_.write("policy.conf", policy_text);
    dir_.write(
        "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
            + (account.empty() ? "" : "  <user>" + account + "</user>\n")
            + "  <listen>unix:path=" + dir_.file("system_bus_socket")
            + "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow user=\"*\"/>\n"
              "    <deny own=\"*\"/>\n"
              "    <deny send_type=\"method_call\"/>\n"
              "    <allow send_type=\"signal\"/>\n"
              "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
              "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
              "    <allow receive_type=\"method_call\"/>\n"
              "    <allow receive_type=\"method_return\"/>\n"
              "    <allow receive_type=\"error\"/>\n"
              "    <allow receive_type=\"signal\"/>\n"
              "    <allow send_destination=\"org.freedesktop.DBus\"\n"
              "           send_interface=\"org.freedesktop.DBus\"/>\n"
              "  </policy>\n"
              "  <policy user=\"root\">\n"
              "    <allow send_destination=\"org.freedesktop.DBus\"\n"
              "           send_interface=\"org.freedesktop.DBus.Monitoring\"/>\n"
              "  </policy>\n"
              "  <include>"
            + dir_.file("policy.conf")
            + "</include>\n"
              "</busconfig>\n");
    chmod(dir_.file("policy.conf").c_str(), 0644);
    chmod(dir_.file("bus.conf").c_str(), 0644);
    g_autoptr(GError) error = nullptr;
    if (!daemon_.spawn({ velmor_test::bus_daemon(), "--config-file=" + dir_.file("bus.conf"),
                         "--nofork", "--print-address=1" },
                       {}, &error))
      return false;
    if (!daemon_.wait_for([](const std::string &out, const std::string &)
                          { return out.find('\n') != std::string::npos; }))
      return false;
    address_ = daemon_.out().substr(0, daemon_.out().find('\n'));
    return true;
  }
  const std::string &
  address() const
  {
    return address_;
  }
  std::string
  log() const
  {
    return daemon_.err();
  }

private:
  TempDir dir_;
  Child daemon_;
  std::string address_;
};

// How to run a program as a user that is not root (empty: we already are).
bool
unprivileged_prefix(const char *user, const char *group, std::vector<std::string> &prefix)
{
  if (getuid() != 0)
  {
    prefix.clear();
    return true;
  }
  g_autofree gchar *setpriv = g_find_program_in_path("setpriv");
  if (setpriv == nullptr || getpwnam(user) == nullptr || getgrnam(group) == nullptr)
    return false;
  prefix = { "setpriv", std::string("--reuid=") + user, std::string("--regid=") + group,
             "--init-groups", "--" };
  return true;
}

std::vector<std::string>
gdbus_call(const std::vector<std::string> &prefix, const std::string &address,
           const std::string &dest, const std::string &path, const std::string &method,
           const std::vector<std::string> &args = {})
{
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), { "gdbus", "call", "--address", address, "--dest", dest, "--object-path",
                            path, "--method", method });
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string>
request_name(const std::vector<std::string> &prefix, const std::string &address)
{
  return gdbus_call(prefix, address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.RequestName", { VELMOR_SERVICE_NAME, "uint32 4" });
}

std::vector<std::string>
get_user_list(const std::vector<std::string> &prefix, const std::string &address)
{
  return gdbus_call(prefix, address, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
                    VELMOR_SERVICE_NAME ".GetUserList");
}

} // namespace

TEST(BusPolicy, EveryAllowRuleIsBoundToTheService)
{
  for (const char *path : { VELMOR_BUS_POLICY, VELMOR_BUS_POLICY_NOGROUP })
  {
    SCOPED_TRACE(path);
    const std::string text = read_text(path);
    ASSERT_FALSE(text.empty());
    PolicyScan scan;
    const GMarkupParser parser = { scan_element, nullptr, nullptr, nullptr, nullptr };
    g_autoptr(GMarkupParseContext) context
        = g_markup_parse_context_new(&parser, G_MARKUP_IGNORE_QUALIFIED, &scan, nullptr);
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(g_markup_parse_context_parse(context, text.data(), gssize(text.size()), &error)
                && g_markup_parse_context_end_parse(context, &error))
        << error->message;
    EXPECT_GT(scan.allows, 0);
    for (const std::string &p : scan.problems)
      ADD_FAILURE() << p;
  }
}

TEST(BusPolicy, OnlyRootMayOwnTheNameAndOthersMayNotCall)
{
  std::vector<std::string> nobody;
  if (!unprivileged_prefix("nobody", "nogroup", nobody))
    GTEST_SKIP() << "cannot run as a non-root user here (setpriv, nobody, nogroup)";
  PolicyBus bus;
  ASSERT_TRUE(bus.start(read_text(VELMOR_BUS_POLICY))) << bus.log();

  const Outcome own = run(request_name(nobody, bus.address()));
  EXPECT_EQ(own.status, 1) << own.out;
  EXPECT_NE(own.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << own.err;

  if (getuid() != 0)
    GTEST_SKIP() << "not root: the root half (owning, calling) cannot be tried";

  Service service;
  ASSERT_TRUE(service.start("", {}, bus.address().c_str())) << service.failure();
  const Outcome root_call = run(get_user_list({}, bus.address()));
  EXPECT_EQ(root_call.status, 0) << root_call.err;
  EXPECT_EQ(root_call.out, "(@as [],)\n");

  const Outcome nobody_call = run(get_user_list(nobody, bus.address()));
  EXPECT_EQ(nobody_call.status, 1) << nobody_call.out;
  EXPECT_NE(nobody_call.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
      << nobody_call.err;
  EXPECT_EQ(service.stop(), 0) << service.log();
}

// The same policy template, configured for a group that exists on every
// Debian system (nogroup), so group membership can be tried for real.
TEST(BusPolicy, MembersOfTheClientGroupMayCall)
{
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to run clients as other users";
  std::vector<std::string> member, outsider;
  if (!unprivileged_prefix("nobody", "nogroup", member)
      || !unprivileged_prefix("daemon", "daemon", outsider))
    GTEST_SKIP() << "cannot run as nobody and daemon here";
  PolicyBus bus;
  ASSERT_TRUE(bus.start(read_text(VELMOR_BUS_POLICY_NOGROUP))) << bus.log();
  Service service;
  ASSERT_TRUE(service.start("", {}, bus.address().c_str())) << service.failure();

  const Outcome in_group = run(get_user_list(member, bus.address()));
  EXPECT_EQ(in_group.status, 0) << in_group.err;
  EXPECT_EQ(in_group.out, "(@as [],)\n");

  const Outcome not_in_group = run(get_user_list(outsider, bus.address()));
  EXPECT_EQ(not_in_group.status, 1) << not_in_group.out;
  EXPECT_NE(not_in_group.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
      << not_in_group.err;

  // Members may call, not own.
  const Outcome own = run(request_name(member, bus.address()));
  EXPECT_EQ(own.status, 1) << own.out;
  EXPECT_NE(own.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << own.err;
  EXPECT_EQ(service.stop(), 0) << service.log();
}

// Only root may watch the calls of others. Neither a member of the client
// group nor an outsider may become a monitor, nor add an eavesdropping match;
// both daemons trust their own account like root, so this also fails when the
// bus runs as a client's account. dbus-broker has no eavesdropping at all: it
// refuses such a match from anyone, root included, as an invalid rule.
TEST(BusPolicy, OnlyRootWatchesTheCallsOfOthers)
{
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to run clients as other users";
  std::vector<std::string> member, outsider;
  if (!unprivileged_prefix("nobody", "nogroup", member)
      || !unprivileged_prefix("daemon", "daemon", outsider))
    GTEST_SKIP() << "cannot run as nobody and daemon here";
  PolicyBus bus;
  ASSERT_TRUE(bus.start(read_text(VELMOR_BUS_POLICY_NOGROUP))) << bus.log();

  const char *const denied = "org.freedesktop.DBus.Error.AccessDenied";
  const char *const invalid = "org.freedesktop.DBus.Error.MatchRuleInvalid";
  struct Watcher
  {
    const char *daemon;
    const char *who;
    std::vector<std::string> prefix;
    const char *monitor_error;   // BecomeMonitor's error name, nullptr: allowed
    const char *eavesdrop_error; // AddMatch eavesdrop=true, the same
  };
  const Watcher watchers[] = {
    { "dbus-daemon", "root", {}, nullptr, nullptr },
    { "dbus-daemon", "member", member, denied, denied },
    { "dbus-daemon", "outsider", outsider, denied, denied },
    { "dbus-broker", "root", {}, nullptr, invalid },
    { "dbus-broker", "member", member, denied, invalid },
    { "dbus-broker", "outsider", outsider, denied, invalid },
  };
  const auto bus_call = [&](const std::vector<std::string> &prefix, const char *method,
                            const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(),
                { "gdbus", "call", "--address", bus.address(), "--dest", "org.freedesktop.DBus",
                  "--object-path", "/org/freedesktop/DBus", "--method", method });
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  };
  const auto expect = [](const Outcome &o, const char *error_name)
  {
    if (error_name == nullptr)
    {
      EXPECT_EQ(o.status, 0) << o.err;
    }
    else
    {
      EXPECT_EQ(o.status, 1) << o.out;
      EXPECT_NE(o.err.find(error_name), std::string::npos) << o.err;
    }
  };
  for (const Watcher &w : watchers)
  {
    if (!g_str_equal(w.daemon, velmor_test::bus_daemon_name()))
      continue;
    SCOPED_TRACE(w.who);
    expect(bus_call(w.prefix, "org.freedesktop.DBus.Monitoring.BecomeMonitor",
                    { "@as []", "uint32 0" }),
           w.monitor_error);
    expect(bus_call(w.prefix, "org.freedesktop.DBus.AddMatch",
                    { "eavesdrop=true,interface='" VELMOR_SERVICE_NAME "'" }),
           w.eavesdrop_error);
  }
}

// The activation file hands the start to the unit, and both start the same
// command; the unit passes systemd's own check once its ExecStart names the
// binary of this build.
TEST(ServiceFiles, ActivationFileAndUnitAgreeAndTheUnitVerifies)
{
  g_autoptr(GKeyFile) activation = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(
      g_key_file_load_from_file(activation, VELMOR_ACTIVATION_FILE, G_KEY_FILE_NONE, &error))
      << error->message;
  auto value = [&](GKeyFile *file, const char *group, const char *key)
  {
    g_autofree gchar *v = g_key_file_get_string(file, group, key, nullptr);
    return std::string(v != nullptr ? v : "");
  };
  EXPECT_EQ(value(activation, "D-BUS Service", "Name"), VELMOR_SERVICE_NAME);
  EXPECT_EQ(value(activation, "D-BUS Service", "User"), "root");
  EXPECT_EQ(value(activation, "D-BUS Service", "SystemdService"), "velmor-service.service");

  // Unit files allow repeated keys, which GKeyFile does not: read lines.
  const std::string unit = read_text(VELMOR_SYSTEMD_UNIT);
  ASSERT_FALSE(unit.empty());
  auto has_line
      = [&](const std::string &line) { return unit.find("\n" + line + "\n") != std::string::npos; };
  EXPECT_TRUE(has_line("Type=dbus"));
  EXPECT_TRUE(has_line("BusName=" VELMOR_SERVICE_NAME));
  EXPECT_TRUE(has_line("ExecStart=" + value(activation, "D-BUS Service", "Exec")));
  for (const char *hardening : { "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                                 "NoNewPrivileges=yes", "ProtectKernelTunables=yes",
                                 "ProtectKernelModules=yes", "RestrictAddressFamilies=AF_UNIX" })
    EXPECT_TRUE(has_line(hardening)) << hardening;

  g_autofree gchar *systemd_analyze = g_find_program_in_path("systemd-analyze");
  if (systemd_analyze == nullptr)
    GTEST_SKIP() << "systemd-analyze (package systemd) is not installed";
  TempDir dir;
  std::string local;
  g_auto(GStrv) lines = g_strsplit(unit.c_str(), "\n", -1);
  for (gchar **line = lines; *line != nullptr; line++)
    local += g_str_has_prefix(*line, "ExecStart=")
                 ? std::string("ExecStart=") + VELMOR_SERVICE_BIN + " --system\n"
                 : std::string(*line) + "\n";
  dir.write("velmor-service.service", local);
  // The man page that Documentation= names is checked on the installed unit
  // (tests/install/check_components.sh); this one is not installed.
  const Outcome o
      = run({ "systemd-analyze", "verify", "--man=no", dir.file("velmor-service.service") });
  EXPECT_EQ(o.status, 0) << o.out << o.err;
}
