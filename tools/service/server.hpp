// SPDX-License-Identifier: LGPL-2.1-or-later
// velmor-service's threading model, in one place.
//
// The main thread owns the model, the lanes and the counters: every handler
// runs there, and so does every change and every answer that depends on the
// model. Two kinds of work leave it:
//
// - Password work (workers.cpp): a hash or a check takes tens of
//   milliseconds, so it runs in worker threads that touch nothing but their
//   job. The finished job goes back to the main thread's context through a
//   queue of its own and an idle source attached to that context; it is
//   applied and answered there, or dropped once the service is stopping.
//   Nobody iterates the context after the stop, so no late result can run
//   anywhere.
// - Sending big answers (lists.cpp): a list reply is made once per change
//   of the model and kept; a sender thread completes each list call with
//   it, since GDBus serialises a reply in the thread that sends it. A
//   change's UserDatabaseUpdated, and the answer to the change, go out
//   through the same sender while list replies made before the change are
//   still unsent, so that no reply reaches a client after the signal of a
//   change it lacks.
//
// Admission (limits.cpp) bounds password work per caller and in all, shares
// it by user, then by caller, and drops the queued work of a caller that has left the bus. Lanes
// (lanes.cpp) keep the calls on one user in the order they came. Dispatch
// (dispatch.cpp) connects the handlers and refuses every call once the
// service is stopping.
//
// Hand-overs between threads use std::mutex, which ThreadSanitizer sees,
// rather than GLib's queues, whose futexes it cannot.
#pragma once

#include "service.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velmor_service
{

// --- Limits (limits.cpp) -----------------------------------------------------

// Calls with password work admitted at once, in all and per caller (a
// unique name); more are refused rather than queued without bound. One
// connection's bound is a quarter of the whole; the whole is shared by
// user (the caller's uid, as the bus tells it) first, then by connection:
// once it is taken, a call of a user that holds at least two fewer than
// another takes the place of that user's newest call that has not started
// (refused with Error.LimitExceeded), so neither one process with many
// connections nor many users flooding lock a login out.
inline constexpr guint kMaxPasswordCalls = 64;
inline constexpr guint kMaxPasswordCallsPerCaller = 16;
// Calls waiting in one user's lane; more are refused.
inline constexpr gsize kMaxLaneCalls = 16;
// Worker threads at most: each yescrypt hash holds 16 MiB while it runs.
inline constexpr guint kMaxWorkers = 4;
// The uid of a caller that the bus could not tell (or off a message bus):
// such callers share one user's share.
inline constexpr guint32 kUnknownUid = G_MAXUINT32;

class Admission
{
public:
  // Counts a call with password work of caller (of user uid), or refuses it
  // with Error.LimitExceeded.
  bool admit(const std::string &caller, guint32 uid, GError **error);
  // When the whole is taken and caller is under its own bound: the callers
  // whose newest queued call may give its place to caller's, the first
  // choice first (the busiest connection of the busiest user, then the
  // busiest of caller's own user). Empty when caller holds its share.
  std::vector<std::string> displaceable(const std::string &caller, guint32 uid) const;
  // The call has been answered (or dropped).
  void release(const std::string &caller);
  // Whether caller has calls counted.
  bool
  holds(const std::string &caller) const
  {
    return callers_.contains(caller);
  }
  // The user of a caller with calls counted (kUnknownUid otherwise).
  guint32 uid_of(const std::string &caller) const;
  // Whether caller is still on the bus, as far as NameOwnerChanged has told.
  bool
  present(const std::string &caller) const
  {
    return !left_.contains(caller);
  }
  // Called when NameOwnerChanged says that a unique name is gone.
  void left(const std::string &caller);

private:
  struct Held
  {
    guint32 uid = kUnknownUid;
    guint count = 0;
  };
  guint total_ = 0;
  std::map<std::string, Held> callers_;
  std::map<guint32, guint> users_; // calls counted per uid
  // Callers that left with calls still counted.
  std::set<std::string> left_;
};

// --- Worker pool (workers.cpp) -------------------------------------------------

struct PasswordJob
{
  std::string caller;        // unique name of the caller, for fairness
  guint32 uid = kUnknownUid; // the caller's user, for fairness first
  Secret clear;              // wiped in the worker as soon as it is used
  std::string hash;          // verify: the hash to check against; otherwise the new hash
  bool verify = false;
  bool ok = false;
  GError *error = nullptr;
  // On the main thread, unless the service is stopping.
  std::function<void(PasswordJob &)> done;
  ~PasswordJob() { g_clear_error(&error); }
};

class Workers
{
public:
  void start(GMainContext *context, guint threads);
  // Queues a job; main thread.
  void push(std::unique_ptr<PasswordJob> job);
  // Takes the jobs of caller that have not started; main thread.
  std::vector<std::unique_ptr<PasswordJob>> take_queued(const std::string &caller);
  // Takes the newest job that has not started of the first of callers that
  // has one (nullptr if none has); main thread.
  std::unique_ptr<PasswordJob> take_newest(const std::vector<std::string> &callers);
  // From now on no job starts and no result is delivered; main thread.
  void stop();

private:
  struct Caller
  {
    std::deque<std::unique_ptr<PasswordJob>> queued;
    guint running = 0;
    guint32 uid = kUnknownUid;
  };
  void run();
  static gboolean deliver(gpointer self);

  GMainContext *context_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  // For the workers that wait out a check's answer time: apart from wake_,
  // so that push()'s notify_one always reaches an idle worker.
  std::condition_variable stopped_;
  struct User
  {
    guint running = 0;
    guint jobs = 0;   // queued or running
    guint64 turn = 0; // when its last job started (0: none yet)
  };
  guint64 turns_taken_ = 0;
  // A job of user uid has gone (finished or taken back).
  void gone(guint32 uid);
  // Callers with jobs queued or running. A free worker takes the next job
  // of the user with the fewest jobs running (the one whose last job
  // started longest ago among equals, so users take turns however many
  // connections they have), and of that user's caller with the fewest
  // running (the longest waiting among equals), so a user with nothing
  // running waits for about one worker, however many jobs, connections or
  // fellow flooding users another has.
  std::map<std::string, Caller> callers_;
  std::map<guint32, User> users_;
  std::deque<std::string> turns_; // callers with jobs queued, longest waiting first
  std::vector<std::unique_ptr<PasswordJob>> finished_;
  bool stopping_ = false;
  // Jobs never finished because the service stopped: they hold what
  // belongs to the main loop (the skeleton, the invocation), so they are
  // kept, not freed, until the process ends.
  std::vector<std::unique_ptr<PasswordJob>> abandoned_;
};

// --- Lanes (lanes.cpp) ---------------------------------------------------------

// Calls that name a user, in one lane per user name, so that the calls on
// one user take effect in the order they came although a password change
// finishes later (ChpasswdUser and then AuthUserBasic with the new password
// succeeds). Only a change that is hashing holds its lane; everything else
// is served at once when the lane is free. AuthUserBasic copies the hash
// when it starts, so it holds nothing up and its answer is the one the
// model gave at that moment. Calls that name no user are never held, so
// they may take effect before an earlier password change: the outcome
// still matches one order of the calls.
class Lanes
{
public:
  struct Call
  {
    bool change;
    // Starts the call; true when it has been answered already. A change
    // that returns false holds the lane until finish().
    std::function<bool()> run;
  };

  // Runs or queues the call; false (nothing run) when the lane already
  // holds kMaxLaneCalls calls.
  bool submit(const std::string &user, Call call);
  void finish(const std::string &user);

private:
  struct Lane
  {
    bool busy = false;
    std::deque<Call> waiting;
  };
  void pump(const std::string &user);

  std::map<std::string, Lane> lanes_;
};

// --- List answers (lists.cpp) ----------------------------------------------------

class Lists
{
public:
  void start();
  // Answers a list call from the reply kept for the model's generation,
  // made now if there is none; main thread.
  void get_user_list(Velmor *object, GDBusMethodInvocation *invocation, const Model &model);
  void get_group_list(Velmor *object, GDBusMethodInvocation *invocation, const Model &model);
  void get_group_list_full(Velmor *object, GDBusMethodInvocation *invocation, const Model &model);
  void get_digest_list(Velmor *object, GDBusMethodInvocation *invocation, const Model &model);
  // The model has changed: emits UserDatabaseUpdated, then completes the
  // call that changed it. Both wait behind the list replies not sent yet,
  // which were made before the change; main thread.
  using Complete = void (*)(Velmor *, GDBusMethodInvocation *);
  void changed(Velmor *object, GDBusMethodInvocation *invocation, Complete complete);
  // Waits for a send in progress, then refuses the list calls still queued
  // and sends the signals and answers of changes queued among them; no list
  // is sent after it returns. Main thread.
  void stop();

  struct Reply;

private:
  enum Kind
  {
    users,
    groups,
    groups_full,
    digests,
    kinds,
    change // a change's signal and answer
  };
  struct Send
  {
    Kind kind;
    // Not a reference: the skeleton outlives stop(), and nothing uses it
    // after.
    Velmor *object;
    GDBusMethodInvocation *invocation;
    std::shared_ptr<const Reply> reply; // a list
    Complete complete = nullptr;        // a change
  };
  void answer(Kind kind, Velmor *object, GDBusMethodInvocation *invocation, const Model &model);
  void run();

  std::shared_ptr<const Reply> kept_[kinds];
  guint64 generation_[kinds] = {};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Send> queue_;
  // The sender holds a Send it has not yet handed to the connection: a
  // change now would go out before it.
  bool sending_ = false;
  // The sender holds a Send, or flushes after one; stop() waits for it.
  bool busy_ = false;
  std::atomic<bool> stopping_{ false };
};

// --- Dispatch (dispatch.cpp) -----------------------------------------------------

// Everything the main thread keeps for serving.
struct Server
{
  GMainContext *context = nullptr;
  bool stopping = false;
  Admission admission;
  Workers workers;
  Lanes lanes;
  Lists lists;
  // The uid of each caller that has asked for password work, from the bus
  // once per connection, forgotten when it leaves.
  std::map<std::string, guint32> uids;
  // Refusals of callers that have password work in progress, answered
  // when one of its calls is (at most kMaxPasswordCallsPerCaller each): a
  // flood that sends again at each refusal would otherwise keep the main
  // loop and the bus busy with refusals, and everyone's calls behind them.
  std::map<std::string, std::vector<std::pair<GDBusMethodInvocation *, GError *>>> refusals;
};
Server &server();

// A call answered later: it keeps the skeleton, and owns the invocation
// until it answers.
struct Deferred
{
  Velmor *object;
  GDBusMethodInvocation *invocation;
  std::string caller;
  Deferred(Velmor *o, GDBusMethodInvocation *i);
  ~Deferred() { g_object_unref(object); }
  Deferred(const Deferred &) = delete;
  Deferred &operator=(const Deferred &) = delete;
};

// The unique name of the caller ("" off a message bus).
std::string caller_of(GDBusMethodInvocation *invocation);
// The caller's uid, asked of the bus the first time (kUnknownUid if it
// cannot tell).
guint32 uid_of(GDBusMethodInvocation *invocation);

// Answers the invocation with the error; TRUE, as a handler returns.
gboolean refuse(GDBusMethodInvocation *invocation, GError *error);

// Admits a call with password work of the invocation's caller; refuses it
// (and returns false) otherwise.
bool admit_password_call(GDBusMethodInvocation *invocation);
// An admitted call has been answered (or dropped): its place is given back,
// and the refusals held for its caller are answered, after that answer, so
// that the caller never sees a refusal before the answer that freed a place.
void release_password_call(const std::string &caller);
// Hands an admitted call's job to the workers; its done runs on the main
// thread, then the admission is released. A caller that has left gets its
// done at once, with an error, and no work is done.
void run_job(std::unique_ptr<PasswordJob> job);

// Applies a change on the main thread with the hash of its password ("" for
// none): checks again (the model may have changed since the call came),
// changes the model, emits and answers.
using Apply = std::function<void(Velmor *, GDBusMethodInvocation *, const std::string &hash)>;
// A change of user that may carry a new password: applied at once without
// one, otherwise after the hash has been made in a worker.
gboolean submit_change(Velmor *object, GDBusMethodInvocation *invocation, const char *user,
                       const char *passwd, Apply apply);

// A call that names one user and hashes nothing: served in that user's lane,
// at once unless a password change of the user is in progress, then after
// it. serve answers the call; it gets copies, since the call's own strings
// are lent only while the handler runs.
using Serve = std::function<void(Velmor *, GDBusMethodInvocation *)>;
gboolean in_user_lane(Velmor *object, GDBusMethodInvocation *invocation, const char *user,
                      bool change, Serve serve);

// The handlers of every method, in handlers.cpp.
struct HandlerEntry
{
  const char *signal;
  GCallback handler;
};
extern const HandlerEntry kHandlers[];
extern const gsize kHandlerCount;

} // namespace velmor_service
