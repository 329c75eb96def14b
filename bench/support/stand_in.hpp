// SPDX-License-Identifier: LGPL-2.1-or-later
// velmor-service, the stand-in, as a child process of a benchmark: on a
// generated state file in a temporary folder of its own, on the benchmark's
// private bus. Compiled into the programs that measure it, which define
// VELMOR_SERVICE_BIN.
#pragma once

#include <gio/gio.h>

#include <string>
#include <utility>

namespace velmor_bench
{

class StandIn
{
public:
  struct Options
  {
    // Its log in a file of the folder, whose end terminate() shows when the
    // exit fails; otherwise /dev/null (it logs every change).
    bool keep_log = true;
    // Return only once it owns its name.
    bool wait_for_name = true;
  };

  StandIn(const std::string &address, const std::string &state, Options options);
  // Stops it (SIGTERM) unless terminate() has, and removes the folder.
  ~StandIn();
  StandIn(const StandIn &) = delete;
  StandIn &operator=(const StandIn &) = delete;

  // SIGTERM; the seconds until the exit and its status (negative: the
  // signal that ended it).
  std::pair<double, int> terminate();

  // A connection of the benchmark's own to the bus.
  GDBusConnection *
  connection() const
  {
    return connection_;
  }
  GPid
  pid() const
  {
    return pid_;
  }

private:
  std::string dir_;
  std::string state_;
  std::string log_;
  GPid pid_ = 0;
  GDBusConnection *connection_ = nullptr;
};

} // namespace velmor_bench
