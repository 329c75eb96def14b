// SPDX-License-Identifier: LGPL-2.1-or-later
// The GObject interface type "Velmor": its class slots and its 35 signals,
// one handle signal per method in table order, then "user-database-updated".
#include <cstddef>

#include "interface_contract.hpp"
#include "interface_records.hpp"

namespace velmor
{
namespace
{

// The class structure is written out in the public header (it is ABI); here
// the compiler checks each slot's position and type against the table.
template <std::size_t M, typename Slot>
constexpr bool
slot_agrees(std::size_t offset)
{
  // Every slot is a function pointer of the same size, so offsets alone would accept a handler
  // with the wrong parameters; the type comparison catches that.
  return offset == slot_offset(slot_index(M))
         && std::is_same_v<Slot, typename HandlerSlot<typename Derived<M>::HandlerTypes>::type>;
}

// The stem is used both as a string for the table lookup and as part of the member name, so the
// row and the slot must agree on its spelling.
#define VELMOR_CHECK_SLOT(stem)                                                                    \
  static_assert(slot_agrees<method_by_stem(#stem), decltype(VelmorIface::handle_##stem)>(          \
                    offsetof(VelmorIface, handle_##stem)),                                         \
                "VelmorIface slot handle_" #stem " disagrees with the method table")

// These lines are alphabetical, not in table order; a new method needs its own line for its slot
// to be checked.
VELMOR_CHECK_SLOT(add_bootblock_param);
VELMOR_CHECK_SLOT(add_group);
VELMOR_CHECK_SLOT(add_system_user);
VELMOR_CHECK_SLOT(add_uid_user);
VELMOR_CHECK_SLOT(add_user);
VELMOR_CHECK_SLOT(adj_time);
VELMOR_CHECK_SLOT(auth_user_basic);
VELMOR_CHECK_SLOT(check_group);
VELMOR_CHECK_SLOT(check_user);
VELMOR_CHECK_SLOT(chpasswd_user);
VELMOR_CHECK_SLOT(clear_user_fields);
VELMOR_CHECK_SLOT(digest);
VELMOR_CHECK_SLOT(disable_ecn);
VELMOR_CHECK_SLOT(get_digest_list);
VELMOR_CHECK_SLOT(get_group);
VELMOR_CHECK_SLOT(get_group_list);
VELMOR_CHECK_SLOT(get_group_list_full);
VELMOR_CHECK_SLOT(get_network_speed_duplex);
VELMOR_CHECK_SLOT(get_user);
VELMOR_CHECK_SLOT(get_user_list);
VELMOR_CHECK_SLOT(iod);
VELMOR_CHECK_SLOT(modify_user);
VELMOR_CHECK_SLOT(notify_time_sync);
VELMOR_CHECK_SLOT(read_bootblock_param);
VELMOR_CHECK_SLOT(read_log_file);
VELMOR_CHECK_SLOT(read_serno);
VELMOR_CHECK_SLOT(reboot);
VELMOR_CHECK_SLOT(remove_group);
VELMOR_CHECK_SLOT(remove_user);
VELMOR_CHECK_SLOT(restart_httpd);
VELMOR_CHECK_SLOT(restore_ecn);
VELMOR_CHECK_SLOT(rtspread_config);
VELMOR_CHECK_SLOT(set_time_of_day);
VELMOR_CHECK_SLOT(update_release_file);
#undef VELMOR_CHECK_SLOT

static_assert(offsetof(VelmorIface, user_database_updated) == slot_offset(kSignalSlotIndex));
// With 34 methods and one signal, the structure must end where a 36th slot would begin, so an
// extra member fails here.
static_assert(sizeof(VelmorIface) == slot_offset(kSignalSlotIndex + 1), "35 slots, no more");

// Computed at compile time because velmor__default_init needs the offsets by a run-time index.
constexpr auto kSlotOffsets = []
{
  std::array<guint, kNumMethods> offsets{};
  for (std::size_t m = 0; m < kNumMethods; m++)
    offsets[m] = slot_offset(slot_index(m));
  return offsets;
}();

// The GType of a handle-signal parameter, by the argument's signature.
GType
handler_param_type(const gchar *signature)
{
  switch (sig_of(signature))
  {
  case Sig::s:
    return G_TYPE_STRING;
  case Sig::as:
    return G_TYPE_STRV;
  case Sig::b:
    return G_TYPE_BOOLEAN;
  case Sig::i:
    return G_TYPE_INT;
  case Sig::u:
    return G_TYPE_UINT;
  // The table has these array types only among out arguments, and a handle signal carries in
  // arguments only.
  case Sig::ai:
  case Sig::aas:
  case Sig::invalid:
    break;
  }
  g_assert_not_reached();
}

} // namespace
} // namespace velmor

// G_DEFINE_INTERFACE expects a class structure named after the type with "Interface" appended; the
// public header calls it VelmorIface.
typedef VelmorIface VelmorInterface;

G_DEFINE_INTERFACE(Velmor, velmor_, G_TYPE_OBJECT)

static void
velmor__default_init(VelmorIface *)
{
  using namespace velmor;

  // The records must stand in table order, since methods[m] is paired with kSlotOffsets[m].
  GDBusMethodInfo *const *methods = kInterfaceRecord.parent.methods;
  for (std::size_t m = 0; m < kNumMethods; m++)
  {
    const MethodRecord *record = method_record(methods[m]);
    GType params[1 + kMaxArgs];
    guint n_params = 0;
    params[n_params++] = G_TYPE_DBUS_METHOD_INVOCATION;
    // A method without in arguments may have a null list. SetTimeOfDay ends with three parameters:
    // the invocation and two ints.
    for (GDBusArgInfo *const *arg = record->parent.in_args; arg && *arg; arg++)
      params[n_params++] = handler_param_type((*arg)->signature);

    // Connected handlers run before the class slot, and the accumulator ends the emission at the
    // first one that returns TRUE, so one handler answers the invocation.
    g_signal_newv(record->signal_name, VELMOR_TYPE_VELMOR, G_SIGNAL_RUN_LAST,
                  g_signal_type_cclosure_new(VELMOR_TYPE_VELMOR, kSlotOffsets[m]),
                  g_signal_accumulator_true_handled, nullptr, g_cclosure_marshal_generic,
                  G_TYPE_BOOLEAN, n_params, params);
  }

  const SignalRecord *updated = signal_record(kInterfaceRecord.parent.signals[0]);
  g_signal_newv(updated->signal_name, VELMOR_TYPE_VELMOR, G_SIGNAL_RUN_LAST,
                g_signal_type_cclosure_new(VELMOR_TYPE_VELMOR, slot_offset(kSignalSlotIndex)),
                nullptr, nullptr, g_cclosure_marshal_generic, G_TYPE_NONE, 0, nullptr);
}

guint
velmor__override_properties(GObjectClass *, guint property_id_begin)
{
  // The result is the last property id taken. None is taken here, so a beginning of 1 gives 0.
  return property_id_begin - 1;
}

void
velmor__emit_user_database_updated(Velmor *object)
{
  const velmor::SignalRecord *updated
      = velmor::signal_record(velmor::kInterfaceRecord.parent.signals[0]);
  g_signal_emit_by_name(object, updated->signal_name);
}
