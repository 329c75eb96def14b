// SPDX-License-Identifier: LGPL-2.1-or-later
// The interface description as GIO reads it: each record begins with the
// public GIO record and adds fields of its own, so a record that GIO hands
// back (a method record from an invocation, a signal record from a lookup)
// can be read as ours. All records are static: reference count -1.
#pragma once

#include "glib_cxx.hpp"

namespace velmor
{

struct ArgRecord
{
  GDBusArgInfo parent;
  gboolean use_gvariant;
};

struct MethodRecord
{
  GDBusMethodInfo parent;
  const gchar *signal_name; // the handle signal that serves the method
  gboolean pass_fdlist;
};

struct SignalRecord
{
  GDBusSignalInfo parent;
  const gchar *signal_name; // the GObject signal that stands for it
};

// The interface has no properties; the layout is fixed for the readers.
struct PropertyRecord
{
  GDBusPropertyInfo parent;
  const gchar *hyphen_name; // the GObject property that stands for it
  gboolean use_gvariant;
};

struct InterfaceRecord
{
  GDBusInterfaceInfo parent;
  const gchar *hyphen_name;
};

extern const InterfaceRecord kInterfaceRecord;

inline const MethodRecord *
method_record(const GDBusMethodInfo *info)
{
  return reinterpret_cast<const MethodRecord *>(info);
}

inline const ArgRecord *
arg_record(const GDBusArgInfo *info)
{
  return reinterpret_cast<const ArgRecord *>(info);
}

inline const SignalRecord *
signal_record(const GDBusSignalInfo *info)
{
  return reinterpret_cast<const SignalRecord *>(info);
}

inline const PropertyRecord *
property_record(const GDBusPropertyInfo *info)
{
  return reinterpret_cast<const PropertyRecord *>(info);
}

// A received argument as a GValue: kept as a GVariant when its record asks
// for that, converted to the mapped GType otherwise.
inline void
value_from_variant(GVariant *variant, gboolean use_gvariant, GValue *value)
{
  if (use_gvariant)
  {
    g_value_init(value, G_TYPE_VARIANT);
    g_value_set_variant(value, variant);
  }
  else
    g_dbus_gvariant_to_gvalue(variant, value);
}

} // namespace velmor
