// One handler per method: validate, act on the model, then emit (for a
// changed user database) and complete. Every refusal is an error reply in the
// service's domain; no handler ever answers a made-up success.
#include "service.hpp"

#include <cstring>

namespace velmor_service
{

namespace
{

// Ranges for uids and gids the service picks itself.
constexpr guint kFirstUserId = 1000;
constexpr guint kLastUserId = 59999;
constexpr guint kFirstSystemId = 100;
constexpr guint kLastSystemId = 999;
constexpr gsize kMaxPasswordSize = 512;
constexpr gsize kMaxTextSize = 256;

gboolean
refuse(GDBusMethodInvocation *invocation, GError *error)
{
  g_dbus_method_invocation_take_error(invocation, error);
  return TRUE;
}

// The signal goes out before the reply, so a caller that sees the reply can
// rely on the signal having been sent.
void
emit_changed(Velmor *object)
{
  velmor__emit_user_database_updated(object);
}

bool
check_name(const char *name, const char *what, GError **error)
{
  if (valid_name(name))
    return true;
  set_error(error, Error::invalid_args,
            "not a valid %s name: \"%s\" (expected [a-z_][a-z0-9_-]*, at most 32 bytes)", what,
            name);
  return false;
}

User *
find_user(Model *model, const char *name, GError **error)
{
  if (!check_name(name, "user", error))
    return nullptr;
  auto it = model->users.find(name);
  if (it == model->users.end())
  {
    set_error(error, Error::no_such_user, "no such user: %s", name);
    return nullptr;
  }
  return &it->second;
}

bool
check_group(Model *model, const char *name, GError **error)
{
  if (!check_name(name, "group", error))
    return false;
  if (model->groups.count(name) == 0)
  {
    set_error(error, Error::no_such_group, "no such group: %s", name);
    return false;
  }
  return true;
}

// Text that goes into a passwd-like record: no separators or control
// characters, bounded length.
bool
check_text(const char *text, const char *what, GError **error)
{
  bool ok = strlen(text) <= kMaxTextSize;
  for (const char *p = text; ok && *p != '\0'; p++)
    ok = *p != ':' && !g_ascii_iscntrl(*p);
  if (!ok)
    set_error(error, Error::invalid_args,
              "%s must be at most %" G_GSIZE_FORMAT " bytes without ':' or control characters",
              what, kMaxTextSize);
  return ok;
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
collect_groups(Model *model, const char *const *names, std::set<std::string> &out, GError **error)
{
  for (const char *const *g = names; g != nullptr && *g != nullptr; g++)
  {
    if (!check_group(model, *g, error))
      return false;
    out.insert(*g);
  }
  return true;
}

// AddUser and AddUidUser take the secondary groups as one string:
// comma-separated names, empty for none.
bool
collect_group_string(Model *model, const char *list, std::set<std::string> &out, GError **error)
{
  if (list[0] == '\0')
    return true;
  g_auto(GStrv) names = g_strsplit(list, ",", -1);
  return collect_groups(model, names, out, error);
}

bool
uid_taken(const Model *model, guint uid)
{
  for (const auto &[name, user] : model->users)
    if (user.uid == uid)
      return true;
  return false;
}

struct NewUser
{
  const char *username;
  const char *passwd; // empty: no password
  const char *primary;
  std::set<std::string> secondary;
  const char *shell; // empty: /bin/sh
  const char *comment;
  guint uid = 0; // 0: pick one in [first_id, last_id]
  guint first_id = kFirstUserId;
  guint last_id = kLastUserId;
};

bool
add_user(Model *model, NewUser &n, GError **error)
{
  if (!check_name(n.username, "user", error))
    return false;
  if (model->users.count(n.username) != 0)
  {
    set_error(error, Error::exists, "user %s already exists", n.username);
    return false;
  }
  if (n.primary[0] == '\0')
  {
    set_error(error, Error::invalid_args, "a primary group is required");
    return false;
  }
  if (!check_group(model, n.primary, error))
    return false;
  if (n.shell[0] != '\0' && !check_shell(n.shell, error))
    return false;
  if (!check_text(n.comment, "the comment", error) || !check_password(n.passwd, error))
    return false;

  User user;
  if (n.uid != 0)
  {
    if (uid_taken(model, n.uid))
    {
      set_error(error, Error::exists, "uid %u is already in use", n.uid);
      return false;
    }
    user.uid = n.uid;
  }
  else
  {
    guint uid = n.first_id;
    while (uid <= n.last_id && uid_taken(model, uid))
      uid++;
    if (uid > n.last_id)
    {
      set_error(error, Error::failed, "no free uid in [%u, %u]", n.first_id, n.last_id);
      return false;
    }
    user.uid = uid;
  }
  if (n.passwd[0] != '\0' && !hash_password(n.passwd, user.hash, error))
    return false;
  user.primary = n.primary;
  user.secondary = std::move(n.secondary);
  user.shell = n.shell[0] != '\0' ? n.shell : "/bin/sh";
  user.comment = n.comment;
  g_message("user %s added (uid %u, primary group %s)", n.username, user.uid, n.primary);
  model->users[n.username] = std::move(user);
  return true;
}

gchar **
to_strv(const std::vector<std::string> &items)
{
  gchar **v = g_new0(gchar *, items.size() + 1);
  for (size_t i = 0; i < items.size(); i++)
    v[i] = g_strdup(items[i].c_str());
  return v;
}

// --- Users and groups ------------------------------------------------------

gboolean
on_check_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
              Model *model)
{
  GError *error = nullptr;
  if (!check_name(username, "user", &error))
    return refuse(invocation, error);
  velmor__complete_check_user(object, invocation, model->users.count(username) != 0);
  return TRUE;
}

gboolean
on_check_group(Velmor *object, GDBusMethodInvocation *invocation, const gchar *groupname,
               Model *model)
{
  GError *error = nullptr;
  if (!check_name(groupname, "group", &error))
    return refuse(invocation, error);
  velmor__complete_check_group(object, invocation, model->groups.count(groupname) != 0);
  return TRUE;
}

gboolean
on_add_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
            const gchar *passwd, const gchar *primary_grp, const gchar *secondary_grp,
            const gchar *comment, Model *model)
{
  GError *error = nullptr;
  NewUser n{ username, passwd, primary_grp, {}, "", comment };
  if (!collect_group_string(model, secondary_grp, n.secondary, &error)
      || !add_user(model, n, &error))
    return refuse(invocation, error);
  emit_changed(object);
  velmor__complete_add_user(object, invocation);
  return TRUE;
}

gboolean
on_add_uid_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
                const gchar *passwd, const gchar *primary_grp, const gchar *secondary_grp,
                const gchar *comment, guint user_id, Model *model)
{
  GError *error = nullptr;
  if (user_id == 0 || user_id == G_MAXUINT32)
  {
    set_error(&error, Error::invalid_args, "uid %u may not be given to a user", user_id);
    return refuse(invocation, error);
  }
  NewUser n{ username, passwd, primary_grp, {}, "", comment };
  n.uid = user_id;
  if (!collect_group_string(model, secondary_grp, n.secondary, &error)
      || !add_user(model, n, &error))
    return refuse(invocation, error);
  emit_changed(object);
  velmor__complete_add_uid_user(object, invocation);
  return TRUE;
}

gboolean
on_add_system_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
                   const gchar *passwd, const gchar *primary_grp,
                   const gchar *const *secondary_grps, const gchar *shell, const gchar *comment,
                   Model *model)
{
  GError *error = nullptr;
  NewUser n{ username, passwd, primary_grp, {}, shell, comment };
  n.first_id = kFirstSystemId;
  n.last_id = kLastSystemId;
  if (!collect_groups(model, secondary_grps, n.secondary, &error) || !add_user(model, n, &error))
    return refuse(invocation, error);
  emit_changed(object);
  velmor__complete_add_system_user(object, invocation);
  return TRUE;
}

// Empty strings and an empty group list leave a field as it is;
// ClearUserFields empties fields.
gboolean
on_modify_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
               const gchar *passwd, const gchar *primary_grp, const gchar *const *secondary_grps,
               const gchar *shell, const gchar *comment, Model *model)
{
  GError *error = nullptr;
  User *user = find_user(model, username, &error);
  std::set<std::string> secondary;
  if (user == nullptr || (primary_grp[0] != '\0' && !check_group(model, primary_grp, &error))
      || !collect_groups(model, secondary_grps, secondary, &error)
      || (shell[0] != '\0' && !check_shell(shell, &error))
      || !check_text(comment, "the comment", &error) || !check_password(passwd, &error))
    return refuse(invocation, error);

  std::string hash;
  if (passwd[0] != '\0' && !hash_password(passwd, hash, &error))
    return refuse(invocation, error);

  bool changed = false;
  if (!hash.empty())
    user->hash = std::move(hash), changed = true;
  if (primary_grp[0] != '\0' && user->primary != primary_grp)
    user->primary = primary_grp, changed = true;
  if (!secondary.empty() && user->secondary != secondary)
    user->secondary = std::move(secondary), changed = true;
  if (shell[0] != '\0' && user->shell != shell)
    user->shell = shell, changed = true;
  if (comment[0] != '\0' && user->comment != comment)
    user->comment = comment, changed = true;
  if (changed)
  {
    g_message("user %s modified", username);
    emit_changed(object);
  }
  velmor__complete_modify_user(object, invocation);
  return TRUE;
}

gboolean
on_clear_user_fields(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
                     gboolean clear_passwd, gboolean clear_secondary_grps, gboolean clear_comment,
                     Model *model)
{
  GError *error = nullptr;
  User *user = find_user(model, username, &error);
  if (user == nullptr)
    return refuse(invocation, error);
  bool changed = false;
  if (clear_passwd && !user->hash.empty())
    user->hash.clear(), changed = true;
  if (clear_secondary_grps && !user->secondary.empty())
    user->secondary.clear(), changed = true;
  if (clear_comment && !user->comment.empty())
    user->comment.clear(), changed = true;
  if (changed)
  {
    g_message("user %s: fields cleared (password %s, secondary groups %s, comment %s)", username,
              clear_passwd ? "yes" : "no", clear_secondary_grps ? "yes" : "no",
              clear_comment ? "yes" : "no");
    emit_changed(object);
  }
  velmor__complete_clear_user_fields(object, invocation);
  return TRUE;
}

gboolean
on_remove_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
               Model *model)
{
  GError *error = nullptr;
  User *user = find_user(model, username, &error);
  if (user == nullptr)
    return refuse(invocation, error);
  if (user->uid == 0)
  {
    set_error(&error, Error::access_denied, "the superuser %s may not be removed", username);
    return refuse(invocation, error);
  }
  model->users.erase(username);
  g_message("user %s removed", username);
  emit_changed(object);
  velmor__complete_remove_user(object, invocation);
  return TRUE;
}

gboolean
on_get_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username, Model *model)
{
  GError *error = nullptr;
  const User *user = find_user(model, username, &error);
  if (user == nullptr)
    return refuse(invocation, error);
  g_auto(GStrv) secondary
      = to_strv(std::vector<std::string>(user->secondary.begin(), user->secondary.end()));
  velmor__complete_get_user(object, invocation, !user->hash.empty(), user->primary.c_str(),
                            secondary, user->comment.c_str(), user->uid);
  return TRUE;
}

gboolean
on_chpasswd_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
                 const gchar *passwd, Model *model)
{
  GError *error = nullptr;
  User *user = find_user(model, username, &error);
  if (user == nullptr || !check_password(passwd, &error))
    return refuse(invocation, error);
  if (passwd[0] == '\0')
  {
    set_error(&error, Error::invalid_args,
              "the new password is empty (ClearUserFields removes a password)");
    return refuse(invocation, error);
  }
  if (!hash_password(passwd, user->hash, &error))
    return refuse(invocation, error);
  g_message("user %s: password changed", username);
  emit_changed(object);
  velmor__complete_chpasswd_user(object, invocation);
  return TRUE;
}

// Unknown users, users without a password and wrong passwords get the same
// answer, after the same amount of hashing work.
gboolean
on_auth_user_basic(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
                   const gchar *clear, Model *model)
{
  GError *error = nullptr;
  if (!check_name(username, "user", &error))
    return refuse(invocation, error);
  auto it = model->users.find(username);
  const bool known = it != model->users.end() && !it->second.hash.empty();
  const bool match = password_matches(clear, known ? it->second.hash : dummy_hash()) && known;
  if (!match)
  {
    g_message("authentication of %s refused", username);
    set_error(&error, Error::access_denied, "authentication failed for %s", username);
    return refuse(invocation, error);
  }
  g_message("authentication of %s succeeded", username);
  velmor__complete_auth_user_basic(object, invocation);
  return TRUE;
}

gboolean
on_add_group(Velmor *object, GDBusMethodInvocation *invocation, const gchar *groupname,
             Model *model)
{
  GError *error = nullptr;
  if (!check_name(groupname, "group", &error))
    return refuse(invocation, error);
  if (model->groups.count(groupname) != 0)
  {
    set_error(&error, Error::exists, "group %s already exists", groupname);
    return refuse(invocation, error);
  }
  std::set<gint> used;
  for (const auto &[name, group] : model->groups)
    used.insert(group.gid);
  gint gid = gint(kFirstUserId);
  while (gid <= gint(kLastUserId) && used.count(gid) != 0)
    gid++;
  if (gid > gint(kLastUserId))
  {
    set_error(&error, Error::failed, "no free gid in [%u, %u]", kFirstUserId, kLastUserId);
    return refuse(invocation, error);
  }
  model->groups[groupname].gid = gid;
  g_message("group %s added (gid %d)", groupname, gid);
  emit_changed(object);
  velmor__complete_add_group(object, invocation);
  return TRUE;
}

gboolean
on_remove_group(Velmor *object, GDBusMethodInvocation *invocation, const gchar *groupname,
                Model *model)
{
  GError *error = nullptr;
  if (!check_group(model, groupname, &error))
    return refuse(invocation, error);
  for (const auto &[name, user] : model->users)
    if (user.primary == groupname)
    {
      set_error(&error, Error::failed, "group %s is the primary group of user %s", groupname,
                name.c_str());
      return refuse(invocation, error);
    }
  for (auto &[name, user] : model->users)
    user.secondary.erase(groupname);
  model->groups.erase(groupname);
  g_message("group %s removed", groupname);
  emit_changed(object);
  velmor__complete_remove_group(object, invocation);
  return TRUE;
}

gboolean
on_get_group(Velmor *object, GDBusMethodInvocation *invocation, const gchar *groupname,
             Model *model)
{
  GError *error = nullptr;
  if (!check_group(model, groupname, &error))
    return refuse(invocation, error);
  g_auto(GStrv) members = to_strv(model->members(groupname));
  velmor__complete_get_group(object, invocation, model->groups[groupname].gid, members);
  return TRUE;
}

gboolean
on_get_group_list(Velmor *object, GDBusMethodInvocation *invocation, Model *model)
{
  std::vector<std::string> names;
  for (const auto &[name, group] : model->groups)
    names.push_back(name);
  g_auto(GStrv) list = to_strv(names);
  velmor__complete_get_group_list(object, invocation, list);
  return TRUE;
}

gboolean
on_get_group_list_full(Velmor *object, GDBusMethodInvocation *invocation, Model *model)
{
  std::vector<std::string> names;
  GVariantBuilder gids, members;
  g_variant_builder_init(&gids, G_VARIANT_TYPE("ai"));
  g_variant_builder_init(&members, G_VARIANT_TYPE("aas"));
  for (const auto &[name, group] : model->groups)
  {
    names.push_back(name);
    g_variant_builder_add(&gids, "i", group.gid);
    g_auto(GStrv) list = to_strv(model->members(name));
    g_variant_builder_add_value(&members, g_variant_new_strv(list, -1));
  }
  g_auto(GStrv) list = to_strv(names);
  velmor__complete_get_group_list_full(object, invocation, list, g_variant_builder_end(&gids),
                                       g_variant_builder_end(&members));
  return TRUE;
}

gboolean
on_get_user_list(Velmor *object, GDBusMethodInvocation *invocation, Model *model)
{
  std::vector<std::string> names;
  for (const auto &[name, user] : model->users)
    names.push_back(name);
  g_auto(GStrv) list = to_strv(names);
  velmor__complete_get_user_list(object, invocation, list);
  return TRUE;
}

// Digest([user, realm, ha1]) stores HTTP digest credentials for a user (ha1:
// 32 hex digits, MD5 of "user:realm:password"); Digest([user]) removes them.
gboolean
on_digest(Velmor *object, GDBusMethodInvocation *invocation, const gchar *const *arguments,
          Model *model)
{
  GError *error = nullptr;
  const guint n = g_strv_length(const_cast<gchar **>(arguments));
  if (n != 1 && n != 3)
  {
    set_error(&error, Error::invalid_args,
              "Digest takes [user, realm, ha1] to store credentials or [user] to remove them");
    return refuse(invocation, error);
  }
  User *user = find_user(model, arguments[0], &error);
  if (user == nullptr)
    return refuse(invocation, error);
  if (n == 1)
  {
    const bool had = user->digest;
    user->digest = false;
    user->digest_realm.clear();
    user->digest_ha1.clear();
    if (had)
    {
      g_message("user %s: digest credentials removed", arguments[0]);
      emit_changed(object);
    }
    velmor__complete_digest(object, invocation);
    return TRUE;
  }
  const char *realm = arguments[1];
  const char *ha1 = arguments[2];
  bool hex = strlen(ha1) == 32;
  for (const char *p = ha1; hex && *p != '\0'; p++)
    hex = g_ascii_isxdigit(*p);
  if (realm[0] == '\0' || !check_text(realm, "the realm", &error) || !hex)
  {
    if (error == nullptr)
      set_error(&error, Error::invalid_args,
                "Digest needs a non-empty realm and an HA1 of 32 hexadecimal digits");
    return refuse(invocation, error);
  }
  user->digest = true;
  user->digest_realm = realm;
  g_autofree gchar *lower = g_ascii_strdown(ha1, -1);
  user->digest_ha1 = lower;
  g_message("user %s: digest credentials stored for realm \"%s\"", arguments[0], realm);
  emit_changed(object);
  velmor__complete_digest(object, invocation);
  return TRUE;
}

gboolean
on_get_digest_list(Velmor *object, GDBusMethodInvocation *invocation, Model *model)
{
  std::vector<std::string> names;
  for (const auto &[name, user] : model->users)
    if (user.digest)
      names.push_back(name);
  g_auto(GStrv) list = to_strv(names);
  velmor__complete_get_digest_list(object, invocation, list);
  return TRUE;
}

// --- Device data -----------------------------------------------------------

bool
check_param_name(const char *name, GError **error)
{
  bool ok = name[0] != '\0' && strlen(name) <= 64;
  for (const char *p = name; ok && *p != '\0'; p++)
    ok = g_ascii_isalnum(*p) || *p == '_' || *p == '-' || *p == '.';
  if (!ok)
    set_error(error, Error::invalid_args,
              "not a boot-block parameter name: \"%s\" (expected [A-Za-z0-9_.-], at most 64)",
              name);
  return ok;
}

gboolean
on_read_bootblock_param(Velmor *object, GDBusMethodInvocation *invocation, const gchar *paramname,
                        Model *model)
{
  GError *error = nullptr;
  if (!check_param_name(paramname, &error))
    return refuse(invocation, error);
  auto it = model->bootblock.find(paramname);
  if (it == model->bootblock.end())
  {
    set_error(&error, Error::not_found, "no boot-block parameter named %s", paramname);
    return refuse(invocation, error);
  }
  velmor__complete_read_bootblock_param(object, invocation, it->second.c_str());
  return TRUE;
}

gboolean
on_add_bootblock_param(Velmor *object, GDBusMethodInvocation *invocation, const gchar *paramname,
                       const gchar *paramvalue, Model *model)
{
  GError *error = nullptr;
  if (!check_param_name(paramname, &error))
    return refuse(invocation, error);
  bool ok = strlen(paramvalue) <= 1024;
  for (const char *p = paramvalue; ok && *p != '\0'; p++)
    ok = !g_ascii_iscntrl(*p);
  if (!ok)
  {
    set_error(&error, Error::invalid_args,
              "a boot-block value is at most 1024 bytes without control characters");
    return refuse(invocation, error);
  }
  model->bootblock[paramname] = paramvalue;
  g_message("boot-block parameter %s set to \"%s\"", paramname, paramvalue);
  velmor__complete_add_bootblock_param(object, invocation);
  return TRUE;
}

gboolean
on_read_serno(Velmor *object, GDBusMethodInvocation *invocation, Model *model)
{
  if (model->serial.empty())
  {
    GError *error = nullptr;
    set_error(&error, Error::not_found, "the device has no serial number");
    return refuse(invocation, error);
  }
  velmor__complete_read_serno(object, invocation, model->serial.c_str());
  return TRUE;
}

gboolean
on_get_network_speed_duplex(Velmor *object, GDBusMethodInvocation *invocation, Model *model)
{
  velmor__complete_get_network_speed_duplex(object, invocation, model->speed, model->duplex,
                                            model->auto_neg);
  return TRUE;
}

gboolean
on_read_log_file(Velmor *object, GDBusMethodInvocation *invocation, const gchar *log_filename,
                 Model *model)
{
  GError *error = nullptr;
  g_autofree gchar *content = read_log_file(model->log_dirfd, log_filename, &error);
  if (content == nullptr)
    return refuse(invocation, error);
  velmor__complete_read_log_file(object, invocation, content);
  return TRUE;
}

// --- Simulated actions: logged and answered, the host is never touched ------

gboolean
on_set_time_of_day(Velmor *object, GDBusMethodInvocation *invocation, gint seconds,
                   gint microseconds, Model *)
{
  if (seconds < 0 || microseconds < 0 || microseconds > 999999)
  {
    GError *error = nullptr;
    set_error(&error, Error::invalid_args, "seconds must be >= 0 and microseconds in [0, 999999]");
    return refuse(invocation, error);
  }
  g_message("simulated: set the clock to %d.%06d", seconds, microseconds);
  velmor__complete_set_time_of_day(object, invocation, 0);
  return TRUE;
}

gboolean
on_adj_time(Velmor *object, GDBusMethodInvocation *invocation, gint tv_sec, gint tv_usec, Model *)
{
  if (tv_usec < -999999 || tv_usec > 999999)
  {
    GError *error = nullptr;
    set_error(&error, Error::invalid_args, "microseconds must be in [-999999, 999999]");
    return refuse(invocation, error);
  }
  g_message("simulated: adjust the clock by %d s %d us", tv_sec, tv_usec);
  velmor__complete_adj_time(object, invocation);
  return TRUE;
}

gboolean
on_notify_time_sync(Velmor *object, GDBusMethodInvocation *invocation, Model *)
{
  g_message("simulated: time synchronisation noted");
  velmor__complete_notify_time_sync(object, invocation);
  return TRUE;
}

gboolean
on_reboot(Velmor *object, GDBusMethodInvocation *invocation, Model *)
{
  g_message("simulated: reboot");
  velmor__complete_reboot(object, invocation, 0);
  return TRUE;
}

gboolean
on_restart_httpd(Velmor *object, GDBusMethodInvocation *invocation, Model *)
{
  g_message("simulated: restart the HTTP server");
  velmor__complete_restart_httpd(object, invocation, 0);
  return TRUE;
}

gboolean
on_rtspread_config(Velmor *object, GDBusMethodInvocation *invocation, Model *)
{
  g_message("simulated: the RTSP server rereads its configuration");
  velmor__complete_rtspread_config(object, invocation);
  return TRUE;
}

gboolean
on_update_release_file(Velmor *object, GDBusMethodInvocation *invocation, const gchar *reset_string,
                       Model *)
{
  if (!check_text(reset_string, "the reset string", nullptr))
  {
    GError *error = nullptr;
    set_error(&error, Error::invalid_args,
              "the reset string must be at most %" G_GSIZE_FORMAT
              " bytes without ':' or control characters",
              kMaxTextSize);
    return refuse(invocation, error);
  }
  g_message("simulated: update the release file (reset string \"%s\")", reset_string);
  velmor__complete_update_release_file(object, invocation);
  return TRUE;
}

// The arguments may carry anything: only their number is logged.
gboolean
on_iod(Velmor *object, GDBusMethodInvocation *invocation, const gchar *const *arguments, Model *)
{
  const guint n = g_strv_length(const_cast<gchar **>(arguments));
  g_message("simulated: Iod with %u argument(s)", n);
  velmor__complete_iod(object, invocation, gint(n));
  return TRUE;
}

gboolean
on_disable_ecn(Velmor *object, GDBusMethodInvocation *invocation, Model *model)
{
  model->ecn_disabled = true;
  g_message("simulated: ECN disabled");
  velmor__complete_disable_ecn(object, invocation);
  return TRUE;
}

gboolean
on_restore_ecn(Velmor *object, GDBusMethodInvocation *invocation, Model *model)
{
  model->ecn_disabled = false;
  g_message("simulated: ECN restored");
  velmor__complete_restore_ecn(object, invocation);
  return TRUE;
}

} // namespace

void
connect_handlers(Velmor *skeleton, Model *model)
{
  struct Entry
  {
    const char *signal;
    GCallback handler;
  };
  static const Entry entries[] = {
    { "handle-get-network-speed-duplex", G_CALLBACK(on_get_network_speed_duplex) },
    { "handle-read-log-file", G_CALLBACK(on_read_log_file) },
    { "handle-set-time-of-day", G_CALLBACK(on_set_time_of_day) },
    { "handle-update-release-file", G_CALLBACK(on_update_release_file) },
    { "handle-reboot", G_CALLBACK(on_reboot) },
    { "handle-restart-httpd", G_CALLBACK(on_restart_httpd) },
    { "handle-rtspread-config", G_CALLBACK(on_rtspread_config) },
    { "handle-iod", G_CALLBACK(on_iod) },
    { "handle-digest", G_CALLBACK(on_digest) },
    { "handle-auth-user-basic", G_CALLBACK(on_auth_user_basic) },
    { "handle-adj-time", G_CALLBACK(on_adj_time) },
    { "handle-notify-time-sync", G_CALLBACK(on_notify_time_sync) },
    { "handle-check-user", G_CALLBACK(on_check_user) },
    { "handle-check-group", G_CALLBACK(on_check_group) },
    { "handle-add-system-user", G_CALLBACK(on_add_system_user) },
    { "handle-modify-user", G_CALLBACK(on_modify_user) },
    { "handle-clear-user-fields", G_CALLBACK(on_clear_user_fields) },
    { "handle-add-user", G_CALLBACK(on_add_user) },
    { "handle-add-uid-user", G_CALLBACK(on_add_uid_user) },
    { "handle-remove-user", G_CALLBACK(on_remove_user) },
    { "handle-get-user", G_CALLBACK(on_get_user) },
    { "handle-chpasswd-user", G_CALLBACK(on_chpasswd_user) },
    { "handle-add-group", G_CALLBACK(on_add_group) },
    { "handle-remove-group", G_CALLBACK(on_remove_group) },
    { "handle-get-group", G_CALLBACK(on_get_group) },
    { "handle-get-group-list", G_CALLBACK(on_get_group_list) },
    { "handle-get-digest-list", G_CALLBACK(on_get_digest_list) },
    { "handle-get-group-list-full", G_CALLBACK(on_get_group_list_full) },
    { "handle-get-user-list", G_CALLBACK(on_get_user_list) },
    { "handle-read-bootblock-param", G_CALLBACK(on_read_bootblock_param) },
    { "handle-add-bootblock-param", G_CALLBACK(on_add_bootblock_param) },
    { "handle-read-serno", G_CALLBACK(on_read_serno) },
    { "handle-disable-ecn", G_CALLBACK(on_disable_ecn) },
    { "handle-restore-ecn", G_CALLBACK(on_restore_ecn) },
  };
  for (const Entry &e : entries)
    g_signal_connect(skeleton, e.signal, e.handler, model);
}

} // namespace velmor_service
