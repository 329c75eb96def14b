// SPDX-License-Identifier: LGPL-2.1-or-later
// The bash completion of velmorctl, run in bash with bash-completion's own
// helpers: the line is split into COMP_WORDS as bash splits it, the
// completion function runs, and COMPREPLY is compared. User and group names
// come from velmor-service on the harness bus.
#include "harness.hpp"
#include "test_service.hpp"
#include "tools_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <glib/gstdio.h>

using namespace velmor_tools_test;

namespace
{

// COMP_WORDS as bash makes them from a line: split at blanks, and every run
// of COMP_WORDBREAKS characters a word of its own.
std::vector<std::string>
comp_words(const std::string &line)
{
  const char *const breaks = "\"'><=;|&(:";
  std::vector<std::string> words;
  std::string word;
  bool in_breaks = false;
  auto flush = [&]
  {
    if (!word.empty())
      words.push_back(word);
    word.clear();
  };
  for (char ch : line)
  {
    if (ch == ' ')
    {
      flush();
      in_breaks = false;
      continue;
    }
    const bool is_break = strchr(breaks, ch) != nullptr;
    if (is_break != in_breaks)
      flush();
    in_breaks = is_break;
    word += ch;
  }
  flush();
  if (!line.empty() && line.back() == ' ')
    words.emplace_back();
  return words;
}

// Completes line (which starts with the velmorctl binary) and returns the
// sorted candidates, one per line.
Outcome
complete(const std::string &line, const Env &env)
{
  static const char script[] = "source \"$BASH_COMPLETION_SCRIPT\" || exit 3\n"
                               "source \"$VELMORCTL_COMPLETION\" || exit 3\n"
                               "COMP_WORDS=(\"$@\")\n"
                               "COMP_CWORD=$(($# - 1))\n"
                               "COMP_LINE=$LINE\n"
                               "COMP_POINT=${#COMP_LINE}\n"
                               "COMPREPLY=()\n"
                               "_velmorctl \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" "
                               "\"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
                               "((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\" "
                               "| LC_ALL=C sort\n";
  std::vector<std::string> argv = { "bash", "--norc", "--noprofile", "-c", script, "bash" };
  const std::vector<std::string> words = comp_words(line);
  argv.insert(argv.end(), words.begin(), words.end());
  Env full = env;
  full.push_back({ "BASH_COMPLETION_SCRIPT", VELMOR_BASH_COMPLETION_SCRIPT });
  full.push_back({ "VELMORCTL_COMPLETION", VELMORCTL_COMPLETION });
  full.push_back({ "LINE", line });
  return run(argv, full);
}

std::string
replace_all(std::string text, const std::string &from, const std::string &to)
{
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

} // namespace

TEST(Completion, SplitsLinesAsBashDoes)
{
  EXPECT_EQ(comp_words("velmorctl --address unix:path=/x,guid=1 get-user "),
            (std::vector<std::string>{ "velmorctl", "--address", "unix", ":", "path", "=",
                                       "/x,guid", "=", "1", "get-user", "" }));
}

TEST(Completion, CompletesCommandsOptionsAndNamesFromTheService)
{
  struct Case
  {
    const char *line;     // after "velmorctl "; @BUS@ is the harness bus
    bool system_nowhere;  // DBUS_SYSTEM_BUS_ADDRESS points where no bus is
    const char *expected; // sorted, one per line
  };
  // clang-format off
  const Case cases[] = {
    {"get-u", false, "get-user\nget-user-list\n"},
    {"rea", false, "read-bootblock-param\nread-log-file\nread-serno\n"},
    {"help get-group", false, "get-group\nget-group-list\nget-group-list-full\n"},
    {"--js", false, "--json\n"},
    {"get-user alice --v", false, "--version\n"},
    {"clear-user-fields alice --s", false, "--secondary-grps\n--session\n--system\n"},
    {"monitor --ti", false, "--timeout\n--timestamps\n"},
    {"--json monitor --timestamps --j", false, "--json\n"},
    {"get-user --json ", false, "alice\nroot\n"},
    {"check-group v", false, "video\n"},
    {"add-user bob - ", false, "audio\nroot\nusers\nvideo\n"},
    {"add-user bob - users video,a", false, "video,audio\n"},
    {"digest ", false, "alice\nroot\n"},
    {"--address @BUS@ get-user ", true, "alice\nroot\n"},
    {"--address=@BUS@ remove-user a", true, "alice\n"},
    {"get-group-list --address @BUS@ ", true, ""},
    {"get-user ", true, ""},
    {"iod -- --f", false, ""},
    {"--address ", false, ""},
    {"--ti", false, "--timeout\n"},
    {"--timeout ", false, ""},
    {"--timeout 5 get-user ", false, "alice\nroot\n"},
    {"--pass", false, "--password-file\n"},
    {"chpasswd-user --password-file pw ", false, "alice\nroot\n"},
  };
  // clang-format on
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  for (const Case &c : cases)
  {
    const std::string line = std::string(VELMORCTL_BIN) + " "
                             + replace_all(c.line, "@BUS@", velmor_test::bus_address());
    SCOPED_TRACE(line + (c.system_nowhere ? " (system bus nowhere)" : ""));
    Env env;
    if (c.system_nowhere)
      env.push_back({ "DBUS_SYSTEM_BUS_ADDRESS", kNowhere });
    const Outcome o = complete(line, env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.expected);
    EXPECT_EQ(o.err, "");
  }
  EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
}

// Every command of --help is offered, and nothing else.
TEST(Completion, OffersEveryCommandOfHelp)
{
  const Outcome help = run({ VELMORCTL_BIN, "--help" });
  ASSERT_EQ(help.status, 0);
  std::vector<std::string> commands;
  const size_t from = help.out.find("\nCommands:\n");
  ASSERT_NE(from, std::string::npos);
  const std::string section = help.out.substr(from); // the last section, in groups
  g_auto(GStrv) lines = g_strsplit(section.c_str(), "\n", -1);
  for (gchar **p = lines; *p != nullptr; p++)
    if (g_str_has_prefix(*p, "  ") && g_ascii_islower((*p)[2]))
      commands.push_back(std::string(*p + 2).substr(0, std::string(*p + 2).find(' ')));
  std::sort(commands.begin(), commands.end(),
            [](const std::string &a, const std::string &b)
            { return strcmp(a.c_str(), b.c_str()) < 0; });
  std::string expected;
  for (const std::string &c : commands)
    expected += c + "\n";

  const Outcome o = complete(std::string(VELMORCTL_BIN) + " ", {});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, expected);
}

// Whatever owns the service name answers what it likes. Its names are
// compared with the word, never expanded or run, and only names that the
// service's rule allows are offered: a name "$(touch ~/pwned)" runs nothing.
TEST(Completion, NamesFromTheServiceAreDataNeverCode)
{
  TempDir home;
  const std::string pwned = home.file("pwned");
  const std::string hostile = "['alice', '$(touch ~/pwned)', '`touch " + pwned
                              + "`', 'a b', '*', '~', 'Root', '-rf', '', 'al;touch " + pwned
                              + "', 'abcdefghijabcdefghijabcdefghijabc', 'bob_2-x']";
  velmor_test::TestService service;
  service.answer_tuple("GetUserList", ("(@as " + hostile + ",)").c_str());
  service.answer_tuple("GetGroupList", ("(@as " + hostile + ",)").c_str());
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(service.start(&error)) << error->message;

  struct Case
  {
    const char *line; // after "velmorctl --address BUS "
    const char *expected;
  };
  // clang-format off
  const Case cases[] = {
    {"get-user ", "alice\nbob_2-x\n"},
    {"get-user a", "alice\n"},
    {"get-group ", "alice\nbob_2-x\n"},
    {"add-user carl - ", "alice\nbob_2-x\n"},
    {"add-user carl - users bob_2-x,", "bob_2-x,alice\nbob_2-x,bob_2-x\n"},
  };
  // clang-format on
  for (const Case &c : cases)
  {
    const std::string line
        = std::string(VELMORCTL_BIN) + " --address " + velmor_test::bus_address() + " " + c.line;
    SCOPED_TRACE(line);
    const Outcome o = complete(line, { { "HOME", home.path() } });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.expected);
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(g_file_test(pwned.c_str(), G_FILE_TEST_EXISTS)) << "a name from the service ran";
  }
  service.stop();
}
