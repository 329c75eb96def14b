// SPDX-License-Identifier: LGPL-2.1-or-later
// What the runs of the command table share, and the runs that the method
// table cannot give (runs.hpp says why).
#include "runs.hpp"

#include <sys/time.h>

namespace velmorctl
{

// --- What the runs share ---------------------------------------------------

bool
number(const Args &a, int i, gint64 min, gint64 max, gint64 &out, GError **error)
{
  if (g_ascii_string_to_signed(a.argv[i], 10, min, max, &out, nullptr))
    return true;
  g_set_error(error, USAGE_ERROR, 0,
              "%s must be an integer in [%" G_GINT64_FORMAT ", %" G_GINT64_FORMAT "]: \"%s\"",
              argument_name(*a.command, i).c_str(), min, max, a.argv[i]);
  return false;
}

GStrv
split_list(const char *text)
{
  if (text[0] == '\0')
    return g_new0(gchar *, 1);
  return g_strsplit(text, ",", -1);
}

namespace
{

// A one-shot function that answered FALSE without an error: the service
// answered, but not with success.
GVariant *
refused(GError **error, const char *what)
{
  if (error != nullptr && *error == nullptr)
    g_set_error(error, TOOL_ERROR, 0, "%s: the service reported a failure", what);
  return nullptr;
}

} // namespace

GVariant *
empty_or_null(gboolean ok, GError **error, const char *what)
{
  if (!ok)
    return refused(error, what);
  return g_variant_new("()");
}

// --- The runs the method table cannot give ---------------------------------

GVariant *
run_set_time_of_day(const Args &a, GError **error)
{
  gint64 sec = 0, usec = 0;
  if (!number(a, 0, G_MININT32, G_MAXINT32, sec, error)
      || (a.argc > 1 && !number(a, 1, G_MININT32, G_MAXINT32, usec, error)))
    return nullptr;
  struct timeval tv = { time_t(sec), suseconds_t(usec) };
  return empty_or_null(velmor_set_time_of_day(&tv, nullptr, error), error, "SetTimeOfDay");
}

GVariant *
run_adj_time(const Args &a, GError **error)
{
  gint64 sec = 0, usec = 0;
  if (!number(a, 0, G_MININT32, G_MAXINT32, sec, error)
      || !number(a, 1, G_MININT32, G_MAXINT32, usec, error))
    return nullptr;
  struct timeval tv = { time_t(sec), suseconds_t(usec) };
  return empty_or_null(velmor_adj_time(&tv, nullptr, error), error, "AdjTime");
}

GVariant *
run_clear_user_fields(const Args &a, GError **error)
{
  g_autoptr(Velmor) proxy = make_proxy(error);
  if (proxy == nullptr
      || !velmor__call_clear_user_fields_sync(proxy, a.argv[0], (a.flags & kClearPasswd) != 0,
                                              (a.flags & kClearSecondary) != 0,
                                              (a.flags & kClearComment) != 0, nullptr, error))
    return nullptr;
  return g_variant_new("()");
}

} // namespace velmorctl
