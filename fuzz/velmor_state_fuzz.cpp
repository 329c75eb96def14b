// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer target: velmor-service's state-file loader on any bytes. Each
// input is checked: a load that succeeds leaves no error and a model whose
// every entry passes the rules and limits and whose indexes agree with its
// users and groups; a load that fails sets an error with a message. A broken
// check aborts, so libFuzzer keeps the input as a crash.
#include "service.hpp"

#include <glib/gstdio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

[[noreturn]] void
fail(const char *what, const char *detail = "")
{
  fprintf(stderr, "velmor_state_fuzz: %s%s%s\n", what, *detail ? ": " : "", detail);
  abort();
}

// A folder with a "logs" folder in it, so that a relative log_dir can open.
std::string g_base;

void
remove_base()
{
  g_rmdir((g_base + "/logs").c_str());
  g_rmdir(g_base.c_str());
}

} // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
  gchar *dir = g_dir_make_tmp("velmor-state-fuzz-XXXXXX", nullptr);
  if (dir == nullptr)
    fail("cannot make a temporary folder");
  g_base = dir;
  g_free(dir);
  g_mkdir((g_base + "/logs").c_str(), 0700);
  atexit(remove_base);
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  velmor_service::Model model;
  GError *error = nullptr;
  const bool ok
      = model.load_data(reinterpret_cast<const char *>(data), size, g_base.c_str(), &error);
  if (ok)
  {
    if (error != nullptr)
      fail("a load that succeeded set an error", error->message);
    if (!model.consistent())
      fail("a loaded model breaks a rule, a limit or an index");
  }
  else
  {
    if (error == nullptr || error->message == nullptr || error->message[0] == '\0')
      fail("a load that failed set no error message");
    g_error_free(error);
  }
  return 0;
}
