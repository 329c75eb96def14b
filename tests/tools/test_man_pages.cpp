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

using Grouped = std::vector<std::pair<std::string, std::string>>; // (group, command)

// The commands of velmorctl --help with their groups, in order: under
// "Commands:" (the last section), "GROUP:" headings and "  NAME [USAGE]"
// lines.
Grouped
help_groups()
{
  const Outcome o = run({ VELMORCTL_BIN, "--help" });
  EXPECT_EQ(o.status, 0);
  Grouped commands;
  std::string group;
  bool in = false;
  for (const std::string &line : lines_of(o.out))
  {
    if (line == "Commands:")
      in = true;
    else if (in && !line.empty() && line[0] != ' ' && line.back() == ':')
      group = line.substr(0, line.size() - 1);
    else if (in && g_str_has_prefix(line.c_str(), "  ") && g_ascii_islower(line[2]))
      commands.emplace_back(group, line.substr(2, line.find(' ', 2) - 2));
  }
  return commands;
}

std::set<std::string>
help_commands()
{
  std::set<std::string> names;
  for (const auto &[group, name] : help_groups())
    names.insert(name);
  return names;
}

// Text as roff has it: scdoc puts "\&" after every dot.
std::string
roff_escaped(const std::string &text)
{
  std::string escaped;
  for (char ch : text)
    escaped += ch == '.' ? std::string(".\\&") : std::string(1, ch);
  return escaped;
}

// The error names of velmor-service's error domain, in its order, read from
// the source that registers it.
std::vector<std::string>
domain_error_names()
{
  const std::string source = read_text(VELMOR_ERROR_DOMAIN);
  const std::string marker = "VELMOR_SERVICE_NAME \".Error.";
  std::vector<std::string> names;
  for (size_t at = source.find(marker); at != std::string::npos; at = source.find(marker, at))
  {
    at += marker.size();
    names.push_back(source.substr(at, source.find('"', at) - at));
  }
  return names;
}

// The service's error terms of a page's ERRORS section, in order: the name
// after "SERVICE.Error." and the text up to the end of the term.
std::vector<std::pair<std::string, std::string>>
service_error_terms(const std::string &page)
{
  const std::string head = "\\fB" + roff_escaped(VELMOR_SERVICE_NAME ".Error.");
  std::vector<std::pair<std::string, std::string>> terms;
  bool in_term = false;
  for (const std::string &line : section(page, "ERRORS"))
  {
    if (g_str_has_prefix(line.c_str(), head.c_str()))
    {
      terms.emplace_back(line.substr(head.size(), line.find("\\fR") - head.size()), "");
      in_term = true;
    }
    else if (line == ".RE")
      in_term = false;
    else if (in_term)
      terms.back().second += line + "\n";
  }
  return terms;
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
  // Every status that --help names is a term of EXIT STATUS.
  std::string statuses;
  for (const std::string &line : section(page, "EXIT STATUS"))
    statuses += line + "\n";
  for (const char *status : { "125", "126", "127", "128" })
  {
    EXPECT_NE(help.out.find(status), std::string::npos) << status;
    EXPECT_NE(statuses.find("\\fB" + std::string(status) + "\\fR"), std::string::npos) << status;
  }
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
                               "NotFound", "Failed", "LimitExceeded" })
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

// velmorctl --help groups the commands as velmorctl(1) does, in the same
// order: its ".SS" subsections of COMMANDS.
TEST(ManPages, HelpGroupsTheCommandsAsTheVelmorctlPageDoes)
{
  Grouped documented;
  std::string group;
  const std::vector<std::string> lines = section(read_text(VELMORCTL_MAN), "COMMANDS");
  for (size_t i = 0; i < lines.size(); i++)
    if (g_str_has_prefix(lines[i].c_str(), ".SS "))
      group = lines[i].substr(4);
    else if (g_str_has_prefix(lines[i].c_str(), "\\fB") && i + 1 < lines.size()
             && lines[i + 1] == ".RS 4") // a term, not text that starts in bold
      documented.emplace_back(group, lines[i].substr(3, lines[i].find("\\fR") - 3));
  ASSERT_FALSE(documented.empty());
  EXPECT_EQ(help_groups(), documented);
}

// Both pages list exactly the errors of the service's error domain, in its
// order, each with the same text: they come from one list.
TEST(ManPages, ErrorsAreThoseOfTheServicesErrorDomain)
{
  const std::vector<std::string> domain = domain_error_names();
  ASSERT_FALSE(domain.empty());
  std::vector<std::vector<std::pair<std::string, std::string>>> pages;
  for (const char *path : { VELMORCTL_MAN, VELMOR_SERVICE_MAN })
  {
    SCOPED_TRACE(path);
    pages.push_back(service_error_terms(read_text(path)));
    std::vector<std::string> names;
    for (const auto &[name, text] : pages.back())
    {
      names.push_back(name);
      EXPECT_NE(text, "") << name;
    }
    EXPECT_EQ(names, domain);
  }
  EXPECT_EQ(pages[0], pages[1]);
}

// What velmorctl(1) must say, each where a reader looks for it.
TEST(ManPages, VelmorctlPageSaysWhatTheProgramDoes)
{
  struct Case
  {
    const char *section;
    const char *phrase;
  };
  const Case cases[] = {
    { "DESCRIPTION", "never writes its state back, so a restart forgets them all" },
    { "EXIT STATUS", "\\fB3\\fR" },
    { "EXIT STATUS", "\\fB4\\fR" },
    { "EXIT STATUS", "D-Bus error name" },
    { "SECRETS", "SIGTSTP" },
    { "SECRETS", "SIGALRM" },
    { "OUTPUT", "cannot be written" },
  };
  const std::string page = read_text(VELMORCTL_MAN);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.section) + ": " + c.phrase);
    std::string text;
    for (const std::string &line : section(page, c.section))
      text += line + " ";
    EXPECT_NE(text.find(c.phrase), std::string::npos) << text;
  }
  // The stand-in keeps its changes in memory, which "no state" denies.
  EXPECT_EQ(page.find("keeps no state"), std::string::npos);
}
