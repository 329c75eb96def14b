// SPDX-License-Identifier: LGPL-2.1-or-later
// The C blocks of README.md and docs/service.md, built into programs by the
// build (readme_blocks.sh): the client runs against velmor-service on the
// harness's private bus, the service is called there.
#include "harness.hpp"
#include "tools_support.hpp"

#include <gtest/gtest.h>

using namespace velmor_tools_test;

namespace
{

// The message is the bus daemon's (see without_bus_messages).
const std::string kServiceUnknown = "... [org.freedesktop.DBus.Error.ServiceUnknown]";

enum class Serving
{
  test_state, // velmor-service with test_state_text()
  empty,      // velmor-service with no state at all
  nobody,     // no service on the bus
};

struct ClientCase
{
  const char *name;
  Serving serving;
  std::string out;
  std::string err;
};

void
PrintTo(const ClientCase &c, std::ostream *os)
{
  *os << c.name;
}

class ReadmeClient : public testing::TestWithParam<ClientCase>
{
};

// Each error is printed with its D-Bus name and cleared before the next
// call: without a service, both calls report and nothing else is logged.
TEST_P(ReadmeClient, PrintsResultsOrEachErrorWithItsName)
{
  const ClientCase &c = GetParam();
  ServiceFixture fixture;
  Service bare;
  if (c.serving == Serving::test_state)
  {
    ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  }
  else if (c.serving == Serving::empty)
  {
    ASSERT_TRUE(bare.start("")) << bare.failure();
  }

  const Outcome o = run({ VELMOR_README_CLIENT });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(without_bus_messages(o.err), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Readme, ReadmeClient,
    testing::Values(ClientCase{ "Served", Serving::test_state,
                                "serial number VLM-TEST-0001\nalice: uid 1000, group users\n"
                                "alice's groups: audio, video\n",
                                "" },
                    ClientCase{ "ServiceErrors", Serving::empty, "",
                                "ReadSerno: the device has no serial number [" VELMOR_SERVICE_NAME
                                ".Error.NotFound]\n"
                                "GetUser: no such user: alice [" VELMOR_SERVICE_NAME
                                ".Error.NoSuchUser]\n"
                                "GetUser, asynchronously: no such user: alice [" VELMOR_SERVICE_NAME
                                ".Error.NoSuchUser]\n" },
                    ClientCase{ "NoService", Serving::nobody, "",
                                "ReadSerno: " + kServiceUnknown + "\nGetUser: " + kServiceUnknown
                                    + "\nGetUser, asynchronously: " + kServiceUnknown + "\n" }),
    [](const testing::TestParamInfo<ClientCase> &param) { return std::string(param.param.name); });

// The service block owns the name, answers Reboot, CheckUser and GetUser
// (one handler of each kind: no in values, in values, several out values)
// through its handlers and leaves every other method to the skeleton.
TEST(ReadmeService, AnswersItsHandlersAndLeavesTheRestUnknown)
{
  Child service;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(service.spawn({ VELMOR_README_SERVICE }, {}, &error)) << error->message;
  g_autoptr(GDBusConnection) connection = velmor_test::new_connection(&error);
  ASSERT_NE(connection, nullptr) << error->message;
  ASSERT_TRUE(velmor_test::spin_until(
      [&] { return service_name_owned(connection) || !service.running(); }, 10000));
  ASSERT_TRUE(service.running()) << service.err();

  g_autoptr(Velmor) proxy
      = velmor__proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
                               VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, nullptr, &error);
  ASSERT_NE(proxy, nullptr) << error->message;
  gint ret = -1;
  ASSERT_TRUE(velmor__call_reboot_sync(proxy, &ret, nullptr, &error)) << error->message;
  EXPECT_EQ(ret, 0);

  for (const auto &[name, exists] :
       { std::pair<const char *, gboolean>{ "root", TRUE }, { "alice", FALSE } })
  {
    gboolean answer = !exists;
    ASSERT_TRUE(velmor__call_check_user_sync(proxy, name, &answer, nullptr, &error))
        << error->message;
    EXPECT_EQ(answer, exists) << name;
  }

  gboolean has_password = FALSE;
  g_autofree gchar *group = nullptr;
  g_autofree gchar *comment = nullptr;
  g_auto(GStrv) groups = nullptr;
  guint uid = 1;
  ASSERT_TRUE(velmor__call_get_user_sync(proxy, "root", &has_password, &group, &groups, &comment,
                                         &uid, nullptr, &error))
      << error->message;
  EXPECT_TRUE(has_password);
  EXPECT_STREQ(group, "root");
  ASSERT_NE(groups, nullptr);
  EXPECT_EQ(g_strv_length(groups), 1u);
  EXPECT_STREQ(groups[0], "wheel");
  EXPECT_STREQ(comment, "Superuser");
  EXPECT_EQ(uid, 0u);
  EXPECT_FALSE(velmor__call_get_user_sync(proxy, "alice", nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, &error));
  g_autofree gchar *refusal = g_dbus_error_get_remote_error(error);
  EXPECT_STREQ(refusal, VELMOR_SERVICE_NAME ".Error.NoSuchUser");
  g_clear_error(&error);

  gchar *serial = nullptr;
  EXPECT_FALSE(velmor__call_read_serno_sync(proxy, &serial, nullptr, &error));
  EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
      << (error != nullptr ? error->message : "no error");
  EXPECT_EQ(serial, nullptr);

  EXPECT_EQ(service.stop(SIGTERM), 0);
  EXPECT_EQ(service.out(), "");
  EXPECT_EQ(service.err(), "");
}

// A name that is taken is not waited for: the second service says so and
// its loop ends (the wrapper's status 1), and the first serves on.
TEST(ReadmeService, StopsWhenTheNameIsTaken)
{
  Child first, second;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(first.spawn({ VELMOR_README_SERVICE }, {}, &error)) << error->message;
  g_autoptr(GDBusConnection) connection = velmor_test::new_connection(&error);
  ASSERT_NE(connection, nullptr) << error->message;
  ASSERT_TRUE(velmor_test::spin_until(
      [&] { return service_name_owned(connection) || !first.running(); }, 10000));

  ASSERT_TRUE(second.spawn({ VELMOR_README_SERVICE }, {}, &error)) << error->message;
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.err(), "cannot own " VELMOR_SERVICE_NAME ": refused, taken or lost\n");
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.stop(SIGTERM), 0);
}

} // namespace
