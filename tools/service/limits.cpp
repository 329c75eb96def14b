// SPDX-License-Identifier: LGPL-2.1-or-later
// Admission of password work: a bound in all and one per caller, so that one
// connection that floods the service with password checks gets refusals and
// everyone else still gets in. Main thread only.
#include "server.hpp"

namespace velmor_service
{

bool
Admission::admit(const std::string &caller, GError **error)
{
  guint &mine = callers_[caller];
  if (total_ < kMaxPasswordCalls && mine < kMaxPasswordCallsPerCaller)
  {
    total_++;
    mine++;
    return true;
  }
  const bool own = mine >= kMaxPasswordCallsPerCaller;
  if (mine == 0)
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

void
Admission::release(const std::string &caller)
{
  auto it = callers_.find(caller);
  if (it == callers_.end())
    return;
  total_--;
  if (--it->second == 0)
  {
    callers_.erase(it);
    left_.erase(caller);
  }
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
