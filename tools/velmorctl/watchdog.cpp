// SPDX-License-Identifier: LGPL-2.1-or-later
// velmorctl's time limit. Nothing else bounds a connection: GIO waits for
// ever on a socket that accepts but never authenticates, and so does the
// library's one-shot layer, which connects to the system bus inside. A
// thread of its own ends velmorctl when the command is not done after
// --timeout seconds. Kept apart because that thread may do almost nothing:
// what it may touch is all here.
#include "velmorctl.hpp"

#include <unistd.h>

namespace velmorctl
{

Watchdog::Watchdog(int seconds)
    : message_(failure_text(
        { kNameTimeout, "timed out after " + std::to_string(seconds) + " s", kExitTimedOut })),
      deadline_(g_get_monotonic_time() + seconds * G_TIME_SPAN_SECOND)
{
  g_mutex_init(&mutex_);
  g_cond_init(&cond_);
  thread_ = g_thread_new("velmorctl-timeout", run, this);
}

Watchdog::~Watchdog()
{
  disarm();
  g_cond_clear(&cond_);
  g_mutex_clear(&mutex_);
}

void
Watchdog::disarm()
{
  if (thread_ == nullptr)
    return;
  g_mutex_lock(&mutex_);
  disarmed_ = true;
  g_cond_signal(&cond_);
  g_mutex_unlock(&mutex_);
  g_thread_join(thread_);
  thread_ = nullptr;
}

gpointer
Watchdog::run(gpointer data)
{
  Watchdog *self = static_cast<Watchdog *>(data);
  g_mutex_lock(&self->mutex_);
  while (!self->disarmed_)
    if (!g_cond_wait_until(&self->cond_, &self->mutex_, self->deadline_))
      break;
  if (!self->disarmed_)
  {
    // Still holding the mutex: disarm() cannot race the exit. write(),
    // not stdio: the main thread may hold stderr's lock.
    const ssize_t ignored = write(STDERR_FILENO, self->message_.data(), self->message_.size());
    (void)ignored;
    _exit(kExitTimedOut);
  }
  g_mutex_unlock(&self->mutex_);
  return nullptr;
}

} // namespace velmorctl
