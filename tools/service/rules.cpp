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

namespace
{

// What one check of a hash costs, in units that compare within a method:
// N * r for yescrypt, the rounds for SHA-512 crypt; 0 for a setting this
// service does not take. Only the parameters that the service's own
// settings use are accepted: a yescrypt flavour, N and r (each one
// character of crypt's base 64), and SHA-512's rounds.
guint64
hash_cost(const char *hash, char &method)
{
  static const char itoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  method = 0;
  if (g_str_has_prefix(hash, "$y$"))
  {
    const char *params = hash + 3;
    const char *end = strchr(params, '$');
    if (end == nullptr || end - params != 3)
      return 0;
    guint digits[3];
    for (int i = 0; i < 3; i++)
    {
      const char *at = strchr(itoa64, params[i]);
      // Beyond 47 a value takes more than one character.
      if (at == nullptr || params[i] == '\0' || at - itoa64 > 47)
        return 0;
      digits[i] = guint(at - itoa64);
    }
    const guint n_log2 = digits[1] + 1, r = digits[2] + 1;
    if (n_log2 > 40)
      return 0;
    method = 'y';
    // The flavour is part of the method: only the service's own counts.
    return (guint64(digits[0]) << 58) | ((guint64(1) << n_log2) * r);
  }
  if (g_str_has_prefix(hash, "$6$"))
  {
    method = '6';
    guint64 rounds = 5000; // crypt's default without "rounds="
    if (g_str_has_prefix(hash, "$6$rounds="))
    {
      const char *digits = hash + strlen("$6$rounds=");
      const char *end = strchr(digits, '$');
      if (end == nullptr)
        return 0;
      g_autofree gchar *text = g_strndup(digits, gsize(end - digits));
      if (!g_ascii_string_to_unsigned(text, 10, 1000, 999999999, &rounds, nullptr))
        return 0;
    }
    return rounds;
  }
  return 0;
}

// Whether hash is a setting and the checksum that crypt(3) appends to it:
// a salt field, then 43 characters of crypt's base 64 for yescrypt, 86 for
// SHA-512 crypt.
bool
has_checksum(const char *hash)
{
  static const char itoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const bool yescrypt = g_str_has_prefix(hash, "$y$");
  const gsize want = yescrypt ? 43 : 86;
  // $y$PARAMS$SALT$SUM, $6$SALT$SUM, $6$rounds=N$SALT$SUM
  const gsize dollars_wanted = yescrypt || g_str_has_prefix(hash, "$6$rounds=") ? 4 : 3;
  gsize dollars = 0;
  for (const char *p = hash; *p != '\0'; p++)
    dollars += *p == '$';
  const char *sum = strrchr(hash, '$') + 1;
  if (dollars != dollars_wanted)
    return false;
  return strlen(sum) == want && strspn(sum, itoa64) == want;
}

// The cost of the service's own setting for a method ("$y$", "$6$").
guint64
own_cost(const char *prefix)
{
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  char method = 0;
  if (crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting) == nullptr)
    return 0;
  return hash_cost(setting, method);
}

} // namespace

bool
check_hash(const char *hash, GError **error)
{
  if (hash[0] != '$' || !valid_text(hash, CRYPT_OUTPUT_SIZE - 1, false))
  {
    set_error(error, Error::invalid_args, "not a crypt(3) hash");
    return false;
  }
  static const guint64 own_yescrypt = own_cost("$y$");
  static const guint64 own_sha512 = own_cost("$6$");
  char method = 0;
  const guint64 cost = hash_cost(hash, method);
  if (method == 0 && !g_str_has_prefix(hash, "$y$") && !g_str_has_prefix(hash, "$6$"))
  {
    set_error(error, Error::invalid_args,
              "only yescrypt ($y$) and SHA-512 crypt ($6$) hashes are accepted");
    return false;
  }
  if (crypt_checksalt(hash) != CRYPT_SALT_OK)
  {
    set_error(error, Error::invalid_args, "not a crypt(3) hash that libxcrypt takes");
    return false;
  }
  const bool yescrypt = g_str_has_prefix(hash, "$y$");
  const guint64 own = yescrypt ? own_yescrypt : own_sha512;
  // The yescrypt flavour sits above N * r: only the service's own flavour,
  // at no more than its N * r, is at most its cost.
  if (cost == 0 || own == 0 || cost > own || (yescrypt && (cost >> 58) != (own >> 58)))
  {
    set_error(error, Error::invalid_args,
              "a hash with parameters this service does not make, or a higher cost than its "
              "own (%s)",
              yescrypt ? "yescrypt's default" : "5000 rounds of SHA-512");
    return false;
  }
  // crypt_checksalt takes a bare setting ("$6$salt$") too. No crypt output
  // equals one, so such a user could never log in, and a comparison that
  // missed a length difference would let any password in.
  if (!has_checksum(hash))
  {
    set_error(error, Error::invalid_args, "a crypt(3) setting without the hash itself");
    return false;
  }
  return true;
}

bool
valid_hash(const char *hash)
{
  return check_hash(hash, nullptr);
}

} // namespace velmor_service
