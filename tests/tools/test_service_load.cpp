// SPDX-License-Identifier: LGPL-2.1-or-later
// velmor-service under load: it stops promptly on a signal whatever is in
// flight, password work never holds up other calls, calls on one user take
// effect in the order they came, and the indexes behind users and groups
// answer as a walk over all of them would.
#include "harness.hpp"
#include "other_uids.hpp"
#include "running_on_valgrind.hpp"
#include "tools_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace velmor_tools_test;

namespace
{

const std::string kErrorPrefix = VELMOR_SERVICE_NAME ".Error.";

// A call answered asynchronously; the remote error name, "" on success, or
// "(local) ..." for a local failure.
struct Answer
{
  bool done = false;
  std::string reply;
  std::string error;
};

void
call_async(GDBusConnection *connection, const char *method, GVariant *args, Answer *answer,
           std::vector<std::string> *order = nullptr, const std::string &tag = {})
{
  struct Data
  {
    Answer *answer;
    std::vector<std::string> *order;
    std::string tag;
  };
  g_dbus_connection_call(
      connection, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, method, args,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
      [](GObject *source, GAsyncResult *res, gpointer user_data)
      {
        Data *d = static_cast<Data *>(user_data);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply
            = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (reply != nullptr)
        {
          g_autofree gchar *text = g_variant_print(reply, TRUE);
          d->answer->reply = text;
        }
        else
        {
          g_autofree gchar *name = g_dbus_error_get_remote_error(error);
          d->answer->error
              = name != nullptr ? std::string(name) : std::string("(local) ") + error->message;
        }
        d->answer->done = true;
        if (d->order != nullptr)
          d->order->push_back(d->tag);
        delete d;
      },
      new Data{ answer, order, tag });
}

// Whether every call of answers is answered within timeout_ms.
bool
all_answered(const std::vector<Answer> &answers, int timeout_ms)
{
  return velmor_test::spin_until(
      [&]
      {
        for (const Answer &a : answers)
          if (!a.done)
            return false;
        return true;
      },
      timeout_ms);
}

// Keeps in_flight calls of one method going on each of its connections,
// from a thread of its own, each answer sending the next, until stop(). The
// thread connects as uid when it is not 0 (the test must run as root).
class Flood
{
public:
  Flood(const char *method, std::function<GVariant *()> args, int in_flight, int connections = 1,
        uid_t uid = 0)
  {
    thread_ = std::thread(
        [this, method, args, in_flight, connections, uid]
        {
          GMainContext *context = g_main_context_new();
          g_main_context_push_thread_default(context);
          context_ = context;
          // This thread only (glibc's setresuid() would change them all),
          // before it connects: the bus takes the uid of the thread that
          // connects and authenticates.
          if (uid != 0
              && (syscall(SYS_setresgid, uid, uid, uid) != 0
                  || syscall(SYS_setresuid, uid, uid, uid) != 0))
            g_error("cannot become uid %u: %s", unsigned(uid), g_strerror(errno));
          std::vector<GDBusConnection *> connections_made;
          for (int c = 0; c < connections; c++)
          {
            connections_made.push_back(velmor_test::new_connection(nullptr));
            connected_ += connections_made.back() != nullptr;
          }
          struct Loop
          {
            Flood *self;
            GDBusConnection *connection;
            const char *method;
            std::function<GVariant *()> args;
            int pending = 0;
            void
            send()
            {
              pending++;
              self->sent_++;
              g_dbus_connection_call(
                  connection, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, method,
                  args(), nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
                  [](GObject *source, GAsyncResult *res, gpointer data)
                  {
                    Loop *l = static_cast<Loop *>(data);
                    g_autoptr(GError) error = nullptr;
                    g_autoptr(GVariant) reply
                        = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
                    (void)reply;
                    g_autofree gchar *name
                        = error != nullptr ? g_dbus_error_get_remote_error(error) : nullptr;
                    if (g_strcmp0(name, VELMOR_SERVICE_NAME ".Error.AccessDenied") == 0)
                      l->self->denied_++;
                    else if (g_strcmp0(name, VELMOR_SERVICE_NAME ".Error.LimitExceeded") == 0)
                      l->self->limited_++;
                    l->pending--;
                    l->self->answered_++;
                    if (!l->self->stop_)
                      l->send();
                  },
                  this);
            }
          };
          std::vector<std::unique_ptr<Loop>> loops;
          for (GDBusConnection *connection : connections_made)
            if (connection != nullptr)
            {
              loops.push_back(std::make_unique<Loop>(Loop{ this, connection, method, args }));
              for (int i = 0; i < in_flight; i++)
                loops.back()->send();
            }
          started_ = true;
          while (!stop_)
            g_main_context_iteration(context, TRUE);
          for (auto &loop : loops)
            g_dbus_connection_close_sync(loop->connection, nullptr, nullptr);
          const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
          auto pending = [&]
          {
            for (auto &loop : loops)
              if (loop->pending > 0)
                return true;
            return false;
          };
          while (pending() && g_get_monotonic_time() < deadline)
            g_main_context_iteration(context, FALSE);
          for (GDBusConnection *connection : connections_made)
            if (connection != nullptr)
              g_object_unref(connection);
          g_main_context_pop_thread_default(context);
          g_main_context_unref(context);
        });
    while (!started_)
      g_usleep(1000);
  }
  ~Flood() { stop(); }
  Flood(const Flood &) = delete;
  Flood &operator=(const Flood &) = delete;

  void
  stop()
  {
    if (!thread_.joinable())
      return;
    stop_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
  }
  int
  connected() const
  {
    return connected_;
  }
  int
  sent() const
  {
    return sent_;
  }
  int
  answered() const
  {
    return answered_;
  }
  // Answers that were AccessDenied (a password check that was made) and
  // LimitExceeded.
  int
  denied() const
  {
    return denied_;
  }
  int
  limited() const
  {
    return limited_;
  }

private:
  std::thread thread_;
  GMainContext *context_ = nullptr;
  std::atomic<bool> started_{ false };
  std::atomic<bool> stop_{ false };
  std::atomic<int> connected_{ 0 };
  std::atomic<int> sent_{ 0 };
  std::atomic<int> answered_{ 0 };
  std::atomic<int> denied_{ 0 };
  std::atomic<int> limited_{ 0 };
};

// The test state plus n users and n groups: user uNNNNN is in groups
// gNNNNN and the next one; room for `room` more of each.
std::string
large_state(int n, int room = 10)
{
  std::string s = test_state_text();
  s += "[limits]\nmax_users=" + std::to_string(n + room)
       + "\nmax_groups=" + std::to_string(n + room) + "\n";
  char name[16];
  for (int i = 0; i < n; i++)
  {
    g_snprintf(name, sizeof name, "g%05d", i);
    s += std::string("[group:") + name + "]\ngid=" + std::to_string(20000 + i) + "\n";
  }
  for (int i = 0; i < n; i++)
  {
    char g1[16], g2[16];
    g_snprintf(name, sizeof name, "u%05d", i);
    g_snprintf(g1, sizeof g1, "g%05d", i);
    g_snprintf(g2, sizeof g2, "g%05d", (i + 1) % n);
    s += std::string("[user:") + name + "]\nuid=" + std::to_string(20000 + i)
         + "\nprimary_group=users\nsecondary_groups=" + g1 + ";" + g2 + "\n";
  }
  return s;
}

// Stops the service (SIGSTOP) until the end of the scope: what is sent
// meanwhile waits in its socket, and it takes it all in one go, well within
// the first password check however slow this client is (valgrind).
class Paused
{
public:
  explicit Paused(pid_t pid) : pid_(pid), stopped_(kill(pid, SIGSTOP) == 0) {}
  ~Paused() { kill(pid_, SIGCONT); }
  Paused(const Paused &) = delete;
  Paused &operator=(const Paused &) = delete;
  bool
  stopped() const
  {
    return stopped_;
  }

private:
  pid_t pid_;
  bool stopped_;
};

// Whether the bus has passed on everything sent on connection so far: it
// answers a call to itself only after them.
bool
routed(GDBusConnection *connection)
{
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  return reply != nullptr;
}

// n new connections, closed at the end of the scope.
struct Connections
{
  explicit Connections(size_t n)
  {
    for (size_t i = 0; i < n; i++)
      list.push_back(velmor_test::new_connection(nullptr));
  }
  ~Connections()
  {
    for (GDBusConnection *c : list)
      if (c != nullptr)
        g_object_unref(c);
  }
  Connections(const Connections &) = delete;
  Connections &operator=(const Connections &) = delete;
  bool
  made() const
  {
    return std::find(list.begin(), list.end(), nullptr) == list.end();
  }
  GDBusConnection *
  operator[](size_t i) const
  {
    return list[i % list.size()];
  }
  std::vector<GDBusConnection *> list;
};

// The sanitizer runtime this test runs with, if any: a service built with
// the same flags wants it first among preloaded libraries (ASan checks).
std::string
sanitizer_runtime()
{
  std::string found;
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *data) -> int
      {
        const char *name = info->dlpi_name;
        if (name == nullptr
            || (strstr(name, "/libasan.so") == nullptr && strstr(name, "/libtsan.so") == nullptr))
          return 0;
        *static_cast<std::string *>(data) = name;
        return 1;
      },
      &found);
  return found;
}

// Holds the service's password work (test_service_crypt_gate.c) until
// open(), or the end of the test.
class CryptGate
{
public:
  CryptGate() : gate_(dir_.file("gate")), held_(dir_.file("held")), ready_(dir_.file("ready"))
  {
    if (mkfifo(gate_.c_str(), 0600) != 0)
      ADD_FAILURE() << "mkfifo: " << g_strerror(errno);
  }
  ~CryptGate()
  {
    open();
    if (fd_ >= 0)
      close(fd_);
  }
  CryptGate(const CryptGate &) = delete;
  CryptGate &operator=(const CryptGate &) = delete;

  // The service's environment.
  Env
  env() const
  {
    const std::string runtime = sanitizer_runtime();
    return { { "LD_PRELOAD", (runtime.empty() ? "" : runtime + ":") + VELMOR_CRYPT_GATE },
             { "VELMOR_TEST_CRYPT_GATE", gate_ },
             { "VELMOR_TEST_CRYPT_HELD", held_ },
             { "VELMOR_TEST_CRYPT_READY", ready_ } };
  }
  // Once the service runs: whether the helper was loaded into it, and
  // whether it can hold the service's crypt(3) calls (not when libcrypt is
  // linked in statically, as in some cross builds).
  bool
  loaded() const
  {
    return g_file_test(ready_.c_str(), G_FILE_TEST_EXISTS);
  }
  bool
  holds() const
  {
    g_autofree gchar *text = nullptr;
    return g_file_get_contents(ready_.c_str(), &text, nullptr, nullptr)
           && g_strcmp0(text, "1") == 0;
  }
  // crypt(3) calls that have reached the gate.
  gsize
  held() const
  {
    GStatBuf st;
    return g_stat(held_.c_str(), &st) == 0 ? gsize(st.st_size) : 0;
  }
  // Every call held, and every later one, goes through.
  void
  open()
  {
    if (fd_ < 0)
      fd_ = ::open(gate_.c_str(), O_RDWR | O_CLOEXEC);
  }

private:
  TempDir dir_;
  std::string gate_, held_, ready_;
  int fd_ = -1;
};

} // namespace

// SIGTERM and SIGINT end the service with status 0 whatever it is doing: a
// flood of password checks, or of the largest reply it can build. How fast
// is for bench_service_fairness to measure; the wait here only tells a
// service that hangs from one that stops.
TEST(ServiceUnderLoad, EndsCleanlyOnASignalWhateverItIsDoing)
{
  struct Case
  {
    const char *name;
    int signo;
    int users; // 0: the test state only
    const char *method;
    std::function<GVariant *()> args;
    int in_flight;
  };
  const auto auth = [] { return g_variant_new("(ss)", "alice", kAlicePassword); };
  const auto none = [] { return (GVariant *)nullptr; };
  const Case cases[] = {
    { "AuthUserBasic flood, SIGTERM", SIGTERM, 0, "AuthUserBasic", auth, 200 },
    { "AuthUserBasic flood, SIGINT", SIGINT, 0, "AuthUserBasic", auth, 200 },
    { "GetGroupListFull of 20000 groups, SIGTERM", SIGTERM, 20000, "GetGroupListFull", none, 4 },
    { "GetGroupListFull of 20000 groups, SIGINT", SIGINT, 20000, "GetGroupListFull", none, 4 },
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("state.ini", c.users > 0 ? large_state(c.users) : test_state_text());
    g_mkdir(dir.file("logs").c_str(), 0755);
    Service service;
    ASSERT_TRUE(service.start(dir.file("state.ini"))) << service.failure();
    Flood flood(c.method, c.args, c.in_flight);
    // Well into the flood: every call of the first round has been sent.
    while (flood.sent() < c.in_flight)
      g_usleep(1000);
    g_usleep(300 * 1000);

    const gint64 start = g_get_monotonic_time();
    kill(service.child().pid(), c.signo);
    const int status = service.child().wait_exit(30000);
    const gint64 ms = (g_get_monotonic_time() - start) / 1000;
    EXPECT_EQ(status, 0) << "still running or failed " << ms << " ms after the signal";
    flood.stop();
    if (status == -2)
      service.stop();
    EXPECT_NE(service.log().find(c.signo == SIGTERM ? "SIGTERM received" : "SIGINT received"),
              std::string::npos)
        << service.log();
  }
}

// After the signal nothing is applied or answered: password work that
// finishes late is dropped, and the log ends with the signal as far as
// users are concerned.
TEST(ServiceUnderLoad, NothingIsAppliedOrAnsweredAfterTheSignal)
{
  for (const auto &[signo, name] :
       { std::pair{ SIGTERM, "SIGTERM" }, std::pair{ SIGINT, "SIGINT" } })
  {
    SCOPED_TRACE(name);
    ServiceFixture fixture;
    ASSERT_TRUE(fixture.start()) << fixture.service.failure();
    std::vector<std::unique_ptr<Flood>> floods;
    for (const char *user : { "alice", "root" })
      floods.push_back(std::make_unique<Flood>(
          "ChpasswdUser", [user] { return g_variant_new("(ss)", user, "changed-Secret-2"); }, 12));
    for (int i = 0; i < 2; i++)
      floods.push_back(std::make_unique<Flood>(
          "AuthUserBasic", [] { return g_variant_new("(ss)", "alice", "wrong"); }, 12));
    for (auto &f : floods)
      while (f->answered() < 4)
        g_usleep(1000);
    kill(fixture.service.child().pid(), signo);
    EXPECT_EQ(fixture.service.child().wait_exit(10000), 0);
    floods.clear();
    const std::string log = fixture.service.log();
    const size_t at = log.find(std::string(name) + " received");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string after = log.substr(at);
    for (const char *line : { "password changed", "authentication of" })
      EXPECT_EQ(after.find(line), std::string::npos) << line << " after the signal:\n" << after;
  }
}

// One connection that keeps 200 AuthUserBasic calls in flight for a user
// that does not exist locks nobody else out: its share of the password work
// is bounded, and another caller's login waits for one worker at most, not
// behind the flood's queue.
TEST(ServiceUnderLoad, AFloodingCallerLocksNobodyOut)
{
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  Flood flood(
      "AuthUserBasic", [] { return g_variant_new("(ss)", "nobody", "guess"); }, 200);
  while (flood.answered() < 200)
    g_usleep(1000);
  g_autoptr(GDBusConnection) victim = velmor_test::new_connection(nullptr);
  ASSERT_NE(victim, nullptr);
  for (int i = 0; i < 5; i++)
  {
    SCOPED_TRACE("login " + std::to_string(i));
    const int checked_before = flood.denied();
    EXPECT_EQ(
        call_error_name(victim, "AuthUserBasic", g_variant_new("(ss)", "alice", kAlicePassword)),
        "");
    // The checks of the flood answered meanwhile: those running when the
    // login came, those the other workers made while it was checked, and
    // answers a slow client (ASan, valgrind on 2 cores) had not read yet.
    // Behind the flood's queue of 63 it would be dozens more.
    EXPECT_LE(flood.denied() - checked_before, 40);
  }
  EXPECT_GT(flood.limited(), 0);
  flood.stop();
  EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
}

// Password work of a caller that has left the bus is dropped before it
// starts: only the checks that were running are made. The workers are held
// in crypt(3) (test_service_crypt_gate.c) until the service has seen the
// departure, so none can finish a check and start the next before it,
// however slow the machine.
TEST(ServiceUnderLoad, WorkOfACallerThatLeftIsDropped)
{
  ServiceFixture fixture;
  CryptGate gate;
  ASSERT_TRUE(fixture.start(gate.env())) << fixture.service.failure();
  ASSERT_TRUE(gate.loaded()) << "the crypt gate was not loaded into the service";
  if (!gate.holds())
    GTEST_SKIP() << "the service has libcrypt linked in statically: no call to hold";
  {
    g_autoptr(GDBusConnection) gone = velmor_test::new_connection(nullptr);
    ASSERT_NE(gone, nullptr);
    for (int i = 0; i < 16; i++)
      g_dbus_connection_call(gone, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME,
                             "AuthUserBasic", g_variant_new("(ss)", "ghost", "guess"), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    ASSERT_TRUE(g_dbus_connection_flush_sync(gone, nullptr, nullptr));
    // A worker has a check in hand, the rest wait.
    ASSERT_TRUE(velmor_test::spin_until([&] { return gate.held() > 0; }, 30000));
    ASSERT_TRUE(g_dbus_connection_close_sync(gone, nullptr, nullptr));
  }
  // The bus told the service of the departure before it passes on this
  // call, and the service handles both in order on its main loop.
  g_autoptr(GDBusConnection) other = velmor_test::new_connection(nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(call_error_name(other, "GetUserList", nullptr), "");
  gate.open();
  EXPECT_EQ(call_error_name(other, "AuthUserBasic", g_variant_new("(ss)", "alice", kAlicePassword)),
            "");
  EXPECT_EQ(fixture.service.stop(), 0);
  const std::string log = fixture.service.log();
  int checked = 0;
  for (size_t at = log.find("authentication of ghost refused"); at != std::string::npos;
       at = log.find("authentication of ghost refused", at + 1))
    checked++;
  // At most one per worker had started.
  EXPECT_GE(checked, 1) << log;
  EXPECT_LE(checked, 4) << log;
}

// The password work in progress is shared by user, then by connection: a
// login of one user gets in while another user's process floods with many
// connections, or many users flood at once.
TEST(ServiceUnderLoad, LoginsGetInWhoeverFloods)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "flooding as other users needs root";
  struct Case
  {
    const char *what;
    size_t users;
    int connections; // per user
    int in_flight;   // per connection
  };
  // Together the floods want every place, and keep asking. 4 connections
  // hold 16 each; 80 hold one or none each, so that only the share by uid,
  // not by connection, can give the login a place.
  const Case cases[] = {
    { "one process, 4 connections", 1, 4, 20 },
    { "one process, 80 connections", 1, 80, 4 },
    { "9 users", 9, 4, 20 },
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::vector<uid_t> uids = velmor_test::other_uids(c.users);
    ASSERT_EQ(uids.size(), c.users) << "too few users in the password database";
    ServiceFixture fixture;
    ASSERT_TRUE(fixture.start()) << fixture.service.failure();
    std::vector<std::unique_ptr<Flood>> floods;
    for (uid_t uid : uids)
      floods.push_back(std::make_unique<Flood>(
          "AuthUserBasic", [] { return g_variant_new("(ss)", "nobody", "guess"); }, c.in_flight,
          c.connections, uid));
    for (auto &f : floods)
    {
      ASSERT_EQ(f->connected(), c.connections);
      // Well into the flood: refused, and answered some checks.
      ASSERT_TRUE(
          velmor_test::spin_until([&] { return f->limited() > 0 && f->denied() > 0; }, 60000));
    }
    g_autoptr(GDBusConnection) victim = velmor_test::new_connection(nullptr);
    ASSERT_NE(victim, nullptr);
    // Each login takes a place from the flood's queue; how long it waits
    // is for bench_service_fairness, which makes 100 of them.
    for (int i = 0; i < 20; i++)
      EXPECT_EQ(
          call_error_name(victim, "AuthUserBasic", g_variant_new("(ss)", "alice", kAlicePassword)),
          "")
          << "login " << i;
    floods.clear();
    EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
  }
}

// One connection has 16 calls with password work in progress, no more. Of
// its calls refused beyond them, 16 are held and each answered after one
// of its checks, so that a flood that calls again at each refusal waits
// for its own work; the rest are answered at once.
TEST(ServiceUnderLoad, OneConnectionHasSixteenPasswordChecksAtMost)
{
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  g_autoptr(GDBusConnection) connection = velmor_test::new_connection(nullptr);
  ASSERT_NE(connection, nullptr);
  constexpr int kAdmitted = 16, kHeld = 16, kAtOnce = 8;
  std::vector<Answer> answers(kAdmitted + kHeld + kAtOnce);
  std::vector<std::string> order;
  {
    // All of them come in one batch, well within the first check.
    const Paused paused(fixture.service.child().pid());
    ASSERT_TRUE(paused.stopped());
    for (size_t i = 0; i < answers.size(); i++)
      call_async(connection, "AuthUserBasic", g_variant_new("(ss)", "nobody", "guess"), &answers[i],
                 &order, std::to_string(i));
    ASSERT_TRUE(routed(connection));
  }
  ASSERT_TRUE(all_answered(answers, 60000));
  // The answers in the order they came (one connection: as they were sent).
  int denied = 0, limited = 0;
  for (size_t k = 0; k < order.size(); k++)
  {
    SCOPED_TRACE("answer " + std::to_string(k));
    const std::string &error = answers[std::stoul(order[k])].error;
    denied += error == kErrorPrefix + "AccessDenied";
    limited += error == kErrorPrefix + "LimitExceeded";
    EXPECT_EQ(denied + limited, int(k) + 1) << error;
    if (k < size_t(kAtOnce))
      EXPECT_EQ(limited, int(k) + 1);
    else
      EXPECT_LE(limited - kAtOnce, denied);
  }
  EXPECT_EQ(denied, kAdmitted);
  EXPECT_EQ(limited, kHeld + kAtOnce);
  EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
}

// A password call refused because its user's lane is full gives back its
// place at once. A burst of 80 calls on alice from 5 connections, a change
// first: 64 are admitted, the change hashes, 16 wait in the lane, and the
// lane refuses the rest. Were their places kept, the 64 checks that follow
// on other connections would not all get in (and after a few bursts
// nobody's would, with nothing running).
TEST(ServiceUnderLoad, RefusalsOfAFullLaneGiveTheirPlaceBack)
{
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  constexpr char kChanged[] = "changed-Secret-3";
  // What waits behind the change: more changes, or checks.
  for (const char *method : { "ChpasswdUser", "AuthUserBasic" })
  {
    SCOPED_TRACE(std::string("a change, then ") + method);
    std::vector<Answer> answers(80);
    {
      Connections burst(5);
      ASSERT_TRUE(burst.made());
      {
        const Paused paused(fixture.service.child().pid());
        ASSERT_TRUE(paused.stopped());
        call_async(burst[0], "ChpasswdUser", g_variant_new("(ss)", "alice", kChanged), &answers[0]);
        // The change comes first, whichever connection the bus reads next.
        ASSERT_TRUE(routed(burst[0]));
        for (size_t i = 1; i < answers.size(); i++)
          call_async(burst[i], method, g_variant_new("(ss)", "alice", kChanged), &answers[i]);
        for (GDBusConnection *c : burst.list)
          ASSERT_TRUE(routed(c));
      }
      ASSERT_TRUE(all_answered(answers, 120000));
    }
    int limited = 0;
    for (const Answer &a : answers)
    {
      if (a.error.empty())
        continue;
      EXPECT_EQ(a.error, kErrorPrefix + "LimitExceeded");
      limited++;
    }
    // The bound of 64 refuses 16 of the 80; the lane the rest of the 63.
    EXPECT_GT(limited, 16);

    // Nothing is in progress: 16 checks on each of 4 connections all get in.
    Connections checkers(4);
    ASSERT_TRUE(checkers.made());
    std::vector<Answer> checks(64);
    for (size_t i = 0; i < checks.size(); i++)
      call_async(checkers[i], "AuthUserBasic", g_variant_new("(ss)", "alice", kChanged),
                 &checks[i]);
    ASSERT_TRUE(all_answered(checks, 120000));
    for (const Answer &a : checks)
      EXPECT_EQ(a.error, "");
  }
  EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
}

// A user's lane holds a bounded number of calls: beyond it a call on that
// user is refused at once instead of waiting behind every hash before it.
TEST(ServiceUnderLoad, AUsersLaneIsBounded)
{
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  // One connection: the calls reach the lane in the order they were sent.
  g_autoptr(GDBusConnection) connection = velmor_test::new_connection(nullptr);
  std::vector<Answer> answers(32);
  for (int i = 0; i < 16; i++)
    call_async(connection, "ChpasswdUser", g_variant_new("(ss)", "alice", "changed-Secret-3"),
               &answers[size_t(i)]);
  for (int i = 16; i < 32; i++)
    call_async(connection, "CheckUser", g_variant_new("(s)", "alice"), &answers[size_t(i)]);
  ASSERT_TRUE(all_answered(answers, 30000));
  int refused = 0;
  for (const Answer &a : answers)
  {
    if (a.error.empty())
      continue;
    EXPECT_EQ(a.error, kErrorPrefix + "LimitExceeded");
    refused++;
  }
  // One change hashing and 16 calls waiting at most: 15 of the 32 are
  // refused when they all come within the first hash, fewer when a slow
  // client (valgrind) sends them over several hashes. Unbounded, none is.
  EXPECT_GE(refused, 8);
  EXPECT_EQ(fixture.service.stop(), 0) << fixture.service.log();
}

// A cheap call is answered while big list replies are made and sent: it
// passes most of the GetGroupListFull calls that came before it.
TEST(ServiceUnderLoad, ListsDoNotHoldUpOtherCalls)
{
  if (RUNNING_ON_VALGRIND)
    GTEST_SKIP() << "under valgrind the client, not the service, sets the order of the replies";
  TempDir dir;
  dir.write("state.ini", large_state(20000));
  g_mkdir(dir.file("logs").c_str(), 0755);
  Service service;
  ASSERT_TRUE(service.start(dir.file("state.ini"))) << service.failure();
  g_autoptr(GDBusConnection) lists = velmor_test::new_connection(nullptr);
  g_autoptr(GDBusConnection) other = velmor_test::new_connection(nullptr);
  constexpr int kLists = 8;
  std::vector<std::string> order;
  std::vector<Answer> answers(kLists);
  for (int i = 0; i < kLists; i++)
    call_async(lists, "GetGroupListFull", nullptr, &answers[size_t(i)], &order, "list");
  g_dbus_connection_flush_sync(lists, nullptr, nullptr);
  Answer check;
  call_async(other, "CheckGroup", g_variant_new("(s)", "users"), &check, &order, "check");
  ASSERT_TRUE(velmor_test::spin_until([&] { return order.size() == kLists + 1; }, 60000));
  EXPECT_EQ(check.reply, "(true,)");
  for (const Answer &a : answers)
    EXPECT_EQ(a.error, "");
  const auto check_at = std::find(order.begin(), order.end(), "check") - order.begin();
  EXPECT_LE(check_at, kLists / 2) << "CheckGroup waited for the lists";
  EXPECT_EQ(service.stop(), 0) << service.log();
}

// A call that needs no password work is answered while the password checks
// sent before it are still running. The checks are held in crypt(3) until
// the list has come (test_service_crypt_gate.c), so the outcome does not
// depend on how long a hash takes: a check served on the main loop would
// hold the list up for good. One connection, so the checks reach the main
// loop before the list does.
TEST(ServiceUnderLoad, PasswordWorkDoesNotHoldUpOtherCalls)
{
  ServiceFixture fixture;
  CryptGate gate;
  ASSERT_TRUE(fixture.start(gate.env())) << fixture.service.failure();
  ASSERT_TRUE(gate.loaded()) << "the crypt gate was not loaded into the service";
  if (!gate.holds())
    GTEST_SKIP() << "the service has libcrypt linked in statically: no call to hold";
  g_autoptr(GDBusConnection) connection = velmor_test::new_connection(nullptr);
  ASSERT_NE(connection, nullptr);

  constexpr int kChecks = 16; // one caller's share
  std::vector<std::string> order;
  std::vector<Answer> answers(kChecks);
  for (int i = 0; i < kChecks; i++)
    call_async(connection, "AuthUserBasic", g_variant_new("(ss)", "alice", kAlicePassword),
               &answers[size_t(i)], &order, "auth");
  // A worker has a check in hand.
  ASSERT_TRUE(velmor_test::spin_until([&] { return gate.held() > 0; }, 30000));
  Answer list;
  call_async(connection, "GetUserList", nullptr, &list, &order, "list");
  // Generous: it tells a list held up for good from a slow one.
  ASSERT_TRUE(velmor_test::spin_until([&] { return list.done; }, 20000))
      << "GetUserList waited for the password checks";
  EXPECT_EQ(list.reply, "(['alice', 'root'],)");
  EXPECT_EQ(order, std::vector<std::string>{ "list" });

  gate.open();
  ASSERT_TRUE(all_answered(answers, 30000));
  for (const Answer &a : answers)
    EXPECT_EQ(a.error, "");
  EXPECT_EQ(fixture.service.stop(), 0);
}

// A list reply never reaches a client after the UserDatabaseUpdated of a
// change it lacks, so a client that reads again on the signal always ends
// with the new list. A writer adds users one by one while a reader keeps a
// GetUserList in flight; each waits for the other's answer, so that the two
// calls keep meeting at the service. The reader counts, in the order its
// connection receives them, the signals and the users each reply holds: a
// reply with fewer added users than signals seen is stale. The writer
// lists after some of its adds and must see its own.
TEST(ServiceUnderLoad, NoListReplyComesAfterTheSignalOfAChangeItLacks)
{
  constexpr int kUsers = 2000; // a reply that takes a while to serialise
  constexpr int kAdds = 400;
  TempDir dir;
  dir.write("state.ini", large_state(kUsers, kAdds + 10));
  g_mkdir(dir.file("logs").c_str(), 0755);
  Service service;
  ASSERT_TRUE(service.start(dir.file("state.ini"))) << service.failure();
  g_autoptr(GDBusConnection) writer = velmor_test::new_connection(nullptr);
  g_autoptr(GDBusConnection) reader = velmor_test::new_connection(nullptr);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);

  struct Seen
  {
    std::atomic<gsize> base{ 0 }; // users before the first add
    std::atomic<int> signals{ 0 }, replies{ 0 }, stale{ 0 };
  } seen;
  const guint subscription = g_dbus_connection_signal_subscribe(
      reader, VELMOR_SERVICE_NAME, VELMOR_SERVICE_NAME, "UserDatabaseUpdated", VELMOR_OBJECT_PATH,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *,
         gpointer) {},
      nullptr, nullptr);
  // GDBus's worker thread runs the filter on each message as it is read,
  // before anything is dispatched: the order of the wire.
  const guint filter = g_dbus_connection_add_filter(
      reader,
      [](GDBusConnection *, GDBusMessage *message, gboolean incoming,
         gpointer data) -> GDBusMessage *
      {
        Seen *counts = static_cast<Seen *>(data);
        if (!incoming)
          return message;
        const GDBusMessageType type = g_dbus_message_get_message_type(message);
        if (type == G_DBUS_MESSAGE_TYPE_SIGNAL
            && g_strcmp0(g_dbus_message_get_member(message), "UserDatabaseUpdated") == 0)
          counts->signals++;
        GVariant *body = g_dbus_message_get_body(message);
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN && body != nullptr
            && g_variant_is_of_type(body, G_VARIANT_TYPE("(as)")) && counts->base > 0)
        {
          g_autoptr(GVariant) names = g_variant_get_child_value(body, 0);
          counts->replies++;
          if (g_variant_n_children(names) < counts->base + gsize(counts->signals))
            counts->stale++;
        }
        return message;
      },
      &seen, nullptr);
  // Also puts the signal's match rule in place: the bus handles it first.
  g_autoptr(GVariant) first = g_dbus_connection_call_sync(
      reader, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, "GetUserList", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  g_autoptr(GVariant) first_names = g_variant_get_child_value(first, 0);
  seen.base = g_variant_n_children(first_names);

  struct Loop
  {
    GDBusConnection *writer = nullptr, *reader = nullptr;
    Seen *seen = nullptr;
    int added = 0;
    bool adding = false, listing = false, stop = false;
    int unread_writes = 0; // the writer's lists that missed its own adds
    int reader_replies = 0, replies_at_add = -1;
    std::string error;
    static void
    call(GDBusConnection *c, const char *method, GVariant *args, GAsyncReadyCallback done,
         Loop *self)
    {
      g_dbus_connection_call(c, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME,
                             method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, done,
                             self);
    }
    static GVariant *
    finish(GObject *source, GAsyncResult *res, Loop *self)
    {
      g_autoptr(GError) e = nullptr;
      GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
      if (reply == nullptr && self->error.empty())
        self->error = e->message;
      return reply;
    }
    // An answer whose content is not needed.
    static void
    drop(GObject *source, GAsyncResult *res, Loop *self)
    {
      if (GVariant *reply = finish(source, res, self))
        g_variant_unref(reply);
    }
    // The next add, once the reader has had a reply since the last one.
    void
    next_add()
    {
      if (adding || stop || reader_replies == replies_at_add)
        return;
      if (added == kAdds)
      {
        stop = true;
        return;
      }
      adding = true;
      replies_at_add = reader_replies;
      char name[16];
      g_snprintf(name, sizeof name, "w%04d", added);
      call(writer, "AddUser", g_variant_new("(sssss)", name, "", "users", "", ""), added_one, this);
    }
    static void
    added_one(GObject *source, GAsyncResult *res, gpointer data)
    {
      Loop *self = static_cast<Loop *>(data);
      drop(source, res, self);
      self->added++;
      if (self->added % 10 != 0)
      {
        self->adding = false;
        self->next_add();
        return;
      }
      call(self->writer, "GetUserList", nullptr, listed_own, self);
    }
    static void
    listed_own(GObject *source, GAsyncResult *res, gpointer data)
    {
      Loop *self = static_cast<Loop *>(data);
      g_autoptr(GVariant) reply = finish(source, res, self);
      if (reply != nullptr)
      {
        g_autoptr(GVariant) names = g_variant_get_child_value(reply, 0);
        if (g_variant_n_children(names) != self->seen->base + gsize(self->added))
          self->unread_writes++;
      }
      self->adding = false;
      self->next_add();
    }
    void
    next_list()
    {
      listing = true;
      call(reader, "GetUserList", nullptr, listed, this);
    }
    static void
    listed(GObject *source, GAsyncResult *res, gpointer data)
    {
      Loop *self = static_cast<Loop *>(data);
      drop(source, res, self);
      self->listing = false;
      self->reader_replies++;
      // The list first, so that the add mostly reaches the service while
      // that list waits to be sent: the case the order is about.
      if (!self->stop)
        self->next_list();
      self->next_add();
    }
  } loop;
  loop.writer = writer;
  loop.reader = reader;
  loop.seen = &seen;
  loop.next_list();
  // Generous: it tells a hang from progress.
  ASSERT_TRUE(velmor_test::spin_until([&] { return loop.stop && !loop.listing; }, 120000))
      << loop.added << " added";
  ASSERT_TRUE(velmor_test::spin_until([&] { return seen.signals == kAdds; }, 30000))
      << seen.signals << " signals";
  g_dbus_connection_remove_filter(reader, filter);
  g_dbus_connection_signal_unsubscribe(reader, subscription);
  EXPECT_EQ(loop.error, "");
  EXPECT_GE(seen.replies, kAdds);
  EXPECT_EQ(seen.stale, 0) << "of " << seen.replies << " replies";
  EXPECT_EQ(loop.unread_writes, 0);
  EXPECT_EQ(service.stop(), 0);
}

// Calls on one user sent in a row take effect in that order, although the
// password changes among them finish later in worker threads.
TEST(ServiceUnderLoad, CallsOnOneUserTakeEffectInTheOrderTheyCame)
{
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  g_autoptr(GDBusConnection) connection = velmor_test::new_connection(nullptr);
  ASSERT_NE(connection, nullptr);
  struct Step
  {
    const char *method;
    const char *args;
    const char *reply; // nullptr: an error, named by error
    const char *error;
  };
  // clang-format off
  const Step steps[] = {
    {"AuthUserBasic", "('alice', 'alice-Secret-1')", "()", nullptr},
    {"ChpasswdUser", "('alice', 'second')", "()", nullptr},
    {"AuthUserBasic", "('alice', 'alice-Secret-1')", nullptr, "AccessDenied"},
    {"AuthUserBasic", "('alice', 'second')", "()", nullptr},
    {"ModifyUser", "('alice', 'third', '', @as [], '', 'Third')", "()", nullptr},
    {"AuthUserBasic", "('alice', 'second')", nullptr, "AccessDenied"},
    {"AuthUserBasic", "('alice', 'third')", "()", nullptr},
    {"GetUser", "('alice',)", "(true, 'users', ['audio', 'video'], 'Third', uint32 1000)", nullptr},
    {"ClearUserFields", "('alice', true, false, false)", "()", nullptr},
    {"AuthUserBasic", "('alice', 'third')", nullptr, "AccessDenied"},
    {"AddUser", "('carol', 'carol-pw', 'users', 'video', 'Carol')", "()", nullptr},
    {"CheckUser", "('carol',)", "(true,)", nullptr},
    {"AuthUserBasic", "('carol', 'carol-pw')", "()", nullptr},
    {"Digest", "(['carol', 'cams', '0123456789abcdef0123456789abcdef'],)", "()", nullptr},
    {"RemoveUser", "('carol',)", "()", nullptr},
    {"AuthUserBasic", "('carol', 'carol-pw')", nullptr, "AccessDenied"},
    {"AddUidUser", "('carol', 'again', 'users', '', '', uint32 4242)", "()", nullptr},
    {"GetUser", "('carol',)", "(true, 'users', @as [], '', uint32 4242)", nullptr},
    {"GetDigestList", "()", "(['alice'],)", nullptr},
  };
  // clang-format on
  std::vector<Answer> answers(G_N_ELEMENTS(steps));
  for (size_t i = 0; i < G_N_ELEMENTS(steps); i++)
    call_async(connection, steps[i].method, g_variant_new_parsed(steps[i].args), &answers[i]);
  ASSERT_TRUE(all_answered(answers, 20000));
  for (size_t i = 0; i < G_N_ELEMENTS(steps); i++)
  {
    SCOPED_TRACE(std::to_string(i) + ": " + steps[i].method + steps[i].args);
    if (steps[i].reply != nullptr)
    {
      EXPECT_EQ(answers[i].error, "");
      EXPECT_EQ(answers[i].reply, steps[i].reply);
    }
    else
    {
      EXPECT_EQ(answers[i].error, kErrorPrefix + steps[i].error);
    }
  }
  EXPECT_EQ(fixture.service.stop(), 0);
}

// GetGroupListFull of many groups comes whole: its arrays are written in
// GVariant's serialised form, with offsets of 2 and 4 bytes at these sizes.
TEST(ServiceUnderLoad, LargeGroupListsComeWhole)
{
  for (const int n : { 1000, 20000 })
  {
    SCOPED_TRACE(std::to_string(n) + " groups");
    TempDir dir;
    dir.write("state.ini", large_state(n));
    g_mkdir(dir.file("logs").c_str(), 0755);
    Service service;
    ASSERT_TRUE(service.start(dir.file("state.ini"))) << service.failure();
    g_autoptr(GDBusConnection) connection = velmor_test::new_connection(nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME,
        "GetGroupListFull", nullptr, G_VARIANT_TYPE("(asaiaas)"), G_DBUS_CALL_FLAGS_NONE, 30000,
        nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    g_autoptr(GVariant) names = g_variant_get_child_value(reply, 0);
    g_autoptr(GVariant) gids = g_variant_get_child_value(reply, 1);
    g_autoptr(GVariant) members = g_variant_get_child_value(reply, 2);
    // The test state's 4 groups, then g00000... in order.
    const gsize groups = gsize(n) + 4;
    ASSERT_EQ(g_variant_n_children(names), groups);
    ASSERT_EQ(g_variant_n_children(gids), groups);
    ASSERT_EQ(g_variant_n_children(members), groups);
    for (const int i : { 0, 1, n / 2, n - 1 })
    {
      char expected[16], first[16], second[16];
      g_snprintf(expected, sizeof expected, "g%05d", i);
      // uNNNNN is in gNNNNN and the next one: gI holds u(I-1) and uI.
      g_snprintf(first, sizeof first, "u%05d", (i + n - 1) % n);
      g_snprintf(second, sizeof second, "u%05d", i);
      const gsize k = gsize(i) + 1; // after "audio"
      g_autoptr(GVariant) name = g_variant_get_child_value(names, k);
      g_autoptr(GVariant) gid = g_variant_get_child_value(gids, k);
      g_autoptr(GVariant) list = g_variant_get_child_value(members, k);
      EXPECT_STREQ(g_variant_get_string(name, nullptr), expected);
      EXPECT_EQ(g_variant_get_int32(gid), 20000 + i);
      g_autofree gchar *printed = g_variant_print(list, FALSE);
      const std::string want = i == 0 ? std::string("['") + second + "', '" + first + "']"
                                      : std::string("['") + first + "', '" + second + "']";
      EXPECT_EQ(printed, want);
    }
    g_autoptr(GVariant) last = g_variant_get_child_value(members, groups - 1);
    g_autofree gchar *video = g_variant_print(last, FALSE);
    EXPECT_STREQ(video, "['alice']");
    EXPECT_EQ(service.stop(), 0);
  }
}

// The indexes (uids, gids, members, primary users, digest users) answer as
// the users and groups themselves say, through every change.
TEST(ServiceUnderLoad, IndexesFollowEveryChange)
{
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.start()) << fixture.service.failure();
  g_autoptr(GDBusConnection) connection = velmor_test::new_connection(nullptr);
  struct Step
  {
    const char *method;
    const char *args;
    const char *reply; // nullptr: an error, named by error
    const char *error;
  };
  // clang-format off
  const Step steps[] = {
    {"GetGroupListFull", "()", "(['audio', 'root', 'users', 'video'], [29, 0, 100, 44], [['alice'], [], [], ['alice']])", nullptr},
    {"AddUser", "('bob', '', 'video', 'audio,users', '')", "()", nullptr},
    {"GetUser", "('bob',)", "(false, 'video', ['audio', 'users'], '', uint32 1001)", nullptr},
    {"AddUser", "('carl', '', 'users', '', '')", "()", nullptr},
    {"GetUser", "('carl',)", "(false, 'users', @as [], '', uint32 1002)", nullptr},
    {"RemoveUser", "('bob',)", "()", nullptr},
    {"GetGroup", "('audio',)", "(29, ['alice'])", nullptr},
    // The freed uid is the lowest free one again.
    {"AddUser", "('dora', '', 'video', 'users', '')", "()", nullptr},
    {"GetUser", "('dora',)", "(false, 'video', ['users'], '', uint32 1001)", nullptr},
    {"RemoveGroup", "('video',)", nullptr, "Failed"},
    {"ModifyUser", "('dora', '', 'audio', ['video', 'root'], '', '')", "()", nullptr},
    {"GetGroupListFull", "()", "(['audio', 'root', 'users', 'video'], [29, 0, 100, 44], [['alice'], ['dora'], [], ['alice', 'dora']])", nullptr},
    {"RemoveGroup", "('video',)", "()", nullptr},
    {"GetUser", "('alice',)", "(true, 'users', ['audio'], 'Alice', uint32 1000)", nullptr},
    {"GetUser", "('dora',)", "(false, 'audio', ['root'], '', uint32 1001)", nullptr},
    {"RemoveGroup", "('audio',)", nullptr, "Failed"},
    {"AddGroup", "('staff',)", "()", nullptr},
    {"AddGroup", "('crew',)", "()", nullptr},
    {"GetGroup", "('crew',)", "(1001, @as [])", nullptr},
    {"RemoveGroup", "('staff',)", "()", nullptr},
    {"AddGroup", "('video',)", "()", nullptr},
    {"GetGroup", "('video',)", "(1000, @as [])", nullptr},
    {"ClearUserFields", "('dora', false, true, false)", "()", nullptr},
    {"GetGroup", "('root',)", "(0, @as [])", nullptr},
    {"Digest", "(['dora', 'cams', '0123456789abcdef0123456789abcdef'],)", "()", nullptr},
    {"GetDigestList", "()", "(['alice', 'dora'],)", nullptr},
    {"Digest", "(['alice'],)", "()", nullptr},
    {"RemoveUser", "('dora',)", "()", nullptr},
    {"GetDigestList", "()", "(@as [],)", nullptr},
    {"RemoveGroup", "('audio',)", "()", nullptr},
    {"GetGroupListFull", "()", "(['crew', 'root', 'users', 'video'], [1001, 0, 100, 1000], [@as [], [], [], []])", nullptr},
    {"AddUidUser", "('erin', '', 'users', 'crew', '', uint32 1000)", nullptr, "Exists"},
    {"RemoveUser", "('carl',)", "()", nullptr},
    {"AddUidUser", "('erin', '', 'users', 'crew', '', uint32 1002)", "()", nullptr},
    {"GetGroup", "('crew',)", "(1001, ['erin'])", nullptr},
  };
  // clang-format on
  for (const Step &s : steps)
  {
    SCOPED_TRACE(std::string(s.method) + s.args);
    Answer a;
    call_async(connection, s.method, g_variant_new_parsed(s.args), &a);
    ASSERT_TRUE(velmor_test::spin_until([&] { return a.done; }, 10000));
    if (s.reply != nullptr)
    {
      EXPECT_EQ(a.error, "");
      EXPECT_EQ(a.reply, s.reply);
    }
    else
    {
      EXPECT_EQ(a.error, kErrorPrefix + s.error);
    }
  }
  EXPECT_EQ(fixture.service.stop(), 0);
}
