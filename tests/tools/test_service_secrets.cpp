// SPDX-License-Identifier: LGPL-2.1-or-later
// Secrets in velmor-service's memory: every copy the service makes of a
// clear password or an HA1 is wiped before it is freed, and its systemd
// unit writes no core dump. (The D-Bus messages that carried them belong to
// GIO and are not the service's to wipe.)
#include "harness.hpp"
#include "tools_support.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#ifndef VELMOR_FREE_SCAN
#error "VELMOR_FREE_SCAN must name the LD_PRELOAD helper"
#endif
#ifndef VELMOR_SYSTEMD_UNIT
#error "VELMOR_SYSTEMD_UNIT must name the configured unit"
#endif

using namespace velmor_tools_test;

namespace
{

const std::string kErrorPrefix = VELMOR_SERVICE_NAME ".Error.";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string
read_text(const std::string &path)
{
  g_autofree gchar *text = nullptr;
  return g_file_get_contents(path.c_str(), &text, nullptr, nullptr) ? text : "";
}

// crypt(3) of clear with setting (a whole hash will do).
std::string
crypt_of(const char *clear, const char *setting)
{
  auto data = std::make_unique<crypt_data>();
  const char *out = crypt_rn(clear, setting, data.get(), sizeof *data);
  return out != nullptr && out[0] != '*' ? out : "";
}

} // namespace

// Runs every method that takes a secret with passwords and HA1s that carry
// markers, under a helper that reports each freed block still holding a
// marker with the code that freed it: none of them may be the service's.
TEST(ServiceSecrets, EveryCopyIsWipedBeforeItIsFreed)
{
  if (kSanitized)
    GTEST_SKIP() << "the sanitizers' allocator replaces the one the helper watches";
  const std::string pw = "Wipe-Me-7f3a9c-pw";
  const std::string ha1 = "deadbeefcafef00d0123456789abcdef";
  const std::string ha1b = "feedfacec0ffee000123456789abcdef";
  TempDir scratch;
  const std::string report = scratch.file("report");
  // The service's crypt scratch holds the output of each check, and a
  // wrong password's output is as good as the password to a guesser: the
  // checksum of one is a marker too, on a user with a SHA-512 hash.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof setting), nullptr);
  const std::string sha_hash = crypt_of((pw + "-6").c_str(), setting);
  const std::string wrong = crypt_of((pw + "-x").c_str(), sha_hash.c_str());
  ASSERT_FALSE(sha_hash.empty() || wrong.empty());
  const std::string wrong_sum = wrong.substr(wrong.rfind('$') + 1);
  ServiceFixture fixture;
  g_mkdir(fixture.dir.file("logs").c_str(), 0755);
  fixture.dir.write("state.ini", test_state_text() + "[user:sha]\nuid=1500\nprimary_group=users\n"
                                     + "password_hash=" + sha_hash + "\n");
  ASSERT_TRUE(fixture.service.start(
      fixture.state_path(),
      { { "LD_PRELOAD", VELMOR_FREE_SCAN },
        { "VELMOR_TEST_SECRET_MARKERS", pw + "," + ha1 + "," + ha1b + "," + wrong_sum },
        { "VELMOR_TEST_SECRET_REPORT", report } }))
      << fixture.service.failure();
  g_autoptr(GDBusConnection) connection = velmor_test::new_connection(nullptr);

  struct Step
  {
    const char *method;
    std::string args;
    const char *error; // "" for success
  };
  const std::vector<Step> steps = {
    { "AddUser", "('bob', '" + pw + "-1', 'users', '', '')", "" },
    { "AuthUserBasic", "('bob', '" + pw + "-1')", "" },
    { "AuthUserBasic", "('bob', '" + pw + "-x')", "AccessDenied" },
    { "AuthUserBasic", "('zed', '" + pw + "-1')", "AccessDenied" },
    { "AuthUserBasic", "('root', '" + pw + "-1')", "AccessDenied" },
    { "AuthUserBasic", "('sha', '" + pw + "-6')", "" },
    { "AuthUserBasic", "('sha', '" + pw + "-x')", "AccessDenied" },
    { "ChpasswdUser", "('bob', '" + pw + "-2')", "" },
    { "ModifyUser", "('bob', '" + pw + "-3', '', @as [], '', 'Bob')", "" },
    { "AuthUserBasic", "('bob', '" + pw + "-3')", "" },
    { "AddUidUser", "('carol', '" + pw + "-4', 'users', '', '', uint32 4000)", "" },
    { "AddSystemUser", "('svc', '" + pw + "-5', 'users', @as [], '/bin/false', '')", "" },
    { "AddUser", "('bob', '" + pw + "-6', 'users', '', '')", "Exists" },
    { "ChpasswdUser", "('bob', '" + pw + std::string(512, 'x') + "')", "InvalidArgs" },
    { "Digest", "(['bob', 'cams', '" + ha1 + "'],)", "" },
    { "Digest", "(['bob', 'cams', '" + ha1b + "'],)", "" },
    { "Digest", "(['bob'],)", "" },
    { "Digest", "(['carol', 'cams', '" + ha1 + "'],)", "" },
    { "Digest", "(['zed', 'cams', '" + ha1 + "'],)", "NoSuchUser" },
    { "RemoveUser", "('carol',)", "" },
    { "RemoveUser", "('bob',)", "" },
  };
  for (const Step &s : steps)
  {
    SCOPED_TRACE(std::string(s.method) + s.args);
    EXPECT_EQ(call_error_name(connection, s.method, g_variant_new_parsed(s.args.c_str())),
              s.error[0] != '\0' ? kErrorPrefix + s.error : "");
  }
  EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();

  // Every line names the code that freed a block with a marker in it.
  const std::string lines = read_text(report);
  EXPECT_EQ(lines.find("velmor-service"), std::string::npos)
      << "the service freed a secret without wiping it:\n"
      << lines;
  for (const std::string &secret : { pw, ha1, ha1b })
    EXPECT_EQ(fixture.service.log().find(secret), std::string::npos);
}

// A crash of the stand-in must not write its memory, secrets and all, to
// disk.
TEST(ServiceSecrets, TheUnitWritesNoCoreDump)
{
  const std::string unit = read_text(VELMOR_SYSTEMD_UNIT);
  ASSERT_FALSE(unit.empty());
  EXPECT_NE(unit.find("\nLimitCORE=0\n"), std::string::npos) << unit;
}
