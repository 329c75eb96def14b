// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stand_in.hpp"

#include "bench_support.hpp"

#include <glib/gstdio.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <signal.h>
#include <sys/wait.h>

namespace velmor_bench
{

// Works in dependency order: the folder and state file must exist before the service is spawned.
// With wait_for_name, it then polls the bus until the name has an owner.
StandIn::StandIn(const std::string &address, const std::string &state, Options options)
{
  gchar *dir = g_dir_make_tmp("velmor-bench-XXXXXX", nullptr);
  if (dir == nullptr)
    die("cannot make a temporary folder");
  dir_ = dir;
  g_free(dir);
  state_ = dir_ + "/state.ini";
  if (!g_file_set_contents(state_.c_str(), state.data(), gssize(state.size()), nullptr))
    die("cannot write the state file");
  // The path doubles as the flag for a kept log: the destructor and terminate() compare it with
  // /dev/null.
  log_ = options.keep_log ? dir_ + "/service.log" : "/dev/null";
  // The shell execs the service (same pid) with its log redirected.
  const std::string command = std::string("exec '") + VELMOR_SERVICE_BIN + "' --address '" + address
                              + "' --state '" + state_ + "' 2>'" + log_ + "'";
  const gchar *argv[] = { "/bin/sh", "-c", command.c_str(), nullptr };
  GError *error = nullptr;
  // Without DO_NOT_REAP_CHILD, GLib would not leave the process as a child that waitpid() can
  // collect.
  if (!g_spawn_async(nullptr, const_cast<gchar **>(argv), nullptr,
                     GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                     nullptr, &pid_, &error))
    die("cannot start velmor-service", error);
  connection_ = connect_to(address.c_str());
  while (options.wait_for_name && !name_has_owner(connection_, VELMOR_SERVICE_NAME))
  {
    int status = 0;
    // WNOHANG yields 0 while the service runs, so a start that fails ends the wait instead of
    // looping forever.
    if (waitpid(pid_, &status, WNOHANG) == pid_)
      die("velmor-service exited before it owned its name");
    g_usleep(10000);
  }
}

StandIn::~StandIn()
{
  close_connection(connection_);
  // Zero means terminate() has already reaped it; kill() with pid 0 would signal this whole
  // process group.
  if (pid_ != 0)
    terminate();
  if (log_ != "/dev/null")
    g_unlink(log_.c_str());
  g_unlink(state_.c_str());
  // Removes only an empty folder, hence the unlinks first.
  g_rmdir(dir_.c_str());
}

std::pair<double, int>
StandIn::terminate()
{
  const auto start = std::chrono::steady_clock::now();
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pid_ = 0;
  // Exit status 3 gives 3; death by SIGTERM gives -15.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  gchar *text = nullptr;
  // At most the last 300 bytes are shown: a 1000-byte log prints from offset 700.
  if (code != 0 && log_ != "/dev/null"
      && g_file_get_contents(log_.c_str(), &text, nullptr, nullptr))
  {
    // Why, from the service's last words.
    std::fprintf(stderr, "velmor-service ended with %d; its log ends: %s\n", code,
                 text + (strlen(text) > 300 ? strlen(text) - 300 : 0));
  }
  g_free(text);
  return { s, code };
}

} // namespace velmor_bench
