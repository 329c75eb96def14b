// SPDX-License-Identifier: LGPL-2.1-or-later
// velmorctl's own texts: --help, COMMAND --help, --version and the usage
// that follows wrong arguments. They are written from the command table and
// the method table; kept apart so that the table holds what a command is and
// this file how it is shown. Help and version are velmorctl's own text and go
// to stdout with printf, past the terminal-safe writer.
#include "velmorctl.hpp"

#include "plain_text.hpp"

#include <cstdio>
#include <cstring>

#ifndef VELMOR_TOOLS_VERSION
#error "VELMOR_TOOLS_VERSION must give the project's version"
#endif

namespace velmorctl
{
namespace
{

constexpr const char kOptionsUsage[] = "[OPTIONS]";

// clang-format off
constexpr const char kOptionsHelp[] =
    "  --system              use the system bus (default)\n"
    "  --session             use the session bus\n"
    "  --address ADDR        use the message bus at ADDR\n"
    "  --json                print each result as one JSON object\n"
    "  --timeout SECONDS     give up after SECONDS, connecting included (default 25)\n"
    "  --password-file FILE  read the secret given as \"-\" from the first line of FILE\n"
    "  -h, --help            show the help (of COMMAND, when one is given) and exit\n"
    "  --version             show the versions of velmorctl and libvelmor and exit\n"
    "  --                    end the options: every later argument is an argument\n";
// clang-format on

void
print_command_line(FILE *out, const Command &c)
{
  fprintf(out, "%s%s%s", c.name, c.usage[0] != '\0' ? " " : "", c.usage);
}

void
print_help()
{
  printf("Usage: velmorctl %s COMMAND [ARG...]\n\n", kOptionsUsage);
  printf("Calls the %s service and prints the answer. See velmorctl(1) for more.\n\n",
         VELMOR_SERVICE_NAME);
  printf("Options:\n%s\n", kOptionsHelp);
  printf("Options may stand before or after the command; an argument that starts with\n"
         "\"-\" and a digit is a number, not an option.\n"
         "A password or HA1 is given as \"-\" and read from the first line of standard\n"
         "input, or of FILE with --password-file; an empty one is refused. One on the\n"
         "command line is refused, as every local user could read it there (an empty\n"
         "argument \"\" is not a secret and keeps its meaning).\n"
         "SECONDARY,... is a comma-separated list of groups (\"\" for none).\n"
         "With --session or --address, velmorctl sets DBUS_SYSTEM_BUS_ADDRESS of its own\n"
         "process to that bus, because the library's one-shot calls use the system bus.\n"
         "--timeout bounds the whole command; monitor is bounded only until it listens.\n"
         "On a terminal, control characters in the output and in error messages are\n"
         "shown escaped (\\x1b); a pipe or file gets the text as the service sent it.\n"
         "An error names its D-Bus error: \"velmorctl: MESSAGE [NAME]\", or with --json\n"
         "{\"error\":NAME,\"message\":MESSAGE} on standard error.\n"
         "Exit status: 0 success, 1 the service or the bus refused (or the output was\n"
         "lost), 2 wrong arguments, 3 no bus or no service, 4 timed out.\n");
  printf("\nCommands:\n");
  const std::span<const Command> all = commands();
  for (size_t i = 0; i < all.size(); i++)
  {
    const Command &c = all[i];
    if (i == 0 || all[i - 1].group != c.group)
      printf("\n%s:\n", kGroupTitles[int(c.group)]);
    printf("  ");
    print_command_line(stdout, c);
    printf("\n      %s\n", summary(c).c_str());
  }
}

// The usage words of c that stand for arguments: brackets dropped, the
// command's own options left out.
std::vector<std::string>
argument_words(const Command &c)
{
  std::vector<std::string> words;
  g_auto(GStrv) parts = g_strsplit(c.usage, " ", -1);
  for (gchar **p = parts; *p != nullptr; p++)
  {
    std::string word = *p;
    std::erase(word, '[');
    std::erase(word, ']');
    if (!word.empty() && word[0] != '-')
      words.push_back(word);
  }
  return words;
}

// The arguments of c with the method table's names and descriptions. A
// method whose one argument is a list takes every word of the usage.
void
print_arguments(const Command &c)
{
  const std::vector<std::string> words = argument_words(c);
  const velmor::Method *m = method_of(c);
  if (m == nullptr || words.empty() || m->in.size == 0)
    return;
  printf("\nArguments:\n");
  const velmor::ArgList &in = m->in;
  auto line = [](const std::string &word, const velmor::Arg &arg)
  {
    printf("  %-16s %s (%.*s)\n", word.c_str(), velmor::plain_text(arg.doc).c_str(),
           int(arg.name.size()), arg.name.data());
  };
  if (in.size == 1 && in.items[0].signature == "as")
  {
    std::string all;
    for (const std::string &w : words)
      all += (all.empty() ? "" : " ") + w;
    line(all, in.items[0]);
    return;
  }
  for (size_t i = 0; i < words.size() && i < in.size; i++)
    line(words[i], in.items[i]);
}

void
print_command_help(const Command &c)
{
  printf("Usage: velmorctl [OPTIONS] ");
  print_command_line(stdout, c);
  printf("\n\n%s\n", summary(c).c_str());
  if (const velmor::Method *m = method_of(c); m != nullptr)
    printf("Calls %s.%.*s.\n", VELMOR_SERVICE_NAME, int(m->name.size()), m->name.data());
  print_arguments(c);
  if (c.secret != kNoSecret || strstr(c.usage, "SECONDARY") != nullptr)
    printf("\n");
  if (c.secret != kNoSecret)
  {
    const std::string what = argument_name(c, c.secret);
    printf("%s is given as \"-\" and read from the first line of standard input (without\n"
           "echo on a terminal), or of FILE with --password-file; an empty one is refused,\n"
           "and so is one written on the command line.\n",
           what.c_str());
  }
  if (strstr(c.usage, "SECONDARY") != nullptr)
    printf("SECONDARY is a comma-separated list of groups (\"\" for none).\n");
  if (!c.options.empty())
  {
    printf("\nOptions of %s:\n", c.name);
    for (const CommandOption &o : c.options)
      printf("  %-18s%s\n", o.name, o.help);
  }
  printf("\nCommon options:\n%s", kOptionsHelp);
}

} // namespace

int
usage_failure(const char *message, const Command *command)
{
  if (json_errors)
    return report({ kNameInvalidArgs, message, kExitUsage });
  g_printerr("velmorctl: %s\n", message);
  if (command != nullptr)
  {
    g_printerr("Usage: velmorctl [OPTIONS] ");
    print_command_line(stderr, *command);
    g_printerr("\nTry 'velmorctl help %s' for more.\n", command->name);
  }
  else
  {
    g_printerr("Usage: velmorctl %s COMMAND [ARG...]\n", kOptionsUsage);
    g_printerr("Try 'velmorctl --help' for the list of commands.\n");
  }
  return 2;
}

bool
is_help(const Command *command)
{
  return command != nullptr && strcmp(command->name, "help") == 0;
}

int
show_help(const CommandLine &line, const Command *command)
{
  const Command *topic = command;
  if (is_help(command))
  {
    if (line.words.size() > 2)
      return usage_failure("wrong number of arguments", command);
    topic = line.words.size() == 2 ? find_command(line.words[1]) : nullptr;
    if (line.words.size() == 2 && topic == nullptr)
      return usage_failure(unknown_command(line.words[1]).c_str(), nullptr);
  }
  if (topic != nullptr)
    print_command_help(*topic);
  else
    print_help();
  return kExitOk;
}

int
print_version()
{
  printf("velmorctl %s\n", VELMOR_TOOLS_VERSION);
  printf("libvelmor %d.%d.%d\n", VELMOR_VERSION_MAJOR, VELMOR_VERSION_MINOR, VELMOR_VERSION_MICRO);
  printf("service %s at %s\n", VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH);
  return kExitOk;
}

} // namespace velmorctl
