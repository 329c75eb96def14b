// SPDX-License-Identifier: LGPL-2.1-or-later
// velmorctl's command line, which follows busctl and gdbus: options may
// stand anywhere, "--" ends them, and a command's own options are claimed
// only once the command is known. Also the bus it chooses and the standard
// streams it reserves, since both must be settled before GIO opens
// anything. Kept apart so that every rule of what may be written where is
// in one file.
#include "velmorctl.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace velmorctl
{
namespace
{

// A word that is an argument although it starts with "-": "-" itself (a
// secret on standard input) and negative numbers.
bool
is_option(const char *word)
{
  return word[0] == '-' && word[1] != '\0' && !g_ascii_isdigit(word[1]);
}

// Whether argv[i] is the option name with a value, as "name VALUE" or
// "name=VALUE"; value is then the value, or nullptr when there is none.
bool
valued_option(const char *name, int argc, char **argv, int &i, const char *&value)
{
  const char *word = argv[i];
  const size_t n = strlen(name);
  if (strncmp(word, name, n) != 0 || (word[n] != '\0' && word[n] != '='))
    return false;
  if (word[n] == '=')
    value = word + n + 1;
  else
    value = i + 1 < argc ? argv[++i] : nullptr;
  return true;
}

} // namespace

int
parse_command_line(int argc, char **argv, CommandLine &line)
{
  // Known before the command line is parsed, so that its errors are JSON
  // too.
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
    json_errors |= strcmp(argv[i], "--json") == 0;

  bool options_ended = false;
  for (int i = 1; i < argc; i++)
  {
    const char *word = argv[i];
    const char *value = nullptr;
    if (options_ended || !is_option(word))
      line.words.push_back(word);
    else if (strcmp(word, "--") == 0)
      options_ended = true;
    else if (strcmp(word, "-h") == 0 || strcmp(word, "--help") == 0)
      line.help = true;
    else if (strcmp(word, "--version") == 0)
      line.version = true;
    else if (strcmp(word, "--json") == 0)
      line.json = true;
    else if (strcmp(word, "--system") == 0)
      line.bus = Bus::system, line.buses_named++;
    else if (strcmp(word, "--session") == 0)
      line.bus = Bus::session, line.buses_named++;
    else if (valued_option("--address", argc, argv, i, value))
    {
      // "" is no address: a usage error, like a missing one.
      if (value == nullptr || value[0] == '\0')
      {
        return usage_failure("--address needs a bus address", nullptr);
      }
      line.address = value;
      line.bus = Bus::address, line.buses_named++;
    }
    else if (valued_option("--timeout", argc, argv, i, value))
    {
      guint64 seconds = 0;
      if (value == nullptr
          || !g_ascii_string_to_unsigned(value, 10, 1, kMaxTimeout, &seconds, nullptr))
      {
        const std::string message
            = "--timeout needs a whole number of seconds from 1 to " + std::to_string(kMaxTimeout);
        return usage_failure(message.c_str(), nullptr);
      }
      line.timeout = int(seconds);
    }
    else if (valued_option("--password-file", argc, argv, i, value))
    {
      if (value == nullptr || value[0] == '\0')
      {
        return usage_failure("--password-file needs a file name", nullptr);
      }
      line.password_file = value;
    }
    else
      line.command_options.push_back(word);
  }
  return 0;
}

// Points DBUS_SYSTEM_BUS_ADDRESS at the chosen bus before GIO opens any.
int
choose_bus(const CommandLine &line)
{
  g_autoptr(GError) error = nullptr;
  if (line.bus == Bus::session)
  {
    g_autofree gchar *session
        = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session == nullptr)
      return report(
          { kNameNoServer, std::string("no session bus: ") + error->message, kExitNoService });
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", session, TRUE);
  }
  else if (line.bus == Bus::address)
  {
    if (!g_dbus_is_supported_address(line.address, &error))
    {
      g_autofree gchar *message = g_strdup_printf("bad bus address: %s", error->message);
      return usage_failure(message, nullptr);
    }
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", line.address, TRUE);
  }
  return 0;
}

// A standard stream that the caller closed gets a descriptor that fails
// every read or write (/dev/null opened the other way), so that a write to
// it fails as on a closed one, and no socket GIO opens can take its number.
void
reserve_standard_streams()
{
  for (int fd : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO })
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
    {
      const int reserved = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
      if (reserved >= 0 && reserved != fd)
      {
        dup2(reserved, fd);
        close(reserved);
      }
    }
}

int
check_command(const CommandLine &line, const Command *command, unsigned &flags)
{
  for (const char *option : line.command_options)
  {
    const CommandOption *known = nullptr;
    if (command != nullptr)
      for (const CommandOption &o : command->options)
        if (strcmp(o.name, option) == 0)
          known = &o;
    if (known == nullptr)
    {
      g_autofree gchar *unknown = g_strdup_printf("unknown option \"%s\"", option);
      return usage_failure(unknown, command);
    }
    flags |= known->flag;
  }
  if (line.buses_named > 1)
    return usage_failure("choose one of --system, --session and --address", nullptr);
  if (command == nullptr)
    return usage_failure("no command given", nullptr);

  constexpr int first_arg = 1; // words[0] is the command
  const int nargs = int(line.words.size()) - first_arg;
  if (nargs < command->min_args || (command->max_args != kAny && nargs > command->max_args))
    return usage_failure("wrong number of arguments", command);

  // D-Bus strings are UTF-8; the library would refuse anything else with a
  // precondition report, so say it as a usage error instead.
  for (int i = first_arg; i < int(line.words.size()); i++)
    if (!g_utf8_validate(line.words[i], -1, nullptr))
    {
      g_autofree gchar *bad = g_strdup_printf("argument %d is not valid UTF-8", i);
      return usage_failure(bad, command);
    }
  return 0;
}

std::vector<const char *>
command_arguments(const CommandLine &line)
{
  std::vector<const char *> args(line.words.begin() + 1, line.words.end());
  args.push_back(nullptr);
  return args;
}

} // namespace velmorctl
