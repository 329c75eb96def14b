// SPDX-License-Identifier: LGPL-2.1-or-later
// How a row of the command table calls its method: the templates that make
// a command's run from the method table, and the three runs that it cannot
// give. Included by the command table alone (commands.cpp); kept apart so
// that the table reads as one screen of commands.
//
// A run takes the command's words as its method's in values, by the type
// mapping of the method table: a string as it is; a list as comma-separated
// words, or as every word when it is the method's only argument; a uid as a
// number in its range. It calls the function that its row of the command
// table names, whose type the compiler checks against the method's row, and
// returns the out values as the tuple of the row's out format. Where a
// one-shot function reduces the answer to success or failure (reboot,
// restart-httpd, iod) the tuple is empty. A secret given as "-" has already
// been read into its argument.
#pragma once

#include "velmorctl.hpp"

// The method table and what follows from it by rule (the type mapping, the
// formats), as compile-time sources; velmorctl calls only the public API.
#include "interface_contract.hpp"
#include "method_table.hpp"

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmorctl
{

// --- What the runs share (runs.cpp) ----------------------------------------

// Argument i as an integer in [min, max]; the error names it by its usage
// word.
bool number(const Args &a, int i, gint64 min, gint64 max, gint64 &out, GError **error);
// "a,b,c" as a string list; "" is the empty list.
GStrv split_list(const char *text);
// An empty tuple when ok; else NULL, and when the one-shot function that
// answered FALSE set no error, one that says the service reported a failure.
GVariant *empty_or_null(gboolean ok, GError **error, const char *what);

// --- Runs from the method table --------------------------------------------

// The words of a call, and the lists made of them until the call is done.
struct Words
{
  const Args &a;
  GError **error;
  bool ok = true;
  std::vector<GStrv> lists = {};
  Words(const Args &args, GError **e) : a(args), error(e) {}
  Words(const Words &) = delete;
  Words &operator=(const Words &) = delete;
  ~Words()
  {
    for (GStrv list : lists)
      g_strfreev(list);
  }
};

// In value J of method M, from the words.
template <std::size_t M, std::size_t J>
std::tuple_element_t<J, typename velmor::Derived<M>::InTypes>
in_value(Words &w)
{
  constexpr const velmor::ArgList &in = velmor::kMethods[M].in;
  constexpr velmor::Sig sig = velmor::sig_of(in.items[J].signature);
  static_assert(sig == velmor::Sig::s || sig == velmor::Sig::as || sig == velmor::Sig::u,
                "no command word makes an in value of this signature");
  if constexpr (sig == velmor::Sig::s)
    return w.a.argv[J];
  else if constexpr (sig == velmor::Sig::as && in.size == 1)
    return w.a.argv;
  else if constexpr (sig == velmor::Sig::as)
    return w.lists.emplace_back(split_list(w.a.argv[J]));
  else
  {
    gint64 value = 0;
    w.ok = w.ok && number(w.a, int(J), 0, G_MAXUINT32, value, w.error);
    return guint(value);
  }
}

// An out value's own release, as the type mapping gives it.
inline void
release(gint)
{
}
inline void
release(guint)
{
}
inline void
release(gchar *text)
{
  g_free(text);
}
inline void
release(gchar **list)
{
  g_strfreev(list);
}
inline void
release(GVariant *value)
{
  if (value != nullptr)
    g_variant_unref(value);
}

// The out values of a call, released with it.
template <typename... T> struct OutValues
{
  std::tuple<T...> values = {};
  OutValues() = default;
  OutValues(const OutValues &) = delete;
  OutValues &operator=(const OutValues &) = delete;
  ~OutValues()
  {
    std::apply([](auto &...value) { (release(value), ...); }, values);
  }
};

template <std::size_t M, typename In = typename velmor::Derived<M>::InTypes,
          typename Out = typename velmor::Derived<M>::OutTypes>
struct Calls;

template <std::size_t M, typename... In, typename... Out>
struct Calls<M, std::tuple<In...>, std::tuple<Out...>>
{
  using Row = velmor::Derived<M>;
  // The functions of the row: the blocking proxy call, the one-shot
  // function, and a one-shot function that keeps no out value.
  using ProxyCall = gboolean (*)(Velmor *, In..., Out..., GCancellable *, GError **);
  using OneShot = gboolean (*)(In..., Out..., GError **);
  using Reduced = gboolean (*)(In..., GError **);

  template <std::size_t... J>
  static bool
  in_values(Words &w, std::tuple<In...> &ins, std::index_sequence<J...>)
  {
    ins = std::tuple<In...>{ in_value<M, J>(w)... }; // in order, left to right
    return w.ok;
  }

  // The out values as the row's out tuple.
  static GVariant *
  out_tuple(OutValues<std::remove_pointer_t<Out>...> &outs)
  {
    return std::apply([](auto... value)
                      { return g_variant_new(Row::out_format.c_str(), value...); },
                      outs.values);
  }

  template <auto Call>
  static GVariant *
  by_proxy(const Args &a, GError **error)
  {
    static_assert(std::is_same_v<decltype(Call), ProxyCall>,
                  "the proxy call's parameters are not the method's in and out arguments");
    Words words(a, error);
    std::tuple<In...> ins;
    if (!in_values(words, ins, std::index_sequence_for<In...>()))
      return nullptr;
    g_autoptr(Velmor) proxy = make_proxy(error);
    OutValues<std::remove_pointer_t<Out>...> outs;
    const auto call = [&](auto &...out) {
      return std::apply([&](In... in) { return Call(proxy, in..., &out..., nullptr, error); }, ins);
    };
    if (proxy == nullptr || !std::apply(call, outs.values))
      return nullptr;
    return out_tuple(outs);
  }

  template <auto Call>
  static GVariant *
  one_shot(const Args &a, GError **error)
  {
    constexpr bool keeps_out = std::is_same_v<decltype(Call), OneShot>;
    static_assert(keeps_out || std::is_same_v<decltype(Call), Reduced>,
                  "the one-shot function's parameters are not the method's in arguments, "
                  "followed by its out arguments or by none");
    Words words(a, error);
    std::tuple<In...> ins;
    if (!in_values(words, ins, std::index_sequence_for<In...>()))
      return nullptr;
    if constexpr (!keeps_out || sizeof...(Out) == 0)
    {
      const gboolean ok = std::apply([&](In... in) { return Call(in..., error); }, ins);
      return empty_or_null(ok, error, Row::row.name.data());
    }
    else
    {
      OutValues<std::remove_pointer_t<Out>...> outs;
      const auto call = [&](auto &...out)
      { return std::apply([&](In... in) { return Call(in..., &out..., error); }, ins); };
      if (!std::apply(call, outs.values))
        return nullptr;
      return out_tuple(outs);
    }
  }
};

// --- The runs the method table cannot give ---------------------------------
//
// The clock's one-shot functions take a struct timeval, which the row's two
// int arguments do not describe (and the USEC of set-time-of-day may be
// left out); the booleans of ClearUserFields come from the command's own
// options, not from its words.

GVariant *run_set_time_of_day(const Args &a, GError **error);
GVariant *run_adj_time(const Args &a, GError **error);
GVariant *run_clear_user_fields(const Args &a, GError **error);

} // namespace velmorctl
