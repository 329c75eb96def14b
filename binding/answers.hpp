// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A call is answered exactly once. The completion functions mark the
// invocation they answer; the dispatch reads the mark after the handle signal
// has run, so that a handler that answered and then returned FALSE, or
// answered twice, is reported instead of being answered again with a
// reference that is no longer there.
#pragma once

#include "glib_cxx.hpp"

namespace velmor
{

// The quark of the mark, cached.
GQuark answered_quark();

inline bool
is_answered(GDBusMethodInvocation *invocation)
{
  return g_object_get_qdata(G_OBJECT(invocation), answered_quark()) != nullptr;
}

// Marks the invocation as answered; false, with a critical that names the
// handle signal whose handler broke the rule, when it already was.
inline bool
claim_answer(GDBusMethodInvocation *invocation, const char *function, const char *handle_signal)
{
  // Not an invocation: GIO's own precondition reports it.
  if (!G_IS_DBUS_METHOD_INVOCATION(invocation))
    return true;
  if (G_UNLIKELY(is_answered(invocation)))
  {
    g_critical("%s: the call of %s was already answered; a handler of \"%s\" must complete a call "
               "exactly once",
               function, g_dbus_method_invocation_get_method_name(invocation), handle_signal);
    return false;
  }
  g_object_set_qdata(G_OBJECT(invocation), answered_quark(), GINT_TO_POINTER(1));
  return true;
}

} // namespace velmor
