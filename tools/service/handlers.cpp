// SPDX-License-Identifier: LGPL-2.1-or-later
// One handler per method: validate, act on the model, then emit (for a
// changed user database) and complete. Every refusal is an error reply in the
// service's domain; no handler ever answers a made-up success.
//
// Handlers run on the main thread; password work and the sending of lists
// leave it as server.hpp describes.
#include "server.hpp"

#include <cstring>

namespace velmor_service
{

namespace
{

// Ranges for uids and gids the service picks itself.
constexpr guint kFirstUserId = 1000;
// Both ends are inclusive, here and in the range below. AddUser and AddUidUser leave NewUser at
// this range, and AddGroup picks its gid from the same numbers.
constexpr guint kLastUserId = 59999;
// AddSystemUser picks from 100 to 999, which ends just below kFirstUserId, so a picked system uid
// and a picked ordinary uid can't collide.
constexpr guint kFirstSystemId = 100;
constexpr guint kLastSystemId = 999;
// The signal goes out before the reply, so a caller that sees the reply can
// rely on the signal having been sent; both go out after the list replies
// made before the change (lists.cpp).
void
answer_change(Velmor *object, GDBusMethodInvocation *invocation, Lists::Complete complete)
{
  // The caller must have changed the model already and must not complete the invocation itself:
  // complete is handed over here and makes the reply once the signal is out. A call that changed
  // nothing skips this and completes directly, so it sends no signal.
  server().lists.changed(object, invocation, complete);
}

// --- Users and groups ------------------------------------------------------

User *
find_user(Model *model, const char *name, GError **error)
{
  // The name's form is checked before the lookup, so a malformed name gets check_name's error and
  // a well-formed unknown one gets no_such_user. On nullptr the error is set and the caller must
  // hand it to refuse().
  if (!check_name(name, "user", error))
    return nullptr;
  User *user = model->find_user(name);
  if (user == nullptr)
    set_error(error, Error::no_such_user, "no such user: %s", name);
  return user;
}

// True if the group exists at this moment. A call that waits in a lane or for a hash has to ask
// again before it acts, since RemoveGroup doesn't go through a user's lane and may run in between.
bool
check_group(const Model *model, const char *name, GError **error)
{
  if (!check_name(name, "group", error))
    return false;
  if (model->find_group(name) == nullptr)
  {
    set_error(error, Error::no_such_group, "no such group: %s", name);
    return false;
  }
  return true;
}

// Existence is tested before the count, so an unknown group is reported even when the set is also
// too large. An empty set passes. Exactly max_groups_per_user names pass, one more is refused.
bool
check_groups(const Model *model, const std::set<std::string> &names, GError **error)
{
  for (const std::string &g : names)
    if (!check_group(model, g.c_str(), error))
      return false;
  if (names.size() <= model->limits.max_groups_per_user)
    return true;
  set_error(error, Error::limit_exceeded,
            "a user may be in at most %" G_GSIZE_FORMAT " secondary groups",
            model->limits.max_groups_per_user);
  return false;
}

// Fills out with the distinct names, so [a, b, a] counts as two groups. A null list is taken as an
// empty one. On failure out may hold some of the names, so callers drop it and refuse.
bool
collect_groups(const Model *model, const char *const *names, std::set<std::string> &out,
               GError **error)
{
  for (const char *const *g = names; g != nullptr && *g != nullptr; g++)
  {
    // One by one, and no further than the bound: a list of a million names
    // costs no more than one a little too long.
    if (!check_group(model, *g, error))
      return false;
    out.insert(*g);
    // Stopping here is not yet the refusal: out now holds one name more than the bound, and
    // check_groups below turns that into limit_exceeded. With a bound of 3, the fourth distinct
    // name ends the loop and the rest of the list is not looked at.
    if (out.size() > model->limits.max_groups_per_user)
      break;
  }
  return check_groups(model, out, error);
}

// AddUser and AddUidUser take the secondary groups as one string:
// comma-separated names, empty for none.
bool
collect_group_string(const Model *model, const char *list, std::set<std::string> &out,
                     GError **error)
{
  if (list[0] == '\0')
    return true;
  // No cap on the number of pieces (-1). Blanks are not trimmed and empty pieces are kept: "a,,b"
  // gives "a", "" and "b", and each goes through check_group.
  g_auto(GStrv) names = g_strsplit(list, ",", -1);
  return collect_groups(model, names, out, error);
}

// A new user as the call gives it; copied, since the call's strings are
// lent only while the handler runs.
struct NewUser
{
  std::string username;
  std::string primary;
  std::set<std::string> secondary;
  std::string shell; // empty: /bin/sh
  std::string comment;
  // As 0 stands for "pick one", this struct can't ask for uid 0; on_add_uid_user refuses it before
  // it gets here.
  guint uid = 0; // 0: pick one in [first_id, last_id]
  guint first_id = kFirstUserId;
  guint last_id = kLastUserId;
};

// Every rule a new user must pass, against the model as it is now.
bool
check_new_user(Model *model, const NewUser &n, const char *passwd, GError **error)
{
  // The order decides which error a call with several faults gets: name, existing user, groups,
  // shell, texts, uid, then the limit on users.
  if (!check_name(n.username.c_str(), "user", error))
    return false;
  if (model->find_user(n.username) != nullptr)
  {
    set_error(error, Error::exists, "user %s already exists", n.username.c_str());
    return false;
  }
  if (n.primary.empty())
  {
    set_error(error, Error::invalid_args, "a primary group is required");
    return false;
  }
  if (!check_group(model, n.primary.c_str(), error) || !check_groups(model, n.secondary, error))
    return false;
  if (!n.shell.empty() && !check_shell(n.shell.c_str(), error))
    return false;
  if (!check_text(n.comment.c_str(), "the comment", error) || !check_password(passwd, error))
    return false;
  // A uid still to be picked (0) is not tested here, as free_uid looks for an unused one at
  // insertion.
  if (n.uid != 0 && model->uid_taken(n.uid))
  {
    set_error(error, Error::exists, "uid %u is already in use", n.uid);
    return false;
  }
  // With a maximum of 100, the hundredth user is still accepted, since 99 are held when it is
  // checked; the next one is refused.
  if (model->users().size() >= model->limits.max_users)
  {
    set_error(error, Error::limit_exceeded,
              "the device holds its maximum of %" G_GSIZE_FORMAT " users", model->limits.max_users);
    return false;
  }
  return true;
}

// The second half of adding a user, run by submit_change in the user's lane, on the main thread.
// hash is empty when the call gave no password, and the user is then stored without one. The
// invocation is answered on each path, by refuse or by answer_change.
void
insert_new_user(Model *model, const NewUser &n, const std::string &hash, Velmor *object,
                GDBusMethodInvocation *invocation,
                void (*complete)(Velmor *, GDBusMethodInvocation *))
{
  GError *error = nullptr;
  // Checked again because the model may have changed since the call came in: two AddUser calls for
  // one name can both pass the first check, and the later one is stopped here with "already
  // exists". The password was checked the first time and only its hash is left, so an empty one is
  // passed.
  if (!check_new_user(model, n, "", &error))
  {
    refuse(invocation, error);
    return;
  }
  User user;
  if (n.uid != 0)
    user.uid = n.uid;
  else
  {
    // Picked now and not when the call arrived, so that two additions waiting at the same time
    // can't both be given the same number. Nothing has been stored yet if the range turns out to
    // be full.
    const auto uid = model->free_uid(n.first_id, n.last_id);
    if (!uid)
    {
      set_error(&error, Error::failed, "no free uid in [%u, %u]", n.first_id, n.last_id);
      refuse(invocation, error);
      return;
    }
    user.uid = *uid;
  }
  user.hash = hash;
  user.primary = n.primary;
  user.secondary = n.secondary;
  user.shell = !n.shell.empty() ? n.shell : "/bin/sh";
  user.comment = n.comment;
  // Logged before the next statement, which moves user into the model.
  g_message("user %s added (uid %u, primary group %s)", n.username.c_str(), user.uid,
            n.primary.c_str());
  model->add_user(n.username, std::move(user));
  answer_change(object, invocation, complete);
}

// The part the three Add methods share: check, then queue. The return value tells GDBus that the
// call is handled, refused or not; the reply itself may come much later, from insert_new_user.
gboolean
add_user(Model *model, Velmor *object, GDBusMethodInvocation *invocation, NewUser n,
         const char *passwd, void (*complete)(Velmor *, GDBusMethodInvocation *))
{
  GError *error = nullptr;
  if (!check_new_user(model, n, passwd, &error))
    return refuse(invocation, error);
  // A copy of its own, because n is moved into the lambda in the same argument list. The order in
  // which arguments are evaluated is not fixed, so n.username could already be empty when its
  // c_str() is taken.
  const std::string name = n.username;
  // The password is not captured by the lambda: submit_change keeps it as a Secret until it is
  // hashed, and the lambda sees the hash alone.
  return submit_change(object, invocation, name.c_str(), passwd,
                       [model, n = std::move(n), complete](Velmor *o, GDBusMethodInvocation *i,
                                                           const std::string &hash)
                       { insert_new_user(model, n, hash, o, i, complete); });
}

// Returns a new null-terminated array that the caller owns and frees with g_strfreev
// (g_auto(GStrv) at the call sites). The names come in the set's sorted order.
gchar **
to_strv(const std::set<std::string> &items)
{
  // One slot more than there are names; g_new0 zeroes it, and that is the terminator. An empty set
  // gives an array holding just the terminator, not a null pointer.
  gchar **v = g_new0(gchar *, items.size() + 1);
  gsize i = 0;
  for (const std::string &s : items)
    v[i++] = g_strdup(s.c_str());
  return v;
}

gboolean
on_check_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
              Model *model)
{
  // The lambda may run after this handler has returned, when username is no longer valid, so it
  // captures a copy. The other lane handlers do the same.
  const std::string name = username;
  // The answer is looked up when the lane runs the call, not when the call arrives. A malformed
  // name is refused by in_user_lane with an error; false is the answer for a well-formed name that
  // no user has.
  return in_user_lane(object, invocation, username, false,
                      [model, name](Velmor *o, GDBusMethodInvocation *i)
                      { velmor__complete_check_user(o, i, model->find_user(name) != nullptr); });
}

// Groups have no lane: the lookup and the reply are made at once, inside the handler.
gboolean
on_check_group(Velmor *object, GDBusMethodInvocation *invocation, const gchar *groupname,
               Model *model)
{
  GError *error = nullptr;
  if (!check_name(groupname, "group", &error))
    return refuse(invocation, error);
  velmor__complete_check_group(object, invocation, model->find_group(groupname) != nullptr);
  return TRUE;
}

gboolean
on_add_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
            const gchar *passwd, const gchar *primary_grp, const gchar *secondary_grp,
            const gchar *comment, Model *model)
{
  GError *error = nullptr;
  // The empty shell becomes /bin/sh in insert_new_user, and the uid and its range keep their
  // defaults, so one is picked from 1000 to 59999.
  NewUser n{ username, primary_grp, {}, "", comment };
  // The groups are parsed before add_user checks anything, so a call with both an existing user
  // name and an unknown group is answered with no_such_group.
  if (!collect_group_string(model, secondary_grp, n.secondary, &error))
    return refuse(invocation, error);
  return add_user(model, object, invocation, std::move(n), passwd, velmor__complete_add_user);
}

gboolean
on_add_uid_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
                const gchar *passwd, const gchar *primary_grp, const gchar *secondary_grp,
                const gchar *comment, guint user_id, Model *model)
{
  GError *error = nullptr;
  // 0 is the superuser's uid and also NewUser's mark for "pick one", so letting it through would
  // quietly create a user with some other uid. G_MAXUINT32 is (uid_t)-1, which Unix calls use for
  // "no uid". Other values aren't held to the ranges above: 500 is accepted if it is free.
  if (user_id == 0 || user_id == G_MAXUINT32)
  {
    set_error(&error, Error::invalid_args, "uid %u may not be given to a user", user_id);
    return refuse(invocation, error);
  }
  NewUser n{ username, primary_grp, {}, "", comment };
  n.uid = user_id;
  if (!collect_group_string(model, secondary_grp, n.secondary, &error))
    return refuse(invocation, error);
  return add_user(model, object, invocation, std::move(n), passwd, velmor__complete_add_uid_user);
}

// Differs from AddUser in three ways: the groups come as an array instead of a comma-separated
// string, the caller may choose the shell, and the uid is picked from the system range.
gboolean
on_add_system_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
                   const gchar *passwd, const gchar *primary_grp,
                   const gchar *const *secondary_grps, const gchar *shell, const gchar *comment,
                   Model *model)
{
  GError *error = nullptr;
  NewUser n{ username, primary_grp, {}, shell, comment };
  n.first_id = kFirstSystemId;
  n.last_id = kLastSystemId;
  if (!collect_groups(model, secondary_grps, n.secondary, &error))
    return refuse(invocation, error);
  return add_user(model, object, invocation, std::move(n), passwd,
                  velmor__complete_add_system_user);
}

// What ModifyUser asks for; empty strings and an empty group list leave a
// field as it is.
struct Modification
{
  std::string username;
  std::string primary;
  std::set<std::string> secondary;
  std::string shell;
  std::string comment;
};

// Like check_new_user, run when the call arrives and again when it is applied. The chain stops at
// the first rule that fails, so just one error is ever set. Empty primary and shell are skipped,
// as they mean "leave as it is". The password is not part of it: on_modify_user checks that once,
// before it is hashed.
bool
check_modification(Model *model, const Modification &m, GError **error)
{
  return find_user(model, m.username.c_str(), error) != nullptr
         && (m.primary.empty() || check_group(model, m.primary.c_str(), error))
         && check_groups(model, m.secondary, error)
         && (m.shell.empty() || check_shell(m.shell.c_str(), error))
         && check_text(m.comment.c_str(), "the comment", error);
}

void
apply_modification(Model *model, const Modification &m, const std::string &hash, Velmor *object,
                   GDBusMethodInvocation *invocation)
{
  GError *error = nullptr;
  // The user or one of the groups may have been removed while the call waited. Everything is
  // checked before the first field is written, so a refused call leaves the user as it was.
  if (!check_modification(model, m, &error))
  {
    refuse(invocation, error);
    return;
  }
  // Can't be null: the check just above found this user, and nothing else runs on the main thread
  // in between.
  User *user = model->find_user(m.username);
  bool changed = false;
  // A given password always counts as a change, even if it equals the old one, since the new hash
  // isn't compared with the stored one. The fields below count just when their value differs.
  if (!hash.empty())
    user->hash = hash, changed = true;
  // The groups go through the model and not straight into the field, because a Group has its own
  // view of them in primary_of and members. Shell and comment concern the user alone and are
  // assigned directly.
  if (!m.primary.empty() && user->primary != m.primary)
    model->set_primary(m.username, m.primary), changed = true;
  if (!m.secondary.empty() && user->secondary != m.secondary)
    model->set_secondary(m.username, m.secondary), changed = true;
  if (!m.shell.empty() && user->shell != m.shell)
    user->shell = m.shell, changed = true;
  if (!m.comment.empty() && user->comment != m.comment)
    user->comment = m.comment, changed = true;
  // Nothing differs, so the call succeeds without a signal: setting the comment "x" on a user
  // whose comment is "x" already wakes no listener.
  if (!changed)
  {
    velmor__complete_modify_user(object, invocation);
    return;
  }
  g_message("user %s modified", m.username.c_str());
  answer_change(object, invocation, velmor__complete_modify_user);
}

// ClearUserFields empties fields.
gboolean
on_modify_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
               const gchar *passwd, const gchar *primary_grp, const gchar *const *secondary_grps,
               const gchar *shell, const gchar *comment, Model *model)
{
  GError *error = nullptr;
  Modification m{ username, primary_grp, {}, shell, comment };
  // The user is looked up first, so that an unknown user is reported before an unknown group.
  // collect_groups has to come before check_modification, which reads the set it fills.
  if (find_user(model, username, &error) == nullptr
      || !collect_groups(model, secondary_grps, m.secondary, &error)
      || !check_modification(model, m, &error) || !check_password(passwd, &error))
    return refuse(invocation, error);
  // An empty password means no hashing: submit_change then applies the rest with an empty hash,
  // which apply_modification takes as "keep the password". username can be passed as it is, next
  // to the move of m, because it belongs to the call and not to m.
  return submit_change(
      object, invocation, username, passwd,
      [model, m = std::move(m)](Velmor *o, GDBusMethodInvocation *i, const std::string &hash)
      { apply_modification(model, m, hash, o, i); });
}

// Runs in the user's lane. A field counts as changed when it was asked for and wasn't empty
// already; if none was, the call succeeds without a signal.
void
clear_user_fields(Model *model, const std::string &name, bool clear_passwd,
                  bool clear_secondary_grps, bool clear_comment, Velmor *object,
                  GDBusMethodInvocation *invocation)
{
  GError *error = nullptr;
  User *user = find_user(model, name.c_str(), &error);
  if (user == nullptr)
  {
    refuse(invocation, error);
    return;
  }
  bool changed = false;
  if (clear_passwd && !user->hash.empty())
    user->hash.clear(), changed = true;
  // An empty set given to the model, not a clear() on the field, for the same reason as in
  // apply_modification. The primary group stays, as a user must have one.
  if (clear_secondary_grps && !user->secondary.empty())
    model->set_secondary(name, {}), changed = true;
  if (clear_comment && !user->comment.empty())
    user->comment.clear(), changed = true;
  if (!changed)
  {
    velmor__complete_clear_user_fields(object, invocation);
    return;
  }
  // Logs what the call asked for, so "password yes" also appears for a user who had none, if
  // another field was cleared.
  g_message("user %s: fields cleared (password %s, secondary groups %s, comment %s)", name.c_str(),
            clear_passwd ? "yes" : "no", clear_secondary_grps ? "yes" : "no",
            clear_comment ? "yes" : "no");
  answer_change(object, invocation, velmor__complete_clear_user_fields);
}

gboolean
on_clear_user_fields(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
                     gboolean clear_passwd, gboolean clear_secondary_grps, gboolean clear_comment,
                     Model *model)
{
  const std::string name = username;
  // Takes the lane as a change but does no password work, so it needs no place among the password
  // calls. The lambda copies name, the flags and the model pointer, and none of the call's own
  // strings.
  return in_user_lane(
      object, invocation, username, true,
      [=](Velmor *o, GDBusMethodInvocation *i)
      { clear_user_fields(model, name, clear_passwd, clear_secondary_grps, clear_comment, o, i); });
}

gboolean
on_remove_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
               Model *model)
{
  const std::string name = username;
  return in_user_lane(object, invocation, username, true,
                      [model, name](Velmor *o, GDBusMethodInvocation *i)
                      {
                        GError *error = nullptr;
                        User *user = find_user(model, name.c_str(), &error);
                        // Decided by uid and not by name, so the superuser is kept whatever the
                        // account is called.
                        if (user != nullptr && user->uid == 0)
                          set_error(&error, Error::access_denied,
                                    "the superuser %s may not be removed", name.c_str());
                        // Covers both cases: find_user set the error for an unknown user, or the
                        // test above set it for the superuser.
                        if (error != nullptr)
                        {
                          refuse(i, error);
                          return;
                        }
                        model->remove_user(name);
                        g_message("user %s removed", name.c_str());
                        answer_change(o, i, velmor__complete_remove_user);
                      });
}

gboolean
on_get_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username, Model *model)
{
  const std::string name = username;
  return in_user_lane(object, invocation, username, false,
                      [model, name](Velmor *o, GDBusMethodInvocation *i)
                      {
                        GError *error = nullptr;
                        const User *user = find_user(model, name.c_str(), &error);
                        if (user == nullptr)
                        {
                          refuse(i, error);
                          return;
                        }
                        g_auto(GStrv) secondary = to_strv(user->secondary);
                        // Of the password, the reply tells just whether there is one; the hash
                        // itself is not sent. The array above is freed when the lambda returns,
                        // after the reply has been built from it.
                        velmor__complete_get_user(o, i, !user->hash.empty(), user->primary.c_str(),
                                                  secondary, user->comment.c_str(), user->uid);
                      });
}

gboolean
on_chpasswd_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
                 const gchar *passwd, Model *model)
{
  GError *error = nullptr;
  // Checked before submit_change, so a call for an unknown user takes no password place and costs
  // no hashing.
  if (find_user(model, username, &error) == nullptr || !check_password(passwd, &error))
    return refuse(invocation, error);
  // This must be refused here: submit_change takes an empty password as "nothing to hash" and
  // would call the lambda with an empty hash, and storing that would remove the user's password.
  if (passwd[0] == '\0')
  {
    set_error(&error, Error::invalid_args,
              "the new password is empty (ClearUserFields removes a password)");
    return refuse(invocation, error);
  }
  const std::string name = username;
  return submit_change(object, invocation, username, passwd,
                       [model, name](Velmor *o, GDBusMethodInvocation *i, const std::string &hash)
                       {
                         GError *e = nullptr;
                         // Looked up afresh, as a RemoveUser ahead in the lane may have taken the
                         // user away since the handler's check. For that reason the lambda holds
                         // the name and not a User pointer.
                         User *user = find_user(model, name.c_str(), &e);
                         if (user == nullptr)
                         {
                           refuse(i, e);
                           return;
                         }
                         user->hash = hash;
                         g_message("user %s: password changed", name.c_str());
                         answer_change(o, i, velmor__complete_chpasswd_user);
                       });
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
  // On false the invocation has already been refused or is being held for a later refusal, so it
  // must not be touched again. On true the call holds a place that must be given back once:
  // run_job's wrapper around done does that, or the branch below when the lane is full.
  if (!admit_password_call(invocation))
    return TRUE;
  auto call = std::make_shared<Deferred>(object, invocation);
  // Shared so that the lambda can be copied without copying the password; it is moved out into the
  // job when the lane runs the call.
  auto secret = std::make_shared<Secret>(clear);
  const std::string name = username;
  const bool queued = server().lanes.submit(
      name, { false,
              [model, call, secret, name]() -> bool
              {
                // Read when the lane runs the call, so the hash compared is the one stored at that
                // time.
                const User *user = model->find_user(name);
                // Kept as a bool for the answer. The User pointer isn't captured, because the user
                // may be removed while a worker is busy with the job.
                const bool known = user != nullptr && !user->hash.empty();
                auto job = std::make_unique<PasswordJob>();
                job->verify = true;
                job->caller = call->caller;
                job->clear = std::move(*secret);
                // Without a real hash, the worker is given a dummy one to verify against. This
                // keeps the work alike in both cases and leaves the decision to known, further
                // down.
                job->hash = known ? user->hash : dummy_hash();
                job->done = [call, name, known](PasswordJob &j)
                {
                  // Dropped: the caller has left the bus.
                  if (j.error != nullptr)
                  {
                    // refuse() takes ownership of the error, so it is stolen from the job, which
                    // would otherwise still point to it.
                    refuse(call->invocation, g_steal_pointer(&j.error));
                    return;
                  }
                  // known is needed as well as ok: a password that happened to match the dummy
                  // hash must not let an unknown user in.
                  if (!(j.ok && known))
                  {
                    GError *e = nullptr;
                    g_message("authentication of %s refused", name.c_str());
                    set_error(&e, Error::access_denied, "authentication failed for %s",
                              name.c_str());
                    refuse(call->invocation, e);
                    return;
                  }
                  g_message("authentication of %s succeeded", name.c_str());
                  velmor__complete_auth_user_basic(call->object, call->invocation);
                };
                run_job(std::move(job));
                return false;
              } });
  if (!queued)
  {
    set_error(&error, Error::limit_exceeded,
              "more than %" G_GSIZE_FORMAT " calls on user %s are waiting; try again later",
              kMaxLaneCalls, username);
    // Answer first, then give the place back, the order that run_job keeps too. Releasing may in
    // turn answer refusals held for this caller. The job was never made, so nothing else would
    // release the place.
    refuse(call->invocation, error);
    release_password_call(call->caller);
  }
  return TRUE;
}

// The checks and the insertion run in one go on the main thread, without a lane or a worker, so
// what was checked still holds when the group is added and no second check is needed.
gboolean
on_add_group(Velmor *object, GDBusMethodInvocation *invocation, const gchar *groupname,
             Model *model)
{
  GError *error = nullptr;
  if (!check_name(groupname, "group", &error))
    return refuse(invocation, error);
  if (model->find_group(groupname) != nullptr)
  {
    set_error(&error, Error::exists, "group %s already exists", groupname);
    return refuse(invocation, error);
  }
  if (model->groups().size() >= model->limits.max_groups)
  {
    set_error(&error, Error::limit_exceeded,
              "the device holds its maximum of %" G_GSIZE_FORMAT " groups",
              model->limits.max_groups);
    return refuse(invocation, error);
  }
  // The bounds are cast because gids are signed here, unlike uids; both fit easily. An empty
  // result means that all numbers from 1000 to 59999 are in use.
  const auto gid = model->free_gid(gint(kFirstUserId), gint(kLastUserId));
  if (!gid)
  {
    set_error(&error, Error::failed, "no free gid in [%u, %u]", kFirstUserId, kLastUserId);
    return refuse(invocation, error);
  }
  model->add_group(groupname, *gid);
  g_message("group %s added (gid %d)", groupname, *gid);
  answer_change(object, invocation, velmor__complete_add_group);
  return TRUE;
}

gboolean
on_remove_group(Velmor *object, GDBusMethodInvocation *invocation, const gchar *groupname,
                Model *model)
{
  GError *error = nullptr;
  if (!check_group(model, groupname, &error))
    return refuse(invocation, error);
  const Group *group = model->find_group(groupname);
  // A user must have a primary group, so one that still serves as such can't go. Being the
  // secondary group of some users is no obstacle. The message names one such user, even if there
  // are several.
  if (!group->primary_of.empty())
  {
    set_error(&error, Error::failed, "group %s is the primary group of user %s", groupname,
              group->primary_of.begin()->c_str());
    return refuse(invocation, error);
  }
  model->remove_group(groupname);
  g_message("group %s removed", groupname);
  answer_change(object, invocation, velmor__complete_remove_group);
  return TRUE;
}

gboolean
on_get_group(Velmor *object, GDBusMethodInvocation *invocation, const gchar *groupname,
             Model *model)
{
  GError *error = nullptr;
  if (!check_group(model, groupname, &error))
    return refuse(invocation, error);
  // Not null, since check_group has just found it on this same thread.
  const Group *group = model->find_group(groupname);
  g_auto(GStrv) members = to_strv(group->members);
  velmor__complete_get_group(object, invocation, group->gid, members);
  return TRUE;
}

// The list methods leave the reply to the Lists object, the same one that answer_change uses. That
// is what lets it keep list replies made before a change ahead of that change's signal. TRUE means
// that the call is taken, not that it is answered already.
gboolean
on_get_group_list(Velmor *object, GDBusMethodInvocation *invocation, Model *model)
{
  server().lists.get_group_list(object, invocation, *model);
  return TRUE;
}

gboolean
on_get_group_list_full(Velmor *object, GDBusMethodInvocation *invocation, Model *model)
{
  server().lists.get_group_list_full(object, invocation, *model);
  return TRUE;
}

gboolean
on_get_user_list(Velmor *object, GDBusMethodInvocation *invocation, Model *model)
{
  server().lists.get_user_list(object, invocation, *model);
  return TRUE;
}

// Digest([user, realm, ha1]) stores HTTP digest credentials for a user (ha1:
// 32 hex digits, MD5 of "user:realm:password"); Digest([user]) removes them.
void
digest(Model *model, const std::string &name, const std::string &realm, const Secret &ha1,
       bool store, Velmor *object, GDBusMethodInvocation *invocation)
{
  // Runs in the user's lane, after on_digest has checked the arguments. The user is looked up here
  // for the first time, so an unknown one is refused at this point.
  GError *error = nullptr;
  User *user = find_user(model, name.c_str(), &error);
  if (user == nullptr)
  {
    refuse(invocation, error);
    return;
  }
  if (!store)
  {
    // Read before set_digest switches it off. Removing credentials that weren't there succeeds
    // without a signal.
    const bool had = user->digest;
    model->set_digest(name, false);
    if (!had)
    {
      velmor__complete_digest(object, invocation);
      return;
    }
    g_message("user %s: digest credentials removed", name.c_str());
    answer_change(object, invocation, velmor__complete_digest);
    return;
  }
  model->set_digest(name, true);
  user->digest_realm = realm;
  // Stored in lower case, so "00FFAA..." and "00ffaa..." end up as the same value. Storing always
  // sends the signal, even if the credentials are the same as before.
  user->digest_ha1.assign(ha1.c_str());
  user->digest_ha1.ascii_down();
  g_message("user %s: digest credentials stored for realm \"%s\"", name.c_str(), realm.c_str());
  answer_change(object, invocation, velmor__complete_digest);
}

gboolean
on_digest(Velmor *object, GDBusMethodInvocation *invocation, const gchar *const *arguments,
          Model *model)
{
  GError *error = nullptr;
  // The cast is there because g_strv_length takes a non-const array; it doesn't write to it.
  const guint n = g_strv_length(const_cast<gchar **>(arguments));
  if (n != 1 && n != 3)
  {
    set_error(&error, Error::invalid_args,
              "Digest takes [user, realm, ha1] to store credentials or [user] to remove them");
    return refuse(invocation, error);
  }
  if (!check_name(arguments[0], "user", &error))
    return refuse(invocation, error);
  const bool store = n == 3;
  // The realm and ha1 are read just for three arguments; with one, arguments[1] is the terminating
  // null pointer, and reading a character through it would crash.
  if (store
      && (arguments[1][0] == '\0' || !check_text(arguments[1], "the realm", &error)
          || !valid_ha1(arguments[2])))
  {
    // check_text sets its own error for a bad realm. The other two tests set none, and then this
    // general message is used, so that refuse() always gets an error.
    if (error == nullptr)
      set_error(&error, Error::invalid_args,
                "Digest needs a non-empty realm and an HA1 of 32 hexadecimal digits");
    return refuse(invocation, error);
  }
  const std::string name = arguments[0];
  const std::string realm = store ? arguments[1] : "";
  // The HA1 is enough to answer a digest challenge without the password, so it is carried as a
  // Secret while the call waits, not as a plain string like the realm.
  auto ha1 = std::make_shared<Secret>(store ? arguments[2] : "");
  return in_user_lane(object, invocation, arguments[0], true,
                      [model, name, realm, ha1, store](Velmor *o, GDBusMethodInvocation *i)
                      { digest(model, name, realm, *ha1, store, o, i); });
}

gboolean
on_get_digest_list(Velmor *object, GDBusMethodInvocation *invocation, Model *model)
{
  server().lists.get_digest_list(object, invocation, *model);
  return TRUE;
}

// --- Device data -----------------------------------------------------------

gboolean
on_read_bootblock_param(Velmor *object, GDBusMethodInvocation *invocation, const gchar *paramname,
                        Model *model)
{
  GError *error = nullptr;
  if (!check_param_name(paramname, &error))
    return refuse(invocation, error);
  // find() and not operator[], which would add an empty parameter under the name asked for.
  auto it = model->bootblock.find(paramname);
  if (it == model->bootblock.end())
  {
    set_error(&error, Error::not_found, "no boot-block parameter named %s", paramname);
    return refuse(invocation, error);
  }
  velmor__complete_read_bootblock_param(object, invocation, it->second.c_str());
  return TRUE;
}

// The value is never logged: a boot-block value may be a secret.
gboolean
on_add_bootblock_param(Velmor *object, GDBusMethodInvocation *invocation, const gchar *paramname,
                       const gchar *paramvalue, Model *model)
{
  GError *error = nullptr;
  if (!check_param_name(paramname, &error)
      || !check_param_value(paramvalue, model->limits.max_bootblock_value, &error))
    return refuse(invocation, error);
  auto it = model->bootblock.find(paramname);
  // The limit applies to new names alone: when the boot block is full, an existing parameter can
  // still be given another value.
  if (it == model->bootblock.end() && model->bootblock.size() >= model->limits.max_bootblock_params)
  {
    set_error(&error, Error::limit_exceeded,
              "the boot block holds its maximum of %" G_GSIZE_FORMAT " parameters",
              model->limits.max_bootblock_params);
    return refuse(invocation, error);
  }
  // Adds the parameter or replaces its value. The reply is then completed directly, without
  // answer_change, as the user database hasn't changed.
  model->bootblock[paramname] = paramvalue;
  g_message("boot-block parameter %s set", paramname);
  velmor__complete_add_bootblock_param(object, invocation);
  return TRUE;
}

gboolean
on_read_serno(Velmor *object, GDBusMethodInvocation *invocation, Model *model)
{
  // An empty serial number means that the device has none, and the caller gets an error instead of
  // an empty string.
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
  // The file name comes from the caller and is resolved by read_log_file with the model's log
  // directory descriptor. Null means failure with error set; otherwise the text belongs to this
  // function and is freed when it returns.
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
  // The microseconds are padded to six digits, so that 5 s and 42 us is logged as 5.000042 and not
  // as 5.42.
  g_message("simulated: set the clock to %d.%06d", seconds, microseconds);
  velmor__complete_set_time_of_day(object, invocation, 0);
  return TRUE;
}

gboolean
on_adj_time(Velmor *object, GDBusMethodInvocation *invocation, gint tv_sec, gint tv_usec, Model *)
{
  // An adjustment may go either way, so both signs are allowed and the seconds aren't bounded. The
  // two parts may differ in sign: -1 s and 500000 us together are half a second back.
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
  // The 0 is the method's result value, returned along with the reply; nothing is restarted, and
  // the service goes on serving.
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
  GError *error = nullptr;
  // Checked although nothing is updated, because the string is written to the log below.
  if (!check_text(reset_string, "the reset string", &error))
    return refuse(invocation, error);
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
  // The reply carries the number of arguments back: three strings give 3, an empty array gives 0.
  velmor__complete_iod(object, invocation, gint(n));
  return TRUE;
}

gboolean
on_disable_ecn(Velmor *object, GDBusMethodInvocation *invocation, Model *model)
{
  // Just a flag in the model, which RestoreEcn sets back. Calling either method twice in a row
  // succeeds both times.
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

// connect_handlers walks this table and, for each signal, connects the stopping guard first and
// then the handler, with the model as user data. G_CALLBACK casts away the function's type, so the
// compiler can't catch a mismatch: each handler must take the object, the invocation, the method's
// arguments in order and the model last, and return TRUE once it has taken the call. A handler
// that isn't listed here is never called.
const HandlerEntry kHandlers[] = {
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
// Counted from the table, so a new entry needs no change here.
const gsize kHandlerCount = G_N_ELEMENTS(kHandlers);

} // namespace velmor_service
