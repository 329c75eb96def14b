// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The library's own answers to a call: a completion's reply or error, and
// the dispatch's UnknownMethod. Each claims the invocation first, with an
// atomic swap of a mark in its qdata, and answers through GIO only when the
// claim is its own; the answer then spends the caller's reference, as GIO's
// own functions do. A second answer of the library's is thereby refused
// before it touches a reference, on any thread, without a lock of ours.
//
// Answers that a handler gives through GIO's functions leave no mark: GIO
// shows them through no public call, so they are held to GIO's own rule
// (once per call, one reference each).
#pragma once

#include "glib_cxx.hpp"

namespace velmor
{

// Marks the invocation answered by the library. True when this call set
// the mark; false when an earlier answer of the library's had, and then
// nothing else is done.
bool claim_answer(GDBusMethodInvocation *invocation);

// claim_answer(), with a critical on refusal that names `function`, the
// invocation's method and the handle signal whose handlers are to blame.
bool claim_answer_or_report(GDBusMethodInvocation *invocation, const char *function,
                            const char *handle_signal);

} // namespace velmor
