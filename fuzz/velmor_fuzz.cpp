// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer target: fuzzer-chosen calls of every method through a VelmorProxy
// to a VelmorSkeleton on a peer-to-peer connection pair, and wrongly typed
// raw calls to the same skeleton.
//
// The service side runs in a thread of its own with its own main context (set
// up once per process); its handlers answer with values the input chose,
// through the real completion functions. Each input is checked end to end:
// the handler saw exactly the values sent, the caller got exactly the values
// completed (or, for an error reply, an error and untouched out locations),
// and a wrongly typed call got an error without reaching any handler. A
// broken check aborts, so libFuzzer keeps the input as a crash.
#include <velmor_generated.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <gio/gio.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Aborts without unwinding, so nothing on the failure path needs releasing, and [[noreturn]] lets
// fuzz_value() end in a fail() with no value to return. An empty detail drops the colon:
// fail("proxy") prints "velmor_fuzz: proxy".
[[noreturn]] void
fail(const char *what, const char *detail = "")
{
  fprintf(stderr, "velmor_fuzz: %s%s%s\n", what, *detail ? ": " : "", detail);
  abort();
}

// The arguments are built before ok is looked at, so the detail must be a valid string on success
// too. That is why callers write error ? error->message : "" even where an error is expected only
// when the check fails.
void
check(bool ok, const char *what, const char *detail = "")
{
  if (!ok)
    fail(what, detail);
}

// --- Values from the input --------------------------------------------------

// Valid UTF-8 without NUL: D-Bus strings can hold neither invalid sequences
// nor NUL, and the C API takes NUL-terminated UTF-8.
std::string
fuzz_string(FuzzedDataProvider &fdp)
{
  // At most 40 bytes are drawn, but the result can be longer: every invalid byte is replaced by
  // the three-byte U+FFFD, so 40 bad bytes become 120.
  std::string raw = fdp.ConsumeRandomLengthString(40);
  for (char &c : raw)
    if (c == '\0')
      c = ' ';
  gchar *valid = g_utf8_make_valid(raw.data(), (gssize)raw.size());
  std::string s = valid;
  g_free(valid);
  return s;
}

// A value of a D-Bus type made of s, as, i, u, b, ai, aas and, for wrongly
// typed calls, some other basic types. Floating.
GVariant *
fuzz_value(FuzzedDataProvider &fdp, const GVariantType *type)
{
  // Containers are handled first because the switch below looks at one character only. It can't
  // look further: the type string of an element or member points into its parent's string, so for
  // the first member of "(si)" it reads "si)".
  if (g_variant_type_is_array(type))
  {
    const GVariantType *element = g_variant_type_element(type);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, type);
    // Zero elements is a case worth having: the builder was given the full array type, so an empty
    // "as" is still typed as "as". The builder takes over each floating child.
    const int n = fdp.ConsumeIntegralInRange(0, 4);
    for (int k = 0; k < n; k++)
      g_variant_builder_add_value(&builder, fuzz_value(fdp, element));
    return g_variant_builder_end(&builder);
  }
  if (g_variant_type_is_tuple(type))
  {
    GVariantBuilder builder;
    // The builder gets the generic tuple type and derives the real one from the children added, so
    // "(si)" comes from adding an s and an i, and "()" from adding nothing.
    g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
    for (const GVariantType *t = g_variant_type_first(type); t != nullptr;
         t = g_variant_type_next(t))
      g_variant_builder_add_value(&builder, fuzz_value(fdp, t));
    return g_variant_builder_end(&builder);
  }
  switch (g_variant_type_peek_string(type)[0])
  {
  case 's':
    return g_variant_new_string(fuzz_string(fdp).c_str());
  case 'i':
    return g_variant_new_int32(fdp.ConsumeIntegral<gint32>());
  case 'u':
    return g_variant_new_uint32(fdp.ConsumeIntegral<guint32>());
  case 'b':
    return g_variant_new_boolean(fdp.ConsumeBool());
  case 'x':
    return g_variant_new_int64(fdp.ConsumeIntegral<gint64>());
  case 'y':
    return g_variant_new_byte(fdp.ConsumeIntegral<guint8>());
  case 'd':
    return g_variant_new_double(fdp.ConsumeFloatingPoint<double>());
  case 'o':
    // A fixed path, because text from fuzz_string() would seldom be a valid object path and GLib
    // rejects an invalid one with a critical, which is fatal here.
    return g_variant_new_object_path("/org/velmor/Fuzz");
  case 'v':
    return g_variant_new_variant(g_variant_new_string(fuzz_string(fdp).c_str()));
  default:
    fail("no generator for type", g_variant_type_peek_string(type));
  }
}

// Sinks the floating value, so the caller owns one real reference and must unref it. A D-Bus call
// consumes only floating parameters, so the tuple outlives the call and can still be compared
// afterwards.
GVariant *
fuzz_tuple(FuzzedDataProvider &fdp, const char *signature)
{
  return g_variant_ref_sink(fuzz_value(fdp, G_VARIANT_TYPE(signature)));
}

// TRUE adds type annotations, so two values that look alike but differ in type, such as an int32 1
// and a uint32 1, can be told apart in a failure message.
std::string
printed(GVariant *value)
{
  gchar *text = g_variant_print(value, TRUE);
  std::string s = text;
  g_free(text);
  return s;
}

// --- Reading C values out of a tuple, for the call and completion functions --

class Values
{
public:
  // Borrows the tuple without taking a reference. The strings that s() and as() hand out point
  // into it, so the tuple has to outlive this object and each call that uses its results.
  explicit Values(GVariant *tuple, bool floating_variants = false)
      : tuple_(tuple), floating_variants_(floating_variants)
  {
  }
  // Frees only the pointer arrays from as(), not the strings in them, which belong to the tuple.
  // Results of as() and v() therefore end with this object, which must stay alive until the call
  // or completion has returned.
  ~Values()
  {
    for (gpointer p : arrays_)
      g_free(p);
    for (GVariant *v : variants_)
      g_variant_unref(v);
  }
  // A copy would free the same arrays and drop the same references a second time.
  Values(const Values &) = delete;
  Values &operator=(const Values &) = delete;

  const gchar *
  s(gsize k)
  {
    const gchar *value = nullptr;
    g_variant_get_child(tuple_, k, "&s", &value);
    return value;
  }
  const gchar *const *
  as(gsize k)
  {
    const gchar **value = nullptr;
    // "^a&s" allocates a NULL-terminated array of pointers and leaves the strings in the tuple, so
    // g_free() on the array is the whole clean-up; g_strfreev() would free memory inside the
    // tuple.
    g_variant_get_child(tuple_, k, "^a&s", &value);
    arrays_.push_back(value);
    return value;
  }
  gint
  i(gsize k)
  {
    gint32 value = 0;
    g_variant_get_child(tuple_, k, "i", &value);
    return value;
  }
  guint
  u(gsize k)
  {
    guint32 value = 0;
    g_variant_get_child(tuple_, k, "u", &value);
    return value;
  }
  gboolean
  b(gsize k)
  {
    gboolean value = FALSE;
    g_variant_get_child(tuple_, k, "b", &value);
    return value;
  }
  // A container value: either a new floating copy, which the completion takes
  // over, or a reference of ours, which it must leave ours.
  GVariant *
  v(gsize k)
  {
    // This returns a full reference, never a floating one. In the plain case it is kept in
    // variants_ and dropped by the destructor, so a completion that wrongly took it over would
    // show up as one unref too many.
    GVariant *child = g_variant_get_child_value(tuple_, k);
    if (!floating_variants_)
    {
      variants_.push_back(child);
      return child;
    }
    // A floating value has to be made anew, since the child is not floating. Building it from the
    // child's serialised bytes gives an equal value; TRUE skips the check for normal form, which
    // data from a GVariant built here already has. The new value keeps the bytes alive, so both
    // local references can go.
    GBytes *bytes = g_variant_get_data_as_bytes(child);
    GVariant *copy = g_variant_new_from_bytes(g_variant_get_type(child), bytes, TRUE);
    g_bytes_unref(bytes);
    g_variant_unref(child);
    return copy;
  }

private:
  GVariant *tuple_;
  bool floating_variants_;
  std::vector<gpointer> arrays_;
  std::vector<GVariant *> variants_;
};

// Out locations of a call: each is either skipped (NULL) or holds a sentinel
// that a successful call must replace and a failed call must leave alone.
gchar kSentinelString[] = "untouched";
gchar *kSentinelStrings[] = { kSentinelString, nullptr };
// An address that no real GVariant can have. It is only compared, never dereferenced or unreffed.
GVariant *const kSentinelVariant = reinterpret_cast<GVariant *>(&kSentinelStrings);
// An input may choose this very number as a real out value. That does no harm: after a success the
// slot is compared with the completed value, and the sentinel is looked for only after a failure.
constexpr gint kSentinelInt = 0x5a5a5a5a;
constexpr guint kSentinelUint = 0xa5a5a5a5u;
// Neither TRUE (1) nor FALSE (0), so collect() notices a boolean that was never written, whatever
// value was expected.
constexpr gboolean kSentinelBool = 0x77;

// Holds the out locations of one proxy call. The order is fixed: construct, pass the pointers from
// i(), u(), b(), s(), as() and v() to the call, then either collect() followed by expect_equal(),
// or expect_untouched() alone. The pointers lead into slots_, which must not grow after the
// constructor.
class Outs
{
public:
  Outs(const GDBusMethodInfo *info, guint32 skip_mask) : info_(info)
  {
    // out_args is a NULL-terminated array and may itself be NULL for a method that returns
    // nothing, which leaves no slots.
    for (gsize k = 0; info->out_args != nullptr && info->out_args[k] != nullptr; k++)
    {
      Slot slot;
      slot.signature = info->out_args[k]->signature;
      // Bit k set means that out argument k is passed as NULL. With a mask of 5 (binary 101)
      // arguments 0 and 2 are skipped and argument 1 is stored.
      slot.wanted = (skip_mask & (1u << k)) == 0;
      slots_.push_back(slot);
    }
  }
  ~Outs()
  {
    // Only collect() fills received, so after a failed call, and for skipped slots, there is
    // nothing to release.
    for (Slot &slot : slots_)
      if (slot.received != nullptr)
        g_variant_unref(slot.received);
  }
  Outs(const Outs &) = delete;
  Outs &operator=(const Outs &) = delete;

  gint *
  i(gsize k)
  {
    return pick(k, "i", &at(k).i);
  }
  guint *
  u(gsize k)
  {
    return pick(k, "u", &at(k).u);
  }
  gboolean *
  b(gsize k)
  {
    return pick(k, "b", &at(k).b);
  }
  gchar **
  s(gsize k)
  {
    return pick(k, "s", &at(k).s);
  }
  gchar ***
  as(gsize k)
  {
    return pick(k, "as", &at(k).as);
  }
  GVariant **
  v(gsize k)
  {
    // No signature is given because the container type differs from one argument to the next. The
    // value is compared with the completed one later, and that comparison covers its type.
    return pick(k, nullptr, &at(k).v);
  }

  // After a successful call: takes the values over and frees what the call
  // allocated, so they can be compared as GVariants.
  void
  collect()
  {
    // Must run once, and only after a success: it frees the strings the call allocated but leaves
    // the old pointers in the slots, so a second run would free them again.
    for (Slot &slot : slots_)
    {
      if (!slot.wanted)
        continue;
      const std::string &sig = slot.signature;
      GVariant *value = nullptr;
      if (sig == "i")
        value = g_variant_new_int32(slot.i);
      else if (sig == "u")
        value = g_variant_new_uint32(slot.u);
      else if (sig == "b")
      {
        check(slot.b == TRUE || slot.b == FALSE, "out boolean neither TRUE nor FALSE");
        value = g_variant_new_boolean(slot.b);
      }
      else if (sig == "s")
      {
        check(slot.s != kSentinelString && slot.s != nullptr, "out string not stored");
        value = g_variant_new_string(slot.s);
        g_free(slot.s);
      }
      else if (sig == "as")
      {
        // An empty list must arrive as an allocated vector holding only the terminator, so NULL
        // counts as not stored here.
        check(slot.as != kSentinelStrings && slot.as != nullptr, "out strv not stored");
        value = g_variant_new_strv(slot.as, -1);
        g_strfreev(slot.as);
      }
      else
      {
        check(slot.v != kSentinelVariant && slot.v != nullptr, "out variant not stored");
        // The caller has to receive a full reference. Were it floating, the unref in the
        // destructor would not match what the call handed over.
        check(!g_variant_is_floating(slot.v), "out variant is floating");
        slot.received = slot.v; // the call's reference, now ours
        continue;
      }
      slot.received = g_variant_ref_sink(value);
    }
  }

  // Every wanted child of the reply must equal what the service completed.
  void
  expect_equal(GVariant *reply) const
  {
    // The slots and the reply tuple both follow the method's out_args, so index k means the same
    // argument in both. g_variant_equal() compares types as well as contents.
    for (gsize k = 0; k < slots_.size(); k++)
    {
      if (!slots_[k].wanted)
        continue;
      GVariant *expected = g_variant_get_child_value(reply, k);
      const bool same = g_variant_equal(expected, slots_[k].received);
      if (!same)
      {
        std::string detail = info_->name + std::string(": ") + printed(expected)
                             + " != " + printed(slots_[k].received);
        fail("out value differs from the completed one", detail.c_str());
      }
      g_variant_unref(expected);
    }
  }

  // After a failed call: every out location is as it was.
  void
  expect_untouched() const
  {
    // Looks at all six locations of every slot, not only the one that matches its signature, so a
    // write to a skipped argument is caught as well.
    for (const Slot &slot : slots_)
      check(slot.i == kSentinelInt && slot.u == kSentinelUint && slot.b == kSentinelBool
                && slot.s == kSentinelString && slot.as == kSentinelStrings
                && slot.v == kSentinelVariant,
            "a failed call wrote an out location", info_->name);
  }

private:
  // Has one location per C type, of which a call uses the one its signature asks for. Keeping them
  // apart, rather than in a union, lets each hold its own sentinel.
  struct Slot
  {
    std::string signature;
    bool wanted = true;
    gint i = kSentinelInt;
    guint u = kSentinelUint;
    gboolean b = kSentinelBool;
    gchar *s = kSentinelString;
    gchar **as = kSentinelStrings;
    GVariant *v = kSentinelVariant;
    GVariant *received = nullptr;
  };

  Slot &
  at(gsize k)
  {
    // Catches a row in kRows that asks for more out arguments than the interface describes. It
    // runs while the argument for pick() is evaluated, before pick() indexes slots_ unchecked.
    check(k < slots_.size(), "out index beyond the method's out arguments", info_->name);
    return slots_[k];
  }
  template <typename T>
  T *
  pick(gsize k, const char *signature, T *location)
  {
    // Ties the hand-written rows to the interface description: a row using o.i(0) for an argument
    // described as "u" aborts here, before the call is made with a pointer of the wrong type.
    if (signature != nullptr)
      check(slots_[k].signature == signature, "out type disagrees with the description",
            info_->name);
    return slots_[k].wanted ? location : nullptr;
  }

  const GDBusMethodInfo *info_;
  std::vector<Slot> slots_;
};

// --- One row per method, in method-table order ------------------------------

using CallFn = gboolean (*)(Velmor *proxy, Values &in, Outs &out, GError **error);
using CompleteFn = void (*)(Velmor *object, GDBusMethodInvocation *invocation, Values &reply);

// Gives the generated functions, whose parameter lists all differ, one common shape, so the rest
// of the code can call or complete any method by row number. The lambdas capture nothing, which is
// what lets them become plain function pointers. A row's position is also its index in the
// interface's methods array and in g_signatures.
struct Row
{
  const char *name;
  CallFn call;
  CompleteFn complete;
};

using V = Values;
using O = Outs;
using Inv = GDBusMethodInvocation;

// clang-format off
const Row kRows[] = {
  {"GetNetworkSpeedDuplex",
   [](Velmor *p, V &, O &o, GError **e) { return velmor__call_get_network_speed_duplex_sync(p, o.i(0), o.i(1), o.i(2), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_get_network_speed_duplex(s, c, r.i(0), r.i(1), r.i(2)); }},
  {"ReadLogFile",
   [](Velmor *p, V &in, O &o, GError **e) { return velmor__call_read_log_file_sync(p, in.s(0), o.s(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_read_log_file(s, c, r.s(0)); }},
  {"SetTimeOfDay",
   [](Velmor *p, V &in, O &o, GError **e) { return velmor__call_set_time_of_day_sync(p, in.i(0), in.i(1), o.i(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_set_time_of_day(s, c, r.i(0)); }},
  {"UpdateReleaseFile",
   [](Velmor *p, V &in, O &, GError **e) { return velmor__call_update_release_file_sync(p, in.s(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_update_release_file(s, c); }},
  {"Reboot",
   [](Velmor *p, V &, O &o, GError **e) { return velmor__call_reboot_sync(p, o.i(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_reboot(s, c, r.i(0)); }},
  {"RestartHTTPD",
   [](Velmor *p, V &, O &o, GError **e) { return velmor__call_restart_httpd_sync(p, o.i(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_restart_httpd(s, c, r.i(0)); }},
  {"RTSPReadConfig",
   [](Velmor *p, V &, O &, GError **e) { return velmor__call_rtspread_config_sync(p, nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_rtspread_config(s, c); }},
  {"Iod",
   [](Velmor *p, V &in, O &o, GError **e) { return velmor__call_iod_sync(p, in.as(0), o.i(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_iod(s, c, r.i(0)); }},
  {"Digest",
   [](Velmor *p, V &in, O &, GError **e) { return velmor__call_digest_sync(p, in.as(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_digest(s, c); }},
  {"AuthUserBasic",
   [](Velmor *p, V &in, O &, GError **e) { return velmor__call_auth_user_basic_sync(p, in.s(0), in.s(1), nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_auth_user_basic(s, c); }},
  {"AdjTime",
   [](Velmor *p, V &in, O &, GError **e) { return velmor__call_adj_time_sync(p, in.i(0), in.i(1), nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_adj_time(s, c); }},
  {"NotifyTimeSync",
   [](Velmor *p, V &, O &, GError **e) { return velmor__call_notify_time_sync_sync(p, nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_notify_time_sync(s, c); }},
  {"CheckUser",
   [](Velmor *p, V &in, O &o, GError **e) { return velmor__call_check_user_sync(p, in.s(0), o.b(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_check_user(s, c, r.b(0)); }},
  {"CheckGroup",
   [](Velmor *p, V &in, O &o, GError **e) { return velmor__call_check_group_sync(p, in.s(0), o.b(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_check_group(s, c, r.b(0)); }},
  {"AddSystemUser",
   [](Velmor *p, V &in, O &, GError **e) { return velmor__call_add_system_user_sync(p, in.s(0), in.s(1), in.s(2), in.as(3), in.s(4), in.s(5), nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_add_system_user(s, c); }},
  {"ModifyUser",
   [](Velmor *p, V &in, O &, GError **e) { return velmor__call_modify_user_sync(p, in.s(0), in.s(1), in.s(2), in.as(3), in.s(4), in.s(5), nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_modify_user(s, c); }},
  {"ClearUserFields",
   [](Velmor *p, V &in, O &, GError **e) { return velmor__call_clear_user_fields_sync(p, in.s(0), in.b(1), in.b(2), in.b(3), nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_clear_user_fields(s, c); }},
  {"AddUser",
   [](Velmor *p, V &in, O &, GError **e) { return velmor__call_add_user_sync(p, in.s(0), in.s(1), in.s(2), in.s(3), in.s(4), nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_add_user(s, c); }},
  {"AddUidUser",
   [](Velmor *p, V &in, O &, GError **e) { return velmor__call_add_uid_user_sync(p, in.s(0), in.s(1), in.s(2), in.s(3), in.s(4), in.u(5), nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_add_uid_user(s, c); }},
  {"RemoveUser",
   [](Velmor *p, V &in, O &, GError **e) { return velmor__call_remove_user_sync(p, in.s(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_remove_user(s, c); }},
  {"GetUser",
   [](Velmor *p, V &in, O &o, GError **e) { return velmor__call_get_user_sync(p, in.s(0), o.b(0), o.s(1), o.as(2), o.s(3), o.u(4), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_get_user(s, c, r.b(0), r.s(1), r.as(2), r.s(3), r.u(4)); }},
  {"ChpasswdUser",
   [](Velmor *p, V &in, O &, GError **e) { return velmor__call_chpasswd_user_sync(p, in.s(0), in.s(1), nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_chpasswd_user(s, c); }},
  {"AddGroup",
   [](Velmor *p, V &in, O &, GError **e) { return velmor__call_add_group_sync(p, in.s(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_add_group(s, c); }},
  {"RemoveGroup",
   [](Velmor *p, V &in, O &, GError **e) { return velmor__call_remove_group_sync(p, in.s(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_remove_group(s, c); }},
  {"GetGroup",
   [](Velmor *p, V &in, O &o, GError **e) { return velmor__call_get_group_sync(p, in.s(0), o.i(0), o.as(1), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_get_group(s, c, r.i(0), r.as(1)); }},
  {"GetGroupList",
   [](Velmor *p, V &, O &o, GError **e) { return velmor__call_get_group_list_sync(p, o.as(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_get_group_list(s, c, r.as(0)); }},
  {"GetDigestList",
   [](Velmor *p, V &, O &o, GError **e) { return velmor__call_get_digest_list_sync(p, o.as(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_get_digest_list(s, c, r.as(0)); }},
  {"GetGroupListFull",
   [](Velmor *p, V &, O &o, GError **e) { return velmor__call_get_group_list_full_sync(p, o.as(0), o.v(1), o.v(2), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_get_group_list_full(s, c, r.as(0), r.v(1), r.v(2)); }},
  {"GetUserList",
   [](Velmor *p, V &, O &o, GError **e) { return velmor__call_get_user_list_sync(p, o.as(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_get_user_list(s, c, r.as(0)); }},
  {"ReadBootblockParam",
   [](Velmor *p, V &in, O &o, GError **e) { return velmor__call_read_bootblock_param_sync(p, in.s(0), o.s(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_read_bootblock_param(s, c, r.s(0)); }},
  {"AddBootblockParam",
   [](Velmor *p, V &in, O &, GError **e) { return velmor__call_add_bootblock_param_sync(p, in.s(0), in.s(1), nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_add_bootblock_param(s, c); }},
  {"ReadSerno",
   [](Velmor *p, V &, O &o, GError **e) { return velmor__call_read_serno_sync(p, o.s(0), nullptr, e); },
   [](Velmor *s, Inv *c, V &r) { velmor__complete_read_serno(s, c, r.s(0)); }},
  {"DisableEcn",
   [](Velmor *p, V &, O &, GError **e) { return velmor__call_disable_ecn_sync(p, nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_disable_ecn(s, c); }},
  {"RestoreEcn",
   [](Velmor *p, V &, O &, GError **e) { return velmor__call_restore_ecn_sync(p, nullptr, e); },
   [](Velmor *s, Inv *c, V &) { velmor__complete_restore_ecn(s, c); }},
};
// clang-format on
constexpr std::size_t kNumRows = sizeof kRows / sizeof kRows[0];
// A new method needs a row at its place in the interface's order and this number raised.
// LLVMFuzzerInitialize() then compares the names and the length with the real description.
static_assert(kNumRows == 34, "one row per method of the interface");

// Tuple signatures of one method, from the interface description.
struct Signatures
{
  // For CheckUser, which takes a string and returns a boolean, these are "(s)" and "(b)".
  std::string in, out;
};
// Filled once in LLVMFuzzerInitialize() and only read after that, by the thread that runs the
// inputs.
std::array<Signatures, kNumRows> g_signatures;

// Joins the argument signatures inside one pair of parentheses. The out arguments of GetUser, b,
// s, as, s and u, give "(bsassu)"; a NULL or empty list gives "()", a valid type for an empty
// tuple.
std::string
tuple_signature(GDBusArgInfo *const *args)
{
  std::string s = "(";
  for (; args != nullptr && *args != nullptr; args++)
    s += (*args)->signature;
  return s + ")";
}

// --- The service thread -----------------------------------------------------

enum class Answer
{
  complete,      // the completion function, from the handler
  complete_idle, // the completion function, later, from an idle callback
  dbus_error,    // an error reply
  decline,       // the handler returns FALSE
  count
};

constexpr char kErrorName[] = "org.velmor.Fuzz.Error";

// What the service does with the next call and what it saw; the caller sets
// it up before the call and reads it after the reply, under the mutex.
struct Exchange
{
  // Guards every other field here. The handler runs in the service thread while the caller is
  // blocked in its call, and only one call is under way at a time, so one Exchange is enough.
  std::mutex mutex;
  Answer answer = Answer::complete;
  // This and reply are references owned by the Exchange. NULL means that no handler may run at
  // all, as for wrongly typed calls and unknown methods.
  GVariant *expected_in = nullptr; // what the handler must receive
  GVariant *reply = nullptr;       // the out values to complete with
  bool floating_variants = false;
  std::string error_message;
  int handled = 0;
  std::string mismatch; // empty when the handler saw what was sent
};
Exchange g_exchange;

// The service thread fills in the first three fields before it sets ready. The mutex and the
// condition serve only that start-up handshake; the values of a call travel through g_exchange,
// which has its own mutex.
struct Service
{
  GMainContext *context = nullptr;
  GDBusConnection *connection = nullptr;
  Velmor *skeleton = nullptr;
  std::mutex mutex;
  std::condition_variable cond;
  bool ready = false;
};
Service g_service;

// The client end of the socket pair, and the proxy on it below, are made once and shared by every
// input. Raw calls go straight through this connection.
GDBusConnection *g_client = nullptr;
Velmor *g_proxy = nullptr;

// Carries one delayed answer from handle_marshal() to complete_later(). It owns a reference to the
// object and one to the reply. The invocation is passed on without an extra reference, because the
// completion consumes it.
struct IdleCompletion
{
  Velmor *object;
  GDBusMethodInvocation *invocation;
  std::size_t row;
  GVariant *reply;
  bool floating_variants;
};

gboolean
complete_later(gpointer data)
{
  IdleCompletion *job = static_cast<IdleCompletion *>(data);
  {
    // The inner block ends the life of this Values before the reply is unreffed, since its strings
    // and arrays point into that reply.
    Values reply(job->reply, job->floating_variants);
    kRows[job->row].complete(job->object, job->invocation, reply);
  }
  g_variant_unref(job->reply);
  g_object_unref(job->object);
  delete job;
  return G_SOURCE_REMOVE;
}

// The generic handler of every "handle-*" signal: param 0 is the object,
// 1 the invocation, then the in values.
void
handle_marshal(GClosure *, GValue *return_value, guint n_values, const GValue *values, gpointer,
               gpointer)
{
  Velmor *object = VELMOR_VELMOR(g_value_get_object(&values[0]));
  GDBusMethodInvocation *invocation = G_DBUS_METHOD_INVOCATION(g_value_get_object(&values[1]));
  const GDBusMethodInfo *info = g_dbus_method_invocation_get_method_info(invocation);

  std::size_t row = 0;
  // The invocation gives the method's description but not its index, so the row is found by name.
  while (row < kNumRows && strcmp(kRows[row].name, info->name) != 0)
    row++;
  check(row < kNumRows, "a handler ran for a method outside the table", info->name);

  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
  for (guint k = 2; k < n_values; k++)
  {
    // In values start at parameter 2, so k = 2 pairs with in_args[0], k = 3 with in_args[1]. The
    // result is a full reference, not a floating one; the builder takes its own, and ours has to
    // be dropped.
    GVariant *arg
        = g_dbus_gvalue_to_gvariant(&values[k], G_VARIANT_TYPE(info->in_args[k - 2]->signature));
    g_variant_builder_add_value(&args, arg);
    g_variant_unref(arg);
  }
  GVariant *received = g_variant_ref_sink(g_variant_builder_end(&args));

  // The count and any mismatch must be recorded before the answer is sent, because the caller
  // reads them as soon as its call returns. The plan is copied out, with a reference of our own to
  // the reply, so the mutex can be released before completing: by then the caller may already be
  // clearing the Exchange.
  std::unique_lock<std::mutex> lock(g_exchange.mutex);
  g_exchange.handled++;
  // With no expected value, any handler that runs is a mismatch, which finish_exchange() reports
  // together with what was received.
  if (g_exchange.expected_in == nullptr || !g_variant_equal(received, g_exchange.expected_in))
    g_exchange.mismatch = std::string(info->name) + " received " + printed(received);
  g_variant_unref(received);
  const Answer answer = g_exchange.answer;
  GVariant *reply = g_exchange.reply != nullptr ? g_variant_ref(g_exchange.reply) : nullptr;
  const bool floating_variants = g_exchange.floating_variants;
  const std::string message = g_exchange.error_message;
  lock.unlock();

  gboolean taken = TRUE;
  switch (answer)
  {
  case Answer::complete:
  {
    Values values_of_reply(reply, floating_variants);
    kRows[row].complete(object, invocation, values_of_reply);
  }
  break;
  case Answer::complete_idle:
  {
    // A handler that returned TRUE owns the invocation until it ends it.
    GSource *idle = g_idle_source_new();
    g_source_set_callback(idle, complete_later,
                          new IdleCompletion{ VELMOR_VELMOR(g_object_ref(object)), invocation, row,
                                              g_variant_ref(reply), floating_variants },
                          nullptr);
    // The handler runs in the service thread, whose own context is its thread default.
    // g_idle_add() would attach to the global default context, which no thread here runs, and the
    // caller would wait until its call timed out.
    g_source_attach(idle, g_main_context_get_thread_default());
    g_source_unref(idle);
  }
  break;
  case Answer::dbus_error:
    g_dbus_method_invocation_return_dbus_error(invocation, kErrorName, message.c_str());
    break;
  case Answer::decline:
  case Answer::count:
    // Returning FALSE leaves the invocation with the skeleton, which ends it with UnknownMethod.
    // The call still counts as handled, because this function did run.
    taken = FALSE;
    break;
  }
  if (reply != nullptr)
    g_variant_unref(reply);
  g_value_set_boolean(return_value, taken);
}

// Takes over the caller's reference to the stream and never returns. The context is pushed as
// thread default first, because GDBus delivers the calls for an exported object in the context
// that was the thread default at export.
void
service_main(GSocketConnection *stream)
{
  g_service.context = g_main_context_new();
  g_main_context_push_thread_default(g_service.context);

  GError *error = nullptr;
  gchar *guid = g_dbus_generate_guid();
  // The server side of the authentication needs a GUID, the client side must not give one. This
  // blocks until the other end, opened in LLVMFuzzerInitialize(), has done its half.
  g_service.connection = g_dbus_connection_new_sync(G_IO_STREAM(stream), guid,
                                                    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER,
                                                    nullptr, nullptr, &error);
  g_free(guid);
  g_object_unref(stream);
  check(g_service.connection != nullptr, "server side of the peer connection",
        error ? error->message : "");

  g_service.skeleton = velmor__skeleton_new();
  guint n_ids = 0;
  // The signals are listed from the interface type rather than named here, so a method added to
  // the interface gets a handler without a change in this loop.
  guint *ids = g_signal_list_ids(VELMOR_TYPE_VELMOR, &n_ids);
  guint n_handle = 0;
  for (guint k = 0; k < n_ids; k++)
    if (g_str_has_prefix(g_signal_name(ids[k]), "handle-"))
    {
      // A plain closure with its own marshaller receives the raw GValue array, so one function can
      // serve signals with different parameter lists. The closure starts out floating and the
      // connection below takes it over.
      GClosure *closure = g_closure_new_simple(sizeof(GClosure), nullptr);
      g_closure_set_marshal(closure, handle_marshal);
      g_signal_connect_closure_by_id(g_service.skeleton, ids[k], 0, closure, FALSE);
      n_handle++;
    }
  g_free(ids);
  check(n_handle == kNumRows, "one handle signal per method");
  // Comes after the handlers are connected, so the first call that arrives already finds them.
  check(g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(g_service.skeleton),
                                         g_service.connection, VELMOR_OBJECT_PATH, &error),
        "export", error ? error->message : "");

  {
    // Set under the mutex, so the waiting thread can't test the flag and then miss the
    // notification that follows.
    std::lock_guard<std::mutex> lock(g_service.mutex);
    g_service.ready = true;
  }
  g_service.cond.notify_all();

  // For the life of the process: libFuzzer exits without tearing down.
  GMainLoop *loop = g_main_loop_new(g_service.context, FALSE);
  g_main_loop_run(loop);
}

// Returns a reference the caller must drop. The GSocket takes over the descriptor and the
// connection keeps its own reference to the socket, so nothing else may close fd.
GSocketConnection *
stream_for(int fd)
{
  GError *error = nullptr;
  GSocket *socket = g_socket_new_from_fd(fd, &error);
  check(socket != nullptr, "socket", error ? error->message : "");
  GSocketConnection *stream = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  return stream;
}

// --- One input --------------------------------------------------------------

enum class Mode
{
  // The values are drawn as numbers from 0 to count - 1, so a mode added before count is picked up
  // by the draw, and it also needs a case in LLVMFuzzerTestOneInput().
  proxy_call,     // a typed call through the proxy
  raw_call,       // the same values, through g_dbus_connection_call_sync
  wrong_types,    // a raw call whose in tuple has the wrong type
  unknown_member, // a raw call of a method the interface lacks
  count
};

// Must finish before the call is sent, since the handler reads all of this in the other thread. It
// takes its own references, so the caller still has to unref in and reply itself.
void
setup_exchange(Answer answer, GVariant *expected_in, GVariant *reply, bool floating_variants,
               const std::string &message)
{
  std::lock_guard<std::mutex> lock(g_exchange.mutex);
  g_exchange.answer = answer;
  g_clear_pointer(&g_exchange.expected_in, g_variant_unref);
  g_clear_pointer(&g_exchange.reply, g_variant_unref);
  g_exchange.expected_in = expected_in != nullptr ? g_variant_ref(expected_in) : nullptr;
  g_exchange.reply = reply != nullptr ? g_variant_ref(reply) : nullptr;
  g_exchange.floating_variants = floating_variants;
  g_exchange.error_message = message;
  // Both results are reset, so nothing seen by an earlier input can count for this call.
  g_exchange.handled = 0;
  g_exchange.mismatch.clear();
}

// How many handlers ran for the last call; aborts if one saw other values.
int
finish_exchange()
{
  // Belongs after the call has returned; until then the handler may not have recorded anything.
  // The mismatch is reported here, in the calling thread, before the caller looks at the number of
  // handlers that ran.
  std::lock_guard<std::mutex> lock(g_exchange.mutex);
  check(g_exchange.mismatch.empty(), "the handler saw other values than were sent",
        g_exchange.mismatch.c_str());
  g_clear_pointer(&g_exchange.expected_in, g_variant_unref);
  g_clear_pointer(&g_exchange.reply, g_variant_unref);
  return g_exchange.handled;
}

// The error a call must get for each answer that is no reply.
void
check_error_reply(Answer answer, const GError *error, const std::string &message,
                  const char *method)
{
  check(error != nullptr, "a failed call without an error", method);
  if (answer == Answer::dbus_error)
  {
    // The error name is not registered with GDBus, so it doesn't map to an error code of its own,
    // and the name as it was on the wire is what has to be compared.
    gchar *remote = g_dbus_error_get_remote_error(error);
    check(g_strcmp0(remote, kErrorName) == 0, "error name lost", method);
    g_free(remote);
    // A remote error's text arrives as "GDBus.Error:", the error name, ": " and the message.
    // Stripping that prefix edits the error in place, and this one is const, so the work is done
    // on a copy.
    GError *copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    check(message == copy->message, "error message changed", copy->message);
    g_error_free(copy);
  }
  else
    check(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD),
          "a declined call did not end in UnknownMethod", error->message);
}

void
typed_or_raw_call(FuzzedDataProvider &fdp, std::size_t row, bool through_proxy)
{
  const GDBusMethodInfo *info = velmor__interface_info()->methods[row];
  const Signatures &sig = g_signatures[row];
  // Draws 0 to 3, since count is 4. This and the draws below consume the input in a fixed order;
  // moving one changes what every saved input means.
  const Answer answer = static_cast<Answer>(
      fdp.ConsumeIntegralInRange<int>(0, static_cast<int>(Answer::count) - 1));
  const bool floating_variants = fdp.ConsumeBool();
  // Eight bits cover arguments 0 to 7, and GetUser, with the most in the table, returns five. Bits
  // beyond a method's last argument have no effect, and raw calls, which have no out locations,
  // ignore the mask.
  const guint32 skip_mask = fdp.ConsumeIntegral<guint8>();
  GVariant *in = fuzz_tuple(fdp, sig.in.c_str());
  GVariant *reply = fuzz_tuple(fdp, sig.out.c_str());
  const std::string message = fuzz_string(fdp);
  setup_exchange(answer, in, reply, floating_variants, message);

  GError *error = nullptr;
  const bool expect_reply = answer == Answer::complete || answer == Answer::complete_idle;
  if (through_proxy)
  {
    Values in_values(in);
    Outs outs(info, skip_mask);
    const gboolean ok = kRows[row].call(g_proxy, in_values, outs, &error);
    // Compares with a strict 0 or 1, so a gboolean other than TRUE or FALSE fails here too.
    check(ok == (error == nullptr), "return value and error disagree", info->name);
    if (expect_reply)
    {
      check(ok, "a completed call failed", error ? error->message : info->name);
      outs.collect();
      outs.expect_equal(reply);
    }
    else
    {
      check(!ok, "a call without a reply succeeded", info->name);
      outs.expect_untouched();
      check_error_reply(answer, error, message, info->name);
    }
  }
  else
  {
    // There is no bus daemon on a peer-to-peer connection, so the destination is NULL. The
    // expected reply type makes GDBus turn a reply of another type into an error, which the check
    // below then reports. The tuple is not floating and stays ours.
    GVariant *result = g_dbus_connection_call_sync(
        g_client, nullptr, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, info->name, in,
        G_VARIANT_TYPE(sig.out.c_str()), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (expect_reply)
    {
      check(result != nullptr, "a completed raw call failed", error ? error->message : info->name);
      check(g_variant_equal(result, reply), "raw reply differs from the completed one", info->name);
      g_variant_unref(result);
    }
    else
    {
      check(result == nullptr, "a raw call without a reply succeeded", info->name);
      check_error_reply(answer, error, message, info->name);
    }
  }
  g_clear_error(&error);
  // One handler is expected for every answer, errors and refusals included: a declined call gets
  // its UnknownMethod only after the handler has returned FALSE.
  check(finish_exchange() == 1, "not exactly one handler ran", info->name);
  g_variant_unref(in);
  g_variant_unref(reply);
}

// A type string that is not the method's in signature: the sample of types a
// client might confuse with ours, plus a few that no method takes.
std::string
wrong_signature(FuzzedDataProvider &fdp, const std::string &right)
{
  // "ai", "aas" and the basic types from "x" on are here to come close to a real argument list
  // without matching it; the others do occur as arguments in the table.
  static const char *const kPieces[]
      = { "s", "i", "u", "b", "as", "ai", "aas", "x", "y", "d", "o", "v" };
  std::string sig = "(";
  const int n = fdp.ConsumeIntegralInRange(0, 7);
  for (int k = 0; k < n; k++)
    sig += kPieces[fdp.ConsumeIntegralInRange<std::size_t>(0, G_N_ELEMENTS(kPieces) - 1)];
  sig += ")";
  // If the drawn types happen to be the right ones, one byte argument is added before the closing
  // parenthesis: "(s)" becomes "(sy)" and "()" becomes "(y)". The result is longer than the right
  // signature, so it can't equal it.
  if (sig == right)
    sig.insert(sig.size() - 1, "y");
  return sig;
}

void
wrongly_typed_call(FuzzedDataProvider &fdp, std::size_t row)
{
  const GDBusMethodInfo *info = velmor__interface_info()->methods[row];
  const std::string sig = wrong_signature(fdp, g_signatures[row].in);
  GVariant *in = fuzz_tuple(fdp, sig.c_str());
  // No expected value and no reply: the call has to be refused before it gets to handle_marshal().
  setup_exchange(Answer::complete, nullptr, nullptr, false, "");

  GError *error = nullptr;
  // The reply type is NULL, meaning any type will do, so a call that succeeds by mistake is
  // reported as a success and not hidden behind a complaint about its reply.
  GVariant *result = g_dbus_connection_call_sync(g_client, nullptr, VELMOR_OBJECT_PATH,
                                                 VELMOR_SERVICE_NAME, info->name, in, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  check(result == nullptr, "a wrongly typed call succeeded", sig.c_str());
  // g_error_matches() is false for a NULL error, so past this check the error exists and can be
  // freed without a test.
  check(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS),
        "a wrongly typed call did not end in InvalidArgs", error ? error->message : "");
  g_error_free(error);
  check(finish_exchange() == 0, "a handler ran for a wrongly typed call", sig.c_str());
  g_variant_unref(in);
}

void
unknown_member_call(FuzzedDataProvider &fdp)
{
  // A valid member name (letters, digits and _, not starting with a digit).
  std::string name = "X";
  // Bytes outside ASCII are dropped along with punctuation, so "ab-c_1" gives "Xabc_1". The
  // leading X keeps the name from being empty or starting with a digit, and 40 drawn bytes keep it
  // far below the 255 that D-Bus allows.
  for (char c : fuzz_string(fdp))
    if (g_ascii_isalnum(c) || c == '_')
      name += c;
  // No method in the table starts with X, so this skips an input only if such a method is added to
  // the interface.
  if (g_dbus_interface_info_lookup_method(velmor__interface_info(), name.c_str()) != nullptr)
    return;
  GVariant *in = fuzz_tuple(fdp, wrong_signature(fdp, "").c_str());
  setup_exchange(Answer::complete, nullptr, nullptr, false, "");

  GError *error = nullptr;
  GVariant *result = g_dbus_connection_call_sync(g_client, nullptr, VELMOR_OBJECT_PATH,
                                                 VELMOR_SERVICE_NAME, name.c_str(), in, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  check(result == nullptr, "an unknown method succeeded", name.c_str());
  // A declined call ends in the same error, so the error alone doesn't show that the name was
  // unknown. The handler count of 0 below is what tells the two apart.
  check(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD),
        "an unknown method did not end in UnknownMethod", error ? error->message : "");
  g_error_free(error);
  check(finish_exchange() == 0, "a handler ran for an unknown method", name.c_str());
  g_variant_unref(in);
}

} // namespace

// libFuzzer calls this once, before the first input. The order matters: the re-execution has to
// come before any thread or socket exists, the table is checked before it is used, and the proxy
// is made only when the service has exported its object.
extern "C" int
LLVMFuzzerInitialize(int *argc, char ***argv)
{
  // GLib reads G_SLICE when it starts, before this runs; without
  // always-malloc, leaked slices stay reachable and LeakSanitizer sees none.
  if (g_strcmp0(g_getenv("G_SLICE"), "always-malloc") != 0)
  {
    g_setenv("G_SLICE", "always-malloc", TRUE);
    g_setenv("G_DEBUG", "gc-friendly", TRUE);
    // Starts the same program again with the same arguments. The variable is set by then, so the
    // second run skips this block and there is no loop. execv() returns only when it fails.
    execv("/proc/self/exe", *argv);
    fail("re-executing with G_SLICE=always-malloc");
  }
  (void)argc;
  // A warning or critical from GLib, GIO or the library is a bug here.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));

  GDBusInterfaceInfo *iface = velmor__interface_info();
  for (std::size_t row = 0; row < kNumRows; row++)
  {
    // The NULL test comes first, so an interface shorter than the table ends in an abort at its
    // terminator, before strcmp() or a read past the end.
    check(iface->methods[row] != nullptr && strcmp(iface->methods[row]->name, kRows[row].name) == 0,
          "the table is out of step with the interface description", kRows[row].name);
    g_signatures[row].in = tuple_signature(iface->methods[row]->in_args);
    g_signatures[row].out = tuple_signature(iface->methods[row]->out_args);
  }
  // With the loop above this proves the table complete: each row has its method, and the
  // terminator stands right after the last one.
  check(iface->methods[kNumRows] == nullptr, "the interface has more methods than the table");

  int fds[2];
  // Descriptor 0 goes to the service thread and descriptor 1 stays here; each is handed to
  // stream_for() once.
  check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  // Both ends authenticate at once, so the server side starts in its thread.
  std::thread(service_main, stream_for(fds[0])).detach();

  GError *error = nullptr;
  GSocketConnection *stream = stream_for(fds[1]);
  g_client = g_dbus_connection_new_sync(G_IO_STREAM(stream), nullptr,
                                        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                        nullptr, &error);
  g_object_unref(stream);
  check(g_client != nullptr, "client side of the peer connection", error ? error->message : "");
  {
    // The predicate is tested before waiting, so a service that was ready earlier is noticed as
    // well. Without this wait a first call could arrive before the object is exported and fail.
    std::unique_lock<std::mutex> lock(g_service.mutex);
    g_service.cond.wait(lock, [] { return g_service.ready; });
  }
  // The bus name is NULL because the peer has none. The flags spare a property load and signal
  // subscriptions, neither of which the checks use, so the proxy sends nothing but the calls under
  // test.
  g_proxy = velmor__proxy_new_sync(
      g_client,
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES
                                   | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
      nullptr, VELMOR_OBJECT_PATH, nullptr, &error);
  check(g_proxy != nullptr, "proxy", error ? error->message : "");
  return 0;
}

// Nothing carries over between inputs except the connection, the proxy and the service thread;
// each call sets up and finishes its own exchange.
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FuzzedDataProvider fdp(data, size);
  // An exhausted provider returns the lowest value of a range, so even an empty input makes a full
  // call: mode 0 (proxy_call), row 0 (GetNetworkSpeedDuplex), answer 0 (complete), nothing
  // skipped, and three out integers of -2147483648.
  const Mode mode
      = static_cast<Mode>(fdp.ConsumeIntegralInRange<int>(0, static_cast<int>(Mode::count) - 1));
  // Drawn in every mode, though unknown_member has no use for it, so that the bytes after it keep
  // their place when only the mode changes.
  const std::size_t row = fdp.ConsumeIntegralInRange<std::size_t>(0, kNumRows - 1);
  switch (mode)
  {
  case Mode::proxy_call:
    typed_or_raw_call(fdp, row, true);
    break;
  case Mode::raw_call:
    typed_or_raw_call(fdp, row, false);
    break;
  case Mode::wrong_types:
    wrongly_typed_call(fdp, row);
    break;
  case Mode::unknown_member:
  // Never drawn, since the range stops at count - 1; it is listed so that the switch names every
  // enumerator.
  case Mode::count:
    unknown_member_call(fdp);
    break;
  }
  return 0;
}
