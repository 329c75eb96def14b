// SPDX-License-Identifier: LGPL-2.1-or-later
// The built man pages: groff finds nothing to warn about, and they document
// what the programs' own --help shows, so the pages cannot fall behind
// velmorctl's command table or either program's options.
#include "tools_support.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace velmor_tools_test;

namespace
{

std::string
read_text(const char *path)
{
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path, &text, &len, nullptr))
    return {};
  return std::string(text, len);
}

std::vector<std::string>
lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  g_auto(GStrv) parts = g_strsplit(text.c_str(), "\n", -1);
  for (gchar **p = parts; *p != nullptr; p++)
    lines.emplace_back(*p);
  return lines;
}

// The lines of a roff section, from ".SH NAME" to the next ".SH".
std::vector<std::string>
section(const std::string &page, const std::string &name)
{
  std::vector<std::string> out;
  bool in = false;
  for (const std::string &line : lines_of(page))
  {
    if (g_str_has_prefix(line.c_str(), ".SH "))
      in = line == ".SH " + name;
    else if (in)
      out.push_back(line);
  }
  return out;
}

// The command names of velmorctl --help: "  NAME [USAGE]" lines under
// "Commands:".
std::set<std::string>
help_commands()
{
  const Outcome o = run({ VELMORCTL_BIN, "--help" });
  EXPECT_EQ(o.status, 0);
  std::set<std::string> names;
  bool in = false;
  for (const std::string &line : lines_of(o.out))
  {
    if (line == "Commands:")
      in = true;
    else if (in && line.empty())
      break;
    else if (in && g_str_has_prefix(line.c_str(), "  ") && g_ascii_islower(line[2]))
      names.insert(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

// The long options a --help text names ("--json", "--address", ...).
std::set<std::string>
help_options(const std::string &help)
{
  std::set<std::string> options;
  for (const std::string &line : lines_of(help))
  {
    const size_t at = line.find("  --");
    if (at == std::string::npos || line.find_first_not_of(' ') != at + 2)
      continue;
    const size_t end = line.find_first_of(" =", at + 2);
    options.insert(line.substr(at + 2, end == std::string::npos ? end : end - at - 2));
  }
  return options;
}

} // namespace

TEST(ManPages, GroffReportsNothing)
{
  for (const char *page : { VELMORCTL_MAN, VELMOR_SERVICE_MAN, VELMOR_TEST_BUS_MAN })
  {
    SCOPED_TRACE(page);
    const Outcome o = run({ VELMOR_GROFF, "-ww", "-z", "-man", page });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

// velmor-test-bus is a script without service errors of its own: its page
// has every option of its --help, its exit statuses and the variable it sets.
TEST(ManPages, TestBusPageHasEveryOptionOfHelp)
{
  const std::string page = read_text(VELMOR_TEST_BUS_MAN);
  std::string options;
  for (const std::string &line : section(page, "OPTIONS"))
    options += line + "\n";
  const Outcome help = run({ VELMOR_TEST_BUS_BIN, "--help" });
  ASSERT_EQ(help.status, 0);
  const std::set<std::string> listed = help_options(help.out);
  EXPECT_EQ(listed.size(), 3u); // --state, --policy, --version (and -h, --help)
  for (const std::string &option : listed)
    EXPECT_NE(options.find("\\fB" + option), std::string::npos) << option;
  EXPECT_FALSE(section(page, "EXIT STATUS").empty());
  EXPECT_NE(page.find("DBUS_SYSTEM_BUS_ADDRESS"), std::string::npos);
}

TEST(ManPages, VelmorctlPageHasEveryCommandOfHelpAndNoOther)
{
  const std::set<std::string> commands = help_commands();
  ASSERT_FALSE(commands.empty());
  // Each command is a term of COMMANDS: a line that starts with its name
  // in bold.
  std::set<std::string> documented;
  for (const std::string &line : section(read_text(VELMORCTL_MAN), "COMMANDS"))
    if (g_str_has_prefix(line.c_str(), "\\fB"))
      documented.insert(line.substr(3, line.find("\\fR") - 3));
  EXPECT_EQ(documented, commands);
}

TEST(ManPages, DocumentOptionsExitStatusEnvironmentAndErrors)
{
  struct Page
  {
    const char *path;
    std::vector<std::string> help; // argv whose output lists the options
  };
  const Page pages[] = {
    { VELMORCTL_MAN, { VELMORCTL_BIN, "--help" } },
    { VELMOR_SERVICE_MAN, { VELMOR_SERVICE_BIN, "--help" } },
  };
  for (const Page &p : pages)
  {
    SCOPED_TRACE(p.path);
    const std::string page = read_text(p.path);
    const std::string options = [&]
    {
      std::string s;
      for (const std::string &line : section(page, "OPTIONS"))
        s += line + "\n";
      return s;
    }();
    const Outcome help = run(p.help);
    ASSERT_EQ(help.status, 0);
    std::set<std::string> listed = help_options(help.out);
    listed.erase("--help-all"); // GOption's own
    for (const std::string &option : listed)
      EXPECT_NE(options.find("\\fB" + option), std::string::npos) << option;
    for (const char *heading : { "EXIT STATUS", "ENVIRONMENT", "ERRORS" })
      EXPECT_FALSE(section(page, heading).empty()) << heading;
    EXPECT_NE(page.find("DBUS_SYSTEM_BUS_ADDRESS"), std::string::npos);
    for (const char *error : { "InvalidArgs", "NoSuchUser", "NoSuchGroup", "Exists", "AccessDenied",
                               "NotFound", "Failed" })
    {
      const std::string name = std::string(VELMOR_SERVICE_NAME) + ".Error." + error;
      // roff marks the dots of a name with \&.
      std::string escaped;
      for (char ch : name)
        escaped += ch == '.' ? std::string(".\\&") : std::string(1, ch);
      EXPECT_TRUE(page.find(name) != std::string::npos || page.find(escaped) != std::string::npos)
          << name;
    }
  }
}
