// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Build tool: writes the interface's introspection XML from the method
// table, the same table the library's interface records are built from. It
// needs neither GLib nor the library, so a cross build compiles it with the
// build machine's compiler and runs it there (no emulator). The elements are
// written as g_dbus_interface_info_generate_xml() writes the library's
// records; test_deploy compares the two byte for byte. The table adds what
// the records do not carry, as XML comments: before each method and the
// signal, its summary and the description of each argument; before the
// interface, the error names that calls are answered with, and in each
// method's the names that it is answered with (velmor_service_errors.hpp).
//
// Usage: velmor-introspect-xml [OUTPUT]
#include <velmor_config.h>

#include "method_table.hpp"
#include "plain_text.hpp"
#include "scdoc_text.hpp"
#include "velmor_service_errors.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace
{

// `text` wrapped at 79 columns: the first line behind `first`, the others
// behind `hanging`.
std::string
wrapped(const std::string &first, const std::string &hanging, const std::string &text)
{
  constexpr std::size_t kWidth = 79;
  std::string out, line;
  std::size_t from = 0;
  while (from < text.size())
  {
    std::size_t end = text.find(' ', from);
    if (end == std::string::npos)
      end = text.size();
    const std::string word = text.substr(from, end - from);
    from = end + 1;
    if (word.empty())
      continue;
    const std::string &indent = out.empty() ? first : hanging;
    if (!line.empty() && indent.size() + line.size() + 1 + word.size() > kWidth)
    {
      out += indent + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty())
    out += (out.empty() ? first : hanging) + line + "\n";
  return out;
}

// The errors that velmor-service answers `method` with, from the list that
// its man pages and the reference share (velmor_service_errors.hpp).
std::string
method_errors(std::string_view method)
{
  std::string names;
  for (const velmor::ServiceError &error : velmor::kServiceErrors)
  {
    const std::string methods = " " + std::string(error.methods) + " ";
    if (methods.find(" " + std::string(method) + " ") != std::string::npos)
      names += (names.empty() ? "" : ", ") + std::string(error.name);
  }
  return names;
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
  std::string text
      = indent + "  " + std::string(row.name) + ": " + velmor::plain_text(row.summary) + "\n";
  for (const auto &[args, direction] : { std::pair{ &row.in, "in" }, std::pair{ &row.out, "out" } })
    for (std::size_t j = 0; j < args->size; j++)
      text += indent + "    " + std::string(args->items[j].name) + " (" + direction + ", "
              + std::string(args->items[j].signature)
              + "): " + velmor::plain_text(args->items[j].doc) + "\n";
  const std::string errors = method_errors(row.name);
  text += wrapped(indent + "    ", indent + "      ",
                  "velmor-service's refusals: " + (errors.empty() ? "none" : errors));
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
  for (const velmor::ServiceError &error : velmor::kServiceErrors)
    text += wrapped(indent + "    ", indent + "      ",
                    VELMOR_SERVICE_NAME ".Error." + std::string(error.name) + ": "
                        + velmor::scdoc_plain(error.text));
  return text;
}

// The elements, as GIO writes a GDBusInterfaceInfo: annotations before the
// arguments, in arguments before out ones, and an element without children
// closed on its own line.
void
put_method(std::string &out, const velmor::Method &row, const std::string &indent)
{
  out += indent + "<method name=\"" + std::string(row.name) + "\">\n";
  out += indent + "  <annotation name=\"org.freedesktop.DBus.GLib.CSymbol\" value=\""
         + std::string(row.csymbol) + "\"/>\n";
  out += indent + "  <annotation name=\"org.freedesktop.DBus.GLib.Async\" value=\"\"/>\n";
  for (const auto &[args, direction] : { std::pair{ &row.in, "in" }, std::pair{ &row.out, "out" } })
    for (std::size_t j = 0; j < args->size; j++)
      out += indent + "  <arg type=\"" + std::string(args->items[j].signature) + "\" name=\""
             + std::string(args->items[j].name) + "\" direction=\"" + direction + "\"/>\n";
  out += indent + "</method>\n";
}

// The interface with its comments; false if a text cannot be an XML comment.
bool
interface_xml(std::string &out)
{
  const std::string indent = "  ";
  const std::string inner = indent + "  ";
  if (!put_comment(out, indent, interface_comment(indent)))
    return false;
  out += indent + "<interface name=\"" VELMOR_SERVICE_NAME "\">\n";
  for (const velmor::Method &row : velmor::kMethods)
  {
    if (!put_comment(out, inner, method_comment(row, inner)))
    {
      fprintf(stderr, "velmor-introspect-xml: cannot document %s\n", std::string(row.name).c_str());
      return false;
    }
    put_method(out, row, inner);
  }
  if (!put_comment(out, inner,
                   inner + "  " + std::string(velmor::kSignalName) + ": "
                       + velmor::plain_text(velmor::kSignalSummary) + "\n"))
    return false;
  out += inner + "<signal name=\"" + std::string(velmor::kSignalName) + "\"/>\n";
  out += indent + "</interface>\n";
  return true;
}

} // namespace

int
main(int argc, char **argv)
{
  if (argc > 2)
  {
    fprintf(stderr, "Usage: %s [OUTPUT]\n", argv[0]);
    return 2;
  }
  std::string xml = "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection "
                    "1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
                    "<node>\n";
  if (!interface_xml(xml))
    return 1;
  xml += "</node>\n";

  // Written whole to a temporary file and renamed, so a failed run leaves no
  // half file that the build would take for its output.
  const std::string target = argc == 2 ? argv[1] : "";
  const std::string path = argc == 2 ? target + ".tmp" : "";
  FILE *file = argc == 2 ? fopen(path.c_str(), "wb") : stdout;
  if (file == nullptr)
  {
    perror(path.c_str());
    return 1;
  }
  bool ok = fwrite(xml.data(), 1, xml.size(), file) == xml.size() && fflush(file) == 0;
  if (argc == 2)
  {
    ok = fclose(file) == 0 && ok;
    ok = ok && rename(path.c_str(), target.c_str()) == 0;
    if (!ok)
    {
      perror(target.c_str());
      remove(path.c_str());
    }
  }
  return ok ? 0 : 1;
}
