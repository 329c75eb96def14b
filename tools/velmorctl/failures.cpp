// SPDX-License-Identifier: LGPL-2.1-or-later
// velmorctl's failures: the error domains of what it finds itself, the D-Bus
// error name and exit status of every failure, the one report of it on
// stderr, and the log writer. Kept apart so that every other part only
// makes a GError or a Failure, and the rules of the exit status live in one
// place.
#include "velmorctl.hpp"

namespace velmorctl
{

bool json_errors = false;

// --- Error domains ---------------------------------------------------------

GQuark
usage_error_quark()
{
  return g_quark_from_static_string("velmorctl-usage-error-quark");
}

GQuark
tool_error_quark()
{
  return g_quark_from_static_string("velmorctl-error-quark");
}

// --- Exit status and D-Bus error name --------------------------------------

// The exit status of an error reply by its name: the bus's answers that
// nobody serves the name (or that its owner left without a reply) are "no
// service"; every other reply is a refusal.
int
status_of_reply(std::string_view name)
{
  constexpr std::string_view no_service[] = {
    "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Disconnected",
    "org.freedesktop.DBus.Error.NoServer",
  };
  constexpr std::string_view timed_out[]
      = { "org.freedesktop.DBus.Error.Timeout", "org.freedesktop.DBus.Error.TimedOut" };
  for (std::string_view n : no_service)
    if (name == n)
      return kExitNoService;
  if (name.starts_with("org.freedesktop.DBus.Error.Spawn."))
    return kExitNoService; // activation failed
  for (std::string_view n : timed_out)
    if (name == n)
      return kExitTimedOut;
  return kExitRefused;
}

Failure
failure_of(const GError *error)
{
  if (error == nullptr)
    return { kNameFailed, "the call failed", kExitRefused };
  if (g_dbus_error_is_remote_error(error))
  {
    g_autofree gchar *name = g_dbus_error_get_remote_error(error);
    g_autoptr(GError) stripped = g_error_copy(error);
    g_dbus_error_strip_remote_error(stripped);
    return { name, stripped->message, status_of_reply(name) };
  }
  if (error->domain == TOOL_ERROR)
    switch (error->code)
    {
    case kToolNoBus:
      return { kNameNoServer, error->message, kExitNoService };
    case kToolNoService:
      return { kNameServiceUnknown, error->message, kExitNoService };
    default:
      return { kNameFailed, error->message, kExitRefused };
    }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return { kNameTimeout, error->message, kExitTimedOut };
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)
      || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED)
      || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE))
    return { kNameDisconnected, error->message, kExitNoService };
  if (error->domain == G_DBUS_ERROR)
  {
    // GIO's own errors of that domain have their standard names.
    g_autofree gchar *name = g_dbus_error_encode_gerror(error);
    return { name, error->message, status_of_reply(name) };
  }
  return { kNameFailed, error->message, kExitRefused };
}

std::string
failure_text(const Failure &f)
{
  if (!json_errors)
    return "velmorctl: " + f.message + " [" + f.name + "]\n";
  g_autoptr(GString) text = g_string_new("{\"error\":");
  append_json_string(text, f.name.c_str());
  g_string_append(text, ",\"message\":");
  append_json_string(text, f.message.c_str());
  g_string_append(text, "}\n");
  return text->str;
}

int
report(const Failure &f)
{
  g_printerr("%s", failure_text(f).c_str());
  return f.status;
}

// --- Logging ---------------------------------------------------------------

// The one-shot layer logs each failure it detects itself as a warning
// without a log domain and also returns it as the error, which velmorctl
// prints; the log line would only repeat it.
GLogWriterOutput
log_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
  bool has_domain = false;
  for (gsize i = 0; i < n_fields; i++)
    has_domain |= g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value != nullptr;
  if (!has_domain && (level & G_LOG_LEVEL_WARNING) != 0)
    return G_LOG_WRITER_HANDLED;
    // A log line may quote the service; on a terminal it goes the way of
    // every error message. (Before GLib 2.68 nothing tells which lines the
    // default writer would drop, so there they go to it as they are.)
#if GLIB_CHECK_VERSION(2, 68, 0)
  if (stderr_is_tty)
  {
    const char *domain = nullptr;
    for (gsize i = 0; i < n_fields; i++)
      if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0)
        domain = static_cast<const char *>(fields[i].value);
    if (g_log_writer_default_would_drop(level, domain))
      return G_LOG_WRITER_HANDLED;
    g_autofree gchar *line = g_log_writer_format_fields(level, fields, n_fields, FALSE);
    g_printerr("%s\n", line);
    return G_LOG_WRITER_HANDLED;
  }
#endif
  return g_log_writer_default(level, fields, n_fields, user_data);
}

} // namespace velmorctl
