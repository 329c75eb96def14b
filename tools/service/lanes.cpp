// SPDX-License-Identifier: LGPL-2.1-or-later
// One lane per user name: the calls on a user in the order they came, each
// lane bounded. Main thread only.
#include "server.hpp"

namespace velmor_service
{

bool
Lanes::submit(const std::string &user, Call call)
{
  Lane &lane = lanes_[user];
  if (lane.waiting.size() >= kMaxLaneCalls)
    return false;
  lane.waiting.push_back(std::move(call));
  pump(user);
  return true;
}

void
Lanes::finish(const std::string &user)
{
  auto it = lanes_.find(user);
  if (it == lanes_.end())
    return;
  it->second.busy = false;
  pump(user);
}

void
Lanes::pump(const std::string &user)
{
  auto it = lanes_.find(user);
  Lane &lane = it->second;
  while (!lane.busy && !lane.waiting.empty())
  {
    Call call = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    if (!call.run() && call.change)
      lane.busy = true;
  }
  if (!lane.busy && lane.waiting.empty())
    lanes_.erase(it);
}

} // namespace velmor_service
