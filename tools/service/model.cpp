// The device model and its state file.
#include "service.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace velmor_service
{

GQuark
service_error_quark()
{
  static const GDBusErrorEntry entries[] = {
    { int(Error::no_such_user), VELMOR_SERVICE_NAME ".Error.NoSuchUser" },
    { int(Error::no_such_group), VELMOR_SERVICE_NAME ".Error.NoSuchGroup" },
    { int(Error::exists), VELMOR_SERVICE_NAME ".Error.Exists" },
    { int(Error::invalid_args), VELMOR_SERVICE_NAME ".Error.InvalidArgs" },
    { int(Error::access_denied), VELMOR_SERVICE_NAME ".Error.AccessDenied" },
    { int(Error::not_found), VELMOR_SERVICE_NAME ".Error.NotFound" },
    { int(Error::failed), VELMOR_SERVICE_NAME ".Error.Failed" },
  };
  static gsize quark = 0;
  g_dbus_error_register_error_domain("velmor-service-error-quark", &quark, entries,
                                     G_N_ELEMENTS(entries));
  return GQuark(quark);
}

void
set_error(GError **error, Error code, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  g_autofree gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  g_set_error_literal(error, VELMOR_SERVICE_ERROR, int(code), message);
}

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

Model::~Model()
{
  if (log_dirfd >= 0)
    close(log_dirfd);
}

std::vector<std::string>
Model::members(const std::string &group) const
{
  std::vector<std::string> out;
  for (const auto &[name, user] : users)
    if (user.secondary.count(group) != 0)
      out.push_back(name);
  return out;
}

namespace
{

constexpr const char kUserPrefix[] = "user:";
constexpr const char kGroupPrefix[] = "group:";

// An integer key, or fallback when absent; false with error when malformed
// or out of [min, max].
bool
read_int(GKeyFile *file, const char *group, const char *key, gint64 min, gint64 max,
         gint64 fallback, gint64 &out, GError **error)
{
  if (!g_key_file_has_key(file, group, key, nullptr))
  {
    out = fallback;
    return true;
  }
  g_autofree gchar *text = g_key_file_get_string(file, group, key, error);
  if (text == nullptr)
    return false;
  g_strstrip(text);
  if (!g_ascii_string_to_signed(text, 10, min, max, &out, nullptr))
  {
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                "[%s] %s: expected an integer in [%" G_GINT64_FORMAT ", %" G_GINT64_FORMAT "]",
                group, key, min, max);
    return false;
  }
  return true;
}

std::string
read_string(GKeyFile *file, const char *group, const char *key)
{
  g_autofree gchar *text = g_key_file_get_string(file, group, key, nullptr);
  return text != nullptr ? text : "";
}

std::vector<std::string>
read_list(GKeyFile *file, const char *group, const char *key)
{
  std::vector<std::string> out;
  g_auto(GStrv) list = g_key_file_get_string_list(file, group, key, nullptr, nullptr);
  for (gchar **p = list; p != nullptr && *p != nullptr; p++)
  {
    g_strstrip(*p);
    if (**p != '\0')
      out.emplace_back(*p);
  }
  return out;
}

bool
invalid(GError **error, const char *group, const char *what)
{
  g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "[%s] %s", group, what);
  return false;
}

} // namespace

bool
Model::load(const char *path, GError **error)
{
  if (path == nullptr)
    return true;

  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, error))
    return false;

  gint64 value = 0;
  serial = read_string(file, "device", "serial_number");
  if (!read_int(file, "network", "speed", 0, G_MAXINT32, speed, value, error))
    return false;
  speed = gint(value);
  if (!read_int(file, "network", "duplex", 0, 1, duplex, value, error))
    return false;
  duplex = gint(value);
  if (!read_int(file, "network", "auto_neg", 0, 1, auto_neg, value, error))
    return false;
  auto_neg = gint(value);

  g_auto(GStrv) sections = g_key_file_get_groups(file, nullptr);
  // Groups first: users refer to them.
  std::set<gint64> gids;
  for (gchar **s = sections; *s != nullptr; s++)
  {
    if (!g_str_has_prefix(*s, kGroupPrefix))
      continue;
    const char *name = *s + strlen(kGroupPrefix);
    if (!valid_name(name))
      return invalid(error, *s, "not a valid group name");
    if (!read_int(file, *s, "gid", 0, G_MAXINT32, -1, value, error))
      return false;
    if (value < 0)
      return invalid(error, *s, "gid is missing");
    if (!gids.insert(value).second)
      return invalid(error, *s, "gid is used twice");
    groups[name].gid = gint(value);
  }

  std::set<gint64> uids;
  for (gchar **s = sections; *s != nullptr; s++)
  {
    if (!g_str_has_prefix(*s, kUserPrefix))
      continue;
    const char *name = *s + strlen(kUserPrefix);
    if (!valid_name(name))
      return invalid(error, *s, "not a valid user name");
    if (g_key_file_has_key(file, *s, "password", nullptr))
      return invalid(error, *s, "clear-text passwords are not accepted; use password_hash");
    User user;
    if (!read_int(file, *s, "uid", 0, G_MAXUINT32 - 1, -1, value, error))
      return false;
    if (value < 0)
      return invalid(error, *s, "uid is missing");
    if (!uids.insert(value).second)
      return invalid(error, *s, "uid is used twice");
    user.uid = guint(value);
    user.primary = read_string(file, *s, "primary_group");
    if (groups.count(user.primary) == 0)
      return invalid(error, *s, "primary_group names no group of the file");
    for (const std::string &g : read_list(file, *s, "secondary_groups"))
    {
      if (groups.count(g) == 0)
        return invalid(error, *s, "secondary_groups names a group that the file lacks");
      user.secondary.insert(g);
    }
    user.comment = read_string(file, *s, "comment");
    user.shell = read_string(file, *s, "shell");
    if (user.shell.empty())
      user.shell = "/bin/sh";
    user.hash = read_string(file, *s, "password_hash");
    if (!user.hash.empty() && !valid_hash(user.hash.c_str()))
      return invalid(error, *s, "password_hash is not a crypt(3) hash");
    user.digest = g_key_file_get_boolean(file, *s, "digest", nullptr);
    users[name] = std::move(user);
  }

  // Group members listed on the group's side join the users' secondary sets:
  // the service keeps the membership in one place.
  for (gchar **s = sections; *s != nullptr; s++)
  {
    if (!g_str_has_prefix(*s, kGroupPrefix))
      continue;
    const char *name = *s + strlen(kGroupPrefix);
    for (const std::string &member : read_list(file, *s, "members"))
    {
      auto it = users.find(member);
      if (it == users.end())
        return invalid(error, *s, "members names a user that the file lacks");
      it->second.secondary.insert(name);
    }
  }

  g_auto(GStrv) params = g_key_file_get_keys(file, "bootblock", nullptr, nullptr);
  for (gchar **k = params; k != nullptr && *k != nullptr; k++)
    bootblock[*k] = read_string(file, "bootblock", *k);

  std::string log_dir = read_string(file, "device", "log_dir");
  if (!log_dir.empty())
  {
    g_autofree gchar *base = g_path_get_dirname(path);
    g_autofree gchar *dir = g_path_is_absolute(log_dir.c_str())
                                ? g_strdup(log_dir.c_str())
                                : g_build_filename(base, log_dir.c_str(), nullptr);
    log_dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (log_dirfd < 0)
    {
      const int saved = errno;
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
                  "[device] log_dir: cannot open %s: %s", dir, g_strerror(saved));
      return false;
    }
  }
  return true;
}

} // namespace velmor_service
