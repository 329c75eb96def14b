// SPDX-License-Identifier: LGPL-2.1-or-later
// velmor-service's rules and password checks, called directly: the edges
// of each documented rule, and hashes that crypt(3) would take for a
// setting. (Over D-Bus the same rules are tried by test_velmor_service.)
#include "service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace velmor_service;

namespace
{

std::string
hash_of(const char *clear, const char *prefix, unsigned long rounds = 0)
{
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, rounds, nullptr, 0, setting, sizeof setting) == nullptr)
    return {};
  auto data = std::make_unique<crypt_data>();
  const char *out = crypt_rn(clear, setting, data.get(), sizeof *data);
  return out != nullptr ? out : "";
}

} // namespace

// Each rule on both sides of its edge.
TEST(ServiceRules, HoldAtTheirEdges)
{
  using Check = std::function<bool(const char *)>;
  const Check name = [](const char *s) { return valid_name(s); };
  const Check shell = [](const char *s) { return check_shell(s, nullptr); };
  const Check ha1 = [](const char *s) { return valid_ha1(s); };
  struct Case
  {
    const char *what;
    const Check &check;
    std::string input;
    bool valid;
  };
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  const std::vector<Case> cases = {
    { "a name of 32 bytes", name, std::string(32, 'n'), true },
    { "a name of 33 bytes", name, std::string(33, 'n'), false },
    { "a name starting with _", name, "_svc", true },
    { "a name of only _", name, "_", true },
    { "a name starting with -", name, "-svc", false },
    { "a name starting with a digit", name, "1svc", false },
    { "an absolute shell", shell, "/bin/sh", true },
    { "a shell with dots in a name", shell, "/opt/a.b/sh", true },
    { "a shell containing ..", shell, "/bin/../tmp/sh", false },
    { "a shell ending in ..", shell, "/bin/..", false },
    { "a relative shell", shell, "bin/sh", false },
    { "an HA1 of 32 hex digits", ha1, hex32, true },
    { "an HA1 of 31 hex digits", ha1, hex32.substr(1), false },
    { "an HA1 of 33 hex digits", ha1, hex32 + "0", false },
    { "an HA1 of 64 hex digits", ha1, hex32 + hex32, false },
    { "an HA1 with a non-hex digit", ha1, hex32.substr(1) + "g", false },
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.check(c.input.c_str()), c.valid);
  }
}

// A stored hash is crypt's whole output. A setting alone, or a hash cut
// short, is no hash: crypt(password, it) always returns a longer string
// that begins with it, so only a comparison of the lengths too keeps every
// password from matching.
TEST(ServicePasswords, ASettingOrAPrefixOfTheHashMatchesNothing)
{
  const char *pw = "prefix-Secret-1";
  // When the answer may be given; the workers wait for it, not this test.
  gint64 answer_at = 0;
  for (const std::string &hash :
       { hash_of(pw, "$y$"), hash_of(pw, "$6$"), hash_of(pw, "$6$", 1000) })
  {
    SCOPED_TRACE(hash);
    ASSERT_FALSE(hash.empty());
    EXPECT_TRUE(valid_hash(hash.c_str()));
    EXPECT_TRUE(password_matches(pw, hash, answer_at));
    EXPECT_FALSE(password_matches("wrong", hash, answer_at));
    const std::string setting = hash.substr(0, hash.rfind('$') + 1);
    for (const std::string &cut :
         { hash.substr(0, hash.size() - 1), setting, setting.substr(0, setting.size() - 1) })
    {
      SCOPED_TRACE(cut);
      EXPECT_FALSE(valid_hash(cut.c_str()));
      EXPECT_FALSE(password_matches(pw, cut, answer_at));
    }
  }
}
