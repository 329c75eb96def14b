// SPDX-License-Identifier: LGPL-2.1-or-later
// The mark of an answer given by the library; see answers.hpp.
#include "answers.hpp"

#include <atomic>

namespace velmor
{
namespace
{

// Written by whichever thread comes first; every thread stores the same value.
std::atomic<GQuark> answered_quark_cache{ 0 };

GQuark
answered_quark()
{
  GQuark quark = answered_quark_cache.load(std::memory_order_relaxed);
  if (G_UNLIKELY(quark == 0))
  {
    quark = g_quark_from_static_string("velmor-answered");
    answered_quark_cache.store(quark, std::memory_order_relaxed);
  }
  return quark;
}

} // namespace

bool
claim_answer(GDBusMethodInvocation *invocation)
{
  // GLib's compare-and-swap of qdata: of two threads that claim at once,
  // exactly one sees the empty slot.
  return g_object_replace_qdata(G_OBJECT(invocation), answered_quark(), nullptr,
                                GINT_TO_POINTER(1), nullptr, nullptr);
}

bool
claim_answer_or_report(GDBusMethodInvocation *invocation, const char *function,
                       const char *handle_signal)
{
  if (G_LIKELY(claim_answer(invocation)))
    return true;
  g_critical("%s: the call of %s was already answered; a handler of \"%s\" must complete a call "
             "exactly once",
             function, g_dbus_method_invocation_get_method_name(invocation), handle_signal);
  return false;
}

void
answer_with_body(GDBusMethodInvocation *invocation, GVariant *body)
{
  GDBusMessage *call = g_dbus_method_invocation_get_message(invocation);
  if (G_LIKELY(!(g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)))
  {
    GDBusMessage *reply = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(reply, body);
    GError *error = nullptr;
    // Queued for GIO's worker thread, never waited for. A closed connection
    // is no one's mistake, as for GIO's own answers.
    if (!g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                        G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error))
    {
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
        g_warning("Error sending message: %s", error->message);
      g_error_free(error);
    }
    g_object_unref(reply);
  }
  else
    g_variant_unref(g_variant_ref_sink(body));
  g_object_unref(invocation);
}

} // namespace velmor
