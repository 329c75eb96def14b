// SPDX-License-Identifier: LGPL-2.1-or-later
// velmorctl: one subcommand per method of the Velmor service, plus monitor.
//
// The one-shot functions of the library always use the system bus. For
// --session and --address, velmorctl therefore sets DBUS_SYSTEM_BUS_ADDRESS
// of its own process to the chosen bus before GIO opens any bus; every call,
// one-shot or proxy, then goes to that bus.
//
// This file is the order of things; each step is a file of its own:
//   output.cpp        plain, JSON and terminal-safe output; lost output
//   failures.cpp      error names, exit statuses, the report, the log writer
//   command_line.cpp  options anywhere, "--", the command's words, the bus
//   commands.cpp      the command table, look-up and suggestions
//   runs.hpp/.cpp     how a row of the table calls its method
//   help.cpp          --help, COMMAND --help, --version, usage
//   secrets.cpp       the password prompt, its terminal and signals
//   watchdog.cpp      --timeout
//   bus.cpp           velmorctl's own connection and proxy, no-proxy reasons
//   monitor.cpp       monitor's main loop
#include "velmorctl.hpp"

#include <vector>

namespace velmorctl
{
namespace
{

// Calls the command's method and prints its out values; the watchdog holds
// until the answer has come.
int
call(const Command &command, const Args &args, bool json, Watchdog &watchdog)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) result = command.run(args, &error);
  if (result == nullptr && g_error_matches(error, VELMOR_LIB_ERROR, VELMOR_LIB_ERROR_NO_PROXY))
  {
    // Like busctl's "Failed to connect to bus: ...": say why.
    const Failure why = why_no_proxy();
    watchdog.disarm();
    return report(why);
  }
  watchdog.disarm();
  if (result == nullptr)
  {
    if (error != nullptr && error->domain == USAGE_ERROR)
      return usage_failure(error->message, &command);
    return report(failure_of(error));
  }
  g_variant_ref_sink(result);
  print_result(method_of(command)->name, result, json);
  return kExitOk;
}

int
run(int argc, char **argv)
{
  set_up_output();
  g_log_set_writer_func(log_writer, nullptr, nullptr);

  CommandLine line;
  if (const int status = parse_command_line(argc, argv, line); status != 0)
    return status;
  const Command *command = line.words.empty() ? nullptr : find_command(line.words[0]);
  if (!line.words.empty() && command == nullptr)
    return usage_failure(unknown_command(line.words[0]).c_str(), nullptr);

  // "help COMMAND" is "COMMAND --help"; neither calls anything.
  if (line.help || is_help(command))
    return show_help(line, command);
  if (line.version)
    return print_version();

  unsigned flags = 0;
  if (const int status = check_command(line, command, flags); status != 0)
    return status;

  // A secret is "-" and read now, before any bus is opened, so that a
  // refused one costs no call; "" is no secret and keeps its meaning (no
  // password, or the password unchanged).
  std::vector<const char *> args = command_arguments(line);
  Secret secret;
  if (const int status = take_secret(*command, line.password_file, args, secret); status != 0)
    return status;

  if (const int status = choose_bus(line); status != 0)
    return status;

  // From here on, the time limit holds (a prompt above does not count).
  // Not earlier: choose_bus() sets the environment, which a process with
  // threads must not do.
  Watchdog watchdog(line.timeout);
  if (command->run == nullptr)
    return run_monitor(line.json, (flags & kTimestamps) != 0, watchdog);
  const int nargs = int(args.size()) - 1; // args ends with NULL
  return call(*command, Args{ args.data(), nargs, flags, command }, line.json, watchdog);
}

} // namespace
} // namespace velmorctl

// Whatever the command's outcome, output that did not arrive is a failure.
int
main(int argc, char **argv)
{
  velmorctl::reserve_standard_streams();
  return velmorctl::check_output(velmorctl::run(argc, argv));
}
