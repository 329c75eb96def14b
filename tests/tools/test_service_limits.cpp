// SPDX-License-Identifier: LGPL-2.1-or-later
// velmor-service's bounds: users, groups, secondary groups per user,
// boot-block parameters and value sizes, from the state file's [limits] or
// the defaults, answered with Error.LimitExceeded (a value too long for its
// bound is a malformed argument: Error.InvalidArgs). Boot-block values,
// which may be secrets, are never logged.
#include "harness.hpp"
#include "tools_support.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace velmor_tools_test;

namespace
{

const std::string kErrorPrefix = VELMOR_SERVICE_NAME ".Error.";

} // namespace

TEST(ServiceLimits, BoundsFromTheStateFileAreAnsweredWithLimitExceeded)
{
  // The test state holds 2 users, 4 groups, alice in 2 secondary groups and
  // 2 boot-block parameters.
  TempDir dir;
  dir.write("state.ini", test_state_text()
                             + "[limits]\nmax_users=3\nmax_groups=5\nmax_groups_per_user=2\n"
                               "max_bootblock_params=3\nmax_bootblock_value=16\n");
  g_mkdir(dir.file("logs").c_str(), 0755);
  Service service;
  ASSERT_TRUE(service.start(dir.file("state.ini"))) << service.failure();
  g_autoptr(GDBusConnection) connection = velmor_test::new_connection(nullptr);

  struct Step
  {
    const char *method;
    const char *args;
    const char *error; // "" for success
  };
  // clang-format off
  const Step steps[] = {
    {"AddUser", "('bob', 'pw', 'users', '', '')", ""},
    {"AddUser", "('carl', 'pw', 'users', '', '')", "LimitExceeded"},
    {"AddUidUser", "('carl', '', 'users', '', '', uint32 5000)", "LimitExceeded"},
    {"AddSystemUser", "('svc', '', 'users', @as [], '/bin/false', '')", "LimitExceeded"},
    {"RemoveUser", "('bob',)", ""},
    {"AddSystemUser", "('svc', '', 'users', @as [], '/bin/false', '')", ""},
    {"AddGroup", "('staff',)", ""},
    {"AddGroup", "('crew',)", "LimitExceeded"},
    {"ModifyUser", "('alice', '', '', ['audio', 'video', 'staff'], '', '')", "LimitExceeded"},
    {"ModifyUser", "('alice', '', '', ['users', 'staff'], '', '')", ""},
    {"RemoveUser", "('svc',)", ""},
    {"AddUser", "('bob', '', 'users', 'audio,video,staff', '')", "LimitExceeded"},
    {"AddUser", "('bob', '', 'users', 'audio,video', '')", ""},
    {"AddBootblockParam", "('pin', 's3cr3t-v4lue')", ""},
    {"AddBootblockParam", "('more', 'x')", "LimitExceeded"},
    // Changing a parameter that exists is no new parameter.
    {"AddBootblockParam", "('bootdelay', 'an0ther-s3cr3t')", ""},
    {"AddBootblockParam", "('bootdelay', '0123456789abcdefg')", "InvalidArgs"},
    {"ReadBootblockParam", "('bootdelay',)", ""},
  };
  // clang-format on
  for (const Step &s : steps)
  {
    SCOPED_TRACE(std::string(s.method) + s.args);
    EXPECT_EQ(call_error_name(connection, s.method, g_variant_new_parsed(s.args)),
              s.error[0] != '\0' ? kErrorPrefix + s.error : "");
  }
  EXPECT_EQ(service.stop(), 0);
  // Names are logged, values are not.
  EXPECT_NE(service.log().find("boot-block parameter pin set"), std::string::npos) << service.log();
  for (const char *value : { "s3cr3t-v4lue", "an0ther-s3cr3t", "0123456789abcdefg" })
    EXPECT_EQ(service.log().find(value), std::string::npos) << value << " in " << service.log();
}

// Without [limits] the defaults apply: 256 boot-block parameters of at most
// 1024 bytes, so a flood of them holds a few hundred KiB at most.
TEST(ServiceLimits, TheDefaultsBoundABootBlockFlood)
{
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  g_autoptr(GDBusConnection) connection = velmor_test::new_connection(nullptr);
  const std::string value(1024, 'v');
  int accepted = 0;
  std::string refusal;
  for (int i = 0; i < 300 && refusal.empty(); i++)
  {
    const std::string name = "flood" + std::to_string(i);
    refusal = call_error_name(connection, "AddBootblockParam",
                              g_variant_new("(ss)", name.c_str(), value.c_str()));
    accepted += refusal.empty();
  }
  // The test state has 2 parameters already.
  EXPECT_EQ(accepted, 256 - 2);
  EXPECT_EQ(refusal, kErrorPrefix + "LimitExceeded");
  EXPECT_EQ(call_error_name(connection, "AddBootblockParam",
                            g_variant_new("(ss)", "bootdelay", (value + "v").c_str())),
            kErrorPrefix + "InvalidArgs");
  EXPECT_EQ(fixture.service.stop(), 0);
}
