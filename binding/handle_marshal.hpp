// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The C marshaller of each handle signal, made from the method table: it
// calls a handler with the method's in values as the handler's own types,
// where g_cclosure_marshal_generic() would convert every value for libffi
// on every call. Handlers connected with g_signal_connect() and the class
// handlers of the VelmorIface slots both run through it; a closure with a
// marshaller of its own (a language binding's) keeps that one.
#pragma once

#include "interface_contract.hpp"

#include <array>
#include <tuple>
#include <utility>

namespace velmor
{

// An in value as the handler receives it, from the GValue the dispatch set
// for its signature (gboolean and gint are one C type, so the signature
// picks the getter).
template <Sig S>
inline auto
handler_arg(const GValue *value)
{
  if constexpr (S == Sig::s)
    return g_value_get_string(value);
  else if constexpr (S == Sig::as)
    return static_cast<const gchar *const *>(g_value_get_boxed(value));
  else if constexpr (S == Sig::b)
    return g_value_get_boolean(value);
  else if constexpr (S == Sig::i)
    return g_value_get_int(value);
  else
  {
    static_assert(S == Sig::u, "no handle signal receives this signature");
    return g_value_get_uint(value);
  }
}

template <std::size_t M, typename Types = typename Derived<M>::HandlerTypes> struct HandleMarshal;

template <std::size_t M, typename... Args> struct HandleMarshal<M, std::tuple<Args...>>
{
  // As a handler is declared: instance, invocation, in values, user data.
  typedef gboolean (*Handler)(gpointer, GDBusMethodInvocation *, Args..., gpointer);

  template <std::size_t... J>
  static gboolean
  call(Handler handler, gpointer data1, const GValue *params, gpointer data2,
       std::index_sequence<J...>)
  {
    return handler(
        data1, static_cast<GDBusMethodInvocation *>(g_value_peek_pointer(&params[1])),
        handler_arg<sig_of(Derived<M>::row.in.items[J].signature)>(&params[2 + J])..., data2);
  }

  static void
  marshal(GClosure *closure, GValue *return_value, guint n_params, const GValue *params,
          gpointer, gpointer marshal_data)
  {
    g_return_if_fail(n_params == 2 + sizeof...(Args));
    gpointer data1 = g_value_peek_pointer(&params[0]), data2 = closure->data;
    if (G_CCLOSURE_SWAP_DATA(closure))
      std::swap(data1, data2);
    // A class closure passes its slot in marshal_data.
    gpointer callback
        = marshal_data != nullptr ? marshal_data : reinterpret_cast<GCClosure *>(closure)->callback;
    gboolean taken = call(reinterpret_cast<Handler>(callback), data1, params, data2,
                          std::index_sequence_for<Args...>());
    if (return_value != nullptr)
      g_value_set_boolean(return_value, taken);
  }
};

template <std::size_t... M>
constexpr std::array<GClosureMarshal, sizeof...(M)>
make_handle_marshallers(std::index_sequence<M...>)
{
  return { &HandleMarshal<M>::marshal... };
}

// By the method table's row.
inline constexpr std::array<GClosureMarshal, kNumMethods> kHandleMarshallers
    = make_handle_marshallers(std::make_index_sequence<kNumMethods>());

} // namespace velmor
