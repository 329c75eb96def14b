// SPDX-License-Identifier: LGPL-2.1-or-later
// velmorctl's output: plain text for people, JSON for scripts, the
// terminal-safe form of both, and the check that the output arrived. Kept
// apart because everything printed goes through here: the rules about the
// service's strings and about a lost standard output hold in one place.
#include "velmorctl.hpp"

#include <json-glib/json-glib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace velmorctl
{

// --- The service's strings on a terminal -----------------------------------
//
// The service's strings are data that nobody checked: a log file may hold
// escape sequences. On a terminal they would act, so there velmorctl shows
// control characters escaped; a pipe or a file gets the text exactly as the
// service gave it. Everything velmorctl prints goes through g_print or
// g_printerr, whose handlers apply this rule (help and version, which are
// velmorctl's own text, excepted).

bool stdout_is_tty = false;
bool stderr_is_tty = false;

namespace
{

// The errno of the first write to stdout that failed; 0 while none has.
int stdout_errno = 0;

// text as a terminal shows it: C0 controls except newline and tab, and DEL,
// as \xNN; C1 controls (U+0080 to U+009F, which terminals may obey too) as
// \u{NN}; a byte that is not part of UTF-8 as \xNN. All else unchanged.
std::string
terminal_safe(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  const char *p = text.data();
  const char *const end = p + text.size();
  char escape[16];
  while (p < end)
  {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    const bool bad = c == gunichar(-1) || c == gunichar(-2);
    const char *const next = bad ? p + 1 : g_utf8_next_char(p);
    if (bad || (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
    {
      snprintf(escape, sizeof escape, "\\x%02x", unsigned(guchar(*p)));
      out += escape;
    }
    else if (c >= 0x80 && c <= 0x9f)
    {
      snprintf(escape, sizeof escape, "\\u{%x}", unsigned(c));
      out += escape;
    }
    else
      out.append(p, next);
    p = next;
  }
  return out;
}

// False when the text could not be written (errno says why).
bool
write_text(FILE *stream, bool tty, const char *text)
{
  errno = 0;
  if (tty)
  {
    const std::string shown = terminal_safe(text);
    return fwrite(shown.data(), 1, shown.size(), stream) == shown.size();
  }
  return fputs(text, stream) != EOF;
}

// Also keeps GLib from converting the text to the locale's character set:
// velmorctl writes UTF-8 as it is.
void
print_to_stdout(const gchar *text)
{
  if (!write_text(stdout, stdout_is_tty, text) && stdout_errno == 0)
    stdout_errno = errno != 0 ? errno : EIO;
}

void
print_to_stderr(const gchar *text)
{
  write_text(stderr, stderr_is_tty, text);
  fflush(stderr);
}

} // namespace

void
set_up_output()
{
  stdout_is_tty = isatty(STDOUT_FILENO);
  stderr_is_tty = isatty(STDERR_FILENO);
  g_set_print_handler(print_to_stdout);
  g_set_printerr_handler(print_to_stderr);
}

// --- Output errors ---------------------------------------------------------
//
// A command whose output did not arrive has not succeeded: a full disk, a
// closed standard output or a reader that went away (GIO ignores SIGPIPE,
// so that is EPIPE) end velmorctl with exit status 1.

// Whether everything written to stdout so far has arrived; error_number
// says why not.
bool
output_arrived(int &error_number)
{
  errno = 0;
  const bool flushed = fflush(stdout) == 0;
  const int flush_errno = errno;
  if (flushed && !ferror(stdout))
    return true;
  if (stdout_errno == 0)
    stdout_errno = flush_errno != 0 ? flush_errno : EIO;
  error_number = stdout_errno;
  return false;
}

Failure
output_failure(int error_number)
{
  return { kNameIOError,
           std::string("cannot write to standard output: ") + g_strerror(error_number),
           kExitRefused };
}

int
check_output(int status)
{
  int error_number = 0;
  if (output_arrived(error_number))
    return status;
  const int output_status = report(output_failure(error_number));
  return status != kExitOk ? status : output_status;
}

// --- JSON and plain text ---------------------------------------------------

// The one writer of JSON strings, keys included. It escapes what RFC 8259
// requires (", \ and every code point below U+0020; json-glib 1.6 leaves
// U+001F raw) and what other readers trip on: DEL and the C1 controls
// (terminals), U+2028 and U+2029 (JavaScript).
void
append_json_string(GString *out, const char *text)
{
  g_autofree gchar *valid = g_utf8_make_valid(text, -1);
  g_string_append_c(out, '"');
  for (const char *p = valid; *p != '\0'; p = g_utf8_next_char(p))
  {
    const gunichar c = g_utf8_get_char(p);
    switch (c)
    {
    case '"':
      g_string_append(out, "\\\"");
      break;
    case '\\':
      g_string_append(out, "\\\\");
      break;
    case '\b':
      g_string_append(out, "\\b");
      break;
    case '\f':
      g_string_append(out, "\\f");
      break;
    case '\n':
      g_string_append(out, "\\n");
      break;
    case '\r':
      g_string_append(out, "\\r");
      break;
    case '\t':
      g_string_append(out, "\\t");
      break;
    default:
      if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
        g_string_append_printf(out, "\\u%04x", unsigned(c));
      else
        g_string_append_len(out, p, g_utf8_next_char(p) - p);
    }
  }
  g_string_append_c(out, '"');
}

namespace
{

// json-glib builds the values; velmorctl writes the text, so that every
// string passes append_json_string().
void
append_json(GString *out, JsonNode *node)
{
  switch (JSON_NODE_TYPE(node))
  {
  case JSON_NODE_OBJECT:
  {
    JsonObject *object = json_node_get_object(node);
    g_autoptr(GList) names = json_object_get_members(object); // in insertion order
    g_string_append_c(out, '{');
    for (GList *l = names; l != nullptr; l = l->next)
    {
      const char *name = static_cast<const char *>(l->data);
      if (l != names)
        g_string_append_c(out, ',');
      append_json_string(out, name);
      g_string_append_c(out, ':');
      append_json(out, json_object_get_member(object, name));
    }
    g_string_append_c(out, '}');
    return;
  }
  case JSON_NODE_ARRAY:
  {
    JsonArray *array = json_node_get_array(node);
    g_string_append_c(out, '[');
    for (guint i = 0; i < json_array_get_length(array); i++)
    {
      if (i != 0)
        g_string_append_c(out, ',');
      append_json(out, json_array_get_element(array, i));
    }
    g_string_append_c(out, ']');
    return;
  }
  case JSON_NODE_VALUE:
    switch (json_node_get_value_type(node))
    {
    case G_TYPE_STRING:
      append_json_string(out, json_node_get_string(node));
      return;
    case G_TYPE_BOOLEAN:
      g_string_append(out, json_node_get_boolean(node) ? "true" : "false");
      return;
    case G_TYPE_INT64:
      g_string_append_printf(out, "%" G_GINT64_FORMAT, json_node_get_int(node));
      return;
    case G_TYPE_DOUBLE:
      if (std::isfinite(json_node_get_double(node)))
      {
        char number[G_ASCII_DTOSTR_BUF_SIZE];
        g_string_append(out, g_ascii_dtostr(number, sizeof number, json_node_get_double(node)));
        return;
      }
      break;
    default:
      break;
    }
    break;
  case JSON_NODE_NULL:
    break;
  }
  g_string_append(out, "null");
}

} // namespace

void
print_json_object(JsonNode *root)
{
  g_autoptr(GString) text = g_string_new(nullptr);
  append_json(text, root);
  g_print("%s\n", text->str);
  int ignored = 0; // a failure is reported at the end, or by monitor
  output_arrived(ignored);
}

namespace
{

void
print_json(const GDBusMethodInfo *method, GVariant *result)
{
  g_autoptr(JsonBuilder) builder = json_builder_new();
  json_builder_begin_object(builder);
  const gsize n = g_variant_n_children(result);
  for (gsize i = 0; i < n; i++)
  {
    g_autoptr(GVariant) child = g_variant_get_child_value(result, i);
    json_builder_set_member_name(builder, method->out_args[i]->name);
    json_builder_add_value(builder, json_gvariant_serialize(child));
  }
  json_builder_end_object(builder);
  g_autoptr(JsonNode) root = json_builder_get_root(builder);
  print_json_object(root);
}

// A value on one line: strings as they are, lists joined with ", ".
std::string
plain_inline(GVariant *value)
{
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    return g_variant_get_string(value, nullptr);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    return g_variant_get_boolean(value) ? "yes" : "no";
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
    return std::to_string(g_variant_get_int32(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
    return std::to_string(g_variant_get_uint32(value));
  if (g_variant_is_container(value))
  {
    const gsize n = g_variant_n_children(value);
    if (n == 0)
      return "(none)";
    std::string s;
    for (gsize i = 0; i < n; i++)
    {
      g_autoptr(GVariant) child = g_variant_get_child_value(value, i);
      s += (i != 0 ? ", " : "") + plain_inline(child);
    }
    return s;
  }
  g_autofree gchar *text = g_variant_print(value, FALSE);
  return text;
}

void
print_plain(const GDBusMethodInfo *method, GVariant *result)
{
  const gsize n = g_variant_n_children(result);
  if (n == 0)
    return;
  if (g_strcmp0(method->name, "GetGroupListFull") == 0)
  {
    // One line per group: "name (gid N): members".
    g_autoptr(GVariant) names = g_variant_get_child_value(result, 0);
    g_autoptr(GVariant) gids = g_variant_get_child_value(result, 1);
    g_autoptr(GVariant) members = g_variant_get_child_value(result, 2);
    const gsize rows = g_variant_n_children(names);
    for (gsize i = 0; i < rows; i++)
    {
      g_autoptr(GVariant) name = g_variant_get_child_value(names, i);
      g_autoptr(GVariant) gid = i < g_variant_n_children(gids) ? g_variant_get_child_value(gids, i)
                                                               : g_variant_new_int32(-1);
      g_autoptr(GVariant) list = i < g_variant_n_children(members)
                                     ? g_variant_get_child_value(members, i)
                                     : g_variant_new_strv(nullptr, 0);
      g_print("%s (gid %s): %s\n", g_variant_get_string(name, nullptr), plain_inline(gid).c_str(),
              plain_inline(list).c_str());
    }
    return;
  }
  if (n == 1)
  {
    // A single value stands alone: a string as it is, a list one per line.
    g_autoptr(GVariant) value = g_variant_get_child_value(result, 0);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY))
    {
      g_autofree const gchar **items = g_variant_get_strv(value, nullptr);
      for (const gchar **p = items; *p != nullptr; p++)
        g_print("%s\n", *p);
      return;
    }
    const std::string text = plain_inline(value);
    g_print("%s%s", text.c_str(), text.empty() || text.back() != '\n' ? "\n" : "");
    return;
  }
  for (gsize i = 0; i < n; i++)
  {
    g_autoptr(GVariant) value = g_variant_get_child_value(result, i);
    g_print("%s: %s\n", method->out_args[i]->name, plain_inline(value).c_str());
  }
}

} // namespace

void
print_result(std::string_view method_name, GVariant *result, bool json)
{
  const GDBusMethodInfo *method = g_dbus_interface_info_lookup_method(
      velmor__interface_info(), std::string(method_name).c_str());
  if (json)
    print_json(method, result);
  else
    print_plain(method, result);
}

} // namespace velmorctl
