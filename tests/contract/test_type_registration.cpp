// SPDX-License-Identifier: LGPL-2.1-or-later
// The types register once even when the first calls race: each case runs in
// a fresh process (a death-test child), so the calls there really are the
// first ones.
#include <velmor_generated.h>

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{

constexpr int kThreads = 8;

// Exit status 0 when all threads got the same, valid GType.
int
race(GType (*get_type)(), const char *expected_name)
{
  std::barrier start(kThreads);
  std::vector<GType> seen(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back(
        [&, t]
        {
          start.arrive_and_wait();
          seen[t] = get_type();
        });
  for (std::thread &t : threads)
    t.join();

  for (GType type : seen)
    if (type == 0 || type != seen[0])
      return 1;
  return g_strcmp0(g_type_name(seen[0]), expected_name) == 0 ? 0 : 2;
}

} // namespace

TEST(TypeRegistrationDeathTest, InterfaceTypeOnce)
{
  EXPECT_EXIT(exit(race(velmor__get_type, "Velmor")), testing::ExitedWithCode(0), "");
}

TEST(TypeRegistrationDeathTest, ProxyTypeOnce)
{
  EXPECT_EXIT(
      {
        const int status = race(velmor__proxy_get_type, "VelmorProxy");
        // The proxy type brings the interface with it.
        exit(status != 0                                                 ? status
             : g_type_is_a(velmor__proxy_get_type(), velmor__get_type()) ? 0
                                                                         : 3);
      },
      testing::ExitedWithCode(0), "");
}
