// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A call is answered exactly once, and never with a placeholder: handlers
// that break the rule (answer and return FALSE, answer twice) are reported
// with the handle signal's name and the service keeps serving; completions
// given values that break the type mapping answer with an error instead.
#include "client_of_test_service.hpp"
#include "harness.hpp"
#include "test_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

using namespace velmor_test;

namespace
{

typedef gboolean (*Handler)(Velmor *, GDBusMethodInvocation *, gpointer);

class AnswersTest : public ClientOfTestService
{
protected:
  // The fixture's own handler declines the method; handler serves it.
  gulong
  serve_with(const char *method, const char *signal, Handler handler)
  {
    service.answer_decline(method);
    gulong id = 0;
    service.run_in_service(
        [&] { id = g_signal_connect(service.skeleton(), signal, G_CALLBACK(handler), nullptr); });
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
    const char *in = "()";
    for (const SampleCall &sample : kSampleCalls)
      if (g_str_equal(sample.method, method))
        in = sample.in;
    return g_dbus_connection_call_sync(client, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
                                       VELMOR_SERVICE_NAME, method, g_variant_new_parsed(in),
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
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

void
return_busy(GDBusMethodInvocation *invocation)
{
  g_dbus_method_invocation_return_dbus_error(invocation, VELMOR_SERVICE_NAME ".Error.Busy", "busy");
}

struct RuleCase
{
  const char *what;
  Handler handler;
  const char *client_gets; // the first answer, and only that
  const char *critical;    // a glob
};

// clang-format off
const RuleCase kRuleCases[] = {
  {"completes, then returns FALSE",
   [](Velmor *o, GDBusMethodInvocation *i, gpointer) -> gboolean { velmor__complete_reboot(o, i, 7); return FALSE; },
   "(7,)", "A handler of \"handle-reboot\" answered the call of Reboot and returned FALSE*"},
  {"answers with an error, then returns FALSE",
   [](Velmor *, GDBusMethodInvocation *i, gpointer) -> gboolean { return_busy(i); return FALSE; },
   VELMOR_SERVICE_NAME ".Error.Busy", "A handler of \"handle-reboot\" answered the call of Reboot and returned FALSE*"},
  {"completes twice",
   [](Velmor *o, GDBusMethodInvocation *i, gpointer) -> gboolean { velmor__complete_reboot(o, i, 7); velmor__complete_reboot(o, i, 8); return TRUE; },
   "(7,)", "velmor__complete_reboot: the call of Reboot was already answered; a handler of \"handle-reboot\"*"},
  {"completes twice, then returns FALSE",
   [](Velmor *o, GDBusMethodInvocation *i, gpointer) -> gboolean { velmor__complete_reboot(o, i, 7); velmor__complete_reboot(o, i, 8); return FALSE; },
   "(7,)", "*handle-reboot*"},
  {"answers with an error twice",
   [](Velmor *, GDBusMethodInvocation *i, gpointer) -> gboolean { return_busy(i); return_busy(i); return TRUE; },
   VELMOR_SERVICE_NAME ".Error.Busy", "The call of Reboot was answered 2 times; a handler of \"handle-reboot\"*"},
  {"completes, then answers with an error",
   [](Velmor *o, GDBusMethodInvocation *i, gpointer) -> gboolean { velmor__complete_reboot(o, i, 7); return_busy(i); return TRUE; },
   "(7,)", "The call of Reboot was answered 2 times; a handler of \"handle-reboot\"*"},
};
// clang-format on

} // namespace

TEST_F(AnswersTest, HandlersThatBreakTheRuleAreReportedAndTheCallIsAnsweredOnce)
{
  for (const RuleCase &c : kRuleCases)
  {
    SCOPED_TRACE(c.what);
    gulong id = serve_with("Reboot", "handle-reboot", c.handler);
    {
      LogCapture logs;
      EXPECT_EQ(outcome("Reboot"), c.client_gets);
      EXPECT_TRUE(spin_until([&] { return logs.count_matching(G_LOG_LEVEL_CRITICAL, "*") > 0; }));
      EXPECT_GE(logs.count_matching(G_LOG_LEVEL_CRITICAL, c.critical), 1u);
    }
    stop_serving("Reboot", id);
    // The service goes on serving, this method and others.
    EXPECT_EQ(outcome("Reboot"), "(0,)");
    EXPECT_EQ(outcome("ReadSerno"), "('VM-000123',)");
  }
}

namespace
{

// ---------------------------------------------------------------------------
// Whatever a handler does, the library's own code reads no freed invocation,
// drops no reference it does not own, and sends no second answer of its own.
// A row is a script of what the handler does:
//   o  velmor__complete_reboot (with 7, then 8, ...)
//   g  g_dbus_method_invocation_return_dbus_error (...Error.Busy)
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
const char kTwice[] = "The call of Reboot was answered 2 times*";
const char kRefused[] = "velmor__complete_reboot: the call of Reboot was already answered*";

// clang-format off
const Script kScripts[] = {
  // what                                   own    during  ret    later thread client  n  critical
  {"declines",                              false, "",     FALSE, "",   false, kUnknown, 1, nullptr},
  {"completes",                             false, "o",    TRUE,  "",   false, "(7,)",   1, nullptr},
  {"answers through GIO",                   false, "g",    TRUE,  "",   false, kBusy,    1, nullptr},
  {"completes later",                       false, "",     TRUE,  "o",  false, "(7,)",   1, nullptr},
  {"completes later from a thread",         false, "",     TRUE,  "o",  true,  "(7,)",   1, nullptr},
  {"own ref, GIO, returns FALSE",           true,  "g",    FALSE, "",   false, kBusy,    1, kFalse},
  {"own ref, GIO twice",                    true,  "gg",   TRUE,  "",   false, kBusy,    2, kTwice},
  {"own ref, GIO twice, returns FALSE",     true,  "gg",   FALSE, "",   false, kBusy,    2, kTwice},
  {"ours, GIO, GIO",                        false, "ogg",  TRUE,  "",   false, "(7,)",   3, "The call of Reboot was answered 3 times*"},
  {"ours then GIO",                         false, "og",   TRUE,  "",   false, "(7,)",   2, kTwice},
  {"own ref, ours then GIO",                true,  "og",   TRUE,  "",   false, "(7,)",   2, kTwice},
  {"GIO then ours",                         false, "go",   TRUE,  "",   false, kBusy,    1, kRefused},
  {"own ref, GIO then ours",                true,  "go",   TRUE,  "",   false, kBusy,    1, kRefused},
  {"GIO twice",                             false, "gg",   TRUE,  "",   false, kBusy,    2, kTwice},
  {"ours twice",                            false, "oo",   TRUE,  "",   false, "(7,)",   1, kRefused},
  {"own ref, ours, ours later",             true,  "o",    TRUE,  "o",  false, "(7,)",   1, kRefused},
  {"own ref, ours, ours later from thread", true,  "o",    TRUE,  "o",  true,  "(7,)",   1, kRefused},
  {"own ref, GIO, ours later",              true,  "g",    TRUE,  "o",  false, kBusy,    1, kRefused},
  {"own ref, GIO later, ours later",        true,  "",     TRUE,  "go", false, kBusy,    1, kRefused},
  {"ours, returns FALSE",                   false, "o",    FALSE, "",   false, "(7,)",   1, kFalse},
  {"own ref, ours, returns FALSE",          true,  "o",    FALSE, "",   false, "(7,)",   1, kFalse},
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

TEST_F(AnswersTest, WhateverAHandlerDoesTheLibrarySendsOneAnswerOfItsOwnAndStaysSafe)
{
  // The first call sets up the skeleton's own filter; one added after it
  // sees only what leaves the connection.
  EXPECT_EQ(outcome("Reboot"), "(0,)");
  ReplyCounter counter;
  counter.destination = g_dbus_connection_get_unique_name(client);
  guint filter
      = g_dbus_connection_add_filter(service.connection(), count_replies, &counter, nullptr);
  for (const Script &script : kScripts)
  {
    SCOPED_TRACE(script.what);
    ScriptRun run;
    run.script = &script;
    service.answer_decline("Reboot");
    gulong id = 0;
    service.run_in_service(
        [&]
        {
          id = g_signal_connect(service.skeleton(), "handle-reboot", G_CALLBACK(scripted_handler),
                                &run);
        });
    {
      LogCapture logs;
      counter.replies = 0;
      EXPECT_EQ(outcome("Reboot"), script.client_gets);
      EXPECT_TRUE(spin_until([&] { return run.done.load(); }));
      // Whatever is still on its way leaves before the count is read.
      service.run_in_service(
          [&] { g_dbus_connection_flush_sync(service.connection(), nullptr, nullptr); });
      EXPECT_EQ(counter.replies.load(), script.replies);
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
}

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
    velmor__complete_get_group_list_full(nullptr, invocation, names,
                                         g_variant_new_parsed("@ai [44]"),
                                         g_variant_new_parsed("@aas [['alice']]"));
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
