// SPDX-License-Identifier: LGPL-2.1-or-later
//
// In values that break the type mapping's rules (a NULL or invalid UTF-8
// string, a NULL string array or one with an invalid entry, a NULL time
// value) are refused by every family of client functions before anything is
// sent: GLib's precondition report naming the function, FALSE (or, for the
// asynchronous start, no callback), out locations untouched, and not one
// message on the bus, as a monitor of the whole bus sees it.
#include <harness.hpp>
#include <client_of_test_service.hpp>
#include <test_service.hpp>
#include <velmor_client.h>

#include "value_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/time.h>

using namespace velmor_test;

namespace
{

// Every message on the private bus, seen by a monitor connection of its own.
// What the monitor saw up to now is read by sending a marker and waiting for
// it, so no message that was sent before is missed.
class BusMonitor
{
public:
  BusMonitor()
  {
    GError *error = nullptr;
    monitor_ = new_connection(&error);
    EXPECT_NE(monitor_, nullptr) << message_of(error);
    marker_sender_ = new_connection(&error);
    EXPECT_NE(marker_sender_, nullptr) << message_of(error);
    if (monitor_ == nullptr || marker_sender_ == nullptr)
      return;
    g_dbus_connection_add_filter(monitor_, filter, this, nullptr);
    const gchar *no_rules[] = { nullptr };
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", no_rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << message_of(error);
    // Whatever the bus said about the monitor itself comes before this.
    seen_until_marker();
  }
  ~BusMonitor()
  {
    g_clear_object(&monitor_);
    g_clear_object(&marker_sender_);
  }
  BusMonitor(const BusMonitor &) = delete;
  BusMonitor &operator=(const BusMonitor &) = delete;

  // "TYPE member" of every message since the previous marker.
  std::vector<std::string>
  seen_until_marker()
  {
    std::string marker = "velmor.test.Marker" + std::to_string(++markers_);
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        marker_sender_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", marker.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    (void)reply;
    std::vector<std::string> before;
    spin_until(
        [&]
        {
          std::lock_guard<std::mutex> lock(mutex_);
          for (std::size_t i = 0; i < seen_.size(); i++)
            if (seen_[i] == "marker " + marker)
            {
              before.assign(seen_.begin(), seen_.begin() + i);
              seen_.erase(seen_.begin(), seen_.begin() + i + 1);
              return true;
            }
          return false;
        },
        5000);
    return before;
  }

private:
  static GDBusMessage *
  filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer user_data)
  {
    auto *self = static_cast<BusMonitor *>(user_data);
    if (!incoming)
      return message;
    GDBusMessageType type = g_dbus_message_get_message_type(message);
    const char *sender = g_dbus_message_get_sender(message);
    const char *member = g_dbus_message_get_member(message);
    GVariant *body = g_dbus_message_get_body(message);
    // The bus's own replies answer calls that are recorded themselves (and
    // the markers and BecomeMonitor, which are not the test's business).
    bool bus_reply = type != G_DBUS_MESSAGE_TYPE_METHOD_CALL && type != G_DBUS_MESSAGE_TYPE_SIGNAL
                     && g_strcmp0(sender, "org.freedesktop.DBus") == 0;
    if (!bus_reply)
    {
      std::string text = std::to_string(int(type)) + " " + (member != nullptr ? member : "");
      if (g_strcmp0(member, "NameHasOwner") == 0 && body != nullptr
          && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)")))
      {
        const gchar *name = nullptr;
        g_variant_get(body, "(&s)", &name);
        if (g_str_has_prefix(name, "velmor.test.Marker"))
          text = std::string("marker ") + name;
      }
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->seen_.push_back(text);
    }
    // A monitor must not answer the calls it sees: they go no further.
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection *monitor_ = nullptr;
  GDBusConnection *marker_sender_ = nullptr;
  int markers_ = 0;
  std::mutex mutex_; // guards seen_, written by GIO's worker thread
  std::vector<std::string> seen_;
};

// Out locations start as sentinels, so that any write shows.
constexpr gint kIntSentinel = -7777;
gchar kStrSentinel[] = "untouched";
gchar *kStrvSentinel[] = { kStrSentinel, nullptr };

struct Outs
{
  gint ret = kIntSentinel;
  gboolean flag = kIntSentinel;
  guint uid = 7777;
  gchar *str = kStrSentinel;
  gchar *str2 = kStrSentinel;
  gchar **strv = kStrvSentinel;

  bool
  untouched() const
  {
    return ret == kIntSentinel && flag == kIntSentinel && uid == 7777 && str == kStrSentinel
           && str2 == kStrSentinel && strv == kStrvSentinel;
  }
};

enum class Family
{
  start,    // the asynchronous call: no callback may come
  blocking, // the _sync call: FALSE
  one_shot  // the convenience layer: FALSE
};

struct RefusedCase
{
  const char *kind;
  Family family;
  const char *report; // the critical's text
  bool preset_error;  // the error location already holds an error, which must stay as it is
  // Makes the call; returns its result (TRUE for a start function).
  std::function<gboolean(Velmor *proxy, Outs &outs, GError **error, GAsyncReadyCallback callback,
                         gpointer user_data)>
      call;
};

const gchar kInvalid[] = "caf\xc3"; // cut in the middle of a two-byte sequence
const gchar *const kArgsWithInvalid[] = { "start", kInvalid, nullptr };
const gchar *const kGroupsWithInvalid[] = { "video", "\xff\xfe", nullptr };
const struct timeval kTime = { 1700000000, 0 };

// clang-format off
const RefusedCase kRefusedCases[] = {
  // Asynchronous start: reported, and the callback never comes.
  {"NULL string", Family::start, "velmor__call_remove_user: assertion 'username != NULL' failed", false,
   [](Velmor *p, Outs &, GError **, GAsyncReadyCallback cb, gpointer ud) { velmor__call_remove_user(p, nullptr, nullptr, cb, ud); return TRUE; }},
  {"invalid string", Family::start, "velmor__call_auth_user_basic: assertion 'g_utf8_validate (clear, -1, NULL)' failed", false,
   [](Velmor *p, Outs &, GError **, GAsyncReadyCallback cb, gpointer ud) { velmor__call_auth_user_basic(p, "alice", kInvalid, nullptr, cb, ud); return TRUE; }},
  {"NULL string array", Family::start, "velmor__call_iod: assertion 'arguments != NULL' failed", false,
   [](Velmor *p, Outs &, GError **, GAsyncReadyCallback cb, gpointer ud) { velmor__call_iod(p, nullptr, nullptr, cb, ud); return TRUE; }},
  {"string array with an invalid entry", Family::start, "velmor__call_digest: assertion 'g_utf8_validate (arguments[i], -1, NULL)' failed", false,
   [](Velmor *p, Outs &, GError **, GAsyncReadyCallback cb, gpointer ud) { velmor__call_digest(p, kArgsWithInvalid, nullptr, cb, ud); return TRUE; }},

  // Blocking calls: FALSE, outs untouched.
  {"NULL string", Family::blocking, "velmor__call_update_release_file_sync: assertion 'reset_string != NULL' failed", false,
   [](Velmor *p, Outs &, GError **e, GAsyncReadyCallback, gpointer) { return velmor__call_update_release_file_sync(p, nullptr, nullptr, e); }},
  {"NULL string, not the first", Family::blocking, "velmor__call_add_uid_user_sync: assertion 'comment != NULL' failed", false,
   [](Velmor *p, Outs &, GError **e, GAsyncReadyCallback, gpointer) { return velmor__call_add_uid_user_sync(p, "u", "pw", "users", "", nullptr, 1234, nullptr, e); }},
  {"invalid string", Family::blocking, "velmor__call_get_user_sync: assertion 'g_utf8_validate (username, -1, NULL)' failed", false,
   [](Velmor *p, Outs &o, GError **e, GAsyncReadyCallback, gpointer) { return velmor__call_get_user_sync(p, kInvalid, &o.flag, &o.str, &o.strv, &o.str2, &o.uid, nullptr, e); }},
  {"NULL string array", Family::blocking, "velmor__call_iod_sync: assertion 'arguments != NULL' failed", false,
   [](Velmor *p, Outs &o, GError **e, GAsyncReadyCallback, gpointer) { return velmor__call_iod_sync(p, nullptr, &o.ret, nullptr, e); }},
  {"string array with an invalid entry", Family::blocking, "velmor__call_add_system_user_sync: assertion 'g_utf8_validate (secondary_grps[i], -1, NULL)' failed", false,
   [](Velmor *p, Outs &, GError **e, GAsyncReadyCallback, gpointer) { return velmor__call_add_system_user_sync(p, "svc", "pw", "users", kGroupsWithInvalid, "/bin/sh", "", nullptr, e); }},

  // One-shot functions: FALSE, outs untouched, no proxy made.
  {"NULL string", Family::one_shot, "velmor_add_user: assertion 'passwd != NULL' failed", false,
   [](Velmor *, Outs &, GError **e, GAsyncReadyCallback, gpointer) { return velmor_add_user("u", nullptr, "users", "", "x", e); }},
  {"invalid string", Family::one_shot, "velmor_read_log_file: assertion 'g_utf8_validate (log_filename, -1, NULL)' failed", false,
   [](Velmor *, Outs &o, GError **e, GAsyncReadyCallback, gpointer) { return velmor_read_log_file(kInvalid, &o.str, e); }},
  {"NULL string array", Family::one_shot, "velmor_iod: assertion 'arguments != NULL' failed", false,
   [](Velmor *, Outs &, GError **e, GAsyncReadyCallback, gpointer) { return velmor_iod(nullptr, e); }},
  {"string array with an invalid entry", Family::one_shot, "velmor_digest: assertion 'g_utf8_validate (arguments[i], -1, NULL)' failed", false,
   [](Velmor *, Outs &, GError **e, GAsyncReadyCallback, gpointer) { return velmor_digest(kArgsWithInvalid, e); }},
  {"NULL time value", Family::one_shot, "velmor_set_time_of_day: assertion 'tv != NULL' failed", false,
   [](Velmor *, Outs &, GError **e, GAsyncReadyCallback, gpointer) { return velmor_set_time_of_day(nullptr, nullptr, e); }},
  {"NULL time value", Family::one_shot, "velmor_adj_time: assertion 'tv != NULL' failed", false,
   [](Velmor *, Outs &, GError **e, GAsyncReadyCallback, gpointer) { return velmor_adj_time(nullptr, &kTime, e); }},

  // An error location that already holds an error: GLib's report, and the
  // caller's error stays as it was (not freed, not replaced).
  {"preset error", Family::blocking, "velmor__call_check_user_sync: assertion 'error == NULL || *error == NULL' failed", true,
   [](Velmor *p, Outs &o, GError **e, GAsyncReadyCallback, gpointer) { return velmor__call_check_user_sync(p, "root", &o.flag, nullptr, e); }},
  {"preset error", Family::blocking, "velmor__call_remove_user_sync: assertion 'error == NULL || *error == NULL' failed", true,
   [](Velmor *p, Outs &, GError **e, GAsyncReadyCallback, gpointer) { return velmor__call_remove_user_sync(p, "nobody", nullptr, e); }},
  {"preset error", Family::blocking, "velmor__proxy_new_sync: assertion 'error == NULL || *error == NULL' failed", true,
   [](Velmor *p, Outs &, GError **e, GAsyncReadyCallback, gpointer) {
     return gboolean(velmor__proxy_new_sync(g_dbus_proxy_get_connection(G_DBUS_PROXY(p)), G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, nullptr, e) != nullptr); }},
  {"preset error", Family::blocking, "velmor__proxy_new_for_bus_sync: assertion 'error == NULL || *error == NULL' failed", true,
   [](Velmor *, Outs &, GError **e, GAsyncReadyCallback, gpointer) {
     return gboolean(velmor__proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, nullptr, e) != nullptr); }},
  {"preset error", Family::one_shot, "velmor_check_user: assertion 'error == NULL || *error == NULL' failed", true,
   [](Velmor *, Outs &o, GError **e, GAsyncReadyCallback, gpointer) { return velmor_check_user("root", &o.flag, e); }},
  {"preset error", Family::one_shot, "velmor_reboot: assertion 'error == NULL || *error == NULL' failed", true,
   [](Velmor *, Outs &, GError **e, GAsyncReadyCallback, gpointer) { return velmor_reboot(e); }},
  {"preset error", Family::one_shot, "velmor_set_time_of_day: assertion 'error == NULL || *error == NULL' failed", true,
   [](Velmor *, Outs &, GError **e, GAsyncReadyCallback, gpointer) { return velmor_set_time_of_day(&kTime, nullptr, e); }},
  {"preset error", Family::one_shot, "velmor_adj_time: assertion 'error == NULL || *error == NULL' failed", true,
   [](Velmor *, Outs &, GError **e, GAsyncReadyCallback, gpointer) { return velmor_adj_time(&kTime, nullptr, e); }},
};
// clang-format on

using RefusedInputsTest = ClientOfTestService;

} // namespace

TEST_F(RefusedInputsTest, EveryFamilyRefusesBrokenInValuesBeforeSendingAnything)
{
  BusMonitor monitor;
  for (const RefusedCase &c : kRefusedCases)
  {
    SCOPED_TRACE(std::string(c.kind) + ": " + c.report);
    Outs outs;
    GError *earlier = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");
    GError *error = c.preset_error ? earlier : nullptr;
    int callbacks = 0;
    GAsyncReadyCallback callback
        = [](GObject *, GAsyncResult *, gpointer data) { ++*static_cast<int *>(data); };
    gboolean result;
    {
      LogCapture logs;
      result = c.call(proxy, outs, &error, callback, &callbacks);
      EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL, c.report), 1u);
      EXPECT_EQ(logs.lines().size(), 1u);
    }
    if (c.family == Family::start)
      spin_for(50);
    else
      EXPECT_FALSE(result);
    EXPECT_EQ(callbacks, 0);
    if (c.preset_error)
    {
      EXPECT_EQ(error, earlier);
      EXPECT_TRUE(g_error_matches(earlier, G_IO_ERROR, G_IO_ERROR_FAILED));
      EXPECT_STREQ(earlier->message, "earlier");
    }
    else
    {
      EXPECT_EQ(error, nullptr) << message_of(error);
      g_clear_error(&error);
    }
    g_error_free(earlier);
    EXPECT_TRUE(outs.untouched());

    std::vector<std::string> seen = monitor.seen_until_marker();
    std::string joined;
    for (const std::string &s : seen)
      joined += s + "; ";
    EXPECT_TRUE(seen.empty()) << joined;
  }
  EXPECT_TRUE(service.calls().empty());

  // The monitor sees what is sent: a good call shows.
  gint ret = kIntSentinel;
  GError *error = nullptr;
  ASSERT_TRUE(velmor__call_reboot_sync(proxy, &ret, nullptr, &error)) << message_of(error);
  EXPECT_FALSE(monitor.seen_until_marker().empty());
}

namespace
{

// Keeps the result of an asynchronous start.
void
keep_result(GObject *, GAsyncResult *res, gpointer data)
{
  *static_cast<GAsyncResult **>(data) = G_ASYNC_RESULT(g_object_ref(res));
}

GAsyncResult *
result_of_check_user(Velmor *proxy)
{
  GAsyncResult *result = nullptr;
  velmor__call_check_user(proxy, "root", nullptr, keep_result, &result);
  spin_until([&] { return result != nullptr; });
  return result;
}

// One row per finish function: the start that gives it a result, and the
// finish itself, TRUE when it produced anything.
struct FinishCase
{
  const char *report;
  void (*start)(Velmor *proxy, GAsyncResult **result);
  gboolean (*finish)(Velmor *proxy, GAsyncResult *result, gboolean *exists, GError **error);
};

gboolean
produced(Velmor *proxy)
{
  if (proxy == nullptr)
    return FALSE;
  g_object_unref(proxy);
  return TRUE;
}

// clang-format off
const FinishCase kFinishCases[] = {
  {"velmor__call_check_user_finish: assertion 'error == NULL || *error == NULL' failed",
   [](Velmor *p, GAsyncResult **r) { velmor__call_check_user(p, "root", nullptr, keep_result, r); },
   [](Velmor *p, GAsyncResult *r, gboolean *exists, GError **e) { return velmor__call_check_user_finish(p, exists, r, e); }},
  {"velmor__proxy_new_finish: assertion 'error == NULL || *error == NULL' failed",
   [](Velmor *p, GAsyncResult **r) { velmor__proxy_new(g_dbus_proxy_get_connection(G_DBUS_PROXY(p)), G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, nullptr, keep_result, r); },
   [](Velmor *, GAsyncResult *r, gboolean *, GError **e) { return produced(velmor__proxy_new_finish(r, e)); }},
  {"velmor__proxy_new_for_bus_finish: assertion 'error == NULL || *error == NULL' failed",
   [](Velmor *, GAsyncResult **r) { velmor__proxy_new_for_bus(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, nullptr, keep_result, r); },
   [](Velmor *, GAsyncResult *r, gboolean *, GError **e) { return produced(velmor__proxy_new_for_bus_finish(r, e)); }},
};
// clang-format on

} // namespace

// A finish function keeps GLib's rule too; the result stays unread.
TEST_F(RefusedInputsTest, EveryFinishFunctionRefusesASetErrorLocation)
{
  for (const FinishCase &c : kFinishCases)
  {
    SCOPED_TRACE(c.report);
    GAsyncResult *result = nullptr;
    c.start(proxy, &result);
    ASSERT_TRUE(spin_until([&] { return result != nullptr; }));
    GError *earlier = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");
    GError *error = earlier;
    gboolean exists = 77;
    {
      LogCapture logs;
      EXPECT_FALSE(c.finish(proxy, result, &exists, &error));
      EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL, c.report), 1u);
      EXPECT_EQ(logs.lines().size(), 1u);
    }
    EXPECT_EQ(error, earlier);
    EXPECT_STREQ(earlier->message, "earlier");
    EXPECT_EQ(exists, 77);
    g_error_free(earlier);
    g_object_unref(result);
  }
}

namespace
{

struct WrongReplyCase
{
  const char *method;
  const char *reply;   // what the service answers
  const char *message; // a glob
  // Makes the call, blocking or through the finish function.
  std::function<gboolean(Velmor *proxy, Outs &outs, GError **error)> call;
};

// clang-format off
const WrongReplyCase kWrongReplies[] = {
  {"CheckUser", "('yes',)", "Method “*CheckUser” returned type “(s)”, but expected “(b)”",
   [](Velmor *p, Outs &o, GError **e) { return velmor__call_check_user_sync(p, "root", &o.flag, nullptr, e); }},
  {"CheckUser", "('yes',)", "Method “*CheckUser” returned type “(s)”, but expected “(b)”",
   [](Velmor *p, Outs &o, GError **e) {
     g_autoptr(GAsyncResult) result = result_of_check_user(p);
     return velmor__call_check_user_finish(p, &o.flag, result, e); }},
  {"GetUser", "(true, 'users', ['video'], 'x')", "Method “*GetUser” returned type “(bsass)”, but expected “(bsassu)”",
   [](Velmor *p, Outs &o, GError **e) { return velmor__call_get_user_sync(p, "root", &o.flag, &o.str, &o.strv, &o.str2, &o.uid, nullptr, e); }},
  // A method without out values requires the empty reply.
  {"RemoveUser", "(7,)", "Method “*RemoveUser” returned type “(i)”, but expected “()”",
   [](Velmor *p, Outs &, GError **e) { return velmor__call_remove_user_sync(p, "alice", nullptr, e); }},
};
// clang-format on

} // namespace

// Whatever the proxy's interface info, a reply of another type than the
// method's is an error, with the outs untouched: GDBusProxy checks only while
// it has the info, which a host may clear.
TEST_F(RefusedInputsTest, ARepliesOfTheWrongTypeIsAnErrorWithOrWithoutInterfaceInfo)
{
  for (bool with_info : { true, false })
    for (const WrongReplyCase &c : kWrongReplies)
    {
      SCOPED_TRACE(std::string(c.message) + (with_info ? ", with info" : ", without info"));
      g_dbus_proxy_set_interface_info(G_DBUS_PROXY(proxy),
                                      with_info ? velmor__interface_info() : nullptr);
      service.answer_tuple(c.method, c.reply);
      Outs outs;
      GError *error = nullptr;
      EXPECT_FALSE(c.call(proxy, outs, &error));
      EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT))
          << message_of(error);
      // GDBusProxy's own check, while it has the info, names the method
      // with its interface on some paths.
      EXPECT_TRUE(g_pattern_match_simple(c.message, message_of(error))) << message_of(error);
      g_clear_error(&error);
      EXPECT_TRUE(outs.untouched());
      service.answer_canned(c.method);
    }
}

// Valid values at the edges of the rules pass: empty strings, empty arrays,
// and text beyond ASCII.
TEST_F(RefusedInputsTest, ValidValuesAtTheEdgesOfTheRulesAreSent)
{
  const gchar *const empty[] = { nullptr };
  const gchar *const text[] = { "caf\xc3\xa9", "\xe2\x9c\x93", "", nullptr };
  GError *error = nullptr;
  LogCapture logs;
  EXPECT_TRUE(velmor__call_update_release_file_sync(proxy, "", nullptr, &error))
      << message_of(error);
  gint ret = kIntSentinel;
  EXPECT_TRUE(velmor__call_iod_sync(proxy, empty, &ret, nullptr, &error)) << message_of(error);
  EXPECT_TRUE(velmor__call_iod_sync(proxy, text, &ret, nullptr, &error)) << message_of(error);
  EXPECT_TRUE(velmor_update_release_file("caf\xc3\xa9", &error)) << message_of(error);
  EXPECT_EQ(logs.count_matching(G_LOG_LEVEL_CRITICAL, "*"), 0u);

  std::vector<ReceivedCall> calls = service.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].args, "(['café', '✓', ''],)");
  EXPECT_EQ(calls[3].args, "('café',)");
}

// The check's fast path reads words; it must agree with GLib's decoder for a
// bad byte, a character beyond ASCII or a cut sequence at every position of
// strings around the word size.
TEST(Utf8Check, AgreesWithGLibAtEveryPositionAndLength)
{
  const char *const inserts[] = { "\xff",
                                  "\x80",
                                  "\xc3",
                                  "\xc3\xa9",
                                  "\xe2\x9c\x93",
                                  "\xed\xa0\x80",
                                  "\xf0\x9f\x98\x80",
                                  "\xf4\x90\x80\x80" };
  for (std::size_t length = 0; length <= 24; length++)
    for (std::size_t at = 0; at <= length; at++)
      for (const char *insert : inserts)
      {
        std::string text(length, 'a');
        text.insert(at, insert);
        SCOPED_TRACE(testing::Message() << "length " << length << ", at " << at);
        EXPECT_EQ(velmor::is_utf8(text.c_str()), bool(g_utf8_validate(text.c_str(), -1, nullptr)));
      }
}
