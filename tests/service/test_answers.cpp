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
