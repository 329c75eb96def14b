// SPDX-License-Identifier: LGPL-2.1-or-later
// The mark of an answer given by the library; see answers.hpp.
#include "answers.hpp"

namespace velmor
{
namespace
{

std::atomic<GQuark> answered_quark_cache{ 0 };

GQuark
answered_quark()
{
  return cached_quark(answered_quark_cache, "velmor-answered");
}

} // namespace

bool
claim_answer(GDBusMethodInvocation *invocation)
{
  // GLib's compare-and-swap of qdata: of two threads that claim at once,
  // exactly one sees the empty slot.
  return g_object_replace_qdata(G_OBJECT(invocation), answered_quark(), nullptr, GINT_TO_POINTER(1),
                                nullptr, nullptr);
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

} // namespace velmor
