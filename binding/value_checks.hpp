// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The rules that every string, string array and GVariant value of the type
// mapping must keep, checked at the entry points before anything is sent: a
// NULL or invalid string would otherwise go out as GLib's placeholder text,
// and a NULL array or value would crash the caller. The checks follow from
// the method table; each exported function names itself in the report,
// built from its row as GLib's g_return_val_if_fail() would print it.
#pragma once

#include <cstring>

#include "interface_contract.hpp"

namespace velmor
{

// ---------------------------------------------------------------------------
// Names of the exported functions of a row, as text.

enum class Family
{
  call,
  call_sync,
  complete
};

template <Family F>
constexpr std::size_t
function_name(std::string_view name, char *out = nullptr)
{
  Writer w{ out };
  w.put(F == Family::complete ? "velmor__complete_" : "velmor__call_");
  write_words(w, name, '_');
  if (F == Family::call_sync)
    w.put("_sync");
  return w.n;
}

constexpr std::size_t
finish_function_name(std::string_view name, char *out = nullptr)
{
  Writer w{ out };
  w.n = function_name<Family::call>(name, out);
  w.put("_finish");
  return w.n;
}

template <std::size_t M> struct FunctionNames
{
  static constexpr auto call = build_from_row<function_name<Family::call>, M, &Method::name>();
  static constexpr auto call_finish = build_from_row<finish_function_name, M, &Method::name>();
  static constexpr auto call_sync
      = build_from_row<function_name<Family::call_sync>, M, &Method::name>();
  static constexpr auto complete
      = build_from_row<function_name<Family::complete>, M, &Method::name>();
};

static_assert(FunctionNames<method_by_stem("rtspread_config")>::call_sync.view()
              == "velmor__call_rtspread_config_sync");
static_assert(FunctionNames<method_by_stem("get_user")>::complete.view()
              == "velmor__complete_get_user");

// The row whose CSymbol value is the name of a one-shot function.
consteval std::size_t
method_by_csymbol(std::string_view function)
{
  for (std::size_t m = 0; m < kNumMethods; m++)
    if (kMethods[m].csymbol == function)
      return m;
  no_method_of_the_table_has_this_name_stem();
  return kNumMethods;
}

// ---------------------------------------------------------------------------
// The expressions that a report quotes, one set per argument.

enum class Direction
{
  in,
  out
};

template <std::size_t M, Direction D>
constexpr const ArgList &
args_of()
{
  if constexpr (D == Direction::in)
    return kMethods[M].in;
  else
    return kMethods[M].out;
}

constexpr std::size_t
not_null_text(const Arg &arg, char *out = nullptr)
{
  Writer w{ out };
  w.put(arg.name);
  w.put(" != NULL");
  return w.n;
}

// For a string array the text names one entry, as a reader would write the
// check in a loop.
constexpr std::size_t
utf8_text(const Arg &arg, char *out = nullptr)
{
  Writer w{ out };
  w.put("g_utf8_validate (");
  w.put(arg.name);
  if (sig_of(arg.signature) == Sig::as)
    w.put("[i]");
  w.put(", -1, NULL)");
  return w.n;
}

constexpr std::size_t
type_text(const Arg &arg, char *out = nullptr)
{
  Writer w{ out };
  w.put("g_variant_is_of_type (");
  w.put(arg.name);
  w.put(", G_VARIANT_TYPE (\"");
  w.put(arg.signature);
  w.put("\"))");
  return w.n;
}

template <auto Write, std::size_t M, Direction D, std::size_t J>
constexpr auto
build_from_arg()
{
  constexpr const Arg &arg = args_of<M, D>().items[J];
  FixedString<Write(arg, nullptr)> s;
  Write(arg, s.data);
  return s;
}

template <std::size_t M, Direction D, std::size_t J> struct ArgTexts
{
  static constexpr const Arg &arg = args_of<M, D>().items[J];
  static constexpr Sig sig = sig_of(arg.signature);
  static constexpr auto not_null = build_from_arg<not_null_text, M, D, J>();
  static constexpr auto utf8 = build_from_arg<utf8_text, M, D, J>();
  static constexpr auto type = build_from_arg<type_text, M, D, J>();
};

// ---------------------------------------------------------------------------
// The checks.

// GLib's own report of a broken precondition: "FUNCTION: assertion 'EXPR'
// failed", a critical in the caller's log.
[[gnu::cold]] inline bool
refuse(const char *function, const char *expression)
{
  g_return_if_fail_warning(G_LOG_DOMAIN, function, expression);
  return false;
}

// GLib's rule for an error location: it must be empty when given. A set one
// is the caller's mistake, reported as g_return_val_if_fail() would, before
// anything is sent or freed.
inline bool
error_location_ok(const char *function, GError **error)
{
  if (G_LIKELY(error == nullptr || *error == nullptr))
    return true;
  return refuse(function, "error == NULL || *error == NULL");
}

// g_utf8_validate() for text that is mostly ASCII, as this interface's is:
// the string is settled eight bytes at a time when none has its high bit
// set, and only text beyond ASCII goes to GLib's decoder. The packing
// validates every string once more, so this check must stay cheap beside it
// (a 100,000-entry array is checked per call).
inline bool
is_utf8(const gchar *text)
{
  constexpr guint64 kHighBits = 0x8080808080808080u;
  const gsize n = strlen(text);
  gsize i = 0;
  guint64 word;
  for (; i + sizeof word <= n; i += sizeof word)
  {
    memcpy(&word, text + i, sizeof word);
    if (G_UNLIKELY(word & kHighBits))
      return g_utf8_validate(text + i, gssize(n - i), nullptr);
  }
  if (i < n && n >= sizeof word)
  {
    // The tail, read as the last word of the string (it overlaps the one
    // before, which was ASCII).
    memcpy(&word, text + n - sizeof word, sizeof word);
    return G_LIKELY(!(word & kHighBits)) || g_utf8_validate(text + i, gssize(n - i), nullptr);
  }
  for (; i < n; i++)
    if (G_UNLIKELY(guchar(text[i]) >= 0x80))
      return g_utf8_validate(text + i, gssize(n - i), nullptr);
  return true;
}

// Values whose signature has no rule of its own (b, i, u) pass as they are.
template <std::size_t M, Direction D, std::size_t J, typename T>
inline bool
value_ok(const char *function, T value)
{
  using Texts = ArgTexts<M, D, J>;
  if constexpr (Texts::sig == Sig::s)
  {
    if (G_UNLIKELY(value == nullptr))
      return refuse(function, Texts::not_null.c_str());
    if (G_UNLIKELY(!is_utf8(value)))
      return refuse(function, Texts::utf8.c_str());
  }
  else if constexpr (Texts::sig == Sig::as)
  {
    if (G_UNLIKELY(value == nullptr))
      return refuse(function, Texts::not_null.c_str());
    for (const gchar *const *entry = value; *entry != nullptr; entry++)
      if (G_UNLIKELY(!is_utf8(*entry)))
        return refuse(function, Texts::utf8.c_str());
  }
  else if constexpr (Texts::sig == Sig::ai || Texts::sig == Sig::aas)
  {
    if (G_UNLIKELY(value == nullptr))
      return refuse(function, Texts::not_null.c_str());
    if (G_UNLIKELY(!g_variant_is_of_type(value, G_VARIANT_TYPE(Texts::arg.signature.data()))))
      return refuse(function, Texts::type.c_str());
  }
  return true;
}

template <std::size_t M, Direction D, typename Tuple, std::size_t... J>
inline bool
values_ok_at([[maybe_unused]] const char *function, [[maybe_unused]] const Tuple &values,
             std::index_sequence<J...>)
{
  return (value_ok<M, D, J>(function, std::get<J>(values)) && ...);
}

// Checks the first args_of<M, D>().size values of a call, in order, and stops
// at the first that breaks its rule; later values (out locations) are not
// looked at.
template <std::size_t M, Direction D, typename... Values>
inline bool
values_ok(const char *function, Values... values)
{
  constexpr std::size_t n = args_of<M, D>().size;
  static_assert(sizeof...(Values) >= n);
  return values_ok_at<M, D>(function, std::forward_as_tuple(values...),
                            std::make_index_sequence<n>());
}

} // namespace velmor
