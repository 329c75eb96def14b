// SPDX-License-Identifier: LGPL-2.1-or-later
// The C blocks of README.md, built into programs by the build
// (readme_blocks.sh): the client runs against velmor-service on the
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
    testing::Values(
        ClientCase{ "Served", Serving::test_state,
                    "serial number VLM-TEST-0001\nalice: uid 1000, group users\n", "" },
        ClientCase{ "ServiceErrors", Serving::empty, "",
                    "ReadSerno: the device has no serial number [" VELMOR_SERVICE_NAME
                    ".Error.NotFound]\n"
                    "GetUser: no such user: alice [" VELMOR_SERVICE_NAME ".Error.NoSuchUser]\n" },
        ClientCase{ "NoService", Serving::nobody, "",
                    "ReadSerno: " + kServiceUnknown + "\nGetUser: " + kServiceUnknown + "\n" }),
    [](const testing::TestParamInfo<ClientCase> &param) { return std::string(param.param.name); });

// The service block owns the name, answers Reboot through its handler and
// leaves every other method to the skeleton.
TEST(ReadmeService, AnswersRebootAndLeavesTheRestUnknown)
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

  gchar *serial = nullptr;
  EXPECT_FALSE(velmor__call_read_serno_sync(proxy, &serial, nullptr, &error));
  EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
      << (error != nullptr ? error->message : "no error");
  EXPECT_EQ(serial, nullptr);

  EXPECT_EQ(service.stop(SIGTERM), 0);
  EXPECT_EQ(service.out(), "");
  EXPECT_EQ(service.err(), "");
}

} // namespace
