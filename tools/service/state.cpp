// SPDX-License-Identifier: LGPL-2.1-or-later
// The state file: a GKeyFile that seeds the model (see sample-state.ini).
//
// It passes the rules of the API, and any entry that does not refuses the
// whole file: a half-read file is worse than none, since what is left out
// may be a password (an unreadable password_hash must not become "no
// password") or a bound.
#include "service.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor_service
{

namespace
{

// The rest of a section's name after one of these prefixes is the user or group name itself:
// "[user:bob]" describes the user bob. The lookups below cut the prefix off with strlen().
constexpr const char kUserPrefix[] = "user:";
constexpr const char kGroupPrefix[] = "group:";

// "[group] key: what", or "[group]: what" without a key.
bool G_GNUC_PRINTF(4, 5)
    invalid(GError **error, const char *group, const char *key, const char *format, ...)
{
  // The caller's message is formatted by itself first, because it becomes one argument of the
  // outer format that puts section and key in front of it. With key "uid" in section "user:bob"
  // the result reads "[user:bob] uid: missing".
  va_list args;
  va_start(args, format);
  g_autofree gchar *what = g_strdup_vprintf(format, args);
  va_end(args);
  g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "[%s]%s%s: %s", group,
              key != nullptr ? " " : "", key != nullptr ? key : "", what);
  // The result is false whatever happens, so that a check can end with "return invalid(...)" and
  // set the error in the same statement.
  return false;
}

// The value of a key that the file has. GLib keeps the part of a value it
// could parse and sets an error for the rest (a trailing backslash, an
// unknown escape, bytes that are not UTF-8): the error refuses the file and
// the prefix is dropped.
bool
read_string(GKeyFile *file, const char *group, const char *key, std::string &out, GError **error)
{
  // A local error is needed because GLib may return text and an error together, and because error
  // may be null, which would hide the failure. out is written only once both checks have passed,
  // so a failed read leaves it as it was.
  GError *local = nullptr;
  gchar *text = g_key_file_get_string(file, group, key, &local);
  if (local != nullptr || text == nullptr)
  {
    g_free(text);
    invalid(error, group, key, "%s",
            local != nullptr && local->code == G_KEY_FILE_ERROR_UNKNOWN_ENCODING
                ? "not UTF-8"
                : "a value that cannot be read (a trailing backslash or an unknown escape?)");
    // Cleared only here, since the choice of message above still reads its code.
    g_clear_error(&local);
    return false;
  }
  out = text;
  g_free(text);
  return true;
}

// Reads the value as text and parses all of it, so "12abc", an empty value or "0x10" is refused
// rather than cut to a leading number. The range check is part of the parse, and min and max are
// both allowed values.
bool
read_int(GKeyFile *file, const char *group, const char *key, gint64 min, gint64 max, gint64 &out,
         GError **error)
{
  std::string text;
  if (!read_string(file, group, key, text, error))
    return false;
  // The parser accepts no blanks around the number, so they are removed first. g_strstrip() works
  // in place and returns the start of the same block, which is why the result can be freed.
  g_autofree gchar *stripped = g_strstrip(g_strdup(text.c_str()));
  if (!g_ascii_string_to_signed(stripped, 10, min, max, &out, nullptr))
    return invalid(error, group, key,
                   "expected an integer in [%" G_GINT64_FORMAT ", %" G_GINT64_FORMAT "]", min, max);
  return true;
}

// For sizes and counts: the lower bound of 0 means that the cast to gsize cannot turn a negative
// number into a huge one. max itself must fit in a gint64.
bool
read_size(GKeyFile *file, const char *group, const char *key, gsize max, gsize &out, GError **error)
{
  gint64 value = 0;
  if (!read_int(file, group, key, 0, gint64(max), value, error))
    return false;
  out = gsize(value);
  return true;
}

// Accepts exactly true, false, 1 and 0 in lower case, with blanks around them; "True" or "yes"
// refuses the file instead of counting as false.
bool
read_bool(GKeyFile *file, const char *group, const char *key, bool &out, GError **error)
{
  std::string text;
  if (!read_string(file, group, key, text, error))
    return false;
  g_autofree gchar *stripped = g_strstrip(g_strdup(text.c_str()));
  if (g_str_equal(stripped, "true") || g_str_equal(stripped, "1"))
    out = true;
  else if (g_str_equal(stripped, "false") || g_str_equal(stripped, "0"))
    out = false;
  else
    return invalid(error, group, key, "expected true or false");
  return true;
}

// A ;-separated list of names; blanks around them and empty items are
// dropped, every other item must be a valid name.
bool
read_names(GKeyFile *file, const char *group, const char *key, std::vector<std::string> &out,
           GError **error)
{
  // Names are appended to out in file order, with repeats kept; the callers put them into sets,
  // which drops the repeats. "wheel; ;audio;" gives wheel and audio. After a failure out may hold
  // the names before the bad one, so a caller must give up on the list.
  GError *local = nullptr;
  g_auto(GStrv) list = g_key_file_get_string_list(file, group, key, nullptr, &local);
  if (local != nullptr || list == nullptr)
  {
    g_clear_error(&local);
    return invalid(error, group, key, "a list that cannot be read");
  }
  for (gchar **p = list; *p != nullptr; p++)
  {
    // Strips inside the list's own string, so the vector can still be freed as a whole.
    g_strstrip(*p);
    if (**p == '\0')
      continue;
    if (!valid_name(*p))
      return invalid(error, group, key, "not a valid name in the list");
    out.emplace_back(*p);
  }
  return true;
}

// Refuses a section with a key outside known. Without this a misspelt key would simply be ignored:
// "pasword_hash" would load a user without a password and say nothing.
bool
check_keys(GKeyFile *file, const char *group, std::initializer_list<const char *> known,
           GError **error)
{
  g_auto(GStrv) keys = g_key_file_get_keys(file, group, nullptr, nullptr);
  for (gchar **k = keys; k != nullptr && *k != nullptr; k++)
  {
    bool ok = false;
    for (const char *name : known)
      ok = ok || g_str_equal(*k, name);
    if (!ok)
      return invalid(error, group, *k, "unknown key");
  }
  return true;
}

// GKeyFile takes what it cannot show: a key with a locale suffix
// ("password[de]=") is kept but listed by no g_key_file_get_keys(), and a
// second section or key of the same name merges into the first or replaces
// it. Each would let an entry pass unseen, so the text is scanned first, as
// GKeyFile reads it: leading blanks are dropped, "#" starts a comment, a
// section runs to its last "]", a key to the first "=" less trailing blanks.
bool
prescan(const char *data, gsize size, GError **error)
{
  // sections covers the whole text, while keys holds only those of the current section and is
  // emptied at each new header. That is enough because a section cannot come back later.
  std::set<std::string> sections;
  std::set<std::string> keys;
  std::string section;
  const char *end = data + size;
  for (const char *line = data; line < end;)
  {
    // The search is bounded by end because data is given by size and need not end in a NUL. A last
    // line without a newline runs to end.
    const char *eol = static_cast<const char *>(memchr(line, '\n', gsize(end - line)));
    if (eol == nullptr)
      eol = end;
    const char *p = line;
    while (p < eol && g_ascii_isspace(*p))
      p++;
    const std::string text(p, gsize(eol - p));
    // Moves on before any of the skips below, so that each "continue" makes progress.
    line = eol + 1;
    if (text.empty() || text[0] == '#')
      continue;
    if (text[0] == '[')
    {
      // For "[user:bob]" close is 9, and the 8 characters from index 1 give "user:bob". close is
      // at least 1 here, since index 0 holds the "[", so close - 1 cannot wrap around.
      const gsize close = text.rfind(']');
      // GKeyFile refuses a section line without "]" itself.
      if (close == std::string::npos)
        continue;
      section = text.substr(1, close - 1);
      if (!sections.insert(section).second)
        return invalid(error, section.c_str(), nullptr,
                       "the section appears twice (GKeyFile would merge them)");
      keys.clear();
      continue;
    }
    // A line with neither "[" in front nor a "=" is left to GKeyFile, which refuses it when
    // load_data() parses the same text.
    const gsize equals = text.find('=');
    if (equals == std::string::npos)
      continue;
    // "password[de] = x" gives the key "password[de]", which the test for "[" then refuses. Only
    // the first "=" counts, so the value may contain more of them.
    std::string key = text.substr(0, equals);
    while (!key.empty() && g_ascii_isspace(key.back()))
      key.pop_back();
    if (key.find('[') != std::string::npos)
      return invalid(error, section.c_str(), key.c_str(), "keys with a locale are not accepted");
    if (!keys.insert(key).second)
      return invalid(error, section.c_str(), key.c_str(),
                     "the key appears twice in the section (GKeyFile would keep the last)");
  }
  return true;
}

// The biggest state file read: 100 times what the default limits make.
constexpr gsize kMaxStateFileSize = 64 * 1024 * 1024;

} // namespace

// A null path means no state file: the model stays as it is and the load succeeds. Otherwise the
// file is read whole into memory and goes through load_data(), with the file's directory as the
// base for a relative log_dir.
bool
Model::load(const char *path, GError **error)
{
  if (path == nullptr)
    return true;
  // O_NONBLOCK: a FIFO opens without a writer instead of hanging; it is
  // then refused as not a regular file, as is a device such as /dev/zero.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
  {
    // errno is saved at once, as the calls that build the message may change it.
    const int saved = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "cannot open it: %s",
                g_strerror(saved));
    return false;
  }
  // Type and size are taken from the open descriptor, not from the path, so they describe the very
  // file that is read below even if the path is replaced meanwhile.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
  {
    close(fd);
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "not a regular file");
    return false;
  }
  if (st.st_size < 0 || guint64(st.st_size) > kMaxStateFileSize)
  {
    close(fd);
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "larger than %" G_GSIZE_FORMAT " MiB",
                kMaxStateFileSize / (1024 * 1024));
    return false;
  }
  // One byte more than the bound tells a file that grew since fstat().
  std::string data(gsize(st.st_size) + 1, '\0');
  gsize size = 0;
  // read() may return less than asked, so it is repeated until end of file or a full buffer. A
  // file of 10 bytes gets a buffer of 11: normally size stops at 10 and the next read returns 0.
  // Reaching 11 means that the file grew, which is refused after the loop.
  while (size < data.size())
  {
    const ssize_t n = read(fd, data.data() + size, data.size() - size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
    {
      const int saved = errno;
      close(fd);
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "cannot read it: %s",
                  g_strerror(saved));
      return false;
    }
    if (n == 0)
      break;
    size += gsize(n);
  }
  close(fd);
  if (size > gsize(st.st_size))
  {
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "it grew while it was read");
    return false;
  }
  g_autofree gchar *base = g_path_get_dirname(path);
  // Passes size, not data.size(), so that the spare byte at the end of the buffer is not parsed.
  return load_data(data.data(), size, base, error);
}

// The order matters: repeated sections and keys can be seen only in the raw text, because the
// parsed GKeyFile has already merged them. load_file() relies on this when it takes each section
// name as unique.
bool
Model::load_data(const char *data, gsize size, const char *base_dir, GError **error)
{
  if (!prescan(data, size, error))
    return false;
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_data(file, data, size, G_KEY_FILE_NONE, error))
    return false;
  return load_file(file, base_dir, error);
}

// Works in two phases. Everything is first read and checked into local variables, and the model is
// changed only after the last check, so a refused file leaves it untouched. Repeated names and ids
// are looked for within the file alone, so the model must hold no users or groups beforehand, as
// add_user() and add_group() require new ones.
bool
Model::load_file(GKeyFile *file, const char *base_dir, GError **error)
{
  // The first pass looks only at section names and keys, so that an unknown one is reported before
  // any value is read. The later passes can then look up the keys they know and ignore the rest.
  g_auto(GStrv) sections = g_key_file_get_groups(file, nullptr);
  for (gchar **s = sections; *s != nullptr; s++)
  {
    const char *section = *s;
    bool ok = true;
    if (g_str_equal(section, "device"))
      ok = check_keys(file, section, { "serial_number", "log_dir" }, error);
    else if (g_str_equal(section, "network"))
      ok = check_keys(file, section, { "speed", "duplex", "auto_neg" }, error);
    else if (g_str_equal(section, "limits"))
      ok = check_keys(file, section,
                      { "max_users", "max_groups", "max_groups_per_user", "max_bootblock_params",
                        "max_bootblock_value" },
                      error);
    else if (g_str_has_prefix(section, kGroupPrefix))
      ok = check_keys(file, section, { "gid", "members" }, error);
    else if (g_str_has_prefix(section, kUserPrefix))
    {
      // Tested ahead of check_keys(), which would refuse the key too but only as unknown; this
      // message tells the user what to write instead. The bootblock section skips check_keys()
      // because its keys are parameter names, checked one by one further down.
      if (g_key_file_has_key(file, section, "password", nullptr))
        return invalid(error, section, "password",
                       "clear-text passwords are not accepted; use password_hash");
      ok = check_keys(file, section,
                      { "uid", "primary_group", "secondary_groups", "comment", "shell",
                        "password_hash", "digest" },
                      error);
    }
    else if (!g_str_equal(section, "bootblock"))
      return invalid(error, section, nullptr, "unknown section");
    if (!ok)
      return false;
  }

  // The bounds first: they apply to the rest of the file.
  Limits l;
  // Each max caps what the file itself may ask for. A bound that the file does not set keeps the
  // default from Limits, not the value that the model has now.
  const struct
  {
    const char *key;
    gsize max;
    gsize *out;
  } bounds[] = {
    { "max_users", 1000000, &l.max_users },
    { "max_groups", 1000000, &l.max_groups },
    { "max_groups_per_user", 65536, &l.max_groups_per_user },
    { "max_bootblock_params", 100000, &l.max_bootblock_params },
    { "max_bootblock_value", 65536, &l.max_bootblock_value },
  };
  for (const auto &b : bounds)
    if (g_key_file_has_key(file, "limits", b.key, nullptr)
        && !read_size(file, "limits", b.key, b.max, *b.out, error))
      return false;

  // Stays empty when the file has no serial_number, and then replaces the model's serial with an
  // empty one. Unlike a user's comment, a serial may contain ':'.
  std::string serial_text;
  if (g_key_file_has_key(file, "device", "serial_number", nullptr))
  {
    if (!read_string(file, "device", "serial_number", serial_text, error))
      return false;
    if (!valid_text(serial_text.c_str(), kMaxTextSize, true))
      return invalid(error, "device", "serial_number",
                     "at most %" G_GSIZE_FORMAT " bytes without control characters", kMaxTextSize);
  }
  // Starts from the model's present values, so a missing key keeps its setting. links must list
  // its keys in the order of this array, since both share the index i. No max exceeds G_MAXINT32,
  // so the casts to gint at the end lose nothing.
  gint64 network[3] = { speed, duplex, auto_neg };
  const struct
  {
    const char *key;
    gint64 max;
  } links[] = { { "speed", G_MAXINT32 }, { "duplex", 1 }, { "auto_neg", 1 } };
  for (size_t i = 0; i < G_N_ELEMENTS(links); i++)
    if (g_key_file_has_key(file, "network", links[i].key, nullptr)
        && !read_int(file, "network", links[i].key, 0, links[i].max, network[i], error))
      return false;

  // Groups first: users refer to them.
  std::map<std::string, gint> group_ids;
  // Ids need a set of their own because group_ids is keyed by name. The names cannot collide: they
  // come from section names, which prescan() has found to be unique.
  std::set<gint64> gids;
  for (gchar **s = sections; *s != nullptr; s++)
  {
    if (!g_str_has_prefix(*s, kGroupPrefix))
      continue;
    const char *name = *s + strlen(kGroupPrefix);
    if (!valid_name(name))
      return invalid(error, *s, nullptr, "not a valid group name");
    // Tested before the group is added, so exactly max_groups are accepted: with a bound of 2, the
    // third group is refused.
    if (group_ids.size() >= l.max_groups)
      return invalid(error, *s, nullptr, "more groups than max_groups (%" G_GSIZE_FORMAT ")",
                     l.max_groups);
    gint64 gid = -1;
    // Asked first so that an absent gid is reported as missing, not as a value that cannot be
    // read. The upper bound is G_MAXINT32 because Group keeps the gid as a gint.
    if (!g_key_file_has_key(file, *s, "gid", nullptr))
      return invalid(error, *s, "gid", "missing");
    if (!read_int(file, *s, "gid", 0, G_MAXINT32, gid, error))
      return false;
    if (!gids.insert(gid).second)
      return invalid(error, *s, "gid", "%" G_GINT64_FORMAT " is used twice", gid);
    group_ids[name] = gint(gid);
  }

  std::map<std::string, User> new_users;
  std::set<gint64> uids;
  for (gchar **s = sections; *s != nullptr; s++)
  {
    if (!g_str_has_prefix(*s, kUserPrefix))
      continue;
    const char *name = *s + strlen(kUserPrefix);
    if (!valid_name(name))
      return invalid(error, *s, nullptr, "not a valid user name");
    if (new_users.size() >= l.max_users)
      return invalid(error, *s, nullptr, "more users than max_users (%" G_GSIZE_FORMAT ")",
                     l.max_users);
    User user;
    gint64 uid = -1;
    if (!g_key_file_has_key(file, *s, "uid", nullptr))
      return invalid(error, *s, "uid", "missing");
    // The largest 32-bit value is left out: as a uid_t it equals -1, which calls such as
    // setreuid() take as "no id". The range does not fit in a gint, hence the gint64.
    if (!read_int(file, *s, "uid", 0, G_MAXUINT32 - 1, uid, error))
      return false;
    if (!uids.insert(uid).second)
      return invalid(error, *s, "uid", "%" G_GINT64_FORMAT " is used twice", uid);
    user.uid = guint(uid);

    if (!g_key_file_has_key(file, *s, "primary_group", nullptr))
      return invalid(error, *s, "primary_group", "missing");
    if (!read_string(file, *s, "primary_group", user.primary, error))
      return false;
    // Can be decided here because all groups of the file are already in group_ids, wherever their
    // sections stand in the file.
    if (group_ids.count(user.primary) == 0)
      return invalid(error, *s, "primary_group", "names no group of the file");

    if (g_key_file_has_key(file, *s, "secondary_groups", nullptr))
    {
      std::vector<std::string> list;
      if (!read_names(file, *s, "secondary_groups", list, error))
        return false;
      for (const std::string &g : list)
      {
        if (group_ids.count(g) == 0)
          return invalid(error, *s, "secondary_groups", "names a group that the file lacks: %s",
                         g.c_str());
        user.secondary.insert(g);
      }
    }
    if (g_key_file_has_key(file, *s, "comment", nullptr))
    {
      if (!read_string(file, *s, "comment", user.comment, error))
        return false;
      if (!valid_text(user.comment.c_str(), kMaxTextSize, false))
        return invalid(error, *s, "comment",
                       "at most %" G_GSIZE_FORMAT " bytes without ':' or control characters",
                       kMaxTextSize);
    }
    if (g_key_file_has_key(file, *s, "shell", nullptr))
    {
      if (!read_string(file, *s, "shell", user.shell, error))
        return false;
      // The rule's error goes into a variable of its own, since its message has to be wrapped with
      // the section and key. It may be freed only after invalid() has copied the text.
      GError *rule = nullptr;
      if (!user.shell.empty() && !check_shell(user.shell.c_str(), &rule))
      {
        invalid(error, *s, "shell", "%s", rule->message);
        g_error_free(rule);
        return false;
      }
    }
    // A missing shell and an empty one both end up here; check_shell() is asked only about a shell
    // that the file really gives.
    if (user.shell.empty())
      user.shell = "/bin/sh";
    if (g_key_file_has_key(file, *s, "password_hash", nullptr))
    {
      if (!read_string(file, *s, "password_hash", user.hash, error))
        return false;
      GError *rule = nullptr;
      // An empty password_hash is accepted and means that the user has no password, as when the
      // key is absent. Any other value must pass check_hash().
      if (!user.hash.empty() && !check_hash(user.hash.c_str(), &rule))
      {
        invalid(error, *s, "password_hash", "%s", rule->message);
        g_error_free(rule);
        return false;
      }
    }
    if (g_key_file_has_key(file, *s, "digest", nullptr)
        && !read_bool(file, *s, "digest", user.digest, error))
      return false;
    // Moved because a User holds a Secret and so cannot be copied; user is not used after this.
    new_users.emplace(name, std::move(user));
  }

  // Group members listed on the group's side join the users' secondary sets:
  // the service keeps the membership in one place.
  for (gchar **s = sections; *s != nullptr; s++)
  {
    if (!g_str_has_prefix(*s, kGroupPrefix) || !g_key_file_has_key(file, *s, "members", nullptr))
      continue;
    const char *name = *s + strlen(kGroupPrefix);
    std::vector<std::string> list;
    if (!read_names(file, *s, "members", list, error))
      return false;
    for (const std::string &member : list)
    {
      auto it = new_users.find(member);
      if (it == new_users.end())
        return invalid(error, *s, "members", "names a user that the file lacks: %s",
                       member.c_str());
      // The target is a set, so a membership given on both sides counts once: bob with
      // secondary_groups=wheel and wheel with members=bob make a single entry.
      it->second.secondary.insert(name);
    }
  }
  // Counted only now, because either side may add memberships. With a bound of 32, a user who
  // lists 32 groups and is a member of one more by that group's own list has 33 and is refused.
  // The error names secondary_groups even when the excess came from members.
  for (const auto &[name, user] : new_users)
    if (user.secondary.size() > l.max_groups_per_user)
      return invalid(error, (kUserPrefix + name).c_str(), "secondary_groups",
                     "in more groups than max_groups_per_user (%" G_GSIZE_FORMAT ")",
                     l.max_groups_per_user);

  std::map<std::string, std::string> params;
  // Null when the file has no bootblock section; the loop then does nothing and the model's
  // parameters are replaced by an empty map.
  g_auto(GStrv) keys = g_key_file_get_keys(file, "bootblock", nullptr, nullptr);
  for (gchar **k = keys; k != nullptr && *k != nullptr; k++)
  {
    GError *rule = nullptr;
    if (!check_param_name(*k, &rule))
    {
      invalid(error, "bootblock", *k, "%s", rule->message);
      g_error_free(rule);
      return false;
    }
    std::string value;
    if (!read_string(file, "bootblock", *k, value, error))
      return false;
    if (!valid_text(value.c_str(), l.max_bootblock_value, true))
      return invalid(error, "bootblock", *k,
                     "at most max_bootblock_value (%" G_GSIZE_FORMAT
                     ") bytes without control characters",
                     l.max_bootblock_value);
    params[*k] = std::move(value);
    // Tested after the parameter is added, hence ">" here where the group and user counts use
    // ">=": with a bound of 256, the 257th parameter is refused.
    if (params.size() > l.max_bootblock_params)
      return invalid(error, "bootblock", *k,
                     "more parameters than max_bootblock_params (%" G_GSIZE_FORMAT ")",
                     l.max_bootblock_params);
  }

  // The directory is opened after all other checks, because no failure exit follows a successful
  // open: the descriptor always reaches the model and cannot leak. It stays -1 when log_dir is
  // absent or empty.
  int dirfd = -1;
  if (g_key_file_has_key(file, "device", "log_dir", nullptr))
  {
    std::string log_dir;
    if (!read_string(file, "device", "log_dir", log_dir, error))
      return false;
    if (!log_dir.empty())
    {
      g_autofree gchar *dir = g_path_is_absolute(log_dir.c_str())
                                  ? g_strdup(log_dir.c_str())
                                  : g_build_filename(base_dir, log_dir.c_str(), nullptr);
      // O_DIRECTORY makes the open fail for anything that is not a directory, so a wrong log_dir
      // is reported at load time, not at the first log read.
      dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirfd < 0)
      {
        const int saved = errno;
        return invalid(error, "device", "log_dir", "cannot open %s: %s", dir, g_strerror(saved));
      }
    }
  }

  // Everything passed: the model takes it all.
  limits = l;
  serial = std::move(serial_text);
  speed = gint(network[0]);
  duplex = gint(network[1]);
  auto_neg = gint(network[2]);
  // Groups go in before users, because add_user() expects the groups of a user to exist.
  for (const auto &[name, gid] : group_ids)
    add_group(name, gid);
  for (auto &[name, user] : new_users)
    add_user(name, std::move(user));
  bootblock = std::move(params);
  // The descriptor of an earlier load is closed before it is overwritten. A file without log_dir
  // thus also takes away the log directory that the model had.
  if (log_dirfd >= 0)
    close(log_dirfd);
  log_dirfd = dirfd;
  return true;
}

} // namespace velmor_service
