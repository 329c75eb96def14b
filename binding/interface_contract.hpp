// SPDX-License-Identifier: LGPL-2.1-or-later
// What follows from the method table by rule: name stems, handle-signal
// names, GVariant formats, the C types of every family and what their
// documentation says of them (the type mapping), class-slot positions, and
// the compile-time lookup that ties each exported per-method function to its
// row by the function's own name.
#pragma once

#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include "glib_cxx.hpp"

#include "method_table.hpp"
#include "velmor_generated.h"

namespace velmor
{

// ---------------------------------------------------------------------------
// Strings built at compile time; they live in static storage and end in NUL.

template <std::size_t N> struct FixedString
{
  char data[N + 1]{};
  constexpr const char *
  c_str() const
  {
    return data;
  }
  constexpr std::string_view
  view() const
  {
    return { data, N };
  }
};

constexpr bool
is_upper(char c)
{
  return c >= 'A' && c <= 'Z';
}

constexpr bool
is_lower(char c)
{
  return c >= 'a' && c <= 'z';
}

// A writer appends to `out` when it is not null and returns the length, so
// one function both sizes and fills a FixedString.
struct Writer
{
  char *out;
  std::size_t n = 0;
  constexpr void
  put(char c)
  {
    if (out)
      out[n] = c;
    n++;
  }
  constexpr void
  put(std::string_view s)
  {
    for (char c : s)
      put(c);
  }
};

// "_" before each capital that follows a lower-case letter, then all in lower
// case: a run of capitals stays one word ("RTSPReadConfig" -> rtspread_config).
constexpr void
write_words(Writer &w, std::string_view name, char separator)
{
  for (std::size_t i = 0; i < name.size(); i++)
  {
    if (i > 0 && is_upper(name[i]) && is_lower(name[i - 1]))
      w.put(separator);
    w.put(is_upper(name[i]) ? char(name[i] - 'A' + 'a') : name[i]);
  }
}

constexpr std::size_t
stem(std::string_view name, char *out = nullptr)
{
  Writer w{ out };
  write_words(w, name, '_');
  return w.n;
}

constexpr std::size_t
handle_signal(std::string_view name, char *out = nullptr)
{
  Writer w{ out };
  w.put("handle-");
  write_words(w, name, '-');
  return w.n;
}

constexpr std::size_t
gobject_signal(std::string_view name, char *out = nullptr)
{
  Writer w{ out };
  write_words(w, name, '-');
  return w.n;
}

// ---------------------------------------------------------------------------
// The type mapping: one entry per D-Bus signature that the interface uses.

enum class Sig
{
  s,
  as,
  b,
  i,
  u,
  ai,
  aas,
  invalid
};

constexpr Sig
sig_of(std::string_view signature)
{
  constexpr std::pair<std::string_view, Sig> known[] = {
    { "s", Sig::s }, { "as", Sig::as }, { "b", Sig::b },     { "i", Sig::i },
    { "u", Sig::u }, { "ai", Sig::ai }, { "aas", Sig::aas },
  };
  for (const auto &[text, sig] : known)
    if (text == signature)
      return sig;
  return Sig::invalid;
}

// Marks a direction in which a signature does not occur; no C value has it.
struct DoesNotOccur;

// What the documentation says of a value of a signature: the GObject
// Introspection annotations of each direction, and how the caller frees an
// out value. The reference and the typelib are written from these.
struct DocMapping
{
  std::string_view in;         // an in value of a call or one-shot function
  std::string_view out;        // an out location of a finish, _sync or one-shot function
  std::string_view completion; // a value that a completion sends
  std::string_view release;    // how the caller frees an out value; empty: a plain value
  bool lent;                   // a handler's in value lives only while the handler runs
};

template <Sig> struct TypeMapping;

template <> struct TypeMapping<Sig::s>
{
  static constexpr std::string_view piece = "s";
  using In = const gchar *;
  using Out = gchar **;
  using Completion = const gchar *;
  using Handler = const gchar *;
  static constexpr DocMapping doc
      = { "", "(out) (optional) (transfer full)", "", "g_free()", true };
};

template <> struct TypeMapping<Sig::as>
{
  static constexpr std::string_view piece = "^as";
  using In = const gchar *const *;
  using Out = gchar ***;
  using Completion = const gchar *const *;
  using Handler = const gchar *const *;
  static constexpr DocMapping doc
      = { "(array zero-terminated=1)", "(out) (optional) (transfer full) (array zero-terminated=1)",
          "(array zero-terminated=1)", "g_strfreev()", true };
};

template <> struct TypeMapping<Sig::b>
{
  static constexpr std::string_view piece = "b";
  using In = gboolean;
  using Out = gboolean *;
  using Completion = gboolean;
  using Handler = gboolean;
  static constexpr DocMapping doc = { "", "(out) (optional)", "", "", false };
};

template <> struct TypeMapping<Sig::i>
{
  static constexpr std::string_view piece = "i";
  using In = gint;
  using Out = gint *;
  using Completion = gint;
  using Handler = gint;
  static constexpr DocMapping doc = { "", "(out) (optional)", "", "", false };
};

template <> struct TypeMapping<Sig::u>
{
  static constexpr std::string_view piece = "u";
  using In = guint;
  using Out = guint *;
  using Completion = guint;
  using Handler = guint;
  static constexpr DocMapping doc = { "", "(out) (optional)", "", "", false };
};

template <> struct TypeMapping<Sig::ai>
{
  static constexpr std::string_view piece = "@ai";
  using In = DoesNotOccur;
  using Out = GVariant **;
  using Completion = GVariant *;
  using Handler = DoesNotOccur;
  static constexpr DocMapping doc
      = { "", "(out) (optional) (transfer full) (type GVariant)", "(transfer none) (type GVariant)",
          "g_variant_unref()", false };
};

template <> struct TypeMapping<Sig::aas>
{
  static constexpr std::string_view piece = "@aas";
  using In = DoesNotOccur;
  using Out = GVariant **;
  using Completion = GVariant *;
  using Handler = DoesNotOccur;
  static constexpr DocMapping doc
      = { "", "(out) (optional) (transfer full) (type GVariant)", "(transfer none) (type GVariant)",
          "g_variant_unref()", false };
};

// Calls f with the type mapping of a signature (an object of its
// TypeMapping<> type), so that a property of the mapping can be read by the
// signature's text; an unknown signature gives the result's default value.
template <typename F>
constexpr auto
with_mapping(std::string_view signature, F f)
{
  switch (sig_of(signature))
  {
  case Sig::s:
    return f(TypeMapping<Sig::s>{});
  case Sig::as:
    return f(TypeMapping<Sig::as>{});
  case Sig::b:
    return f(TypeMapping<Sig::b>{});
  case Sig::i:
    return f(TypeMapping<Sig::i>{});
  case Sig::u:
    return f(TypeMapping<Sig::u>{});
  case Sig::ai:
    return f(TypeMapping<Sig::ai>{});
  case Sig::aas:
    return f(TypeMapping<Sig::aas>{});
  case Sig::invalid:
    break;
  }
  return decltype(f(TypeMapping<Sig::s>{})){};
}

constexpr std::string_view
format_piece(std::string_view signature)
{
  return with_mapping(signature, [](auto mapping) { return decltype(mapping)::piece; });
}

constexpr DocMapping
doc_mapping(std::string_view signature)
{
  return with_mapping(signature, [](auto mapping) { return decltype(mapping)::doc; });
}

// "(" + the piece of each argument + ")".
constexpr std::size_t
format(const ArgList &args, char *out = nullptr)
{
  Writer w{ out };
  w.put('(');
  for (std::size_t j = 0; j < args.size; j++)
    w.put(format_piece(args.items[j].signature));
  w.put(')');
  return w.n;
}

// The D-Bus type of a tuple of arguments: "(" + each signature + ")".
constexpr std::size_t
tuple_signature(const ArgList &args, char *out = nullptr)
{
  Writer w{ out };
  w.put('(');
  for (std::size_t j = 0; j < args.size; j++)
    w.put(args.items[j].signature);
  w.put(')');
  return w.n;
}

// Runs a writer once to size the string and once to fill it.
template <auto Write, const auto &From>
constexpr auto
build()
{
  FixedString<Write(From, nullptr)> s;
  Write(From, s.data);
  return s;
}

// The same for a member of row M, named by a pointer to member: clang 14
// takes no reference to a subobject as a template argument.
template <auto Write, std::size_t M, auto Member>
constexpr auto
build_from_row()
{
  FixedString<Write(kMethods[M].*Member, nullptr)> s;
  Write(kMethods[M].*Member, s.data);
  return s;
}

// ---------------------------------------------------------------------------
// Per-method derived values, one instance per row.

template <std::size_t M> struct Derived
{
  static_assert(M < kNumMethods);
  static constexpr const Method &row = kMethods[M];

  static constexpr auto name_stem = build_from_row<stem, M, &Method::name>();
  static constexpr auto signal_name = build_from_row<handle_signal, M, &Method::name>();
  static constexpr auto in_format = build_from_row<format, M, &Method::in>();
  static constexpr auto out_format = build_from_row<format, M, &Method::out>();
  static constexpr auto out_signature = build_from_row<tuple_signature, M, &Method::out>();

  template <template <Sig> class Map, typename Sel, std::size_t... J>
  static auto types_of(const ArgList &, std::index_sequence<J...>)
      -> std::tuple<typename Sel::template type<Map<sig_of(Sel::list().items[J].signature)>>...>;

  struct InSel
  {
    static constexpr const ArgList &
    list()
    {
      return row.in;
    }
    template <typename T> using type = typename T::In;
  };
  struct HandlerSel
  {
    static constexpr const ArgList &
    list()
    {
      return row.in;
    }
    template <typename T> using type = typename T::Handler;
  };
  struct OutSel
  {
    static constexpr const ArgList &
    list()
    {
      return row.out;
    }
    template <typename T> using type = typename T::Out;
  };
  struct CompletionSel
  {
    static constexpr const ArgList &
    list()
    {
      return row.out;
    }
    template <typename T> using type = typename T::Completion;
  };

  template <typename Sel>
  using Types = decltype(types_of<TypeMapping, Sel>(Sel::list(),
                                                    std::make_index_sequence<Sel::list().size>()));

  using InTypes = Types<InSel>;                 // parameters of the call functions
  using OutTypes = Types<OutSel>;               // out locations of finish and _sync
  using CompletionTypes = Types<CompletionSel>; // values of the completion
  using HandlerTypes = Types<HandlerSel>;       // what a handle-signal handler receives
};

// ---------------------------------------------------------------------------
// Finding a row by name stem, and by the name of an exported function.

constexpr bool
stem_is(std::string_view name, std::string_view wanted)
{
  char buf[128]{};
  std::size_t n = stem(name, buf);
  return std::string_view(buf, n) == wanted;
}

// Not constexpr: reaching it during constant evaluation fails the build, and
// the compiler's message names it.
void no_method_of_the_table_has_this_name_stem();

consteval std::size_t
method_by_stem(std::string_view wanted)
{
  for (std::size_t m = 0; m < kNumMethods; m++)
    if (stem_is(kMethods[m].name, wanted))
      return m;
  no_method_of_the_table_has_this_name_stem();
  return kNumMethods;
}

// The row that an exported function serves, from its own name: the compiler
// thereby proves that the C name is built from a real name stem.
consteval std::size_t
method_of_function(std::string_view function, std::string_view prefix, std::string_view suffix)
{
  if (!function.starts_with(prefix) || !function.ends_with(suffix)
      || function.size() <= prefix.size() + suffix.size())
    no_method_of_the_table_has_this_name_stem();
  return method_by_stem(
      function.substr(prefix.size(), function.size() - prefix.size() - suffix.size()));
}

// ---------------------------------------------------------------------------
// Class slots: the handle slots sorted by name stem in byte order, the signal
// slot last.

constexpr bool
stem_less(std::string_view a, std::string_view b)
{
  char x[128]{}, y[128]{};
  std::size_t nx = stem(a, x), ny = stem(b, y);
  return std::string_view(x, nx) < std::string_view(y, ny);
}

constexpr std::size_t
slot_index(std::size_t m)
{
  std::size_t index = 0;
  for (std::size_t other = 0; other < kNumMethods; other++)
    if (stem_less(kMethods[other].name, kMethods[m].name))
      index++;
  return index;
}

inline constexpr std::size_t kSignalSlotIndex = kNumMethods;

constexpr guint
slot_offset(std::size_t index)
{
  return guint(sizeof(GTypeInterface) + index * sizeof(gpointer));
}

template <typename Tuple> struct HandlerSlot;
template <typename... T> struct HandlerSlot<std::tuple<T...>>
{
  using type = gboolean (*)(Velmor *, GDBusMethodInvocation *, T...);
};

// ---------------------------------------------------------------------------
// Rules on the table itself.

consteval bool
table_is_well_formed()
{
  for (std::size_t m = 0; m < kNumMethods; m++)
  {
    const Method &row = kMethods[m];
    for (std::size_t j = 0; j < row.in.size; j++)
    {
      Sig s = sig_of(row.in.items[j].signature);
      if (s == Sig::invalid || s == Sig::ai || s == Sig::aas)
        return false;
    }
    for (std::size_t j = 0; j < row.out.size; j++)
      if (sig_of(row.out.items[j].signature) == Sig::invalid)
        return false;
    if (!row.csymbol.starts_with("velmor_"))
      return false;
    // The reference is written from these texts; none may be missing.
    if (row.summary.empty() || !row.summary.ends_with('.'))
      return false;
    for (const ArgList *args : { &row.in, &row.out })
      for (std::size_t j = 0; j < args->size; j++)
        if (args->items[j].doc.empty())
          return false;
    for (std::size_t other = 0; other < m; other++)
      if (kMethods[other].name == row.name)
        return false;
  }
  // Distinct name stems: the slots are then exactly 0 .. n-1.
  for (std::size_t m = 0; m < kNumMethods; m++)
    for (std::size_t other = 0; other < m; other++)
      if (slot_index(m) == slot_index(other))
        return false;
  return true;
}

static_assert(table_is_well_formed(),
              "every signature is one of s, as, b, i, u (in) or also ai, aas (out); "
              "names and name stems are unique; CSymbol values start with velmor_; "
              "every row has a summary sentence and every argument a description");

// The derivation rules, on the rows that show them.
static_assert(Derived<method_by_stem("rtspread_config")>::row.name == "RTSPReadConfig");
static_assert(Derived<method_by_stem("restart_httpd")>::row.name == "RestartHTTPD");
static_assert(Derived<method_by_stem("rtspread_config")>::signal_name.view()
              == "handle-rtspread-config");
static_assert(Derived<method_by_stem("rtspread_config")>::row.csymbol == "velmor_rtsp_read_config");
static_assert(Derived<method_by_stem("add_system_user")>::in_format.view() == "(sss^asss)");
static_assert(Derived<method_by_stem("get_user")>::out_format.view() == "(bs^assu)");
static_assert(Derived<method_by_stem("get_group_list_full")>::out_format.view() == "(^as@ai@aas)");
static_assert(Derived<method_by_stem("get_group_list_full")>::out_signature.view() == "(asaiaas)");
static_assert(Derived<method_by_stem("remove_user")>::out_signature.view() == "()");
static_assert(Derived<method_by_stem("reboot")>::in_format.view() == "()");
static_assert(slot_index(method_by_stem("add_uid_user")) < slot_index(method_by_stem("add_user")));
static_assert(slot_index(method_by_stem("read_serno")) < slot_index(method_by_stem("reboot")));

} // namespace velmor
