// SPDX-License-Identifier: LGPL-2.1-or-later
// The list calls: GetUserList, GetGroupList, GetGroupListFull and
// GetDigestList answer with every user or group, megabytes at the limits.
// Each reply is made once per change of the model (Model::generation()) and
// kept; a list call on the main loop only takes a reference to it. A sender
// thread completes the calls, since GDBus serialises a reply in the thread
// that sends it, which for a reply of megabytes takes tens of milliseconds.
//
// A reply made before a change must not reach a client after the change's
// UserDatabaseUpdated, or a client that reads again on the signal keeps the
// old list. While such replies are queued, the signal and the answer to the
// change (which follows its signal) are queued behind them; otherwise they
// are sent at once. GDBus keeps the order in which messages are handed to a
// connection, from any thread.
#include "server.hpp"

namespace velmor_service
{

struct Lists::Reply
{
  gchar **names = nullptr;
  GVariant *gids = nullptr;    // GetGroupListFull only
  GVariant *members = nullptr; // GetGroupListFull only
  Reply() = default;
  ~Reply()
  {
    g_strfreev(names);
    if (gids != nullptr)
      g_variant_unref(gids);
    if (members != nullptr)
      g_variant_unref(members);
  }
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;
};

namespace
{

gchar **
names_of(const auto &items)
{
  gchar **v = g_new0(gchar *, items.size() + 1);
  gsize i = 0;
  for (const auto &item : items)
  {
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>)
      v[i++] = g_strdup(item.c_str());
    else
      v[i++] = g_strdup(item.first.c_str());
  }
  return v;
}

// GVariant's serialised form of an array of items of variable size ("as",
// "aas"): the items one after the other, then the end offset of each, as
// little-endian words of the smallest size that addresses the whole array.
// Written into one buffer, the members of a hundred thousand groups are one
// GVariant instead of one per name, which GLib would allocate, walk while it
// writes the message and free one by one.
class ArrayWriter
{
public:
  void
  add(const char *data, gsize size)
  {
    body_.append(data, size);
    ends_.push_back(body_.size());
  }
  // A string item: its bytes and the NUL.
  void
  add_string(const std::string &s)
  {
    add(s.c_str(), s.size() + 1);
  }
  std::string
  finish()
  {
    const gsize n = ends_.size(), body = body_.size();
    const gsize width = body + n <= G_MAXUINT8        ? 1
                        : body + 2 * n <= G_MAXUINT16 ? 2
                        : body + 4 * n <= G_MAXUINT32 ? 4
                                                      : 8;
    std::string out = std::move(body_);
    out.reserve(body + width * n);
    for (const gsize end : ends_)
      for (gsize byte = 0; byte < width; byte++)
        out.push_back(char((guint64(end) >> (8 * byte)) & 0xff));
    ends_.clear();
    return out;
  }

private:
  std::string body_;
  std::vector<gsize> ends_;
};

// The data is in normal form by construction (the items are valid names,
// NUL-terminated), so it is marked trusted: GLib would otherwise check the
// offsets again each time it takes an item out while writing the message,
// at a cost that grows faster than the array. One pass confirms it.
GVariant *
serialised(const GVariantType *type, std::string data)
{
  GBytes *bytes = g_bytes_new(data.data(), data.size());
  GVariant *v = g_variant_ref_sink(g_variant_new_from_bytes(type, bytes, TRUE));
  g_bytes_unref(bytes);
  if (!g_variant_is_normal_form(v))
    g_error("a serialised %s is not in normal form", g_variant_type_peek_string(type));
  return v;
}

// O(groups + memberships): every group carries its members.
void
make_full(const Model &model, Lists::Reply &reply)
{
  std::vector<gint32> gids;
  gids.reserve(model.groups().size());
  ArrayWriter members;
  for (const auto &[name, group] : model.groups())
  {
    gids.push_back(group.gid);
    ArrayWriter list;
    for (const std::string &member : group.members)
      list.add_string(member);
    const std::string item = list.finish();
    members.add(item.data(), item.size());
  }
  reply.names = names_of(model.groups());
  reply.gids = g_variant_ref_sink(
      g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, gids.data(), gids.size(), sizeof(gint32)));
  reply.members = serialised(G_VARIANT_TYPE("aas"), members.finish());
}

} // namespace

void
Lists::start()
{
  std::thread([this] { run(); }).detach();
}

void
Lists::answer(Kind kind, Velmor *object, GDBusMethodInvocation *invocation, const Model &model)
{
  if (kept_[kind] == nullptr || generation_[kind] != model.generation())
  {
    auto reply = std::make_shared<Reply>();
    switch (kind)
    {
    case users:
      reply->names = names_of(model.users());
      break;
    case groups:
      reply->names = names_of(model.groups());
      break;
    case groups_full:
      make_full(model, *reply);
      break;
    case digests:
      reply->names = names_of(model.digest_users());
      break;
    case kinds:
    case change:
      break;
    }
    kept_[kind] = std::move(reply);
    generation_[kind] = model.generation();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back({ kind, object, invocation, kept_[kind] });
  wake_.notify_one();
}

void
Lists::get_user_list(Velmor *object, GDBusMethodInvocation *invocation, const Model &model)
{
  answer(users, object, invocation, model);
}

void
Lists::get_group_list(Velmor *object, GDBusMethodInvocation *invocation, const Model &model)
{
  answer(groups, object, invocation, model);
}

void
Lists::get_group_list_full(Velmor *object, GDBusMethodInvocation *invocation, const Model &model)
{
  answer(groups_full, object, invocation, model);
}

void
Lists::get_digest_list(Velmor *object, GDBusMethodInvocation *invocation, const Model &model)
{
  answer(digests, object, invocation, model);
}

void
Lists::changed(Velmor *object, GDBusMethodInvocation *invocation, Complete complete)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_ && (sending_ || !queue_.empty()))
    {
      queue_.push_back({ change, object, invocation, nullptr, complete });
      wake_.notify_one();
      return;
    }
  }
  // Every list reply made before the change is on the connection already.
  velmor__emit_user_database_updated(object);
  complete(object, invocation);
}

void
Lists::run()
{
  for (;;)
  {
    Send s;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      // stop() answers what is queued.
      if (stopping_)
        return;
      s = std::move(queue_.front());
      queue_.pop_front();
      sending_ = busy_ = true;
    }
    GDBusConnection *connection
        = G_DBUS_CONNECTION(g_object_ref(g_dbus_method_invocation_get_connection(s.invocation)));
    if (s.kind != change)
      // What the main thread queued since the last flush (small answers)
      // goes out first, rather than behind this serialisation and write.
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    const Reply *r = s.reply.get();
    switch (s.kind)
    {
    case users:
      velmor__complete_get_user_list(s.object, s.invocation, r->names);
      break;
    case groups:
      velmor__complete_get_group_list(s.object, s.invocation, r->names);
      break;
    case groups_full:
      velmor__complete_get_group_list_full(s.object, s.invocation, r->names, r->gids, r->members);
      break;
    case digests:
      velmor__complete_get_digest_list(s.object, s.invocation, r->names);
      break;
    case change:
      velmor__emit_user_database_updated(s.object);
      s.complete(s.object, s.invocation);
      break;
    case kinds:
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sending_ = false;
    }
    // One reply at a time in the connection's queue: a later small reply
    // waits behind this one only, not behind every list sent meanwhile.
    if (s.kind != change)
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
    idle_.notify_all();
  }
}

void
Lists::stop()
{
  std::deque<Send> left;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Under the lock: the sender either sees the flag before it takes the
    // next Send, or is busy with it and this waits for that one send.
    stopping_ = true;
    wake_.notify_one();
    idle_.wait(lock, [this] { return !busy_; });
    left.swap(queue_);
  }
  for (Send &s : left)
    if (s.kind == change)
    {
      // The change is made: its signal and answer still go out, in order.
      velmor__emit_user_database_updated(s.object);
      s.complete(s.object, s.invocation);
    }
    else
      g_dbus_method_invocation_return_error_literal(s.invocation, VELMOR_SERVICE_ERROR,
                                                    int(Error::failed), "the service is stopping");
}

} // namespace velmor_service
