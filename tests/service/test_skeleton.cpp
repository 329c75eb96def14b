// SPDX-License-Identifier: LGPL-2.1-or-later
// The service side: dispatch of every method through the skeleton, answers to
// calls that nobody takes, introspection, the D-Bus signal, finalisation.
#include "harness.hpp"
#include "test_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmor_test;

namespace
{

// Sinks the floating reference that g_variant_new_parsed returns, so the caller owns a full one
// and must unref it. Passing the value to a call or a completion therefore does not use it up,
// which the tests on ownership rely on. The text must be valid GVariant syntax: a parse error
// there ends the process rather than returning NULL.
GVariant *
parsed (const char *text)
{
  return g_variant_ref_sink (g_variant_new_parsed (text));
}

// Prints with type annotations, so values that look alike but differ in type compare unequal: an
// int32 reads 7, a uint32 reads uint32 7, and an empty property dictionary reads @a{sv} {}. The
// value is only borrowed.
std::string
printed (GVariant *value)
{
  gchar *text = g_variant_print (value, TRUE);
  std::string s = text;
  g_free (text);
  return s;
}

// Joins the names with commas in argument order, without a trailing one, to match the param_types
// text of a sample: a string and a guint give "gchararray,guint", and no types give an empty
// string.
std::string
type_names (const std::vector<GType> &types)
{
  std::string s;
  for (GType t : types)
    s += (s.empty () ? "" : ",") + std::string (g_type_name (t));
  return s;
}

// A raw call, as a client that is not ours would make it.
GVariant *
raw_call (GDBusConnection *connection, const char *destination, const char *method,
          GVariant *in, GError **error)
{
  // No reply type is asked for, so a reply of the wrong shape gets through to the test's own
  // comparison instead of turning into a GIO error. A floating in value is consumed; NULL stands
  // for no arguments. After 5 seconds without an answer the call fails with NULL and error set.
  return g_dbus_connection_call_sync (connection, destination, VELMOR_OBJECT_PATH,
                                      VELMOR_SERVICE_NAME, method, in, nullptr,
                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
}

// A canonical text of an interface description in which an empty list and a
// NULL list read alike (the XML parser makes the former, static records the
// latter).
std::string
describe (const GDBusInterfaceInfo *info)
{
  // Entries are written in the order of the lists, so two descriptions with the same members in
  // another order give different texts.
  std::string s = std::string ("interface ") + info->name + "\n";
  auto annotations = [&] (GDBusAnnotationInfo *const *list) {
    for (; list && *list; list++)
      s += std::string ("  @") + (*list)->key + "=" + (*list)->value + "\n";
  };
  // The dir word keeps the lists apart in the text: an argument that moved from in to out changes
  // its line from "in name s" to "out name s", although name and signature stay the same.
  auto args = [&] (GDBusArgInfo *const *list, const char *dir) {
    for (; list && *list; list++)
      {
        s += std::string ("  ") + dir + " " + (*list)->name + " " + (*list)->signature + "\n";
        annotations ((*list)->annotations);
      }
  };
  annotations (info->annotations);
  for (GDBusMethodInfo *const *m = info->methods; m && *m; m++)
    {
      s += std::string ("method ") + (*m)->name + "\n";
      annotations ((*m)->annotations);
      args ((*m)->in_args, "in");
      args ((*m)->out_args, "out");
    }
  for (GDBusSignalInfo *const *sig = info->signals; sig && *sig; sig++)
    {
      s += std::string ("signal ") + (*sig)->name + "\n";
      annotations ((*sig)->annotations);
      args ((*sig)->args, "arg");
    }
  for (GDBusPropertyInfo *const *p = info->properties; p && *p; p++)
    s += std::string ("property ") + (*p)->name + "\n";
  return s;
}

// Gives each test a running service and a client on a connection of its own, so that calls and
// replies really cross the bus instead of being short-cut inside one connection.
class SkeletonTest : public ::testing::Test
{
protected:
  void SetUp () override
  {
    GError *error = nullptr;
    ASSERT_TRUE (service.start (&error)) << error->message;
    client = new_connection (&error);
    ASSERT_NE (client, nullptr) << error->message;
  }
  void TearDown () override
  {
    // GoogleTest runs TearDown even when an assertion in SetUp failed, so client may still be NULL
    // here; g_clear_object accepts that.
    g_clear_object (&client);
    service.stop ();
  }

  TestService service;
  GDBusConnection *client = nullptr;
};

} // namespace

TEST_F (SkeletonTest, EveryMethodRoundTripsThroughItsHandleSignal)
{
  for (const SampleCall &sample : kSampleCalls)
    {
      SCOPED_TRACE (sample.method);
      // Drops the calls of earlier samples, so that the size of 1 checked below counts this sample
      // alone.
      service.clear_calls ();
      GError *error = nullptr;
      GVariant *reply = raw_call (client, VELMOR_SERVICE_NAME, sample.method,
                                  g_variant_new_parsed (sample.in), &error);
      ASSERT_NE (reply, nullptr) << error->message;

      // The expected value comes from the same table of canned replies that is looked up by method
      // name, and is compared as a variant, type included.
      GVariant *expected = parsed (canned_reply (sample.method)->reply);
      EXPECT_TRUE (g_variant_equal (reply, expected)) << printed (reply);
      g_variant_unref (expected);
      g_variant_unref (reply);

      std::vector<ReceivedCall> calls = service.calls ();
      ASSERT_EQ (calls.size (), 1u);
      EXPECT_EQ (calls[0].method, sample.method);
      EXPECT_EQ (type_names (calls[0].param_types), sample.param_types);
      // The recorded arguments are text. Parsing them back and comparing variants keeps the check
      // independent of how the text happens to be spaced or quoted.
      GVariant *got = g_variant_parse (nullptr, calls[0].args.c_str (), nullptr, nullptr, nullptr);
      GVariant *sent = parsed (sample.in);
      EXPECT_TRUE (g_variant_equal (got, sent)) << calls[0].args;
      g_variant_unref (got);
      g_variant_unref (sent);
    }
}

// Shows that a handler can return with the call still open and answer it later. The call is
// asynchronous because this thread has to go on and trigger the completion itself; a blocking call
// would wait for an answer that only the code after it brings about.
TEST_F (SkeletonTest, HandlerMayCompleteAfterTheEmissionHasReturned)
{
  service.answer_defer ("Reboot");
  GVariant *reply = nullptr;
  g_dbus_connection_call (
    client, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, "Reboot", nullptr,
    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
    [] (GObject *source, GAsyncResult *res, gpointer data) {
      *static_cast<GVariant **> (data)
        = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), res, nullptr);
    },
    &reply);
  // Waits until the handler has really received the call. Without this, a reply that is still NULL
  // could just mean that the call had not arrived yet.
  ASSERT_TRUE (spin_until ([&] { return service.deferred_count () == 1; }));
  spin_for (100);
  EXPECT_EQ (reply, nullptr) << "the skeleton answered on its own";

  service.complete_deferred ();
  // The callback stores NULL if the call failed, so an error reply makes this wait run out instead
  // of passing as an answer.
  ASSERT_TRUE (spin_until ([&] { return reply != nullptr; }));
  EXPECT_EQ (printed (reply), "(0,)");
  g_variant_unref (reply);
}

// GVariant out values follow the floating rule: a completion takes over floating ones but must
// only borrow those that already have an owner. Both values here come from parsed, so they are
// owned by the test.
TEST_F (SkeletonTest, NonFloatingGVariantOutsStayTheHandlersOwn)
{
  service.answer_decline ("GetGroupListFull");
  GVariant *gids = parsed ("[7, 8]");
  GVariant *members = parsed ("[['x'], ['y', 'z']]");
  struct Held
  {
    GVariant *gids, *members;
  } held{gids, members};
  // Connected after the fixture's handler, which declines: this one takes it.
  gulong id = 0;
  // The unary plus turns the captureless lambda into a plain function pointer, which the cast in
  // G_CALLBACK needs. As such a lambda cannot capture, the two variants travel through the user
  // data.
  service.run_in_service ([&] {
    id = g_signal_connect (service.skeleton (), "handle-get-group-list-full",
                           G_CALLBACK ((+[] (Velmor *object, GDBusMethodInvocation *invocation,
                                            Held *h) -> gboolean {
                             const gchar *const names[] = {"g1", "g2", nullptr};
                             velmor__complete_get_group_list_full (object, invocation, names,
                                                                   h->gids, h->members);
                             return TRUE;
                           })),
                           &held);
  });
  GError *error = nullptr;
  GVariant *reply = raw_call (client, VELMOR_SERVICE_NAME, "GetGroupListFull", nullptr, &error);
  ASSERT_NE (reply, nullptr) << error->message;
  EXPECT_EQ (printed (reply), "(['g1', 'g2'], [7, 8], [['x'], ['y', 'z']])");
  g_variant_unref (reply);
  // The handler holds a pointer to held on this stack frame, so it is disconnected before the test
  // returns.
  service.run_in_service ([&] { g_signal_handler_disconnect (service.skeleton (), id); });

  // Still valid and still ours to release.
  EXPECT_FALSE (g_variant_is_floating (gids));
  // Reading the children after the reply was sent and released touches the values' contents: had
  // the completion dropped a reference that was not its own, these reads and the unrefs below
  // would hit freed memory.
  EXPECT_EQ (g_variant_n_children (gids), 2u);
  EXPECT_EQ (g_variant_n_children (members), 2u);
  g_variant_unref (gids);
  g_variant_unref (members);
}

// A handler that returns FALSE passes the emission on to the next one. The reply value 42 differs
// from the canned 0, so it shows which of the two handlers answered.
TEST_F (SkeletonTest, FalseThenTrueGivesTheSecondHandlersReply)
{
  service.answer_decline ("Reboot");
  gulong id = 0;
  service.run_in_service ([&] {
    id = g_signal_connect (service.skeleton (), "handle-reboot",
                           G_CALLBACK ((+[] (Velmor *object, GDBusMethodInvocation *invocation,
                                            gpointer) -> gboolean {
                             velmor__complete_reboot (object, invocation, 42);
                             return TRUE;
                           })),
                           nullptr);
  });
  GError *error = nullptr;
  GVariant *reply = raw_call (client, VELMOR_SERVICE_NAME, "Reboot", nullptr, &error);
  ASSERT_NE (reply, nullptr) << error->message;
  EXPECT_EQ (printed (reply), "(42,)");
  g_variant_unref (reply);
  service.run_in_service ([&] { g_signal_handler_disconnect (service.skeleton (), id); });
}

TEST_F (SkeletonTest, UnclaimedCallsGetUnknownMethod)
{
  // Every handler declines: the fixture's is the only one connected.
  for (const char *method : {"Reboot", "GetUser", "RTSPReadConfig"})
    {
      SCOPED_TRACE (method);
      service.answer_decline (method);
      // Points into the sample table and is dereferenced below, so a method name added to the list
      // above must have a row in kSampleCalls.
      const SampleCall *sample = nullptr;
      for (const SampleCall &s : kSampleCalls)
        if (g_str_equal (s.method, method))
          sample = &s;
      GError *error = nullptr;
      GVariant *reply = raw_call (client, VELMOR_SERVICE_NAME, method,
                                  g_variant_new_parsed (sample->in), &error);
      ASSERT_EQ (reply, nullptr);
      EXPECT_TRUE (g_error_matches (error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD));
      // GDBus puts the remote error's D-Bus name in front of the message. Stripping it leaves the
      // bare text that the skeleton sent, for instance "Method Reboot is not implemented on
      // interface" followed by the interface name.
      g_dbus_error_strip_remote_error (error);
      EXPECT_EQ (std::string (error->message),
                 std::string ("Method ") + method + " is not implemented on interface "
                   + VELMOR_SERVICE_NAME);
      g_error_free (error);
    }
}

// Works without the fixture, so that not even a declining handler is connected. The skeleton is
// exported from this thread and needs this thread's main loop to answer; a synchronous call would
// block that loop and time out. Hence the asynchronous call and the spinning.
TEST (SkeletonBare, NoHandlerConnectedGivesUnknownMethod)
{
  GError *error = nullptr;
  GDBusConnection *service = new_connection (&error);
  GDBusConnection *client = new_connection (&error);
  ASSERT_NE (service, nullptr);
  ASSERT_NE (client, nullptr);
  Velmor *skeleton = velmor__skeleton_new ();
  ASSERT_TRUE (g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (skeleton), service,
                                                 VELMOR_OBJECT_PATH, &error));

  GAsyncResult *result = nullptr;
  // Addresses the service by its unique name, as this connection has requested no well-known one.
  // The callback keeps a reference to the result, which would otherwise be gone by the time the
  // call is finished outside the callback.
  g_dbus_connection_call (client, g_dbus_connection_get_unique_name (service), VELMOR_OBJECT_PATH,
                          VELMOR_SERVICE_NAME, "Reboot", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                          5000, nullptr,
                          [] (GObject *, GAsyncResult *res, gpointer data) {
                            *static_cast<GAsyncResult **> (data)
                              = G_ASYNC_RESULT (g_object_ref (res));
                          },
                          &result);
  ASSERT_TRUE (spin_until ([&] { return result != nullptr; }));
  GVariant *reply = g_dbus_connection_call_finish (client, result, &error);
  EXPECT_EQ (reply, nullptr);
  EXPECT_TRUE (g_error_matches (error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD));
  g_clear_error (&error);
  g_object_unref (result);

  g_dbus_interface_skeleton_unexport (G_DBUS_INTERFACE_SKELETON (skeleton));
  g_object_unref (skeleton);
  g_object_unref (client);
  g_object_unref (service);
}

// GDBus checks the method name and the argument signature against the interface description before
// it dispatches. An unknown method and wrong arguments give different error codes, so only the
// error domain is compared.
TEST_F (SkeletonTest, CallsThatDoNotFitTheInterfaceReachNoHandler)
{
  struct Case
  {
    const char *method;
    const char *in;
  } cases[] = {
    {"NoSuchMethod", "()"},
    {"Reboot", "('unexpected',)"},
    {"GetUser", "()"},
    {"GetUser", "(42,)"},
    {"AddUidUser", "('a', 'b', 'c', 'd', 'e', 7)"}, // int where uint32 is declared
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (std::string (c.method) + c.in);
      GError *error = nullptr;
      GVariant *reply
        = raw_call (client, VELMOR_SERVICE_NAME, c.method, g_variant_new_parsed (c.in), &error);
      EXPECT_EQ (reply, nullptr);
      EXPECT_EQ (error->domain, G_DBUS_ERROR);
      g_clear_error (&error);
    }
  // Nothing clears the recorded calls between the cases, so this one check covers the whole loop.
  EXPECT_TRUE (service.calls ().empty ());

  GError *error = nullptr;
  GVariant *reply = raw_call (client, VELMOR_SERVICE_NAME, "ReadSerno", nullptr, &error);
  ASSERT_NE (reply, nullptr) << "the service stopped serving";
  g_variant_unref (reply);
}

TEST_F (SkeletonTest, LiveIntrospectionListsExactlyTheInterface)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
    client, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, "org.freedesktop.DBus.Introspectable",
    "Introspect", nullptr, G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE (reply, nullptr) << error->message;
  const gchar *xml = nullptr;
  // The &s format borrows the string from reply, so reply must stay alive until the XML has been
  // parsed.
  g_variant_get (reply, "(&s)", &xml);
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml (xml, &error);
  ASSERT_NE (node, nullptr) << error->message;

  // The interface found belongs to node and gets no unref of its own; node is released only after
  // the last look at live.
  GDBusInterfaceInfo *live = g_dbus_node_info_lookup_interface (node, VELMOR_SERVICE_NAME);
  ASSERT_NE (live, nullptr);
  GDBusInterfaceInfo *ours = velmor__interface_info ();
  EXPECT_EQ (describe (live), describe (ours));

  // Both annotations per method, in order; the Async one present and empty.
  ASSERT_NE (live->methods, nullptr);
  // The comparison above would also pass if both descriptions lacked the same annotation, so the
  // annotations and the number of methods are checked against fixed values too.
  guint n = 0;
  for (GDBusMethodInfo **m = live->methods; *m; m++, n++)
    {
      ASSERT_NE ((*m)->annotations, nullptr);
      EXPECT_STREQ ((*m)->annotations[0]->key, "org.freedesktop.DBus.GLib.CSymbol");
      EXPECT_STREQ ((*m)->annotations[1]->key, "org.freedesktop.DBus.GLib.Async");
      EXPECT_STREQ ((*m)->annotations[1]->value, "");
      EXPECT_EQ ((*m)->annotations[2], nullptr);
    }
  EXPECT_EQ (n, 34u);
  g_dbus_node_info_unref (node);
  g_variant_unref (reply);

  reply = g_dbus_connection_call_sync (client, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
                                       "org.freedesktop.DBus.Properties", "GetAll",
                                       g_variant_new ("(s)", VELMOR_SERVICE_NAME), nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE (reply, nullptr) << error->message;
  // The interface has no properties, so the reply is a tuple holding one empty dictionary; the
  // trailing comma marks the one-element tuple.
  EXPECT_EQ (printed (reply), "(@a{sv} {},)");
  g_variant_unref (reply);
}

namespace
{

// The three lists grow together, so index k refers to the same delivery in each of them.
struct SignalCounter
{
  std::vector<std::string> senders;
  std::vector<std::string> bodies;
  std::vector<std::string> paths;
};

guint
count_signals (GDBusConnection *listener, SignalCounter *counter)
{
  // Sender and path are left open: the signal is expected from two connections, and the test
  // checks both fields itself. The callback runs from the main context of the subscribing thread,
  // so deliveries are counted only while that thread spins. The counter must outlive the
  // subscription.
  return g_dbus_connection_signal_subscribe (
    listener, nullptr, VELMOR_SERVICE_NAME, "UserDatabaseUpdated", nullptr, nullptr,
    G_DBUS_SIGNAL_FLAGS_NONE,
    [] (GDBusConnection *, const gchar *sender, const gchar *path, const gchar *,
        const gchar *, GVariant *body, gpointer data) {
      SignalCounter *c = static_cast<SignalCounter *> (data);
      c->senders.push_back (sender);
      c->paths.push_back (path);
      c->bodies.push_back (printed (body));
    },
    counter, nullptr);
}

} // namespace

TEST (SkeletonSignal, GoesOutOnceOnEveryConnectionOfTheExport)
{
  GError *error = nullptr;
  GDBusConnection *one = new_connection (&error), *two = new_connection (&error);
  GDBusConnection *listener = new_connection (&error);
  ASSERT_TRUE (one && two && listener);
  SignalCounter counter;
  guint sub = count_signals (listener, &counter);
  // Make sure the match rule is in place before anything is sent.
  g_autoptr(GVariant) pong
      = g_dbus_connection_call_sync(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE (pong, nullptr);

  Velmor *skeleton = velmor__skeleton_new ();
  // Not exported: nothing is sent.
  velmor__emit_user_database_updated (skeleton);

  ASSERT_TRUE (g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (skeleton), one,
                                                 VELMOR_OBJECT_PATH, &error));
  ASSERT_TRUE (g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (skeleton), two,
                                                 VELMOR_OBJECT_PATH, &error));

  // The class handler sends between the normal and the after handlers: the
  // thread's last serial moves between the two.
  struct Order
  {
    GDBusConnection *connection;
    guint32 before = 0, after = 0;
  } order{one};
  g_signal_connect (skeleton, "user-database-updated",
                    G_CALLBACK ((+[] (Velmor *, Order *o) {
                      o->before = g_dbus_connection_get_last_serial (o->connection);
                    })),
                    &order);
  g_signal_connect_after (skeleton, "user-database-updated",
                          G_CALLBACK ((+[] (Velmor *, Order *o) {
                            o->after = g_dbus_connection_get_last_serial (o->connection);
                          })),
                          &order);

  velmor__emit_user_database_updated (skeleton);
  EXPECT_GT (order.after, order.before);

  ASSERT_TRUE (spin_until ([&] { return counter.senders.size () >= 2; }));
  spin_for (100);
  ASSERT_EQ (counter.senders.size (), 2u);
  EXPECT_NE (counter.senders[0], counter.senders[1]);
  for (std::size_t k = 0; k < 2; k++)
    {
      EXPECT_EQ (counter.bodies[k], "()");
      EXPECT_EQ (counter.paths[k], VELMOR_OBJECT_PATH);
    }

  g_dbus_interface_skeleton_unexport (G_DBUS_INTERFACE_SKELETON (skeleton));
  velmor__emit_user_database_updated (skeleton);
  spin_for (100);
  EXPECT_EQ (counter.senders.size (), 2u);

  g_dbus_connection_signal_unsubscribe (listener, sub);
  g_object_unref (skeleton);
  g_object_unref (listener);
  g_object_unref (two);
  g_object_unref (one);
}

TEST (SkeletonLifecycle, FinalisesWhetherOrNotItWasExported)
{
  Velmor *never = velmor__skeleton_new ();
  gpointer watch = never;
  // GObject sets watch to NULL when the object goes away. If a reference were left over after the
  // unref, watch would keep its value and the check would fail.
  g_object_add_weak_pointer (G_OBJECT (never), &watch);
  g_object_unref (never);
  EXPECT_EQ (watch, nullptr);

  GError *error = nullptr;
  GDBusConnection *connection = new_connection (&error);
  ASSERT_NE (connection, nullptr);
  Velmor *exported = velmor__skeleton_new ();
  watch = exported;
  g_object_add_weak_pointer (G_OBJECT (exported), &watch);
  ASSERT_TRUE (g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (exported), connection,
                                                 VELMOR_OBJECT_PATH, &error));
  // Ends the export first, so that the unref after it drops the last reference. The connection is
  // still open when watch is checked, so the skeleton must go without waiting for the connection
  // to close.
  g_dbus_interface_skeleton_unexport (G_DBUS_INTERFACE_SKELETON (exported));
  g_object_unref (exported);
  EXPECT_EQ (watch, nullptr);
  g_object_unref (connection);
}

namespace
{

guint
open_fds ()
{
  GDir *dir = g_dir_open ("/proc/self/fd", 0, nullptr);
  guint n = 0;
  while (g_dir_read_name (dir) != nullptr)
    n++;
  g_dir_close (dir);
  return n;
}

} // namespace

// A skeleton keeps the thread-default context it was made under, and lets it
// go when it ends: each context holds a wakeup fd, so a leak shows as fds.
TEST (SkeletonLifecycle, ReleasesTheContextItWasMadeUnder)
{
  const guint before = open_fds ();
  for (int i = 0; i < 200; i++)
    {
      GMainContext *context = g_main_context_new ();
      g_main_context_push_thread_default (context);
      Velmor *skeleton = velmor__skeleton_new ();
      g_main_context_pop_thread_default (context);
      g_main_context_unref (context);
      g_object_unref (skeleton);
    }
  // A few fds may come and go meanwhile in GIO's own threads.
  EXPECT_LE (open_fds (), before + 5);
}

TEST (SkeletonVTable, ReportsTheSharedInterfaceAndVTable)
{
  Velmor *a = velmor__skeleton_new (), *b = velmor__skeleton_new ();
  GDBusInterfaceSkeleton *sa = G_DBUS_INTERFACE_SKELETON (a), *sb = G_DBUS_INTERFACE_SKELETON (b);
  // Compares pointers, not contents: the skeleton must hand out the very description that
  // velmor__interface_info returns, and two instances must share one vtable.
  EXPECT_EQ (g_dbus_interface_skeleton_get_info (sa), velmor__interface_info ());
  EXPECT_EQ (g_dbus_interface_skeleton_get_vtable (sa), g_dbus_interface_skeleton_get_vtable (sb));
  GVariant *props = g_dbus_interface_skeleton_get_properties (sa);
  EXPECT_EQ (printed (props), "@a{sv} {}");
  // The returned dictionary comes with a reference for the caller, which is released here.
  g_variant_unref (props);
  g_object_unref (a);
  g_object_unref (b);
}
