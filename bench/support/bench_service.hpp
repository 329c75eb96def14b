// SPDX-License-Identifier: LGPL-2.1-or-later
// The service under measurement in a helper process of its own, as a real
// service runs: a VelmorSkeleton on one connection, which also owns the
// service name, and the same answers from a hand-written
// GDBusInterfaceVTable on a second connection. Both serve VELMOR_OBJECT_PATH
// with the fixed "GetUser" answer of bench_support.hpp and, for the payload
// measurements, VELMOR_OBJECT_PATH "/n<K>" for each requested K, whose
// answers carry K entries:
//   GetUser          the fixed answer with K secondary groups
//   GetGroupListFull K group names, K gids and K member lists of one member
//   Iod              the number of entries received
//   Digest           nothing, after counting the entries received
//   Reboot           0
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace velmor_bench
{

// The payload sizes of the suite.
inline constexpr guint kPayloadSizes[] = { 10, 1000, 100000 };

// n entries "entry-0000000", "entry-0000001", ...; free with g_strfreev().
gchar **make_entries(guint n);
// VELMOR_OBJECT_PATH "/n<n>".
std::string sized_path(guint n);

// Both services in this process, served by the thread-default main context
// of the thread that builds it.
class LocalService
{
public:
  LocalService(const char *address, const std::vector<guint> &sizes);
  ~LocalService();
  LocalService(const LocalService &) = delete;
  LocalService &operator=(const LocalService &) = delete;

  GDBusConnection *
  skeleton_connection() const
  {
    return skeleton_connection_;
  }
  GDBusConnection *
  raw_connection() const
  {
    return raw_connection_;
  }

private:
  struct Objects;
  GDBusConnection *skeleton_connection_;
  GDBusConnection *raw_connection_;
  Objects *objects_;
};

// In main(), before anything else: when argv holds --serve, runs the service
// (--address=A, optional --sizes=K1,K2,...) until SIGTERM or until the bus
// goes, and returns the exit status; otherwise returns -1.
int serve_if_asked(int argc, char **argv);

// The service helper, started from this program (argv0) on the bus at
// address; the destructor stops it.
class ServiceProcess
{
public:
  ServiceProcess(const char *argv0, const char *address, const std::vector<guint> &sizes = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess &) = delete;
  ServiceProcess &operator=(const ServiceProcess &) = delete;

  // The unique names of the skeleton's connection (which owns the service
  // name too) and of the hand-written service's connection.
  const char *
  skeleton_name() const
  {
    return skeleton_.c_str();
  }
  const char *
  raw_name() const
  {
    return raw_.c_str();
  }
  GPid
  pid() const
  {
    return pid_;
  }

private:
  GPid pid_ = 0;
  std::string skeleton_;
  std::string raw_;
};

// One line from fd without its newline; false on EOF or error.
bool read_line(int fd, std::string &line);

} // namespace velmor_bench
