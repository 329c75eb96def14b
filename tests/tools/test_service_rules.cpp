// SPDX-License-Identifier: LGPL-2.1-or-later
// velmor-service's rules, called directly: the edges of each documented
// rule. (Over D-Bus the same rules are tried by test_velmor_service.)
#include "service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace velmor_service;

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
