// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Build tool: writes the interface's introspection XML, generated from the
// library's own interface records, so the installed file can never drift
// from what the library exports. The method table adds what the records do
// not carry, as XML comments: before each method and the signal, its summary
// and the description of each argument; before the interface, the error
// names that calls are answered with.
//
// Usage: velmor-introspect-xml [OUTPUT]
#include <velmor_generated.h>

#include "method_table.hpp"

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

namespace
{

// The error names of the stand-in service velmor-service (its error domain
// in tools/service/model.cpp; the tests compare the two lists).
struct ErrorName
{
  std::string_view name; // after VELMOR_SERVICE_NAME ".Error."
  std::string_view when;
};

constexpr ErrorName kServiceErrors[] = {
  { "NoSuchUser", "an unknown user" },
  { "NoSuchGroup", "an unknown group" },
  { "Exists", "the user, group or uid already exists" },
  { "InvalidArgs", "a malformed argument" },
  { "AccessDenied", "a refused authentication, a protected user, or a log entry that is not a "
                    "plain file" },
  { "NotFound", "no such log file, boot-block parameter or serial number" },
  { "Failed", "a request that cannot be carried out (a group that is some user's primary group, "
              "an unreadable log file, no free uid or gid)" },
  { "LimitExceeded", "a bound of the device reached (users, groups, secondary groups of a user, "
                     "boot-block parameters, calls in progress)" },
};

// The table's texts are written for the reference: "%TRUE" reads "true"
// here.
std::string
plain(std::string_view text)
{
  std::string out;
  for (std::size_t i = 0; i < text.size(); i++)
  {
    const bool sigil
        = (text[i] == '%' || text[i] == '#') && i + 1 < text.size() && g_ascii_isalpha(text[i + 1]);
    if (!sigil)
      out += text[i];
  }
  for (const auto &[constant, word] :
       { std::pair<std::string_view, std::string_view>{ "TRUE", "true" },
         { "FALSE", "false" },
         { "NULL", "null" } })
    for (std::size_t at = out.find(constant); at != std::string::npos; at = out.find(constant, at))
      out.replace(at, constant.size(), word);
  return out;
}

// An XML comment, indented; false when the text cannot be one ("--").
bool
put_comment(std::string &out, const std::string &indent, const std::string &text)
{
  if (text.find("--") != std::string::npos || text.back() == '-')
    return false;
  out += indent + "<!--\n" + text + indent + "-->\n";
  return true;
}

std::string
method_comment(const velmor::Method &row, const std::string &indent)
{
  std::string text = indent + "  " + std::string(row.name) + ": " + plain(row.summary) + "\n";
  for (const auto &[args, direction] : { std::pair{ &row.in, "in" }, std::pair{ &row.out, "out" } })
    for (std::size_t j = 0; j < args->size; j++)
      text += indent + "    " + std::string(args->items[j].name) + " (" + direction + ", "
              + std::string(args->items[j].signature) + "): " + plain(args->items[j].doc) + "\n";
  return text;
}

std::string
interface_comment(const std::string &indent)
{
  const std::string_view lines[] = {
    VELMOR_SERVICE_NAME ": the interface of the Velmor device's privileged system service.",
    "",
    "A call that no handler of the service takes is answered with",
    "org.freedesktop.DBus.Error.UnknownMethod, and a reply to which the service's code gives",
    "an invalid value with org.freedesktop.DBus.Error.Failed. velmor-service, the stand-in",
    "service, answers every refusal with one of these error names:",
  };
  std::string text;
  for (std::string_view line : lines)
    text += line.empty() ? "\n" : indent + "  " + std::string(line) + "\n";
  for (const ErrorName &error : kServiceErrors)
    text += indent + "    " VELMOR_SERVICE_NAME ".Error." + std::string(error.name) + ": "
            + std::string(error.when) + "\n";
  return text;
}

// The value of name="..." on a line of the generated XML.
std::string
name_on(const std::string &line)
{
  std::size_t at = line.find("name=\"");
  if (at == std::string::npos)
    return {};
  at += 6;
  return line.substr(at, line.find('"', at) - at);
}

// The generated XML with the comments in front of the interface, each
// method and the signal; false if one of them has no row of the table.
bool
annotate(const std::string &xml, std::string &out)
{
  std::istringstream lines(xml);
  std::size_t methods = 0;
  for (std::string line; std::getline(lines, line);)
  {
    const std::string indent = line.substr(0, line.find_first_not_of(' '));
    const std::string_view element = std::string_view(line).substr(indent.size());
    bool ok = true;
    if (element.starts_with("<interface "))
      ok = put_comment(out, indent, interface_comment(indent));
    else if (element.starts_with("<method "))
    {
      const velmor::Method *row = nullptr;
      for (const velmor::Method &m : velmor::kMethods)
        if (m.name == name_on(line))
          row = &m;
      ok = row != nullptr && put_comment(out, indent, method_comment(*row, indent));
      methods++;
    }
    else if (element.starts_with("<signal "))
      ok = name_on(line) == velmor::kSignalName
           && put_comment(out, indent,
                          indent + "  " + std::string(velmor::kSignalName) + ": "
                              + plain(velmor::kSignalSummary) + "\n");
    if (!ok)
    {
      fprintf(stderr, "velmor-introspect-xml: no documentation for: %s\n", line.c_str());
      return false;
    }
    out += line + "\n";
  }
  return methods == velmor::kNumMethods;
}

} // namespace

int
main(int argc, char **argv)
{
  GError *error = nullptr;
  int status = 0;

  if (argc > 2)
  {
    fprintf(stderr, "Usage: %s [OUTPUT]\n", argv[0]);
    return 2;
  }
  GString *generated = g_string_new(nullptr);
  g_dbus_interface_info_generate_xml(velmor__interface_info(), 2, generated);
  std::string xml = "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection "
                    "1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
                    "<node>\n";
  const bool annotated = annotate(generated->str, xml);
  g_string_free(generated, TRUE);
  if (!annotated)
    return 1;
  xml += "</node>\n";

  if (argc == 2)
  {
    if (!g_file_set_contents(argv[1], xml.data(), gssize(xml.size()), &error))
    {
      fprintf(stderr, "%s: %s\n", argv[0], error->message);
      g_error_free(error);
      status = 1;
    }
  }
  else if (fwrite(xml.data(), 1, xml.size(), stdout) != xml.size() || fflush(stdout) != 0)
    status = 1;
  return status;
}
