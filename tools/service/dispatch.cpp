// SPDX-License-Identifier: LGPL-2.1-or-later
// Dispatch glue: the handlers connected to the skeleton behind a guard that
// refuses every call once the service is stopping, the path of a call with
// password work (admission, lane, worker, answer), and the watch on callers
// that leave the bus.
#include "server.hpp"

namespace velmor_service
{

Server &
server()
{
  // Never destroyed: the abandoned jobs and sends it keeps at exit stay
  // reachable.
  static Server &s = *new Server;
  return s;
}

Deferred::Deferred(Velmor *o, GDBusMethodInvocation *i)
    : object(static_cast<Velmor *>(g_object_ref(o))), invocation(i), caller(caller_of(i))
{
}

std::string
caller_of(GDBusMethodInvocation *invocation)
{
  const char *sender = g_dbus_method_invocation_get_sender(invocation);
  return sender != nullptr ? sender : "";
}

gboolean
refuse(GDBusMethodInvocation *invocation, GError *error)
{
  g_dbus_method_invocation_take_error(invocation, error);
  return TRUE;
}

guint32
uid_of(GDBusMethodInvocation *invocation)
{
  const std::string caller = caller_of(invocation);
  if (caller.empty())
    return kUnknownUid;
  Server &s = server();
  if (auto it = s.uids.find(caller); it != s.uids.end())
    return it->second;
  // Once per connection, and quick: the bus answers it from what it holds.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      g_dbus_method_invocation_get_connection(invocation), "org.freedesktop.DBus",
      "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
      g_variant_new("(s)", caller.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  // Not kept: a caller the bus cannot tell about has left, or soon will.
  if (reply == nullptr)
    return kUnknownUid;
  guint32 uid = kUnknownUid;
  g_variant_get(reply, "(u)", &uid);
  s.uids[caller] = uid;
  return uid;
}

bool
admit_password_call(GDBusMethodInvocation *invocation)
{
  Server &s = server();
  const std::string caller = caller_of(invocation);
  const guint32 uid = uid_of(invocation);
  GError *error = nullptr;
  if (s.admission.admit(caller, uid, &error))
    return true;
  // Every place is taken: one that another user (or another connection of
  // this one) holds beyond its share is given to this call, if its call
  // has not started yet.
  if (std::unique_ptr<PasswordJob> job
      = s.workers.take_newest(s.admission.displaceable(caller, uid)))
  {
    job->clear.clear();
    set_error(&job->error, Error::limit_exceeded,
              "more than %u password checks and changes are in progress; try again later",
              kMaxPasswordCalls);
    job->done(*job);
    g_clear_error(&error);
    if (s.admission.admit(caller, uid, &error))
      return true;
  }
  if (auto &held = s.refusals[caller];
      s.admission.holds(caller) && held.size() < kMaxPasswordCallsPerCaller)
  {
    held.emplace_back(invocation, error);
    return false;
  }
  if (s.refusals[caller].empty())
    s.refusals.erase(caller);
  refuse(invocation, error);
  return false;
}

namespace
{

// The refusals held for caller: all of them, or the oldest only.
void
answer_refusals(const std::string &caller, bool all = true)
{
  Server &s = server();
  auto it = s.refusals.find(caller);
  if (it == s.refusals.end())
    return;
  std::vector<std::pair<GDBusMethodInvocation *, GError *>> held;
  if (all || it->second.size() == 1)
  {
    held = std::move(it->second);
    s.refusals.erase(it);
  }
  else
  {
    held.push_back(it->second.front());
    it->second.erase(it->second.begin());
  }
  for (auto &[invocation, error] : held)
    refuse(invocation, error);
}

} // namespace

void
release_password_call(const std::string &caller)
{
  // One for one while the caller has calls in progress: each answer may
  // come back at once, and more would only be refused again.
  server().admission.release(caller);
  answer_refusals(caller, !server().admission.holds(caller));
}

void
run_job(std::unique_ptr<PasswordJob> job)
{
  Server &s = server();
  job->uid = s.admission.uid_of(job->caller);
  auto done = std::move(job->done);
  job->done = [done = std::move(done)](PasswordJob &j)
  {
    done(j);
    release_password_call(j.caller);
  };
  if (s.admission.present(job->caller))
  {
    s.workers.push(std::move(job));
    return;
  }
  // The caller has left: no work, and the answer from an idle source, not
  // from inside the lane that is starting this job.
  job->clear.clear();
  set_error(&job->error, Error::failed, "the caller has left the bus");
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean
      {
        std::unique_ptr<PasswordJob> j(static_cast<PasswordJob *>(data));
        if (!server().stopping)
          j->done(*j);
        else
          (void)j.release();
        return G_SOURCE_REMOVE;
      },
      job.release(), nullptr);
}

gboolean
submit_change(Velmor *object, GDBusMethodInvocation *invocation, const char *user,
              const char *passwd, Apply apply)
{
  const bool hashes = passwd[0] != '\0';
  if (hashes && !admit_password_call(invocation))
    return TRUE;
  auto call = std::make_shared<Deferred>(object, invocation);
  auto clear = std::make_shared<Secret>(passwd);
  const std::string name = user;
  const bool queued
      = server().lanes.submit(name, { true,
                                      [call, clear, name, hashes, apply]() -> bool
                                      {
                                        if (!hashes)
                                        {
                                          apply(call->object, call->invocation, "");
                                          return true;
                                        }
                                        auto job = std::make_unique<PasswordJob>();
                                        job->caller = call->caller;
                                        job->clear = std::move(*clear);
                                        job->done = [call, name, apply](PasswordJob &j)
                                        {
                                          if (j.ok)
                                            apply(call->object, call->invocation, j.hash);
                                          else
                                            refuse(call->invocation, g_steal_pointer(&j.error));
                                          server().lanes.finish(name);
                                        };
                                        run_job(std::move(job));
                                        return false;
                                      } });
  if (!queued)
  {
    GError *error = nullptr;
    set_error(&error, Error::limit_exceeded,
              "more than %" G_GSIZE_FORMAT " calls on user %s are waiting; try again later",
              kMaxLaneCalls, user);
    refuse(call->invocation, error);
    if (hashes)
      release_password_call(call->caller);
  }
  return TRUE;
}

gboolean
in_user_lane(Velmor *object, GDBusMethodInvocation *invocation, const char *user, bool change,
             Serve serve)
{
  GError *error = nullptr;
  if (!check_name(user, "user", &error))
    return refuse(invocation, error);
  auto call = std::make_shared<Deferred>(object, invocation);
  if (!server().lanes.submit(user, { change,
                                     [call, serve]() -> bool
                                     {
                                       serve(call->object, call->invocation);
                                       return true;
                                     } }))
  {
    set_error(&error, Error::limit_exceeded,
              "more than %" G_GSIZE_FORMAT " calls on user %s are waiting; try again later",
              kMaxLaneCalls, user);
    refuse(call->invocation, error);
  }
  return TRUE;
}

namespace
{

// Returns FALSE (the next handler serves the call) unless the service is
// stopping; then the call is refused at once. Connected before every
// handler, as a generic closure, since the signals' arguments differ.
void
refuse_when_stopping(GClosure *, GValue *return_value, guint n_params, const GValue *params,
                     gpointer, gpointer)
{
  const bool stop = server().stopping && n_params >= 2;
  if (stop)
  {
    GDBusMethodInvocation *invocation = G_DBUS_METHOD_INVOCATION(g_value_get_object(&params[1]));
    g_dbus_method_invocation_return_error_literal(invocation, VELMOR_SERVICE_ERROR,
                                                  int(Error::failed), "the service is stopping");
  }
  if (return_value != nullptr)
    g_value_set_boolean(return_value, stop);
}

// A unique name that leaves the bus: its password work that has not started
// is dropped, and its slots are given back as each call is answered.
void
on_name_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                      GVariant *parameters, gpointer)
{
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  Server &s = server();
  if (name[0] != ':' || new_owner[0] != '\0' || s.stopping)
    return;
  s.uids.erase(name);
  answer_refusals(name);
  s.admission.left(name);
  for (auto &job : s.workers.take_queued(name))
  {
    job->clear.clear();
    set_error(&job->error, Error::failed, "the caller has left the bus");
    job->done(*job);
  }
}

} // namespace

void
connect_handlers(Velmor *skeleton, Model *model)
{
  Server &s = server();
  s.context = g_main_context_ref_thread_default();
  s.workers.start(s.context, CLAMP(g_get_num_processors(), 1u, kMaxWorkers));
  s.lists.start();
  for (gsize i = 0; i < kHandlerCount; i++)
  {
    GClosure *guard = g_closure_new_simple(sizeof(GClosure), nullptr);
    g_closure_set_marshal(guard, refuse_when_stopping);
    g_signal_connect_closure(skeleton, kHandlers[i].signal, guard, FALSE);
    g_signal_connect(skeleton, kHandlers[i].signal, kHandlers[i].handler, model);
  }
}

guint
watch_callers(GDBusConnection *connection)
{
  return g_dbus_connection_signal_subscribe(
      connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, nullptr,
      nullptr);
}

void
stop_serving()
{
  Server &s = server();
  s.stopping = true;
  while (!s.refusals.empty())
    answer_refusals(s.refusals.begin()->first);
  s.workers.stop();
  s.lists.stop();
}

} // namespace velmor_service
