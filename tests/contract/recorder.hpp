// SPDX-License-Identifier: LGPL-2.1-or-later
// A signal handler that fits every signal: a closure with its own marshaller
// reads the GValues, so one helper serves signals of any signature without
// casting a C function to the wrong type.
#pragma once

#include <glib-object.h>

namespace velmor_test
{

struct Recorder
{
  int calls = 0;
  gpointer instance = nullptr; // the instance of the last call
  gboolean returns = FALSE;    // the value handed back when the signal has one
};

inline gulong
connect_recorder(gpointer instance, guint signal_id, GQuark detail, Recorder *recorder,
                 bool after = false)
{
  GClosure *closure = g_closure_new_simple(sizeof(GClosure), recorder);
  g_closure_set_marshal(
      closure,
      [](GClosure *c, GValue *return_value, guint, const GValue *params, gpointer, gpointer)
      {
        auto *r = static_cast<Recorder *>(c->data);
        r->calls++;
        r->instance = g_value_get_object(&params[0]);
        if (return_value != nullptr)
          g_value_set_boolean(return_value, r->returns);
      });
  return g_signal_connect_closure_by_id(instance, signal_id, detail, closure, after);
}

// By detailed name ("notify", "user-database-updated", ...) on the instance's type.
inline gulong
connect_recorder(gpointer instance, const char *detailed_signal, Recorder *recorder,
                 bool after = false)
{
  guint id = 0;
  GQuark detail = 0;
  if (!g_signal_parse_name(detailed_signal, G_OBJECT_TYPE(instance), &id, &detail, TRUE))
    return 0;
  return connect_recorder(instance, id, detail, recorder, after);
}

} // namespace velmor_test
