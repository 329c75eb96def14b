// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A call is answered once, and the library's own code neither reads a freed
// invocation nor drops a reference it does not own, whatever a handler does.
//
// What can be known exactly is what leaves the connection: a filter on each
// connection the skeleton serves sees every outgoing reply, in the order the
// replies are sent, and counts those of each call the skeleton dispatched.
// The library's own replies (completions, and the dispatch's UnknownMethod)
// go out as messages the filter recognises; one that would follow an earlier
// reply is dropped there. An answer made through GIO's own functions cannot
// be held back: it always goes out, and it always drops a reference.
//
// References: an answer spends the reference of whoever gives it, as GIO's
// own functions do. The library's sender also takes a reference for the
// filter, which releases it when the reply leaves and keeps it when the
// reply is dropped, making up for the reference its sender spent.
#pragma once

#include "glib_cxx.hpp"

namespace velmor
{

struct CallState;

// Begins the record of a call that the skeleton dispatches, in one zeroed
// allocation with `extra` bytes for the dispatch (aligned for GValue, at
// *extra_storage). The record lives until the invocation is finalised and
// frees the allocation then.
CallState *call_state_begin(GDBusConnection *connection, GDBusMethodInvocation *invocation,
                            gsize extra, void **extra_storage);

// Bracket the handle signal's emission. While it runs, no number of answers
// can end the invocation. At its end, answers given on the dispatching
// thread are counted exactly, and each that spent a reference its giver did
// not own is made up for.
struct EmissionOutcome
{
  guint answers; // answers counted by the end of the emission
  bool answered; // some answer was given or is on its way
};
void emission_begin(CallState *state);
EmissionOutcome emission_end(CallState *state);

// Sends a reply of the library's own for the invocation, spending the
// caller's reference. Refused, with a critical that names `function` and the
// method, and without sending or releasing anything, when the call was
// already answered; `handle_signal` names the handlers to blame.
bool answer_with(GDBusMethodInvocation *invocation, GDBusMessage *reply, const char *function,
                 const char *handle_signal);

} // namespace velmor
