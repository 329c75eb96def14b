// SPDX-License-Identifier: LGPL-2.1-or-later
// The GObject interface "Velmor": registration, the class-slot layout (ABI),
// the 35 signals, the handle-signal accumulator and the property helper.
#include "expected_interface.hpp"
#include "recorder.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <type_traits>

using namespace velmor_test;

namespace
{

// --- Class slots -------------------------------------------------------------

// Runs in place of one class slot; typed exactly like the slot.
gpointer g_slot_ran_on = nullptr;

// Declared but not defined, so a slot that is not a function pointer taking a Velmor first fails
// to compile.
template <typename Slot> struct Probe;
template <typename R, typename... A> struct Probe<R (*)(Velmor *, A...)>
{
  // The remaining parameters are unnamed and ignored, which lets one body fit every slot
  // signature.
  static R
  run(Velmor *object, A...)
  {
    g_slot_ran_on = object;
    // The signal slot returns void, where a return value would not compile. The handle slots
    // return TRUE, which emit() then reports as handled.
    if constexpr (!std::is_void_v<R>)
      return TRUE;
  }
};

// Ties a slot's name to its place in the structure and to a way of filling it, so tests can loop
// over slots of different function types.
struct Slot
{
  const char *member; // "handle_<stem>", or "user_database_updated"
  size_t offset;
  // Has the same type for every slot, because the slot's own type is hidden inside the set_probe
  // instantiation.
  void (*set)(VelmorIface *);
};

// The member pointer is a template argument, not a run-time one, so each instantiation is a plain
// function whose address fits Slot::set.
template <auto Member>
void
set_probe(VelmorIface *iface)
{
  // decltype of this expression is an lvalue reference; without removing it the type would not
  // match the Probe specialization.
  iface->*Member = Probe<std::remove_reference_t<decltype(iface->*Member)>>::run;
}

// clang-format off
#define SLOT(m) Slot{ #m, offsetof(VelmorIface, m), set_probe<&VelmorIface::m> }
// clang-format on

// The documented order: handle slots by name stem in byte order, then the
// signal slot.
const Slot kSlots[] = {
  SLOT(handle_add_bootblock_param),
  SLOT(handle_add_group),
  SLOT(handle_add_system_user),
  SLOT(handle_add_uid_user),
  SLOT(handle_add_user),
  SLOT(handle_adj_time),
  SLOT(handle_auth_user_basic),
  SLOT(handle_check_group),
  SLOT(handle_check_user),
  SLOT(handle_chpasswd_user),
  SLOT(handle_clear_user_fields),
  SLOT(handle_digest),
  SLOT(handle_disable_ecn),
  SLOT(handle_get_digest_list),
  SLOT(handle_get_group),
  SLOT(handle_get_group_list),
  SLOT(handle_get_group_list_full),
  SLOT(handle_get_network_speed_duplex),
  SLOT(handle_get_user),
  SLOT(handle_get_user_list),
  SLOT(handle_iod),
  SLOT(handle_modify_user),
  SLOT(handle_notify_time_sync),
  SLOT(handle_read_bootblock_param),
  SLOT(handle_read_log_file),
  SLOT(handle_read_serno),
  SLOT(handle_reboot),
  SLOT(handle_remove_group),
  SLOT(handle_remove_user),
  SLOT(handle_restart_httpd),
  SLOT(handle_restore_ecn),
  SLOT(handle_rtspread_config),
  SLOT(handle_set_time_of_day),
  SLOT(handle_update_release_file),
  SLOT(user_database_updated),
};
#undef SLOT

// 35 here: 34 methods and the one signal.
constexpr size_t kNumSlots = sizeof kSlots / sizeof kSlots[0];

// A GObject class implementing Velmor that sets the given slot, or none.
GType
implementation(const Slot *slot)
{
  // A static GType cannot be unregistered and its name cannot be registered twice, so each type is
  // made once and kept for the whole process. The null key stands for the type without a slot.
  static std::map<const Slot *, GType> types;
  // A reference into the map: a new key starts as 0, and assigning to it below stores the type for
  // later calls.
  GType &type = types[slot];
  if (type != 0)
    return type;
  const std::string name = std::string("VelmorTestImpl_") + (slot ? slot->member : "none");
  // The sizes are those of GObject itself, as the type adds no fields and needs no initialisers of
  // its own.
  type = g_type_register_static_simple(G_TYPE_OBJECT, name.c_str(), sizeof(GObjectClass), nullptr,
                                       sizeof(GObject), nullptr, GTypeFlags(0));
  // The callback runs when the class is first created, after this function has returned, so the
  // slot must outlive the call. The elements of kSlots have static storage and do.
  const GInterfaceInfo info
      = { [](gpointer iface, gpointer data)
          {
            if (data != nullptr)
              static_cast<const Slot *>(data)->set(static_cast<VelmorIface *>(iface));
          },
          nullptr, const_cast<Slot *>(slot) };
  g_type_add_interface_static(type, VELMOR_TYPE_VELMOR, &info);
  return type;
}

// --- Signals -----------------------------------------------------------------

GType
param_type(const char *signature)
{
  // Covers just the signatures that occur as inputs in the table. The std::string keys make the
  // lookup compare text, not pointers.
  const std::map<std::string, GType> types = {
    { "s", G_TYPE_STRING }, { "as", G_TYPE_STRV }, { "b", G_TYPE_BOOLEAN },
    { "i", G_TYPE_INT },    { "u", G_TYPE_UINT },
  };
  auto it = types.find(signature);
  // An unknown signature gives G_TYPE_INVALID, so the comparison in the test fails instead of
  // passing unnoticed.
  return it == types.end() ? G_TYPE_INVALID : it->second;
}

// Emits a signal with zero values for its parameters; returns its boolean
// result (FALSE for a signal without one).
gboolean
emit(gpointer instance, guint signal_id)
{
  GSignalQuery q;
  g_signal_query(signal_id, &q);
  // Slot 0 is the instance, so a signal with n parameters needs n + 1 values and parameter i sits
  // at index 1 + i.
  std::vector<GValue> values(1 + q.n_params, G_VALUE_INIT);
  g_value_init(&values[0], G_OBJECT_TYPE(instance));
  g_value_set_object(&values[0], instance);
  // The static-scope flag is a bit mixed into the parameter type; it must be masked off before the
  // rest can be used as a GType. Initialised values are zero, so the method invocation is passed
  // as NULL.
  for (guint i = 0; i < q.n_params; i++)
    g_value_init(&values[1 + i], q.param_types[i] & ~G_SIGNAL_TYPE_STATIC_SCOPE);

  GValue result = G_VALUE_INIT;
  const bool has_result = q.return_type != G_TYPE_NONE;
  if (has_result)
    g_value_init(&result, q.return_type);
  // A signal without a result gets no return location, since result was never initialised for it.
  g_signal_emitv(values.data(), signal_id, 0, has_result ? &result : nullptr);
  // The test on the left keeps g_value_get_boolean away from an uninitialised value.
  const gboolean ret = has_result && g_value_get_boolean(&result);

  if (has_result)
    g_value_unset(&result);
  // Also drops the reference to the instance held by values[0]; otherwise each emission would keep
  // the object alive.
  for (GValue &v : values)
    g_value_unset(&v);
  return ret;
}

class InterfaceType : public testing::Test
{
protected:
  // Interface signals exist once the default vtable has been initialised.
  static void
  SetUpTestSuite()
  {
    // The reference is held until the whole suite is done, so the tests can look signals up in any
    // order.
    vtable_ = g_type_default_interface_ref(VELMOR_TYPE_VELMOR);
  }
  static void
  TearDownTestSuite()
  {
    g_type_default_interface_unref(vtable_);
  }

  // Takes a row of kExpectedMethods; the result is 0 when no such signal is registered.
  static guint
  handle_signal(size_t m)
  {
    return g_signal_lookup(kExpectedMethods[m].handle_signal, VELMOR_TYPE_VELMOR);
  }
  static guint
  updated_signal()
  {
    return g_signal_lookup(kExpectedSignalObjectName, VELMOR_TYPE_VELMOR);
  }

  static gpointer vtable_;
};

gpointer InterfaceType::vtable_ = nullptr;

} // namespace

TEST_F(InterfaceType, Registration)
{
  const GType type = velmor__get_type();
  EXPECT_STREQ(g_type_name(type), "Velmor");
  EXPECT_EQ(g_type_from_name("Velmor"), type);
  EXPECT_TRUE(G_TYPE_IS_INTERFACE(type));
  // A repeated call must give the type already registered.
  EXPECT_EQ(velmor__get_type(), type);

  guint n = 0;
  // The returned array belongs to the caller, hence the g_free below.
  GType *prerequisites = g_type_interface_prerequisites(type, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(prerequisites[0], G_TYPE_OBJECT);
  g_free(prerequisites);
}

TEST_F(InterfaceType, SlotOrderIsTheDocumentedOne)
{
  // One slot for each method plus the signal slot. Fatal, because the loop below indexes stems by
  // slot number.
  ASSERT_EQ(kNumSlots, kExpectedMethods.size() + 1);

  // The slot list above is the documented order: it names every method's
  // stem once, sorted in byte order, with the signal slot last.
  std::vector<std::string> stems;
  for (const ExpectedMethod &e : kExpectedMethods)
    stems.push_back("handle_" + e.stem());
  // std::string compares byte by byte, so "handle_add_uid_user" comes before "handle_add_user"
  // ('i' before 's'), and a name comes before its own extensions.
  std::sort(stems.begin(), stems.end());
  // Stops one short of the end, as the last slot belongs to the signal and has no stem.
  for (size_t i = 0; i + 1 < kNumSlots; i++)
    EXPECT_EQ(kSlots[i].member, stems[i]);
  EXPECT_STREQ(kSlots[kNumSlots - 1].member, "user_database_updated");

  // The structure lays them out in that order, one pointer each, and ends.
  EXPECT_EQ(kSlots[0].offset, sizeof(GTypeInterface));
  // With 8-byte pointers and a 16-byte GTypeInterface, the slots start at 16, the last of the 35
  // is at 288 and the structure ends at 296. Inserting or moving a slot shifts the later ones and
  // breaks callers built against the old layout.
  for (size_t i = 1; i < kNumSlots; i++)
  {
    EXPECT_GT(kSlots[i].offset, kSlots[i - 1].offset) << kSlots[i].member;
    EXPECT_EQ(kSlots[i].offset, kSlots[i - 1].offset + sizeof(gpointer)) << kSlots[i].member;
  }
  EXPECT_EQ(sizeof(VelmorIface), kSlots[kNumSlots - 1].offset + sizeof(gpointer));
}

// Each signal's class closure reads its own slot: on an object whose class
// sets exactly one slot, only the signal of that slot reaches it.
TEST_F(InterfaceType, ClassClosuresUseTheirSlots)
{
  std::map<std::string, guint> signal_of_slot;
  for (size_t m = 0; m < kExpectedMethods.size(); m++)
    signal_of_slot["handle_" + kExpectedMethods[m].stem()] = handle_signal(m);
  signal_of_slot["user_database_updated"] = updated_signal();
  // A map keeps one entry for each name, so two methods with the same stem would make it too
  // small.
  ASSERT_EQ(signal_of_slot.size(), kNumSlots);

  for (const Slot &slot : kSlots)
  {
    SCOPED_TRACE(slot.member);
    // Each slot has its own class, so no other slot is filled on this object.
    GObject *object = G_OBJECT(g_object_new(implementation(&slot), nullptr));
    for (const auto &[other, id] : signal_of_slot)
    {
      // Cleared before each emission, or a probe that ran earlier would be taken for this one.
      g_slot_ran_on = nullptr;
      const gboolean handled = emit(object, id);
      const bool own = other == slot.member;
      EXPECT_EQ(g_slot_ran_on, own ? object : nullptr) << "signal of " << other;
      // The signal slot returns nothing, so emit() gives FALSE even when its probe ran; only the
      // handle signals have a result to compare.
      if (other != "user_database_updated")
      {
        EXPECT_EQ(handled, own ? TRUE : FALSE) << "signal of " << other;
      }
    }
    g_object_unref(object);
  }
}

TEST_F(InterfaceType, SignalsInTableOrder)
{
  guint n_ids = 0;
  // Only the count is wanted, so the array is freed at once.
  guint *ids = g_signal_list_ids(VELMOR_TYPE_VELMOR, &n_ids);
  g_free(ids);
  EXPECT_EQ(n_ids, kExpectedMethods.size() + 1);

  // Valid signal ids are above 0, so the first comparison holds. GLib hands ids out in rising
  // order, which makes them a record of the registration order.
  guint previous = 0;
  for (size_t m = 0; m < kExpectedMethods.size(); m++)
  {
    const ExpectedMethod &e = kExpectedMethods[m];
    SCOPED_TRACE(e.handle_signal);
    const guint id = handle_signal(m);
    ASSERT_NE(id, 0u);
    EXPECT_GT(id, previous);
    previous = id;

    GSignalQuery q;
    g_signal_query(id, &q);
    EXPECT_STREQ(q.signal_name, e.handle_signal);
    EXPECT_EQ(q.itype, VELMOR_TYPE_VELMOR);
    // Equality, not a bit test: any additional flag fails. Run-last puts the class slot after the
    // handlers connected without "after".
    EXPECT_EQ(q.signal_flags, G_SIGNAL_RUN_LAST);
    EXPECT_EQ(q.return_type, G_TYPE_BOOLEAN);
    // The method invocation comes first, so AddUidUser with its 6 inputs has 7 parameters.
    ASSERT_EQ(q.n_params, 1 + e.in.size());
    EXPECT_EQ(q.param_types[0] & ~G_SIGNAL_TYPE_STATIC_SCOPE, G_TYPE_DBUS_METHOD_INVOCATION);
    for (size_t j = 0; j < e.in.size(); j++)
      EXPECT_EQ(q.param_types[1 + j] & ~G_SIGNAL_TYPE_STATIC_SCOPE, param_type(e.in[j].signature))
          << e.in[j].name;
  }

  const guint updated = updated_signal();
  ASSERT_NE(updated, 0u);
  // The bus signal must be registered after all the handle signals.
  EXPECT_GT(updated, previous);
  GSignalQuery q;
  g_signal_query(updated, &q);
  EXPECT_EQ(q.signal_flags, G_SIGNAL_RUN_LAST);
  EXPECT_EQ(q.return_type, G_TYPE_NONE);
  EXPECT_EQ(q.n_params, 0u);
}

TEST_F(InterfaceType, CapitalRunStaysOneWord)
{
  EXPECT_NE(g_signal_lookup("handle-rtspread-config", VELMOR_TYPE_VELMOR), 0u);
  // Neither splitting each capital nor splitting before the last capital of the run may exist as a
  // second name.
  EXPECT_EQ(g_signal_lookup("handle-r-t-s-p-read-config", VELMOR_TYPE_VELMOR), 0u);
  EXPECT_EQ(g_signal_lookup("handle-rtsp-read-config", VELMOR_TYPE_VELMOR), 0u);
}

// A handler that returns TRUE has taken the call and ends the emission.
TEST_F(InterfaceType, HandleSignalsStopAtTheFirstTrue)
{
  // What the two handlers return, how often the second should run and what the emission should
  // give.
  struct Case
  {
    gboolean first, second;
    int second_calls;
    gboolean result;
  };
  const Case cases[] = {
    { TRUE, FALSE, 0, TRUE },
    { FALSE, TRUE, 1, TRUE },
    { FALSE, FALSE, 1, FALSE },
  };

  // A class with no slot filled, so only the connected handlers can affect the result.
  const GType bare = implementation(nullptr);
  for (size_t m = 0; m < kExpectedMethods.size(); m++)
  {
    SCOPED_TRACE(kExpectedMethods[m].handle_signal);
    GObject *object = G_OBJECT(g_object_new(bare, nullptr));
    EXPECT_FALSE(emit(object, handle_signal(m))) << "no handler, no slot";
    g_object_unref(object);

    for (const Case &c : cases)
    {
      // A fresh object for each case, so handlers from the case before are not connected. The
      // closures point at the recorders on the stack, and the object is released before those go
      // out of scope.
      object = G_OBJECT(g_object_new(bare, nullptr));
      Recorder first, second;
      first.returns = c.first;
      second.returns = c.second;
      // Handlers run in the order they were connected, which makes this one the first.
      connect_recorder(object, handle_signal(m), 0, &first);
      connect_recorder(object, handle_signal(m), 0, &second);
      EXPECT_EQ(emit(object, handle_signal(m)), c.result) << c.first << "," << c.second;
      EXPECT_EQ(first.calls, 1);
      EXPECT_EQ(second.calls, c.second_calls);
      g_object_unref(object);
    }
  }
}

TEST_F(InterfaceType, OverridePropertiesInstallsNothing)
{
  // Taking a class reference creates the class if needed, so its properties can be listed without
  // an instance.
  GObjectClass *klass = G_OBJECT_CLASS(g_type_class_ref(implementation(nullptr)));
  guint before = 0, after = 0;
  g_free(g_object_class_list_properties(klass, &before));

  // With nothing installed, the result is one less than the id passed in: 1 gives 0 and 5 gives 4.
  EXPECT_EQ(velmor__override_properties(klass, 1), 0u);
  EXPECT_EQ(velmor__override_properties(klass, 5), 4u);

  g_free(g_object_class_list_properties(klass, &after));
  // The count is compared with the one taken before, so properties the class already had do not
  // matter.
  EXPECT_EQ(after, before);
  g_type_class_unref(klass);
}
