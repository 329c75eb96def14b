// SPDX-License-Identifier: LGPL-2.1-or-later
// The device model and the indexes that keep every operation on it at
// O(log n) per item it touches.
#include "service.hpp"

#include <cstring>
#include <unistd.h>

namespace velmor_service
{

// Users and groups live in maps keyed by name, next to indexes derived from them: the uids and
// gids in use, each group's members and primary users, and the names with digest set. Each Model
// method that changes these updates record and indexes in one call and raises generation_. These
// methods check no limits or text, and a group must exist before a user refers to it, since at()
// throws otherwise. consistent() checks the whole state, comparing every link from both ends.
// Secret holds sensitive text and wipes it before its memory is freed.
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
    { int(Error::limit_exceeded), VELMOR_SERVICE_NAME ".Error.LimitExceeded" },
  };
  // Zero means not yet registered. The first call registers the entries and stores the quark here;
  // GLib guards this against concurrent first calls, and later calls reuse the value.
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
  // The message is already formatted, so a '%' echoed from input must not be read as a format
  // again. A null error is accepted, and the message is then dropped.
  g_set_error_literal(error, VELMOR_SERVICE_ERROR, int(code), message);
}

// --- Secret ------------------------------------------------------------------

Secret &
Secret::operator=(Secret &&other) noexcept
{
  if (this != &other)
  {
    // The old buffer is wiped and freed before its pointer is overwritten. Moving an object onto
    // itself would lose the text here, hence the test above.
    clear();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void
Secret::assign(const char *text)
{
  // The old text goes first, so text must not point into this object's own buffer.
  clear();
  size_ = strlen(text);
  data_ = static_cast<char *>(g_malloc(size_ + 1));
  memcpy(data_, text, size_ + 1);
}

void
Secret::clear()
{
  if (data_ == nullptr)
    return;
  // A plain memset before g_free could be optimised away as a dead store.
  explicit_bzero(data_, size_);
  g_free(data_);
  data_ = nullptr;
  size_ = 0;
}

void
Secret::ascii_down()
{
  for (gsize i = 0; i < size_; i++)
    data_[i] = g_ascii_tolower(data_[i]);
}

// --- IdSet -------------------------------------------------------------------

bool
IdSet::insert(guint64 id)
{
  if (contains(id))
    return false;
  // A run ending at id - 1 grows; a run starting at id + 1 joins it.
  auto next = runs_.upper_bound(id);
  // The first run cannot be stepped back from, so end() stands for "no run before".
  auto prev = next == runs_.begin() ? runs_.end() : std::prev(next);
  const bool joins_prev = prev != runs_.end() && prev->second + 1 == id;
  const bool joins_next = next != runs_.end() && id + 1 == next->first;
  // With runs 3-5 and 7-9, inserting 6 leaves the single run 3-9. Leaving neighbours unjoined
  // would break first_free(), which looks at one run only.
  if (joins_prev && joins_next)
  {
    prev->second = next->second;
    runs_.erase(next);
  }
  else if (joins_prev)
    prev->second = id;
  else if (joins_next)
  {
    // A run is keyed by its first id and a map key cannot change, so 7-9 becomes 6-9 by removal
    // and reinsertion.
    const guint64 last = next->second;
    runs_.erase(next);
    runs_.emplace(id, last);
  }
  else
    runs_.emplace(id, id);
  return true;
}

void
IdSet::erase(guint64 id)
{
  auto it = runs_.upper_bound(id);
  if (it == runs_.begin())
    return;
  --it;
  // Copied because erasing the run invalidates the iterator. Erasing 5 from 3-9 then leaves 3-4
  // and 6-9; erasing 3 leaves just 4-9.
  const guint64 first = it->first, last = it->second;
  if (id > last)
    return;
  runs_.erase(it);
  if (first < id)
    runs_.emplace(first, id - 1);
  if (id < last)
    runs_.emplace(id + 1, last);
}

bool
IdSet::contains(guint64 id) const
{
  // upper_bound finds the first run starting after id, so only the run before it can hold id.
  auto it = runs_.upper_bound(id);
  return it != runs_.begin() && id <= std::prev(it)->second;
}

std::optional<guint64>
IdSet::first_free(guint64 lo, guint64 hi) const
{
  // Runs are maximal, so the id after the run holding lo is free.
  guint64 id = lo;
  auto it = runs_.upper_bound(lo);
  if (it != runs_.begin() && lo <= std::prev(it)->second)
    id = std::prev(it)->second + 1;
  // With a run 1000-1004 and lo 1000, id is 1005: returned if hi is 1999, refused if hi is 1004.
  // id < lo catches the wrap to 0 after a run that ends at the largest guint64.
  if (id > hi || id < lo)
    return std::nullopt;
  return id;
}

guint64
IdSet::count() const
{
  guint64 n = 0;
  for (const auto &[first, last] : runs_)
    n += last - first + 1;
  return n;
}

// --- Model -------------------------------------------------------------------

Model::~Model()
{
  if (log_dirfd >= 0)
    close(log_dirfd);
}

User *
Model::find_user(const std::string &name)
{
  // Primary, secondary and digest must not be changed through the returned pointer, as the indexes
  // would not follow; the setters below do both.
  auto it = users_.find(name);
  return it != users_.end() ? &it->second : nullptr;
}

const Group *
Model::find_group(const std::string &name) const
{
  auto it = groups_.find(name);
  return it != groups_.end() ? &it->second : nullptr;
}

std::optional<guint>
Model::free_uid(guint lo, guint hi) const
{
  const auto id = uids_.first_free(lo, hi);
  return id ? std::optional<guint>(guint(*id)) : std::nullopt;
}

std::optional<gint>
Model::free_gid(gint lo, gint hi) const
{
  // The bounds must not be negative: the cast would turn them into huge ids.
  const auto id = gids_.first_free(guint64(lo), guint64(hi));
  return id ? std::optional<gint>(gint(*id)) : std::nullopt;
}

void
Model::add_user(const std::string &name, User user)
{
  generation_++;
  uids_.insert(user.uid);
  groups_.at(user.primary).primary_of.insert(name);
  for (const std::string &g : user.secondary)
    groups_.at(g).members.insert(name);
  if (user.digest)
    digest_users_.insert(name);
  // Moved last, since the steps above still read user. The name must be new, because emplace keeps
  // an existing record.
  users_.emplace(name, std::move(user));
}

void
Model::remove_user(const std::string &name)
{
  auto it = users_.find(name);
  if (it == users_.end())
    return;
  generation_++;
  const User &user = it->second;
  uids_.erase(user.uid);
  groups_.at(user.primary).primary_of.erase(name);
  for (const std::string &g : user.secondary)
    groups_.at(g).members.erase(name);
  digest_users_.erase(name);
  // Erased last, because user refers into this record.
  users_.erase(it);
}

void
Model::set_primary(const std::string &name, const std::string &group)
{
  generation_++;
  User &user = users_.at(name);
  groups_.at(user.primary).primary_of.erase(name);
  user.primary = group;
  groups_.at(group).primary_of.insert(name);
}

void
Model::set_secondary(const std::string &name, std::set<std::string> groups)
{
  generation_++;
  User &user = users_.at(name);
  // The old links must go while user.secondary still lists them. Going from {a, b} to {b, c}, b is
  // dropped and added again.
  for (const std::string &g : user.secondary)
    groups_.at(g).members.erase(name);
  user.secondary = std::move(groups);
  for (const std::string &g : user.secondary)
    groups_.at(g).members.insert(name);
}

void
Model::set_digest(const std::string &name, bool digest)
{
  generation_++;
  User &user = users_.at(name);
  user.digest = digest;
  if (digest)
    digest_users_.insert(name);
  else
  {
    // Turning digest off also discards the realm and HA1; turning it on leaves both as they are.
    digest_users_.erase(name);
    user.digest_realm.clear();
    user.digest_ha1.clear();
  }
}

void
Model::add_group(const std::string &name, gint gid)
{
  generation_++;
  gids_.insert(guint64(gid));
  groups_[name].gid = gid;
}

void
Model::remove_group(const std::string &name)
{
  auto it = groups_.find(name);
  if (it == groups_.end())
    return;
  generation_++;
  // Only secondary memberships are undone. Users with this group as primary must be moved or
  // removed first, or their primary would name a missing group.
  for (const std::string &member : it->second.members)
    users_.at(member).secondary.erase(name);
  gids_.erase(guint64(it->second.gid));
  groups_.erase(it);
}

bool
Model::consistent() const
{
  if (users_.size() > limits.max_users || groups_.size() > limits.max_groups
      || bootblock.size() > limits.max_bootblock_params)
    return false;
  std::set<guint64> gids;
  for (const auto &[name, group] : groups_)
  {
    // A failed insert into the local set reveals two groups sharing a gid.
    if (!valid_name(name.c_str()) || group.gid < 0 || !gids.insert(guint64(group.gid)).second
        || !gids_.contains(guint64(group.gid)))
      return false;
    for (const std::string &member : group.members)
    {
      auto u = users_.find(member);
      if (u == users_.end() || u->second.secondary.count(name) == 0)
        return false;
    }
    for (const std::string &user : group.primary_of)
    {
      auto u = users_.find(user);
      if (u == users_.end() || u->second.primary != name)
        return false;
    }
  }
  std::set<guint64> uids;
  gsize digests = 0;
  for (const auto &[name, user] : users_)
  {
    if (!valid_name(name.c_str()) || !uids.insert(user.uid).second || !uids_.contains(user.uid)
        || user.secondary.size() > limits.max_groups_per_user)
      return false;
    auto primary = groups_.find(user.primary);
    if (primary == groups_.end() || primary->second.primary_of.count(name) == 0)
      return false;
    for (const std::string &g : user.secondary)
    {
      auto group = groups_.find(g);
      if (group == groups_.end() || group->second.members.count(name) == 0)
        return false;
    }
    // An empty shell fails, as its first character reads as NUL, while an empty hash passes.
    if (!valid_text(user.comment.c_str(), kMaxTextSize, false)
        || (user.shell[0] != '/' || !valid_text(user.shell.c_str(), kMaxTextSize, false))
        || (!user.hash.empty() && !valid_hash(user.hash.c_str()))
        || user.digest != (digest_users_.count(name) != 0))
      return false;
    // Each flagged user is now known to be indexed, so equal totals below rule out stale names: 3
    // indexed names against 2 flagged users fails.
    digests += user.digest;
  }
  // Every id the sets hold belongs to someone.
  if (digests != digest_users_.size() || uids_.count() != uids.size()
      || gids_.count() != gids.size())
    return false;
  for (const auto &[name, value] : bootblock)
    if (!check_param_name(name.c_str(), nullptr)
        || !valid_text(value.c_str(), limits.max_bootblock_value, true))
      return false;
  return valid_text(serial.c_str(), kMaxTextSize, true);
}

} // namespace velmor_service
