// SPDX-License-Identifier: LGPL-2.1-or-later
// The interface description, built from the method table by the compiler:
// constant data, in place before the first call, never written or freed.
#include "interface_contract.hpp"
#include "interface_records.hpp"

namespace velmor
{
namespace
{

// GIO's records take non-const strings and lists; they are never written
// through (a static record's reference count is -1).
constexpr gchar *
text(std::string_view s)
{
  return const_cast<gchar *>(s.data());
}

template <typename T>
constexpr T *
writable(const T *p)
{
  return const_cast<T *>(p);
}

template <std::size_t M> struct Records
{
  using D = Derived<M>;

  // The list is named by a pointer to member of the row (see build_from_row).
  template <auto List, std::size_t... J>
  static constexpr std::array<ArgRecord, sizeof...(J)>
  args(std::index_sequence<J...>)
  {
    return { { { { -1, text((D::row.*List).items[J].name), text((D::row.*List).items[J].signature),
                   nullptr },
                 FALSE }... } };
  }

  template <const auto &Args, std::size_t... J>
  static constexpr std::array<GDBusArgInfo *, sizeof...(J) + 1>
  list(std::index_sequence<J...>)
  {
    return { { writable(&Args[J].parent)..., nullptr } };
  }

  static constexpr auto in = args<&Method::in>(std::make_index_sequence<D::row.in.size>());
  static constexpr auto out = args<&Method::out>(std::make_index_sequence<D::row.out.size>());
  static constexpr auto in_list = list<in>(std::make_index_sequence<in.size()>());
  static constexpr auto out_list = list<out>(std::make_index_sequence<out.size()>());

  static constexpr GDBusAnnotationInfo csymbol
      = { -1, text("org.freedesktop.DBus.GLib.CSymbol"), text(D::row.csymbol), nullptr };
  static constexpr GDBusAnnotationInfo async
      = { -1, text("org.freedesktop.DBus.GLib.Async"), text(""), nullptr };
  static constexpr GDBusAnnotationInfo *annotations[]
      = { writable(&csymbol), writable(&async), nullptr };

  static constexpr MethodRecord method = {
    { -1, text(D::row.name), in.empty() ? nullptr : writable(in_list.data()),
      out.empty() ? nullptr : writable(out_list.data()), writable(annotations) },
    D::signal_name.c_str(),
    FALSE,
  };
};

template <std::size_t... M>
constexpr std::array<GDBusMethodInfo *, sizeof...(M) + 1>
method_list(std::index_sequence<M...>)
{
  return { { writable(&Records<M>::method.parent)..., nullptr } };
}

constexpr auto kMethodList = method_list(std::make_index_sequence<kNumMethods>());

constexpr auto kSignalObjectName = build<gobject_signal, kSignalName>();
constexpr SignalRecord kSignal
    = { { -1, text(kSignalName), nullptr, nullptr }, kSignalObjectName.c_str() };
constexpr GDBusSignalInfo *kSignalList[] = { writable(&kSignal.parent), nullptr };

// The record counts that the interface description promises.
constexpr std::size_t
arg_count(bool in, std::size_t m)
{
  return in ? kMethods[m].in.size : kMethods[m].out.size;
}
template <std::size_t... M>
constexpr std::size_t
count_args(bool in, std::index_sequence<M...>)
{
  return (arg_count(in, M) + ...);
}
constexpr std::size_t kInArgs = count_args(true, std::make_index_sequence<kNumMethods>());
constexpr std::size_t kOutArgs = count_args(false, std::make_index_sequence<kNumMethods>());
static_assert(kNumMethods == 34, "34 method records");
static_assert(kInArgs == 49 && kOutArgs == 25, "74 argument records: 49 in, 25 out");
static_assert(sizeof kSignalList / sizeof kSignalList[0] == 2, "one signal record");
static_assert(2 * kNumMethods == 68, "68 annotation records");

// The object path is the service name with "/" in front and "." as "/".
constexpr bool
object_path_matches(std::string_view name, std::string_view path)
{
  if (path.size() != name.size() + 1 || path[0] != '/')
    return false;
  for (std::size_t i = 0; i < name.size(); i++)
    if (path[i + 1] != (name[i] == '.' ? '/' : name[i]))
      return false;
  return true;
}
static_assert(object_path_matches(VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH));

} // namespace

constinit const InterfaceRecord kInterfaceRecord = {
  { -1, text(VELMOR_SERVICE_NAME), writable(kMethodList.data()), writable(kSignalList), nullptr,
    nullptr },
  "",
};

} // namespace velmor

GDBusInterfaceInfo *
velmor__interface_info(void)
{
  return const_cast<GDBusInterfaceInfo *>(&velmor::kInterfaceRecord.parent);
}
