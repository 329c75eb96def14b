// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The texts of service-errors.scd are written for the man pages, in scdoc's
// inline markup: *bold* (a literal name or pattern), _underline_, and a
// backslash before a character meant as it is. The introspection XML shows
// them as plain text, the reference as Markdown, bold as code. Only the C++
// standard library: the XML is written by a build-machine tool.
#pragma once

#include <string>
#include <string_view>

namespace velmor
{

inline std::string
scdoc_plain(std::string_view text)
{
  std::string out;
  for (std::size_t i = 0; i < text.size(); i++)
    if (text[i] == '\\' && i + 1 < text.size())
      out += text[++i];
    else if (text[i] != '*' && text[i] != '_')
      out += text[i];
  return out;
}

inline std::string
scdoc_markdown(std::string_view text)
{
  constexpr std::string_view kSpecial = "\\`*_[]<>#";
  std::string out;
  bool code = false;
  for (std::size_t i = 0; i < text.size(); i++)
  {
    char c = text[i];
    if (c == '*')
    {
      code = !code;
      out += '`';
      continue;
    }
    if (c == '_' && !code)
    {
      out += '*';
      continue;
    }
    if (c == '\\' && i + 1 < text.size())
      c = text[++i];
    if (!code && kSpecial.find(c) != std::string_view::npos)
      out += '\\';
    out += c;
  }
  return out;
}

} // namespace velmor
