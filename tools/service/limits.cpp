// SPDX-License-Identifier: LGPL-2.1-or-later
// Admission of password work: a bound in all and one per caller, the whole
// shared by user, then by caller, so that neither a connection nor a
// process nor many users flooding the service with password checks lock
// anyone else out. Main thread only.
#include "server.hpp"

#include <algorithm>
#include <tuple>

namespace velmor_service
{

bool
Admission::admit(const std::string &caller, guint32 uid, GError **error)
{
  Held &mine = callers_[caller];
  if (total_ < kMaxPasswordCalls && mine.count < kMaxPasswordCallsPerCaller)
  {
    // A caller counts under one uid while it holds calls, even if the bus
    // told none the first time: release() takes them off that one.
    if (mine.count == 0)
      mine.uid = uid;
    total_++;
    mine.count++;
    users_[mine.uid]++;
    return true;
  }
  const bool own = mine.count >= kMaxPasswordCallsPerCaller;
  if (mine.count == 0)
    callers_.erase(caller);
  if (own)
    set_error(error, Error::limit_exceeded,
              "this caller has %u password checks and changes in progress; try again later",
              kMaxPasswordCallsPerCaller);
  else
    set_error(error, Error::limit_exceeded,
              "more than %u password checks and changes are in progress; try again later",
              kMaxPasswordCalls);
  return false;
}

std::vector<std::string>
Admission::displaceable(const std::string &caller, guint32 uid) const
{
  std::vector<std::string> names;
  const auto me = callers_.find(caller);
  const guint mine = me != callers_.end() ? me->second.count : 0;
  if (total_ < kMaxPasswordCalls || mine >= kMaxPasswordCallsPerCaller)
    return names;
  const auto user = users_.find(uid);
  const guint ours = user != users_.end() ? user->second : 0;
  // Two fewer at least, so that the places move only towards equal shares
  // and never back and forth.
  std::vector<std::tuple<int, guint, guint, std::string>> ranked;
  for (const auto &[name, held] : callers_)
  {
    if (held.uid != uid)
    {
      const guint theirs = users_.at(held.uid);
      if (theirs > ours + 1)
        ranked.emplace_back(0, G_MAXUINT - theirs, G_MAXUINT - held.count, name);
    }
    else if (name != caller && held.count > mine + 1)
      ranked.emplace_back(1, 0, G_MAXUINT - held.count, name);
  }
  std::sort(ranked.begin(), ranked.end());
  for (auto &r : ranked)
    names.push_back(std::move(std::get<3>(r)));
  return names;
}

void
Admission::release(const std::string &caller)
{
  auto it = callers_.find(caller);
  if (it == callers_.end())
    return;
  total_--;
  auto user = users_.find(it->second.uid);
  if (--user->second == 0)
    users_.erase(user);
  if (--it->second.count == 0)
  {
    callers_.erase(it);
    left_.erase(caller);
  }
}

guint32
Admission::uid_of(const std::string &caller) const
{
  const auto it = callers_.find(caller);
  return it != callers_.end() ? it->second.uid : kUnknownUid;
}

void
Admission::left(const std::string &caller)
{
  // A name that has nothing counted is forgotten at once: unique names are
  // never given again.
  if (callers_.contains(caller))
    left_.insert(caller);
}

} // namespace velmor_service
