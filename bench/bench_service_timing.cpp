// SPDX-License-Identifier: LGPL-2.1-or-later
// Whether velmor-service's answer to AuthUserBasic takes a time that tells
// which users exist or how their password is hashed. One service, seeded
// with a user of each kind; each round calls every kind once in turn, so
// that a change of the machine's load falls on all of them alike. It prints
// the median per kind and its ratio to the unknown user's.
//
//   bench_service_timing [benchmark flags] [--rounds=N]   (default 100)
#include "bench_support.hpp"
#include "stand_in.hpp"

#include <benchmark/benchmark.h>
#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifndef VELMOR_SERVICE_BIN
#error "VELMOR_SERVICE_BIN must name the velmor-service binary"
#endif

using namespace velmor_bench;

namespace
{

constexpr char kPassword[] = "timing-Secret-1";

std::string
hash_of(const char *prefix, unsigned long rounds)
{
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, rounds, nullptr, 0, setting, sizeof setting) == nullptr)
    die("cannot make a salt");
  auto data = std::make_unique<crypt_data>();
  const char *out = crypt_rn(kPassword, setting, data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*')
    die("cannot hash");
  return out;
}

struct Kind
{
  const char *label;
  const char *user;
  const char *password;
};

// The user of each kind, and the password tried.
const std::vector<Kind> &
kinds()
{
  static const std::vector<Kind> k = {
    { "unknown user", "nosuch", "wrong" },
    { "no password", "nopw", "wrong" },
    { "yescrypt, wrong", "yes", "wrong" },
    { "yescrypt, right", "yes", kPassword },
    { "$6$ 5000 rounds, wrong", "sha", "wrong" },
    { "$6$ 1000 rounds, wrong", "shafast", "wrong" },
    { "$6$ 1000 rounds, right", "shafast", kPassword },
  };
  return k;
}

std::string
state_text()
{
  return "[group:users]\ngid=100\n"
         "[user:nopw]\nuid=1000\nprimary_group=users\n"
         "[user:yes]\nuid=1001\nprimary_group=users\npassword_hash="
         + hash_of("$y$", 0) + "\n[user:sha]\nuid=1002\nprimary_group=users\npassword_hash="
         + hash_of("$6$", 0) + "\n[user:shafast]\nuid=1003\nprimary_group=users\npassword_hash="
         + hash_of("$6$", 1000) + "\n";
}

std::string g_address;
std::map<std::string, std::vector<double>> g_ms; // by kind, every call

void
auth_timing(benchmark::State &state)
{
  StandIn service(g_address, state_text(), { .keep_log = false });
  GDBusConnection *connection = service.connection();
  using clock = std::chrono::steady_clock;
  for (auto _ : state)
  {
    double round = 0;
    for (const Kind &k : kinds())
    {
      GError *error = nullptr;
      const clock::time_point start = clock::now();
      GVariant *reply = g_dbus_connection_call_sync(
          connection, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, "AuthUserBasic",
          g_variant_new("(ss)", k.user, k.password), nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
          nullptr, &error);
      const double s = std::chrono::duration<double>(clock::now() - start).count();
      const bool want = k.password == kPassword;
      if ((reply != nullptr) != want)
      {
        state.SkipWithError((std::string(k.label) + ": unexpected answer").c_str());
        g_clear_error(&error);
        if (reply != nullptr)
          g_variant_unref(reply);
        return;
      }
      g_clear_error(&error);
      if (reply != nullptr)
        g_variant_unref(reply);
      g_ms[k.label].push_back(s * 1000);
      round += s;
    }
    state.SetIterationTime(round);
  }
}

double
median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int
main(int argc, char **argv)
{
  const guint rounds = take_count_option(argc, argv, "--rounds", 100);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  g_address = bus.address();
  benchmark::RegisterBenchmark("auth_timing", auth_timing)
      ->UseManualTime()
      ->Iterations(benchmark::IterationCount(rounds))
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nAuthUserBasic by kind of user (%u calls each, interleaved)\n", rounds);
  const double unknown = median(g_ms[kinds()[0].label]);
  for (const Kind &k : kinds())
  {
    const double ms = median(g_ms[k.label]);
    std::printf("  %-24s median %8.3f ms  x%.3f of the unknown user\n", k.label, ms,
                unknown > 0 ? ms / unknown : 0);
  }
  bus.stop();
  return 0;
}
