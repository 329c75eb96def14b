// SPDX-License-Identifier: LGPL-2.1-or-later
// Callers of other users, for the tests and benchmarks of fairness by uid.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace velmor_test
{

// Up to n uids of the password database other than root's: a bus may
// refuse a uid it cannot look up.
inline std::vector<uid_t>
other_uids(size_t n)
{
  std::vector<uid_t> uids;
  setpwent();
  while (const passwd *p = getpwent())
    if (p->pw_uid != 0 && uids.size() < n)
      uids.push_back(p->pw_uid);
  endpwent();
  return uids;
}

} // namespace velmor_test
