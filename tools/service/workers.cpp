// SPDX-License-Identifier: LGPL-2.1-or-later
// The password workers: threads that hash and check passwords and touch
// nothing but their job. A finished job goes back to the main thread
// through finished_ and an idle source attached to the main context, never
// through g_main_context_invoke(), which runs the function in the calling
// thread when no thread owns the context (as after the main loop has
// ended).
#include "server.hpp"

#include <chrono>

#include <sys/resource.h>
#include <tuple>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmor_service
{

void
Workers::start(GMainContext *context, guint threads)
{
  context_ = context;
  // Detached: nothing waits for them at exit, and after stop() they take
  // no job and deliver nothing.
  for (guint i = 0; i < threads; i++)
    std::thread([this] { run(); }).detach();
}

void
Workers::push(std::unique_ptr<PasswordJob> job)
{
  std::lock_guard<std::mutex> lock(mutex_);
  Caller &caller = callers_[job->caller];
  caller.uid = job->uid;
  users_[job->uid].jobs++;
  if (caller.queued.empty())
    turns_.push_back(job->caller);
  caller.queued.push_back(std::move(job));
  wake_.notify_one();
}

std::vector<std::unique_ptr<PasswordJob>>
Workers::take_queued(const std::string &name)
{
  std::vector<std::unique_ptr<PasswordJob>> taken;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = callers_.find(name);
  if (it == callers_.end())
    return taken;
  for (auto &job : it->second.queued)
  {
    gone(job->uid);
    taken.push_back(std::move(job));
  }
  it->second.queued.clear();
  std::erase(turns_, name);
  if (it->second.running == 0)
    callers_.erase(it);
  return taken;
}

std::unique_ptr<PasswordJob>
Workers::take_newest(const std::vector<std::string> &names)
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string &name : names)
  {
    auto it = callers_.find(name);
    if (it == callers_.end() || it->second.queued.empty())
      continue;
    std::unique_ptr<PasswordJob> job = std::move(it->second.queued.back());
    it->second.queued.pop_back();
    gone(job->uid);
    if (it->second.queued.empty())
    {
      std::erase(turns_, name);
      if (it->second.running == 0)
        callers_.erase(it);
    }
    return job;
  }
  return nullptr;
}

void
Workers::gone(guint32 uid)
{
  auto user = users_.find(uid);
  if (--user->second.jobs == 0)
    users_.erase(user);
}

void
Workers::stop()
{
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  // The jobs never start: their clear text goes now.
  for (auto &[name, caller] : callers_)
    for (auto &job : caller.queued)
    {
      job->clear.clear();
      abandoned_.push_back(std::move(job));
    }
  callers_.clear();
  users_.clear();
  turns_.clear();
  for (auto &job : finished_)
    abandoned_.push_back(std::move(job));
  finished_.clear();
  wake_.notify_all();
  stopped_.notify_all();
}

void
Workers::run()
{
  // The main loop serves everyone; a flood of hashing must not take its CPU.
  setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), 10);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;)
  {
    wake_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
    if (stopping_)
      return;
    // The user with the fewest jobs running, the one served longest ago
    // among equals; then its caller with the fewest, the longest waiting.
    auto running = [this](const std::string &name)
    {
      const Caller &c = callers_.at(name);
      const User &user = users_.at(c.uid);
      return std::make_tuple(user.running, user.turn, c.running);
    };
    auto next = turns_.begin();
    for (auto t = turns_.begin(); t != turns_.end(); ++t)
      if (running(*t) < running(*next))
        next = t;
    const std::string name = *next;
    turns_.erase(next);
    Caller &caller = callers_.at(name);
    std::unique_ptr<PasswordJob> job = std::move(caller.queued.front());
    caller.queued.pop_front();
    caller.running++;
    User &user = users_.at(caller.uid);
    user.running++;
    user.turn = ++turns_taken_;
    if (!caller.queued.empty())
      turns_.push_back(name);
    lock.unlock();

    gint64 answer_at = 0;
    if (job->verify)
      job->ok = password_matches(job->clear.c_str(), job->hash, answer_at);
    else
      job->ok = hash_password(job->clear.c_str(), job->hash, &job->error);
    job->clear.clear();

    lock.lock();
    // A check is answered no sooner than answer_at; stop() cuts the wait
    // short, since the answer is dropped then. (Under sanitizers the wait
    // can be long.)
    const gint64 wait = answer_at - g_get_monotonic_time();
    if (wait > 0)
      stopped_.wait_for(lock, std::chrono::microseconds(wait), [this] { return stopping_; });
    if (stopping_)
    {
      abandoned_.push_back(std::move(job));
      return;
    }
    Caller &after = callers_.at(name);
    users_.at(after.uid).running--;
    gone(after.uid);
    if (--after.running == 0 && after.queued.empty())
      callers_.erase(name);
    finished_.push_back(std::move(job));
    if (finished_.size() == 1)
    {
      GSource *source = g_idle_source_new();
      // An idle source's own priority is below that of the calls GDBus
      // dispatches: under a flood of calls the results would wait for a
      // quiet moment that never comes.
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(source, deliver, this, nullptr);
      g_source_attach(source, context_);
      g_source_unref(source);
    }
  }
}

gboolean
Workers::deliver(gpointer data)
{
  Workers *self = static_cast<Workers *>(data);
  std::vector<std::unique_ptr<PasswordJob>> jobs;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->stopping_)
      return G_SOURCE_REMOVE;
    jobs.swap(self->finished_);
  }
  for (auto &job : jobs)
    job->done(*job);
  return G_SOURCE_REMOVE;
}

} // namespace velmor_service
