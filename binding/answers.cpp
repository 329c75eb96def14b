// SPDX-License-Identifier: LGPL-2.1-or-later
// The ledger of answers: one per connection, fed by a filter that sees every
// reply leaving it. See answers.hpp for the rules it keeps.
#include "answers.hpp"

#include <atomic>
#include <cstring>
#include <new>

namespace velmor
{
namespace
{

// Identifies a call on its connection: the caller's unique name and the
// serial of its message. Replies carry both, as destination and reply serial.
struct Key
{
  guint hash;
  guint32 serial;
  const char *sender; // may be NULL on a peer-to-peer connection
};

Key
make_key(const char *sender, guint32 serial)
{
  return Key{ (sender != nullptr ? g_str_hash(sender) : 0u) ^ serial, serial, sender };
}

guint
key_hash(gconstpointer key)
{
  return static_cast<const Key *>(key)->hash;
}

gboolean
key_equal(gconstpointer a, gconstpointer b)
{
  const Key *x = static_cast<const Key *>(a);
  const Key *y = static_cast<const Key *>(b);
  return x->serial == y->serial && g_strcmp0(x->sender, y->sender) == 0;
}

struct Ledger
{
  std::atomic<int> refs; // the connection's qdata and each live call
  GMutex lock;           // protects `calls` and the reply fields of every call in it
  GHashTable *calls;     // CallState *, keyed by its Key
};

Ledger *
ledger_ref(Ledger *ledger)
{
  ledger->refs.fetch_add(1, std::memory_order_relaxed);
  return ledger;
}

void
ledger_unref(gpointer data)
{
  Ledger *ledger = static_cast<Ledger *>(data);
  if (ledger->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  g_hash_table_unref(ledger->calls);
  g_mutex_clear(&ledger->lock);
  ledger->~Ledger();
  g_free(ledger);
}

} // namespace

struct CallState
{
  Key key; // first: the state is its own key in the ledger
  Ledger *ledger;
  GDBusConnection *connection;       // no reference: the invocation holds one
  GDBusMethodInvocation *invocation; // no reference: the state lives in its qdata
  bool tracked;                      // in the ledger (a duplicate key is not)

  // Under ledger->lock.
  guint replies;        // replies to the call that have left the connection
  bool ours_queued;     // a reply of the library's own was sent or is on its way
  GDBusMessage *ours;   // that reply while the filter has not seen it; no reference
  const char *function; // who sent it, and whom to blame if it is dropped
  const char *handle_signal;

  // The dispatching thread's own, while the emission runs; other threads
  // only compare `emitter` with themselves.
  std::atomic<GThread *> emitter;
  guint32 serial_before;      // the thread's last serial before the emission
  guint32 ours_serial;        // the serial of our reply sent during it, or 0
  guint32 serial_before_ours; // the thread's last serial just before that reply
};

namespace
{

constexpr gint kEmissionBias = 1 << 20;

// Written by whichever thread comes first; every thread stores the same value.
std::atomic<GQuark> state_quark_cache{ 0 };
std::atomic<GQuark> ledger_quark_cache{ 0 };

GQuark
cached_quark(std::atomic<GQuark> &cache, const char *name)
{
  GQuark quark = cache.load(std::memory_order_relaxed);
  if (G_UNLIKELY(quark == 0))
  {
    quark = g_quark_from_static_string(name);
    cache.store(quark, std::memory_order_relaxed);
  }
  return quark;
}

GQuark
state_quark()
{
  return cached_quark(state_quark_cache, "velmor-call-state");
}

GQuark
ledger_quark()
{
  return cached_quark(ledger_quark_cache, "velmor-answer-ledger");
}

CallState *
state_of(GDBusMethodInvocation *invocation)
{
  return static_cast<CallState *>(g_object_get_qdata(G_OBJECT(invocation), state_quark()));
}

[[gnu::cold]] void
report_refused(const char *function, const char *method, const char *handle_signal)
{
  g_critical("%s: the call of %s was already answered; a handler of \"%s\" must complete a call "
             "exactly once",
             function, method, handle_signal);
}

// Runs in the connection's worker thread, for every message in either
// direction, just before an outgoing one is written.
GDBusMessage *
ledger_filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
{
  if (incoming)
    return message;
  GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR)
    return message;

  Ledger *ledger = static_cast<Ledger *>(data);
  Key key
      = make_key(g_dbus_message_get_destination(message), g_dbus_message_get_reply_serial(message));
  GDBusMethodInvocation *release = nullptr;
  bool dropped = false;
  const char *function = nullptr, *handle_signal = nullptr, *method = nullptr;
  g_mutex_lock(&ledger->lock);
  CallState *state = static_cast<CallState *>(g_hash_table_lookup(ledger->calls, &key));
  if (state != nullptr && message == state->ours)
  {
    state->ours = nullptr;
    if (state->replies > 0)
    {
      dropped = true;
      function = state->function;
      handle_signal = state->handle_signal;
      // Alive: the sender's reference is still held.
      method = g_dbus_method_invocation_get_method_name(state->invocation);
    }
    else
    {
      state->replies++;
      release = state->invocation;
    }
  }
  else if (state != nullptr)
    state->replies++;
  g_mutex_unlock(&ledger->lock);

  if (dropped)
  {
    // The sender's own reference stays: it makes up for the one that the
    // sender spent on an answer that will never leave.
    report_refused(function, method, handle_signal);
    g_object_unref(message);
    return nullptr;
  }
  // Outside the lock: this may be the last reference, and the state then
  // leaves the ledger.
  if (release != nullptr)
    g_object_unref(release);
  return message;
}

Ledger *
ledger_for(GDBusConnection *connection)
{
  Ledger *ledger = static_cast<Ledger *>(g_object_get_qdata(G_OBJECT(connection), ledger_quark()));
  if (G_LIKELY(ledger != nullptr))
    return ledger;
  // Once per connection; the lock keeps two first calls from adding two.
  static GMutex creation;
  g_mutex_lock(&creation);
  ledger = static_cast<Ledger *>(g_object_get_qdata(G_OBJECT(connection), ledger_quark()));
  if (ledger == nullptr)
  {
    ledger = new (g_malloc0(sizeof(Ledger))) Ledger();
    ledger->refs.store(1, std::memory_order_relaxed);
    g_mutex_init(&ledger->lock);
    ledger->calls = g_hash_table_new(key_hash, key_equal);
    // The filter holds no reference: GIO stops calling it before the
    // connection's qdata lets the ledger go, and never frees its data when
    // the connection ends.
    g_dbus_connection_add_filter(connection, ledger_filter, ledger, nullptr);
    g_object_set_qdata_full(G_OBJECT(connection), ledger_quark(), ledger, ledger_unref);
  }
  g_mutex_unlock(&creation);
  return ledger;
}

// The invocation is being finalised.
void
state_free(gpointer data)
{
  CallState *state = static_cast<CallState *>(data);
  Ledger *ledger = state->ledger;
  if (state->tracked)
  {
    g_mutex_lock(&ledger->lock);
    g_hash_table_remove(ledger->calls, &state->key);
    g_mutex_unlock(&ledger->lock);
  }
  ledger_unref(ledger);
  state->~CallState();
  g_free(state); // and the dispatch's storage behind it
}

} // namespace

CallState *
call_state_begin(GDBusConnection *connection, GDBusMethodInvocation *invocation, gsize extra,
                 void **extra_storage)
{
  const char *sender = g_dbus_method_invocation_get_sender(invocation);
  gsize sender_size = sender != nullptr ? strlen(sender) + 1 : 0;
  constexpr gsize head
      = (sizeof(CallState) + alignof(GValue) - 1) / alignof(GValue) * alignof(GValue);
  guint8 *block = static_cast<guint8 *>(g_malloc0(head + extra + sender_size));
  CallState *state = new (block) CallState();
  *extra_storage = block + head;
  // The key's copy of the sender: the message may be gone before the state.
  char *sender_copy = nullptr;
  if (sender != nullptr)
    sender_copy = static_cast<char *>(memcpy(block + head + extra, sender, sender_size));
  state->key = make_key(
      sender_copy, g_dbus_message_get_serial(g_dbus_method_invocation_get_message(invocation)));
  state->ledger = ledger_ref(ledger_for(connection));
  state->connection = connection;
  state->invocation = invocation;
  g_mutex_lock(&state->ledger->lock);
  // A caller that reused a serial still pending gets no tracking; the call
  // it collided with keeps its own.
  state->tracked = g_hash_table_lookup(state->ledger->calls, &state->key) == nullptr;
  if (state->tracked)
    g_hash_table_add(state->ledger->calls, state);
  g_mutex_unlock(&state->ledger->lock);
  g_object_set_qdata_full(G_OBJECT(invocation), state_quark(), state, state_free);
  return state;
}

void
emission_begin(CallState *state)
{
  state->serial_before = g_dbus_connection_get_last_serial(state->connection);
  state->emitter.store(g_thread_self(), std::memory_order_relaxed);
  // A handler may answer through GIO more often than it may, each answer
  // dropping a reference; none of them can end the invocation while the
  // emission runs. Added to the count directly: no number of references
  // taken one by one would be enough.
  g_atomic_int_add(reinterpret_cast<gint *>(&G_OBJECT(state->invocation)->ref_count),
                   kEmissionBias);
}

EmissionOutcome
emission_end(CallState *state)
{
  state->emitter.store(nullptr, std::memory_order_relaxed);
  guint32 last = g_dbus_connection_get_last_serial(state->connection);
  // This thread sent nothing during the emission but our own reply, if any:
  // then no answer through GIO was given here, and none needs counting.
  bool quiet = state->ours_serial == 0 ? last == state->serial_before
                                       : last == state->ours_serial
                                             && state->serial_before_ours == state->serial_before;
  // Otherwise the thread sent something: let every message it queued pass
  // the filter, so that the count is exact.
  if (!quiet)
    g_dbus_connection_flush_sync(state->connection, nullptr, nullptr);

  g_mutex_lock(&state->ledger->lock);
  guint replies = state->replies;
  bool answered = state->ours_queued || replies > 0;
  g_mutex_unlock(&state->ledger->lock);

  // Each answer spent a reference; all but the first spent one that its
  // giver did not own. Give those back while the bias still holds.
  guint answers = quiet ? (answered ? 1 : 0) : MAX(replies, answered ? 1u : 0u);
  GObject *object = G_OBJECT(state->invocation);
  for (guint i = 1; i < answers; i++)
    g_object_ref(object);

  // Remove the bias. Answers that went unseen (through GIO, to a call whose
  // caller wants no reply, say) cannot take the count below the dispatch's
  // own reference.
  gint *count = reinterpret_cast<gint *>(&object->ref_count);
  gint old_count, new_count;
  do
  {
    old_count = g_atomic_int_get(count);
    new_count = MAX(old_count - kEmissionBias, 1);
  } while (!g_atomic_int_compare_and_exchange(count, old_count, new_count));
  return EmissionOutcome{ answers, answered };
}

bool
answer_with(GDBusMethodInvocation *invocation, GDBusMessage *reply, const char *function,
            const char *handle_signal)
{
  CallState *state = state_of(invocation);
  GDBusConnection *connection = g_dbus_method_invocation_get_connection(invocation);
  const char *method = g_dbus_method_invocation_get_method_name(invocation);
  bool here = state != nullptr && state->emitter.load(std::memory_order_relaxed) == g_thread_self();
  guint32 last = here ? g_dbus_connection_get_last_serial(connection) : 0;
  // During the emission, after this thread sent something else: learn
  // whether that was an answer before deciding.
  if (here && last != state->serial_before)
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);

  if (state != nullptr)
  {
    g_mutex_lock(&state->ledger->lock);
    if (state->ours_queued || state->replies > 0)
    {
      g_mutex_unlock(&state->ledger->lock);
      report_refused(function, method, handle_signal);
      g_object_unref(reply);
      return false;
    }
    state->ours_queued = true;
    state->ours = reply;
    state->function = function;
    state->handle_signal = handle_signal;
    g_mutex_unlock(&state->ledger->lock);
  }

  GDBusMessage *call = g_dbus_method_invocation_get_message(invocation);
  if (!(g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED))
  {
    // For the filter, which releases it when the reply has left.
    if (state != nullptr)
      g_object_ref(invocation);
    guint32 serial = 0;
    if (!g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, &serial,
                                        nullptr)
        && state != nullptr)
    {
      // Never queued (the connection is closed): the filter will not see it.
      g_mutex_lock(&state->ledger->lock);
      state->ours = nullptr;
      g_mutex_unlock(&state->ledger->lock);
      g_object_unref(invocation);
    }
    if (here)
    {
      state->ours_serial = serial;
      state->serial_before_ours = last;
    }
  }
  else if (state != nullptr)
  {
    g_mutex_lock(&state->ledger->lock);
    state->ours = nullptr;
    g_mutex_unlock(&state->ledger->lock);
  }
  g_object_unref(reply);
  // The caller's reference, as GIO's own answers spend it.
  g_object_unref(invocation);
  return true;
}

} // namespace velmor
