// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The method table's texts are written for the reference, in gtk-doc
// markup. Where they are shown as plain text (the XML's comments,
// velmorctl's help) "%TRUE" reads "true" and "#VelmorProxy" "VelmorProxy".
// Only the C++ standard library: the XML is written by a build-machine tool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace velmor
{

inline std::string
plain_text(std::string_view text)
{
  const auto is_ascii_alpha
      = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i++)
  {
    const bool sigil
        = (text[i] == '%' || text[i] == '#') && i + 1 < text.size() && is_ascii_alpha(text[i + 1]);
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

} // namespace velmor
