// SPDX-License-Identifier: LGPL-2.1-or-later
// What velmorctl's files share. Each .cpp holds one concern, and main.cpp
// lists them; this header declares what one concern asks of another, in the
// order of that list, and nothing that only one file uses.
#pragma once

#include <velmor_client.h>

#include "method_table.hpp"

#include <json-glib/json-glib.h>

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorctl
{

// --- Failures and exit statuses (failures.cpp) -----------------------------
//
// Every failure is reported with a D-Bus error name, as gdbus does, so that a
// script can tell a refusal from a missing service without reading English:
// the name of the error reply when there is one, else the standard name that
// fits what velmorctl found itself. The exit status tells the kind.

enum ExitStatus
{
  kExitOk = 0,
  kExitRefused = 1,   // the service or the bus refused; an output error
  kExitUsage = 2,     // wrong arguments
  kExitNoService = 3, // no bus, or no service on it
  kExitTimedOut = 4,  // --timeout, or a call's own time-out
};

inline constexpr const char kNameFailed[] = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char kNameInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char kNameIOError[] = "org.freedesktop.DBus.Error.IOError";
inline constexpr const char kNameNoServer[] = "org.freedesktop.DBus.Error.NoServer";
inline constexpr const char kNameServiceUnknown[] = "org.freedesktop.DBus.Error.ServiceUnknown";
inline constexpr const char kNameDisconnected[] = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr const char kNameTimeout[] = "org.freedesktop.DBus.Error.Timeout";

// Wrong arguments: usage and exit status 2.
GQuark usage_error_quark();
#define USAGE_ERROR (velmorctl::usage_error_quark())

// A failure velmorctl finds itself; the code tells which (see failure_of).
GQuark tool_error_quark();
#define TOOL_ERROR (velmorctl::tool_error_quark())

enum ToolError
{
  kToolRefused,   // the service answered, but with a failure value
  kToolNoBus,     // no connection to the bus
  kToolNoService, // a bus, but no proxy of the service on it
};

struct Failure
{
  std::string name;
  std::string message;
  int status;
};

// --json: errors too are one JSON object, on stderr.
extern bool json_errors;

// The exit status of an error reply by its name.
int status_of_reply(std::string_view name);
// The D-Bus error name, message and exit status of error (NULL: "failed").
Failure failure_of(const GError *error);
// The line that reports f: "velmorctl: MESSAGE [NAME]", or one JSON object.
std::string failure_text(const Failure &f);
// Reports the failure on stderr and returns its exit status.
int report(const Failure &f);

// The writer of GLib's log lines: drops the one-shot layer's repetitions of
// the errors velmorctl reports, and escapes the rest on a terminal.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                            gpointer user_data);

// --- Output (output.cpp) ---------------------------------------------------

// Whether stdout and stderr are terminals, on which control characters are
// shown escaped.
extern bool stdout_is_tty;
extern bool stderr_is_tty;

// Finds out which of stdout and stderr are terminals and routes g_print and
// g_printerr through velmorctl's writers.
void set_up_output();

// Whether everything written to stdout so far has arrived; error_number
// says why not.
bool output_arrived(int &error_number);
Failure output_failure(int error_number);
// status, or a failure when the output did not arrive.
int check_output(int status);

// Appends text as a JSON string: the one writer of JSON strings.
void append_json_string(GString *out, const char *text);
// root as one line of JSON on stdout.
void print_json_object(JsonNode *root);
// A method's out values, as plain text or as one JSON object.
void print_result(std::string_view method_name, GVariant *result, bool json);

// --- The command line and the command's words (command_line.cpp) -----------

enum class Bus
{
  system,
  session,
  address
};

struct CommandLine
{
  Bus bus = Bus::system;
  const char *address = nullptr;
  bool json = false;
  bool help = false;
  bool version = false;
  int timeout = 25; // seconds: GIO's default for a D-Bus call
  const char *password_file = nullptr;
  int buses_named = 0;
  std::vector<const char *> words;           // the command and its arguments
  std::vector<const char *> command_options; // left for the command to claim
};

// Sorts argv into options and words: 0, or the status of the usage failure
// it reported for a malformed option. Options the command may own are kept
// for check_command().
int parse_command_line(int argc, char **argv, CommandLine &line);
// Points DBUS_SYSTEM_BUS_ADDRESS at the chosen bus before GIO opens any: 0,
// or the status of the failure it reported.
int choose_bus(const CommandLine &line);
// A standard stream that the caller closed gets a descriptor that fails
// every read or write.
void reserve_standard_streams();

struct Command;

// Claims the command's own options into flags and checks the command's
// words: their number and their encoding. 0, or the status of the usage
// failure it reported; command is NULL when no command was given.
int check_command(const CommandLine &line, const Command *command, unsigned &flags);
// The command's arguments, the words after it, ending with NULL.
std::vector<const char *> command_arguments(const CommandLine &line);

// --- The commands (commands.cpp; runs.hpp for their runs) ------------------

// The command's own options, as bits of Args::flags.
enum Flag : unsigned
{
  kClearPasswd = 1u << 0,
  kClearSecondary = 1u << 1,
  kClearComment = 1u << 2,
  kTimestamps = 1u << 3,
};

// What a command's run gets: its arguments, a secret already read, its
// options, and the command, whose usage names the arguments.
struct Args
{
  const char *const *argv; // NULL-terminated
  int argc;
  unsigned flags;
  const Command *command;
};

// Calls the command's method and returns its out values as a tuple; NULL
// with error set when it failed.
using Run = GVariant *(*)(const Args &a, GError **error);

struct CommandOption
{
  const char *name;
  const char *help;
  unsigned flag;
};

inline constexpr int kAny = -1;
inline constexpr int kNoSecret = -1;
inline constexpr int kNoMethod = -1;

// The groups of --help, as velmorctl(1) has them.
enum class Group
{
  device,
  clock,
  users,
  groups,
  other,
};

inline constexpr const char *kGroupTitles[]
    = { "Device and network", "Clock", "Users", "Groups", "Signals and help" };

// What a command says of itself comes from the method table (its summary,
// its arguments' names and descriptions); velmorctl's own are the usage
// words, the argument counts, which argument is a secret, and the options.
struct Command
{
  Group group;
  const char *name;
  const char *usage;
  int min_args;
  int max_args; // kAny: no limit
  int secret;   // the argument that "-" reads from standard input, or kNoSecret
  int method;   // its row of the method table; kNoMethod for monitor and help
  Run run;      // NULL for monitor and help
  std::span<const CommandOption> options = {};
  const char *own_summary = nullptr; // monitor and help, which call no method
};

// Every command, in the order of --help.
std::span<const Command> commands();
// The command of that name, or NULL.
const Command *find_command(const char *name);
// "unknown command", with the nearest commands when some are near.
std::string unknown_command(const char *word);
// The method table's row of c; NULL for monitor and help.
const velmor::Method *method_of(const Command &c);
// What c does, in one sentence.
std::string summary(const Command &c);
// The name of argument i in the usage, e.g. "PASSWD" or "HA1".
std::string argument_name(const Command &c, int i);

// --- Help, version and usage (help.cpp) ------------------------------------

// Whether command is "help".
bool is_help(const Command *command);
// "help [COMMAND]" or "[COMMAND] --help": prints the help asked for, or
// reports wrong arguments; returns the exit status.
int show_help(const CommandLine &line, const Command *command);
// Prints the versions of velmorctl and libvelmor; returns exit status 0.
int print_version();
// Reports wrong arguments, with the usage of command (or of velmorctl when
// NULL), and returns exit status 2.
int usage_failure(const char *message, const Command *command);

// --- Secrets (secrets.cpp) -------------------------------------------------

// Clears a secret before it is freed.
struct Secret
{
  GString *s = g_string_new(nullptr);
  Secret() = default;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  ~Secret()
  {
    explicit_bzero(s->str, s->allocated_len);
    g_string_free(s, TRUE);
  }
  void
  clear()
  {
    explicit_bzero(s->str, s->len);
    g_string_truncate(s, 0);
  }
};

// Reads the secret argument of command, args[command.secret], when it is
// "-": from standard input, or from password_file (NULL: none given), and
// points args there. 0, or the status of the usage failure it reported: a
// secret written on the command line, a password_file with no "-" to read
// for, or a secret that is refused.
int take_secret(const Command &command, const char *password_file, std::vector<const char *> &args,
                Secret &secret);

// --- The time limit (watchdog.cpp) -----------------------------------------

inline constexpr guint64 kMaxTimeout = 86400; // seconds, the most --timeout takes

// From its construction on, ends velmorctl with exit status 4 when disarm()
// has not been called within the given seconds.
class Watchdog
{
public:
  explicit Watchdog(int seconds);
  ~Watchdog();
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

  // Once the command is done (or monitor listens): no time limit from now.
  void disarm();

private:
  static gpointer run(gpointer data);

  // Written now: the thread must not build it while the main thread may
  // hold a lock of the allocator or of stdio.
  const std::string message_;
  const gint64 deadline_;
  GMutex mutex_; // guards disarmed_
  GCond cond_;
  bool disarmed_ = false;
  GThread *thread_ = nullptr; // the main thread's only
};

// --- The bus (bus.cpp) -----------------------------------------------------

// velmorctl's own calls wait as long as the --timeout watchdog lets them,
// so that a long --timeout is not cut short by GIO's default of 25 s and a
// short one always ends the same way. The library's one-shot calls keep
// that default.
inline constexpr int kCallTimeout = G_MAXINT;

// A connection of velmorctl's own to the system bus (which --session and
// --address have pointed elsewhere), as the library opens its own.
GDBusConnection *open_bus(GError **error);
// The service's proxy on connection; its calls wait for kCallTimeout.
Velmor *proxy_on(GDBusConnection *connection, GDBusProxyFlags flags, GError **error);
// No proxy: an error of TOOL_ERROR that says whether the bus was reached.
void set_no_proxy(GError **error, bool bus_reached, const char *reason);
// A proxy on a connection of its own, for one call; NULL with the error of
// set_no_proxy().
Velmor *make_proxy(GError **error);
// The library's one-shot call got no proxy: the failure, with the reason
// found by taking its steps again.
Failure why_no_proxy();

// --- monitor (monitor.cpp) -------------------------------------------------

// Prints every UserDatabaseUpdated signal until interrupted; disarms the
// watchdog once it listens. Returns the exit status.
int run_monitor(bool json, bool timestamps, Watchdog &watchdog);

} // namespace velmorctl
