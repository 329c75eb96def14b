// SPDX-License-Identifier: LGPL-2.1-or-later
// What a name, a text, a password or a boot-block entry may be: one set of
// rules for the API and the state file alike.
#include "service.hpp"

#include <cstring>

namespace velmor_service
{

bool
valid_name(const char *name)
{
  if (name == nullptr || name[0] == '\0' || strlen(name) > 32)
    return false;
  if (!(g_ascii_islower(name[0]) || name[0] == '_'))
    return false;
  for (const char *p = name + 1; *p != '\0'; p++)
    if (!(g_ascii_islower(*p) || g_ascii_isdigit(*p) || *p == '_' || *p == '-'))
      return false;
  return true;
}

bool
check_name(const char *name, const char *what, GError **error)
{
  if (valid_name(name))
    return true;
  // The name is echoed only when it is text that a log or terminal shows
  // as it is.
  const bool echo = valid_text(name, 64, true);
  set_error(error, Error::invalid_args,
            "not a valid %s name%s%s%s (expected [a-z_][a-z0-9_-]*, at most 32 bytes)", what,
            echo ? ": \"" : "", echo ? name : "", echo ? "\"" : "");
  return false;
}

bool
valid_text(const char *text, gsize max, bool colon_ok)
{
  const gsize size = strlen(text);
  if (size > max || !g_utf8_validate_len(text, size, nullptr))
    return false;
  for (const char *p = text; *p != '\0'; p = g_utf8_next_char(p))
  {
    const gunichar c = g_utf8_get_char(p);
    // Cc: U+0000-U+001F, U+007F-U+009F. The C1 range holds a terminal's
    // CSI (U+009B), which must not reach a log or a passwd-like record.
    if (g_unichar_iscntrl(c) || (c == ':' && !colon_ok))
      return false;
  }
  return true;
}

bool
check_text(const char *text, const char *what, GError **error)
{
  if (valid_text(text, kMaxTextSize, false))
    return true;
  set_error(error, Error::invalid_args,
            "%s must be at most %" G_GSIZE_FORMAT " bytes of UTF-8 without ':' or control "
            "characters",
            what, kMaxTextSize);
  return false;
}

bool
check_shell(const char *shell, GError **error)
{
  if (!check_text(shell, "the shell", error))
    return false;
  if (shell[0] != '/' || strstr(shell, "..") != nullptr)
  {
    set_error(error, Error::invalid_args, "the shell must be an absolute path: \"%s\"", shell);
    return false;
  }
  return true;
}

bool
check_password(const char *clear, GError **error)
{
  if (strlen(clear) <= kMaxPasswordSize)
    return true;
  set_error(error, Error::invalid_args, "the password is longer than %" G_GSIZE_FORMAT " bytes",
            kMaxPasswordSize);
  return false;
}

bool
check_param_name(const char *name, GError **error)
{
  bool ok = name[0] != '\0' && strlen(name) <= kMaxParamNameSize;
  for (const char *p = name; ok && *p != '\0'; p++)
    ok = g_ascii_isalnum(*p) || *p == '_' || *p == '-' || *p == '.';
  if (ok)
    return true;
  const bool echo = valid_text(name, 2 * kMaxParamNameSize, true);
  set_error(
      error, Error::invalid_args,
      "not a boot-block parameter name%s%s%s (expected [A-Za-z0-9_.-], at most %" G_GSIZE_FORMAT
      " bytes)",
      echo ? ": \"" : "", echo ? name : "", echo ? "\"" : "", kMaxParamNameSize);
  return false;
}

bool
check_param_value(const char *value, gsize max, GError **error)
{
  if (valid_text(value, max, true))
    return true;
  set_error(error, Error::invalid_args,
            "a boot-block value is at most %" G_GSIZE_FORMAT
            " bytes of UTF-8 without control characters",
            max);
  return false;
}

bool
valid_ha1(const char *ha1)
{
  bool hex = strlen(ha1) == 32;
  for (const char *p = ha1; hex && *p != '\0'; p++)
    hex = g_ascii_isxdigit(*p);
  return hex;
}

bool
valid_hash(const char *hash)
{
  return hash[0] == '$' && valid_text(hash, CRYPT_OUTPUT_SIZE - 1, false)
         && crypt_checksalt(hash) != CRYPT_SALT_INVALID;
}

} // namespace velmor_service
