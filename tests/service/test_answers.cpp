// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A call is answered once, and never with a placeholder. Through the
// library's completions nothing a handler does hurts the service: a second
// answer is refused and reported with the handle signal's name, and no
// reference that the handler did not give is spent. Handlers that answer
// through GIO are held to GIO's rule, and the service then serves as a
// hand-written GDBus service would: without stalls and without growth,
// whatever the connection (in-thread dispatch, peer to peer, a peer that
// never reads, a filter that copies replies, a connection that closes).
#include "client_of_test_service.hpp"
#include "harness.hpp"
#include "running_on_valgrind.hpp"
#include "test_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace velmor_test;

namespace
{

typedef gboolean (*Handler)(Velmor *, GDBusMethodInvocation *, gpointer);

// Generous: only tells a hang from progress.
int
hang_bound_ms()
{
  return RUNNING_ON_VALGRIND ? 600000 : 120000;
}

// ---------------------------------------------------------------------------
// The invocations that handlers saw: counted when a handler gets one and
// again when it is finalised, with the thread that finalised it.

struct Lives
{
  std::atomic<int> handled{ 0 };
  std::atomic<int> alive{ 0 };
  std::atomic<int> in_gdbus_worker{ 0 };
  void
  reset()
  {
    handled = 0;
    alive = 0;
    in_gdbus_worker = 0;
  }
};
Lives g_lives;

void
invocation_finalized(gpointer data, GObject *)
{
  Lives *lives = static_cast<Lives *>(data);
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  if (g_str_equal(name, "gdbus"))
    lives->in_gdbus_worker++;
  lives->alive--;
}

void
watch(GDBusMethodInvocation *invocation)
{
  g_lives.alive++;
  g_lives.handled++;
  g_object_weak_ref(G_OBJECT(invocation), invocation_finalized, &g_lives);
}

void
return_busy(GDBusMethodInvocation *invocation)
{
  g_dbus_method_invocation_return_dbus_error(invocation, VELMOR_SERVICE_NAME ".Error.Busy", "busy");
}

class AnswersTest : public ClientOfTestService
{
protected:
  void
  SetUp() override
  {
    ClientOfTestService::SetUp();
    g_lives.reset();
  }

  // The fixture's own handler declines the method; handler serves it.
  gulong
  serve_with(const char *method, const char *signal, Handler handler, gpointer data = nullptr)
  {
    service.answer_decline(method);
    gulong id = 0;
    service.run_in_service(
        [&] { id = g_signal_connect(service.skeleton(), signal, G_CALLBACK(handler), data); });
    return id;
  }
  void
  stop_serving(const char *method, gulong id)
  {
    service.run_in_service([&] { g_signal_handler_disconnect(service.skeleton(), id); });
    service.answer_canned(method);
  }

  // A call with the method's sample in values.
  GVariant *
  call(const char *method, GError **error)
  {
    return g_dbus_connection_call_sync(client, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
                                       VELMOR_SERVICE_NAME, method, sample_in(method), nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
  }
  static GVariant *
  sample_in(const char *method)
  {
    const char *in = "()";
    for (const SampleCall &sample : kSampleCalls)
      if (g_str_equal(sample.method, method))
        in = sample.in;
    return g_variant_new_parsed(in);
  }

  // What a client gets: the reply printed, or the error's D-Bus name.
  std::string
  outcome(const char *method)
  {
    GError *error = nullptr;
    GVariant *reply = call(method, &error);
    if (reply == nullptr)
    {
      g_autofree gchar *name = g_dbus_error_get_remote_error(error);
      g_error_free(error);
      return name != nullptr ? name : "(no remote error)";
    }
    g_autofree gchar *text = g_variant_print(reply, FALSE);
    g_variant_unref(reply);
    return text;
  }
};

// ---------------------------------------------------------------------------
// Whatever a handler does through the library's completions, the library
// reads no freed invocation, drops no reference it does not own, and sends
// no second answer. A row is a script of what the handler does:
//   o  velmor__complete_reboot (with 7, then 8, ...)
//   g  g_dbus_method_invocation_return_dbus_error (...Error.Busy), once
// during the emission, then later (from the service's main loop, or from a
// thread of its own), with or without a reference of the handler's own that
// it drops 300 ms after the call.

struct Script
{
  const char *what;
  bool own_ref;
  const char *during;
  gboolean returns;
  const char *later; // run 50 ms after the call
  bool later_in_thread;
  const char *client_gets; // the first answer, and only that
  guint replies;           // replies that leave the service's connection
  const char *critical;    // a glob, or NULL for none
};

struct ScriptRun
{
  const Script *script;
  Velmor *object;
  GDBusMethodInvocation *invocation;
  gint next_value;
  std::atomic<bool> done{ false };
};

void
run_steps(ScriptRun *run, const char *steps)
{
  for (const char *step = steps; *step != '\0'; step++)
    if (*step == 'o')
      velmor__complete_reboot(run->object, run->invocation, run->next_value++);
    else
      return_busy(run->invocation);
}

gboolean
finish_script(gpointer data)
{
  ScriptRun *run = static_cast<ScriptRun *>(data);
  if (run->script->own_ref)
    g_object_unref(run->invocation);
  run->done = true;
  return G_SOURCE_REMOVE;
}

void
in_service_after(guint ms, GSourceFunc fn, gpointer data)
{
  GSource *source = g_timeout_source_new(ms);
  g_source_set_callback(source, fn, data, nullptr);
  g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
}

gboolean
run_later(gpointer data)
{
  ScriptRun *run = static_cast<ScriptRun *>(data);
  if (run->script->later_in_thread)
    g_thread_join(g_thread_new(
        "late-answer",
        [](gpointer d) -> gpointer
        {
          ScriptRun *r = static_cast<ScriptRun *>(d);
          run_steps(r, r->script->later);
          return nullptr;
        },
        run));
  else
    run_steps(run, run->script->later);
  return G_SOURCE_REMOVE;
}

gboolean
scripted_handler(Velmor *object, GDBusMethodInvocation *invocation, gpointer data)
{
  ScriptRun *run = static_cast<ScriptRun *>(data);
  watch(invocation);
  run->object = object;
  run->invocation = invocation;
  run->next_value = 7;
  if (run->script->own_ref)
    g_object_ref(invocation);
  run_steps(run, run->script->during);
  if (*run->script->later != '\0')
    in_service_after(50, run_later, run);
  in_service_after(300, finish_script, run);
  return run->script->returns;
}

const char kBusy[] = VELMOR_SERVICE_NAME ".Error.Busy";
const char kUnknown[] = "org.freedesktop.DBus.Error.UnknownMethod";
const char kFalse[]
    = "A handler of \"handle-reboot\" answered the call of Reboot and returned FALSE*";
const char kRefused[] = "velmor__complete_reboot: the call of Reboot was already answered; a "
                        "handler of \"handle-reboot\" must complete a call exactly once";

// clang-format off
const Script kScripts[] = {
  // what                                     own    during ret    later  thread client  n  critical
  {"declines",                                false, "",    FALSE, "",    false, kUnknown, 1, nullptr},
  {"completes",                               false, "o",   TRUE,  "",    false, "(7,)",   1, nullptr},
  {"answers through GIO",                     false, "g",   TRUE,  "",    false, kBusy,    1, nullptr},
  {"own ref, answers through GIO",            true,  "g",   TRUE,  "",    false, kBusy,    1, nullptr},
  {"own ref, answers through GIO later",      true,  "",    TRUE,  "g",   false, kBusy,    1, nullptr},
  {"completes later",                         false, "",    TRUE,  "o",   false, "(7,)",   1, nullptr},
  {"completes later from a thread",           false, "",    TRUE,  "o",   true,  "(7,)",   1, nullptr},
  {"completes, returns FALSE",                false, "o",   FALSE, "",    false, "(7,)",   1, kFalse},
  {"own ref, completes, returns FALSE",       true,  "o",   FALSE, "",    false, "(7,)",   1, kFalse},
  {"completes twice",                         false, "oo",  TRUE,  "",    false, "(7,)",   1, kRefused},
  {"completes twice, returns FALSE",          false, "oo",  FALSE, "",    false, "(7,)",   1, kRefused},
  {"completes three times",                   false, "ooo", TRUE,  "",    false, "(7,)",   1, kRefused},
  {"own ref, completes three times",          true,  "ooo", TRUE,  "",    false, "(7,)",   1, kRefused},
  {"own ref, completes, again later",         true,  "o",   TRUE,  "o",   false, "(7,)",   1, kRefused},
  {"own ref, completes, twice from a thread", true,  "o",   TRUE,  "oo",  true,  "(7,)",   1, kRefused},
  {"own ref, three times later",              true,  "",    TRUE,  "ooo", false, "(7,)",   1, kRefused},
  {"own ref, three times from a thread",      true,  "",    TRUE,  "ooo", true,  "(7,)",   1, kRefused},
};
// clang-format on

struct ReplyCounter
{
  std::atomic<guint> replies{ 0 };
  std::string destination;
};

GDBusMessage *
count_replies(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
{
  ReplyCounter *counter = static_cast<ReplyCounter *>(data);
  GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (!incoming && (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)
      && g_strcmp0(g_dbus_message_get_destination(message), counter->destination.c_str()) == 0)
    counter->replies++;
  return message;
}

} // namespace

TEST_F(AnswersTest, ThroughTheCompletionsAHandlerGetsOneAnswerOutAndTheLibraryStaysSafe)
{
  ReplyCounter counter;
  counter.destination = g_dbus_connection_get_unique_name(client);
  guint filter
      = g_dbus_connection_add_filter(service.connection(), count_replies, &counter, nullptr);
  for (const Script &script : kScripts)
  {
    SCOPED_TRACE(script.what);
    ScriptRun run;
    run.script = &script;
    gulong id = serve_with("Reboot", "handle-reboot", scripted_handler, &run);
    {
      LogCapture logs;
      counter.replies = 0;
      EXPECT_EQ(outcome("Reboot"), script.client_gets);
      EXPECT_TRUE(spin_until([&] { return run.done.load(); }));
      // Whatever is still on its way leaves before the count is read.
      service.run_in_service(
          [&] { g_dbus_connection_flush_sync(service.connection(), nullptr, nullptr); });
      EXPECT_EQ(counter.replies.load(), script.replies);
      EXPECT_TRUE(spin_until([] { return g_lives.alive == 0; })) << g_lives.alive << " alive";
      if (script.critical != nullptr)
        EXPECT_GE(logs.count_matching(G_LOG_LEVEL_CRITICAL, script.critical), 1u)
            << script.critical;
      else
        EXPECT_EQ(logs.count_matching(G_LOG_LEVEL_CRITICAL, "*"), 0u);
    }
    stop_serving("Reboot", id);
    // The service goes on serving, this method and others.
    EXPECT_EQ(outcome("Reboot"), "(0,)");
    EXPECT_EQ(outcome("ReadSerno"), "('VM-000123',)");
  }
  g_dbus_connection_remove_filter(service.connection(), filter);
  EXPECT_EQ(g_lives.in_gdbus_worker, 0);
}

namespace
{

// ---------------------------------------------------------------------------
// Connections and dispatch modes, each for many calls. Every row: all calls
// come back (a reply, or an error once the connection is gone), every
// invocation a handler saw is finalised by the end, and none of them in
// GDBus's worker thread.

gboolean
answer_through_gio(Velmor *, GDBusMethodInvocation *invocation, gpointer)
{
  watch(invocation);
  return_busy(invocation);
  return TRUE;
}

gboolean
emit_then_complete(Velmor *object, GDBusMethodInvocation *invocation, gpointer)
{
  watch(invocation);
  velmor__emit_user_database_updated(object);
  velmor__complete_reboot(object, invocation, 0);
  return TRUE;
}

gboolean
complete_once(Velmor *object, GDBusMethodInvocation *invocation, gpointer)
{
  watch(invocation);
  velmor__complete_reboot(object, invocation, 0);
  return TRUE;
}

gboolean
complete_twice(Velmor *object, GDBusMethodInvocation *invocation, gpointer)
{
  watch(invocation);
  velmor__complete_reboot(object, invocation, 0);
  velmor__complete_reboot(object, invocation, 1);
  return TRUE;
}

gboolean
close_then_complete(Velmor *object, GDBusMethodInvocation *invocation, gpointer)
{
  watch(invocation);
  g_dbus_connection_close(g_dbus_method_invocation_get_connection(invocation), nullptr, nullptr,
                          nullptr);
  velmor__complete_reboot(object, invocation, 0);
  return TRUE;
}

// A big reply to a peer that does not read it stays queued in the service.
gboolean
answer_big_through_gio(Velmor *, GDBusMethodInvocation *invocation, gpointer)
{
  watch(invocation);
  g_autofree gchar *text = g_strnfill(1 << 20, 'x');
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text));
  return TRUE;
}

// Replaces every reply the service sends with a copy, as GIO documents for
// a filter that changes messages.
GDBusMessage *
copy_replies(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer)
{
  GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (incoming || (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR))
    return message;
  GDBusMessage *copy = g_dbus_message_copy(message, nullptr);
  g_object_unref(message);
  return copy;
}

// Makes n asynchronous Reboot calls on connection, `window` in flight at a
// time, and iterates this thread's context until all came back. Returns how
// many came back.
guint
call_many(GDBusConnection *connection, const char *destination, guint n, guint window)
{
  struct Calls
  {
    GDBusConnection *connection;
    const char *destination;
    guint n, started = 0, back = 0;
    static void
    start(Calls *c)
    {
      c->started++;
      g_dbus_connection_call(c->connection, c->destination, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME,
                             "Reboot", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, done,
                             c);
    }
    static void
    done(GObject *source, GAsyncResult *result, gpointer data)
    {
      Calls *c = static_cast<Calls *>(data);
      GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
      if (reply != nullptr)
        g_variant_unref(reply);
      c->back++;
      if (c->started < c->n)
        start(c);
    }
  } calls{ connection, destination, n };
  for (guint i = 0; i < MIN(window, n); i++)
    Calls::start(&calls);
  spin_until([&] { return calls.back == calls.n; }, hang_bound_ms());
  return calls.back;
}

// Sends n Reboot calls as raw messages, serials reused from a small set
// while earlier calls with them are pending; flags for each message.
void
send_raw_calls(GDBusConnection *connection, const char *destination, guint n,
               GDBusMessageFlags flags, bool reuse_serials)
{
  for (guint i = 0; i < n; i++)
  {
    GDBusMessage *message = g_dbus_message_new_method_call(destination, VELMOR_OBJECT_PATH,
                                                           VELMOR_SERVICE_NAME, "Reboot");
    g_dbus_message_set_flags(message, flags);
    GDBusSendMessageFlags send = G_DBUS_SEND_MESSAGE_FLAGS_NONE;
    if (reuse_serials)
    {
      g_dbus_message_set_serial(message, 1 + i % 4);
      send = G_DBUS_SEND_MESSAGE_FLAGS_PRESERVE_SERIAL;
    }
    EXPECT_TRUE(g_dbus_connection_send_message(connection, message, send, nullptr, nullptr));
    g_object_unref(message);
  }
}

struct IncomingReplies
{
  std::atomic<guint> count{ 0 };
};

GDBusMessage *
count_incoming_replies(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
{
  GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (incoming && (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR))
    static_cast<IncomingReplies *>(data)->count++;
  return message;
}

GIOStream *
stream_of(int fd)
{
  GSocket *socket = g_socket_new_from_fd(fd, nullptr);
  EXPECT_NE(socket, nullptr);
  GSocketConnection *connection = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  return G_IO_STREAM(connection);
}

// The service's end of a peer-to-peer connection over a socket pair, its
// authentication started; the other end is *peer_fd. Call finish_server().
struct ServerEnd
{
  GDBusConnection *connection = nullptr;
  bool done = false;
};

void
start_server(int fd, ServerEnd *end)
{
  GIOStream *stream = stream_of(fd);
  g_autofree gchar *guid = g_dbus_generate_guid();
  // GIO authenticates in a thread of its own; the callback comes here.
  g_dbus_connection_new(
      stream, guid, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER, nullptr, nullptr,
      [](GObject *, GAsyncResult *result, gpointer data)
      {
        ServerEnd *e = static_cast<ServerEnd *>(data);
        GError *error = nullptr;
        e->connection = g_dbus_connection_new_finish(result, &error);
        EXPECT_NE(e->connection, nullptr) << message_of(error);
        g_clear_error(&error);
        e->done = true;
      },
      end);
  g_object_unref(stream);
}

GDBusConnection *
finish_server(ServerEnd *end)
{
  EXPECT_TRUE(spin_until([&] { return end->done; }, hang_bound_ms()));
  return end->connection;
}

// A peer-to-peer pair: the service's end and a GDBus client's end.
void
peer_pair(GDBusConnection **service_end, GDBusConnection **peer)
{
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ServerEnd end;
  start_server(fds[0], &end);
  GIOStream *stream = stream_of(fds[1]);
  GError *error = nullptr;
  *peer = g_dbus_connection_new_sync(stream, nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                     nullptr, nullptr, &error);
  EXPECT_NE(*peer, nullptr) << message_of(error);
  g_clear_error(&error);
  g_object_unref(stream);
  *service_end = finish_server(&end);
}

bool
write_all(int fd, const void *data, size_t size)
{
  const char *p = static_cast<const char *>(data);
  while (size > 0)
  {
    ssize_t n = write(fd, p, size);
    if (n <= 0)
      return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// A peer that authenticates by hand and then never reads: its end of the
// socket stays open, unread, until the returned fd is closed.
int
peer_that_never_reads(GDBusConnection **service_end)
{
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ServerEnd end;
  start_server(fds[0], &end);
  int fd = fds[1];
  std::string auth = std::string(1, '\0') + "AUTH EXTERNAL ";
  for (char c : std::to_string(getuid()))
  {
    char two[3];
    g_snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    auth += two;
  }
  auth += "\r\n";
  EXPECT_TRUE(write_all(fd, auth.data(), auth.size()));
  std::string line;
  char c;
  while (line.size() < 256 && read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  EXPECT_TRUE(g_str_has_prefix(line.c_str(), "OK ")) << line;
  EXPECT_TRUE(write_all(fd, "BEGIN\r\n", 7));
  *service_end = finish_server(&end);
  return fd;
}

// Writes a ReadLogFile call with serial to the socket, as its peer would.
void
write_call(int fd, guint32 serial)
{
  GDBusMessage *message = g_dbus_message_new_method_call(nullptr, VELMOR_OBJECT_PATH,
                                                         VELMOR_SERVICE_NAME, "ReadLogFile");
  g_dbus_message_set_body(message, g_variant_new("(s)", "messages"));
  g_dbus_message_set_serial(message, serial);
  gsize size = 0;
  guchar *blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  EXPECT_TRUE(write_all(fd, blob, size));
  g_free(blob);
  g_object_unref(message);
}

struct Scene;
typedef void (*Play)(Scene &scene, guint n);

struct Scene
{
  TestService &service;
  GDBusConnection *client;

  void
  export_on(GDBusConnection *connection)
  {
    service.run_in_service(
        [&]
        {
          GError *error = nullptr;
          EXPECT_TRUE(
              g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(service.skeleton()),
                                               connection, VELMOR_OBJECT_PATH, &error))
              << message_of(error);
          g_clear_error(&error);
        });
  }
  void
  unexport_from(GDBusConnection *connection)
  {
    service.run_in_service(
        [&]
        {
          g_dbus_interface_skeleton_unexport_from_connection(
              G_DBUS_INTERFACE_SKELETON(service.skeleton()), connection);
        });
  }
  void
  set_flags(GDBusInterfaceSkeletonFlags flags)
  {
    service.run_in_service(
        [&] {
          g_dbus_interface_skeleton_set_flags(G_DBUS_INTERFACE_SKELETON(service.skeleton()), flags);
        });
  }
};

void
in_thread(Scene &scene, guint n)
{
  scene.set_flags(G_DBUS_INTERFACE_SKELETON_FLAGS_HANDLE_METHOD_INVOCATIONS_IN_THREAD);
  EXPECT_EQ(call_many(scene.client, VELMOR_SERVICE_NAME, n, 64), n);
  scene.set_flags(G_DBUS_INTERFACE_SKELETON_FLAGS_NONE);
}

void
no_reply_expected(Scene &scene, guint n)
{
  send_raw_calls(scene.client, VELMOR_SERVICE_NAME, n, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED,
                 false);
  EXPECT_TRUE(spin_until([&] { return g_lives.handled == int(n); }, hang_bound_ms()));
}

void
peer_to_peer_reused_serials(Scene &scene, guint n)
{
  GDBusConnection *service_end = nullptr, *peer = nullptr;
  peer_pair(&service_end, &peer);
  ASSERT_NE(service_end, nullptr);
  ASSERT_NE(peer, nullptr);
  scene.export_on(service_end);
  IncomingReplies replies;
  guint filter = g_dbus_connection_add_filter(peer, count_incoming_replies, &replies, nullptr);
  send_raw_calls(peer, nullptr, n, G_DBUS_MESSAGE_FLAGS_NONE, true);
  EXPECT_TRUE(spin_until([&] { return replies.count == n; }, hang_bound_ms()))
      << replies.count << " of " << n;
  g_dbus_connection_remove_filter(peer, filter);
  scene.unexport_from(service_end);
  g_dbus_connection_close_sync(peer, nullptr, nullptr);
  g_object_unref(peer);
  g_object_unref(service_end);
}

void
beside_a_peer_that_never_reads(Scene &scene, guint n)
{
  GDBusConnection *service_end = nullptr, *peer = nullptr, *stuck_end = nullptr;
  peer_pair(&service_end, &peer);
  ASSERT_NE(service_end, nullptr);
  scene.export_on(service_end);
  int stuck = peer_that_never_reads(&stuck_end);
  ASSERT_NE(stuck_end, nullptr);
  scene.export_on(stuck_end);
  // Eight replies of 1 MiB: far more than the socket holds.
  constexpr guint kStuckCalls = 8;
  for (guint i = 0; i < kStuckCalls; i++)
    write_call(stuck, i + 1);
  EXPECT_TRUE(spin_until([&] { return g_lives.handled == int(kStuckCalls); }, hang_bound_ms()));
  // The other peer is served all the same.
  EXPECT_EQ(call_many(peer, nullptr, n, 64), n);
  close(stuck);
  scene.unexport_from(stuck_end);
  scene.unexport_from(service_end);
  g_dbus_connection_close_sync(peer, nullptr, nullptr);
  g_object_unref(peer);
  g_object_unref(service_end);
  g_object_unref(stuck_end);
}

void
with_a_filter_that_copies_replies(Scene &scene, guint n)
{
  guint filter
      = g_dbus_connection_add_filter(scene.service.connection(), copy_replies, nullptr, nullptr);
  EXPECT_EQ(call_many(scene.client, VELMOR_SERVICE_NAME, n, 64), n);
  g_dbus_connection_remove_filter(scene.service.connection(), filter);
}

// Ten calls in flight on each connection; the first handler to run closes it.
void
closed_during_the_emission(Scene &scene, guint n)
{
  for (guint round = 0; round < n / 10; round++)
  {
    GDBusConnection *service_end = nullptr, *peer = nullptr;
    peer_pair(&service_end, &peer);
    ASSERT_NE(service_end, nullptr);
    ASSERT_NE(peer, nullptr);
    scene.export_on(service_end);
    EXPECT_EQ(call_many(peer, nullptr, 10, 10), 10u);
    scene.unexport_from(service_end);
    g_object_unref(peer);
    g_object_unref(service_end);
  }
}

struct SceneRow
{
  const char *what;
  Handler handler; // of Reboot
  Play play;
  bool every_call_handled; // false where a closed connection drops calls
};

// clang-format off
const SceneRow kSceneRows[] = {
  {"in-thread dispatch, answers through GIO", answer_through_gio, in_thread, true},
  {"in-thread dispatch, emits then completes", emit_then_complete, in_thread, true},
  {"no reply expected, answers through GIO", answer_through_gio, no_reply_expected, true},
  {"no reply expected, completes twice", complete_twice, no_reply_expected, true},
  {"peer to peer, reused serials, GIO", answer_through_gio, peer_to_peer_reused_serials, true},
  {"peer to peer, reused serials, completes", complete_once, peer_to_peer_reused_serials, true},
  {"beside a peer that never reads, GIO", answer_through_gio, beside_a_peer_that_never_reads, false},
  {"a filter that copies replies, completes", complete_once, with_a_filter_that_copies_replies, true},
  {"a filter that copies replies, GIO", answer_through_gio, with_a_filter_that_copies_replies, true},
  {"connection closed during the emission", close_then_complete, closed_during_the_emission, false},
};
// clang-format on

} // namespace

TEST_F(AnswersTest, EveryConnectionAndDispatchModeServesWithoutStallOrGrowth)
{
  // Fewer under valgrind, where a call costs a hundred times as much.
  const guint n = RUNNING_ON_VALGRIND ? 2000 : 10000;
  Scene scene{ service, client };
  for (const SceneRow &row : kSceneRows)
  {
    SCOPED_TRACE(row.what);
    g_lives.reset();
    gulong id = serve_with("Reboot", "handle-reboot", row.handler);
    gulong big = row.play == beside_a_peer_that_never_reads
                     ? serve_with("ReadLogFile", "handle-read-log-file", answer_big_through_gio)
                     : 0;
    {
      // The second completion of each call is refused with a critical.
      LogCapture logs(LogCapture::Echo::off);
      row.play(scene, n);
      EXPECT_TRUE(spin_until([] { return g_lives.alive == 0; }, hang_bound_ms()))
          << g_lives.alive << " invocations alive";
      if (row.every_call_handled)
      {
        EXPECT_EQ(g_lives.handled, int(n));
      }
      EXPECT_GT(g_lives.handled, 0);
      EXPECT_EQ(g_lives.in_gdbus_worker, 0) << "finalised in GDBus's worker thread";
      if (row.handler == complete_twice)
        EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL,
                             "velmor__complete_reboot: the call of Reboot was already answered; "
                             "a handler of \"handle-reboot\" must complete a call exactly once"),
                  size_t(n));
      else
        EXPECT_EQ(logs.count_matching(G_LOG_LEVEL_CRITICAL, "*"), 0u);
      // A reply to a closed connection is no one's mistake.
      EXPECT_EQ(logs.count_matching(G_LOG_LEVEL_WARNING, "*"), 0u);
    }
    if (big != 0)
      stop_serving("ReadLogFile", big);
    stop_serving("Reboot", id);
    service.clear_calls();
    // The service goes on serving on the bus.
    EXPECT_EQ(outcome("Reboot"), "(0,)");
  }
}

namespace
{

struct BadReplyCase
{
  const char *method;
  const char *signal;
  Handler handler;
  const char *report;
};

const gchar kInvalid[] = "caf\xc3";

// clang-format off
const BadReplyCase kBadReplies[] = {
  {"ReadSerno", "handle-read-serno",
   [](Velmor *o, GDBusMethodInvocation *i, gpointer) -> gboolean { velmor__complete_read_serno(o, i, nullptr); return TRUE; },
   "velmor__complete_read_serno: assertion 'paramvalue != NULL' failed"},
  {"ReadLogFile", "handle-read-log-file",
   [](Velmor *o, GDBusMethodInvocation *i, gpointer) -> gboolean { velmor__complete_read_log_file(o, i, kInvalid); return TRUE; },
   "velmor__complete_read_log_file: assertion 'g_utf8_validate (log_file_content, -1, NULL)' failed"},
  {"GetUserList", "handle-get-user-list",
   [](Velmor *o, GDBusMethodInvocation *i, gpointer) -> gboolean { velmor__complete_get_user_list(o, i, nullptr); return TRUE; },
   "velmor__complete_get_user_list: assertion 'usernames != NULL' failed"},
  {"GetGroup", "handle-get-group",
   [](Velmor *o, GDBusMethodInvocation *i, gpointer) -> gboolean {
     const gchar *const members[] = { "alice", kInvalid, nullptr };
     velmor__complete_get_group(o, i, 100, members); return TRUE; },
   "velmor__complete_get_group: assertion 'g_utf8_validate (members[i], -1, NULL)' failed"},
  {"GetGroupListFull", "handle-get-group-list-full",
   [](Velmor *o, GDBusMethodInvocation *i, gpointer) -> gboolean {
     const gchar *const names[] = { nullptr };
     velmor__complete_get_group_list_full(o, i, names, nullptr, g_variant_new_parsed("@aas []")); return TRUE; },
   "velmor__complete_get_group_list_full: assertion 'groupgids != NULL' failed"},
  {"GetGroupListFull", "handle-get-group-list-full",
   [](Velmor *o, GDBusMethodInvocation *i, gpointer) -> gboolean {
     const gchar *const names[] = { nullptr };
     // Floating values of the wrong type: refused, and still taken over.
     velmor__complete_get_group_list_full(o, i, names, g_variant_new_parsed("@ai []"), g_variant_new_parsed("@as []")); return TRUE; },
   "velmor__complete_get_group_list_full: assertion 'g_variant_is_of_type (groupmembers, G_VARIANT_TYPE (\"aas\"))' failed"},
  // Another method's completion: GIO would refuse its reply and send nothing.
  {"GetDigestList", "handle-get-digest-list",
   [](Velmor *o, GDBusMethodInvocation *i, gpointer) -> gboolean {
     const gchar *const groups[] = { nullptr };
     velmor__complete_get_user(o, i, TRUE, "users", groups, "", 1000); return TRUE; },
   "velmor__complete_get_user: the call of GetDigestList was given the completion of GetUser; a handler of \"handle-get-user\" completes its own method's calls"},
};
// clang-format on

} // namespace

TEST_F(AnswersTest, CompletionsWithBrokenValuesAnswerWithAnErrorInstead)
{
  for (const BadReplyCase &c : kBadReplies)
  {
    SCOPED_TRACE(c.report);
    gulong id = serve_with(c.method, c.signal, c.handler);
    {
      LogCapture logs;
      GError *error = nullptr;
      GVariant *reply = call(c.method, &error);
      EXPECT_EQ(reply, nullptr);
      EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED)) << message_of(error);
      g_clear_error(&error);
      if (reply != nullptr)
        g_variant_unref(reply);
      EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL, c.report), 1u);
    }
    stop_serving(c.method, id);
  }
}

namespace
{

// A completion that answers nothing of its own still takes over the
// floating values it was given. Each value here carries one more reference
// of the test's: a floating reference stays floating, and the completion
// must sink it and drop it, leaving the test's as an ordinary one.
struct FloatingCheck
{
  const char *what;
  const char *method, *signal;                   // served by the handler
  void (*answer_first)(GDBusMethodInvocation *); // or NULL
  // After the completion; the client may have its answer before they are set.
  std::atomic<bool> gids_floating{ true }, members_floating{ true }, done{ false };
};

gboolean
complete_with_floating_values(Velmor *object, GDBusMethodInvocation *invocation, gpointer data)
{
  FloatingCheck *check = static_cast<FloatingCheck *>(data);
  if (check->answer_first != nullptr)
    check->answer_first(invocation);
  GVariant *gids = g_variant_ref(g_variant_new_parsed("@ai [44]"));
  GVariant *members = g_variant_ref(g_variant_new_parsed("@aas [['alice']]"));
  const gchar *const names[] = { "video", nullptr };
  // An invocation of another method, or one already answered.
  velmor__complete_get_group_list_full(object, invocation, names, gids, members);
  check->gids_floating = g_variant_is_floating(gids);
  check->members_floating = g_variant_is_floating(members);
  g_variant_unref(gids);
  g_variant_unref(members);
  check->done = true;
  return TRUE;
}

void
complete_digest_list(GDBusMethodInvocation *invocation)
{
  const gchar *const none[] = { nullptr };
  velmor__complete_get_digest_list(nullptr, invocation, none);
}

void
complete_group_list_full(GDBusMethodInvocation *invocation)
{
  const gchar *const none[] = { nullptr };
  GVariant *gids = g_variant_new_parsed("@ai []"), *members = g_variant_new_parsed("@aas []");
  velmor__complete_get_group_list_full(nullptr, invocation, none, gids, members);
}

} // namespace

TEST_F(AnswersTest, ARefusedCompletionStillTakesOverItsFloatingValues)
{
  // clang-format off
  FloatingCheck checks[] = {
    {"another method's invocation",                  "GetDigestList",    "handle-get-digest-list",     nullptr,                  {}, {}, {}},
    {"another method's invocation, answered already", "GetDigestList",    "handle-get-digest-list",     complete_digest_list,     {}, {}, {}},
    {"its own method's invocation, answered already", "GetGroupListFull", "handle-get-group-list-full", complete_group_list_full, {}, {}, {}},
  };
  // clang-format on
  for (FloatingCheck &check : checks)
  {
    SCOPED_TRACE(check.what);
    gulong id = serve_with(check.method, check.signal, complete_with_floating_values, &check);
    {
      LogCapture logs;
      GError *error = nullptr;
      GVariant *reply = call(check.method, &error);
      if (check.answer_first != nullptr)
        EXPECT_NE(reply, nullptr) << message_of(error);
      else
        EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED)) << message_of(error);
      g_clear_error(&error);
      if (reply != nullptr)
        g_variant_unref(reply);
      EXPECT_TRUE(spin_until([&] { return check.done.load(); }));
      EXPECT_GE(
          logs.count_matching(G_LOG_LEVEL_CRITICAL, "velmor__complete_get_group_list_full: *"), 1u);
    }
    EXPECT_FALSE(check.gids_floating);
    EXPECT_FALSE(check.members_floating);
    stop_serving(check.method, id);
  }
}

// A completion given no invocation reports it and builds nothing; the
// floating values it was given are still taken over (LeakSanitizer and
// valgrind see the rest).
TEST(Completions, WithoutAnInvocationReportAndBuildNothing)
{
  GObject *not_an_invocation = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  GDBusMethodInvocation *invocations[]
      = { nullptr, reinterpret_cast<GDBusMethodInvocation *>(not_an_invocation) };
  for (GDBusMethodInvocation *invocation : invocations)
  {
    LogCapture logs;
    const gchar *const names[] = { "video", nullptr };
    GVariant *gids = g_variant_ref(g_variant_new_parsed("@ai [44]"));
    velmor__complete_get_group_list_full(nullptr, invocation, names, gids,
                                         g_variant_new_parsed("@aas [['alice']]"));
    EXPECT_FALSE(g_variant_is_floating(gids));
    g_variant_unref(gids);
    velmor__complete_reboot(nullptr, invocation, 0);
    EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL, "velmor__complete_get_group_list_full: assertion "
                                               "'G_IS_DBUS_METHOD_INVOCATION (invocation)' failed"),
              1u);
    EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL, "velmor__complete_reboot: assertion "
                                               "'G_IS_DBUS_METHOD_INVOCATION (invocation)' failed"),
              1u);
  }
  g_object_unref(not_an_invocation);
}
