// SPDX-License-Identifier: LGPL-2.1-or-later
// velmorctl under hostile data: strings from a service that holds every
// control character, line separators and non-characters, through each
// output path to a pipe and to a terminal; signals at the password prompt;
// a socket that accepts and never answers, and a service that never replies.
//
// The service here is the test service, which answers whatever a test tells
// it to; velmorctl runs as a child process, on pipes or on a pseudo-terminal.
#include "harness.hpp"
#include "test_service.hpp"
#include "tools_support.hpp"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace velmor_tools_test;

namespace
{

void
append_char(std::string &s, gunichar c)
{
  char utf8[8];
  s.append(utf8, size_t(g_unichar_to_utf8(c, utf8)));
}

// What a reader may trip on: every C0 control (but U+0000, which no D-Bus
// string can hold), DEL, the C1 controls, the line and paragraph
// separators, non-characters, and JSON's own specials.
std::string
hostile_text()
{
  std::string s = "<";
  for (gunichar c = 0x01; c < 0x20; c++)
    append_char(s, c);
  for (gunichar c = 0x7f; c <= 0x9f; c++)
    append_char(s, c);
  for (gunichar c : { 0x2028u, 0x2029u, 0xfdd0u, 0xfffeu, 0xffffu, 0x10ffffu, gunichar('"'),
                      gunichar('\\'), gunichar('/'), 0xe9u })
    append_char(s, c);
  return s + ">";
}

// hostile as velmorctl must show it on a terminal: newline and tab kept,
// the other C0 controls and DEL as \xNN, C1 as \u{NN}.
std::string
on_terminal(const std::string &text)
{
  std::string out;
  char escape[16];
  for (const char *p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p))
  {
    const gunichar c = g_utf8_get_char(p);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
      out.append(escape, size_t(snprintf(escape, sizeof escape, "\\x%02x", unsigned(c))));
    else if (c >= 0x80 && c <= 0x9f)
      out.append(escape, size_t(snprintf(escape, sizeof escape, "\\u{%x}", unsigned(c))));
    else
      out.append(p, size_t(g_utf8_next_char(p) - p));
  }
  return out;
}

const std::string kHostile = hostile_text();

// A reply for method: every string the hostile text, every list two long.
GVariant *
hostile_reply(const char *method)
{
  const GDBusMethodInfo *info
      = g_dbus_interface_info_lookup_method(velmor__interface_info(), method);
  GVariantBuilder tuple;
  g_variant_builder_init(&tuple, G_VARIANT_TYPE_TUPLE);
  for (GDBusArgInfo **arg = info->out_args; *arg != nullptr; arg++)
  {
    const std::string sig = (*arg)->signature;
    const char *const hostile = kHostile.c_str();
    const char *const pair[] = { hostile, "plain", nullptr };
    if (sig == "s")
      g_variant_builder_add(&tuple, "s", hostile);
    else if (sig == "as")
      g_variant_builder_add(&tuple, "^as", pair);
    else if (sig == "aas")
      g_variant_builder_add_parsed(&tuple, "[[%s], @as []]", hostile);
    else if (sig == "ai")
      g_variant_builder_add_parsed(&tuple, "[1, 2]");
    else if (sig == "i")
      g_variant_builder_add(&tuple, "i", 1);
    else if (sig == "u")
      g_variant_builder_add(&tuple, "u", 1u);
    else if (sig == "b")
      g_variant_builder_add(&tuple, "b", TRUE);
    else
      ADD_FAILURE() << method << ": no hostile value for " << sig;
  }
  return g_variant_ref_sink(g_variant_builder_end(&tuple));
}

// Every command that prints a string of the service, and its plain output
// with @ for the hostile text.
struct PathCase
{
  std::vector<std::string> args;
  const char *method;
  const char *plain;
};
// clang-format off
const PathCase kPaths[] = {
  {{"read-log-file", "messages.log"}, "ReadLogFile", "@\n"},
  {{"read-bootblock-param", "console"}, "ReadBootblockParam", "@\n"},
  {{"read-serno"}, "ReadSerno", "@\n"},
  {{"get-user", "alice"}, "GetUser", "passwd: yes\nprimary_grp: @\nsecondary_grps: @, plain\ncomment: @\nuser_id: 1\n"},
  {{"get-group", "video"}, "GetGroup", "gid: 1\nmembers: @, plain\n"},
  {{"get-group-list"}, "GetGroupList", "@\nplain\n"},
  {{"get-user-list"}, "GetUserList", "@\nplain\n"},
  {{"get-digest-list"}, "GetDigestList", "@\nplain\n"},
  {{"get-group-list-full"}, "GetGroupListFull", "@ (gid 1): @\nplain (gid 2): (none)\n"},
};
// clang-format on

std::string
with_text(const char *pattern, const std::string &text)
{
  std::string out;
  for (const char *p = pattern; *p != '\0'; p++)
    if (*p == '@')
      out += text;
    else
      out += *p;
  return out;
}

// The test service with every hostile reply, and error replies with the
// hostile message for CheckUser (a one-shot call) and CheckGroup (a proxy
// call).
class HostileService
{
public:
  bool
  start()
  {
    for (const PathCase &c : kPaths)
    {
      g_autoptr(GVariant) reply = hostile_reply(c.method);
      g_autofree gchar *text = g_variant_print(reply, TRUE);
      service_.answer_tuple(c.method, text);
    }
    for (const char *method : { "CheckUser", "CheckGroup" })
      service_.answer_dbus_error(method, VELMOR_SERVICE_NAME ".Error.Failed", kHostile.c_str());
    g_autoptr(GError) error = nullptr;
    const bool ok = service_.start(&error);
    EXPECT_TRUE(ok) << error->message;
    return ok;
  }
  velmor_test::TestService &
  service()
  {
    return service_;
  }

private:
  velmor_test::TestService service_;
};

// --- Pseudo-terminals ------------------------------------------------------

struct TtyRun
{
  int wait_status = -1;
  std::string tty; // what the terminal received
  std::string out; // stdout, when it was not the terminal
  std::string err; // stderr, when it was not the terminal
};

std::string
read_fd(int fd)
{
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    s.append(buf, size_t(n));
  return s;
}

// A pseudo-terminal whose far end the test keeps open, as a shell does, so
// that its settings can be read after the program on it has ended.
class Pty
{
public:
  explicit Pty(bool raw_output)
  {
    struct termios t;
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0) << g_strerror(errno);
    tcgetattr(slave_, &t);
    if (raw_output)
      t.c_oflag &= ~tcflag_t(OPOST); // the bytes as written, no \r added
    tcsetattr(slave_, TCSANOW, &t);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty()
  {
    close(master_);
    close(slave_);
  }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  int
  slave() const
  {
    return slave_;
  }
  // The terminal's foreground process group; 0 when it has none.
  pid_t
  foreground() const
  {
    pid_t pgrp = 0;
    return ioctl(master_, TIOCGPGRP, &pgrp) == 0 ? pgrp : 0;
  }
  bool
  echo() const
  {
    struct termios t;
    return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  void
  type(const char *text)
  {
    EXPECT_EQ(write(master_, text, strlen(text)), ssize_t(strlen(text)));
  }
  // Reads what has arrived within ms milliseconds.
  void
  pump(int ms)
  {
    struct pollfd p = { master_, POLLIN, 0 };
    if (poll(&p, 1, ms) > 0)
      received_ += read_fd(master_);
  }
  const std::string &
  received() const
  {
    return received_;
  }

private:
  int master_ = -1;
  int slave_ = -1;
  std::string received_;
};

// velmorctl --address <harness bus> args, as the session leader of the
// pseudo-terminal, with the streams named by tty_in/out/err on it and the
// others on files (stdin: /dev/null). With job_control, as a shell runs a
// job: in a foreground process group of its own under a session leader that
// waits for it (and exits as it did), so that job-control stops stop it; a
// group without such a parent is orphaned, and the kernel drops its stops.
class TtyChild
{
public:
  TtyChild(Pty &pty, const std::vector<std::string> &args, bool tty_in, bool tty_out, bool tty_err,
           bool job_control = false)
      : pty_(pty), job_control_(job_control)
  {
    std::vector<std::string> argv = { VELMORCTL_BIN, "--address", velmor_test::bus_address() };
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (std::string &a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    g_auto(GStrv) envp = g_get_environ();
    const int in = tty_in ? pty.slave() : open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = tty_out
                        ? pty.slave()
                        : open(files_.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err = tty_err
                        ? pty.slave()
                        : open(files_.file("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int slave = pty.slave();
    if (job_control)
    {
      EXPECT_EQ(pipe2(job_status_, O_CLOEXEC), 0);
    }
    const int job_status = job_status_[1];
    pid_ = fork();
    if (pid_ == 0)
    {
      // Only async-signal-safe calls until exec: the test has threads.
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      const struct rlimit no_core = { 0, 0 }; // signals that dump core
      setrlimit(RLIMIT_CORE, &no_core);
      // As a shell starts a program: no signal ignored (GIO in this test
      // ignores SIGPIPE, and exec would keep that).
      for (int signo = 1; signo < NSIG; signo++)
        ::signal(signo, SIG_DFL);
      if (job_control)
      {
        const pid_t job = fork();
        if (job > 0)
        {
          // The job's wait status goes to the test through a pipe; then
          // SIGKILL, not exit: under valgrind this copy of the test would
          // report the test's memory as lost and exit with its error code.
          close_range(0, 2, 0);
          int status = 0;
          while (waitpid(job, &status, 0) < 0 && errno == EINTR)
            ;
          const ssize_t ignored = write(job_status, &status, sizeof status);
          (void)ignored;
          kill(getpid(), SIGKILL);
        }
        // Taking the terminal from the background would stop it: SIGTTOU
        // is blocked meanwhile, and unblocked for the program.
        setpgid(0, 0);
        sigset_t ttou, before;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &before);
        tcsetpgrp(slave, getpid());
        sigprocmask(SIG_SETMASK, &before, nullptr);
      }
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      close_range(3, ~0u, 0);
      execve(cargv[0], cargv.data(), envp);
      _exit(127);
    }
    for (int fd : { in, out, err })
      if (fd != pty.slave())
        close(fd);
  }
  ~TtyChild()
  {
    for (int fd : job_status_)
      if (fd >= 0)
        close(fd);
    if (job_control_ && pid_ > 0 && !exited_ && pty_.foreground() > 0
        && pty_.foreground() != getpgrp())
      kill(-pty_.foreground(), SIGKILL);
    if (pid_ > 0 && !exited_)
    {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  TtyChild(const TtyChild &) = delete;
  TtyChild &operator=(const TtyChild &) = delete;

  pid_t
  pid() const
  {
    return pid_;
  }
  // Sends signo to velmorctl (with job control: to its process group).
  void
  signal(int signo)
  {
    if (!job_control_)
      kill(pid_, signo);
    else if (const pid_t job = pty_.foreground(); job > 0 && job != getpgrp())
      kill(-job, signo);
  }
  // Whether velmorctl, with job control, is stopped now.
  bool
  stopped() const
  {
    const pid_t job = pty_.foreground();
    g_autofree gchar *path = g_strdup_printf("/proc/%d/stat", int(job));
    g_autofree gchar *stat = nullptr;
    if (job <= 0 || !g_file_get_contents(path, &stat, nullptr, nullptr))
      return false;
    const char *state = strrchr(stat, ')'); // after "PID (COMM)"
    return state != nullptr && state[1] == ' ' && state[2] == 'T';
  }
  // Reads the terminal until pred(received) holds; false after 10 s.
  bool
  wait_for_tty(const std::function<bool(const std::string &)> &pred)
  {
    const gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    while (!pred(pty_.received()))
    {
      if (g_get_monotonic_time() > deadline)
        return false;
      pty_.pump(20);
    }
    return true;
  }
  // Reads the terminal until the child exits (at most 20 s).
  TtyRun
  finish()
  {
    TtyRun r;
    const gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
    while (!exited_ && g_get_monotonic_time() < deadline)
    {
      pty_.pump(20);
      exited_ = waitpid(pid_, &status_, WNOHANG) == pid_;
    }
    pty_.pump(0);
    r.wait_status = exited_ ? status_ : -1;
    if (job_control_ && exited_)
    {
      close(job_status_[1]);
      job_status_[1] = -1;
      int status = -1;
      r.wait_status
          = read(job_status_[0], &status, sizeof status) == ssize_t(sizeof status) ? status : -1;
    }
    r.tty = pty_.received();
    r.out = read_text(files_.file("out"));
    r.err = read_text(files_.file("err"));
    return r;
  }

private:
  static std::string
  read_text(const std::string &path)
  {
    g_autofree gchar *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr))
      return {};
    return std::string(text, len);
  }

  Pty &pty_;
  const bool job_control_;
  TempDir files_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  int job_status_[2] = { -1, -1 }; // with job control: the job's wait status
};

// --- Strict JSON -----------------------------------------------------------

// What RFC 8259 forbids in a JSON text outside escapes (every code point
// below U+0020; the one newline after the object is velmorctl's), and what
// velmorctl escapes besides: DEL, C1, U+2028 and U+2029.
std::string
raw_forbidden(const std::string &json)
{
  const std::string body = json.substr(0, json.size() - 1);
  for (const char *p = body.c_str(); *p != '\0'; p = g_utf8_next_char(p))
  {
    const gunichar c = g_utf8_get_char(p);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
    {
      char what[48];
      snprintf(what, sizeof what, "raw U+%04X at byte %td", unsigned(c), p - body.c_str());
      return what;
    }
  }
  return "";
}

// The --json object that a reply must give: its values keyed by out names.
JsonNode *
expected_json(const char *method, GVariant *reply)
{
  const GDBusMethodInfo *info
      = g_dbus_interface_info_lookup_method(velmor__interface_info(), method);
  g_autoptr(JsonBuilder) builder = json_builder_new();
  json_builder_begin_object(builder);
  for (gsize i = 0; i < g_variant_n_children(reply); i++)
  {
    g_autoptr(GVariant) child = g_variant_get_child_value(reply, i);
    json_builder_set_member_name(builder, info->out_args[i]->name);
    json_builder_add_value(builder, json_gvariant_serialize(child));
  }
  json_builder_end_object(builder);
  return json_builder_get_root(builder);
}

// --- A socket that accepts and never says a word ---------------------------

class SilentSocket
{
public:
  SilentSocket()
  {
    path_ = dir_.file("silent");
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    g_strlcpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path);
    EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    thread_ = std::thread(
        [this]
        {
          while (!stop_)
          {
            struct pollfd p = { fd_, POLLIN, 0 };
            if (poll(&p, 1, 50) > 0)
            {
              const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
              if (conn >= 0)
                accepted_.push_back(conn); // held open, never read
            }
          }
        });
  }
  ~SilentSocket()
  {
    stop_ = true;
    thread_.join();
    for (int conn : accepted_)
      close(conn);
    close(fd_);
  }
  SilentSocket(const SilentSocket &) = delete;
  SilentSocket &operator=(const SilentSocket &) = delete;

  std::string
  address() const
  {
    return "unix:path=" + path_;
  }

private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{ false };
  std::vector<int> accepted_; // the accepting thread's only
};

std::string
joined(const std::vector<std::string> &args)
{
  std::string s;
  for (const std::string &a : args)
    s += (s.empty() ? "" : " ") + a;
  return s;
}

} // namespace

// Every output path with --json gives strict JSON that holds the service's
// strings exactly; python3's json module (strict by default) agrees where it
// is installed. On a terminal the JSON is the same.
TEST(VelmorctlHostile, JsonIsStrictForEveryStringOfTheService)
{
  HostileService hostile;
  ASSERT_TRUE(hostile.start());
  g_autofree gchar *python = g_find_program_in_path("python3");
  for (const PathCase &c : kPaths)
  {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    SCOPED_TRACE("velmorctl " + joined(args));
    const Outcome o = velmorctl(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    ASSERT_FALSE(o.out.empty());
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
    EXPECT_EQ(raw_forbidden(o.out), "") << o.out;

    g_autoptr(GError) error = nullptr;
    g_autoptr(JsonNode) got = json_from_string(o.out.c_str(), &error);
    ASSERT_NE(got, nullptr) << error->message;
    g_autoptr(GVariant) reply = hostile_reply(c.method);
    g_autoptr(JsonNode) want = expected_json(c.method, reply);
    EXPECT_TRUE(json_node_equal(got, want)) << o.out;

    if (python != nullptr)
    {
      const Outcome strict = run({ python, "-c",
                                   "import json, sys\n"
                                   "json.loads(sys.stdin.buffer.read().decode('utf-8'))\n" },
                                 {}, o.out.c_str());
      EXPECT_EQ(strict.status, 0) << strict.err;
    }

    Pty pty(true);
    TtyChild child(pty, args, false, true, false);
    const TtyRun on_tty = child.finish();
    EXPECT_EQ(on_tty.wait_status, 0);
    EXPECT_EQ(on_tty.tty, o.out);
  }
}

// Plain output and error messages: escaped on a terminal, exactly as the
// service sent them on a pipe or in a file; stdout and stderr each by
// whether it is a terminal.
TEST(VelmorctlHostile, TerminalsGetControlCharactersEscapedPipesGetTheText)
{
  HostileService hostile;
  ASSERT_TRUE(hostile.start());
  const std::string shown = on_terminal(kHostile);
  ASSERT_EQ(shown.find('\x1b'), std::string::npos);
  ASSERT_NE(shown.find("\\x1b"), std::string::npos);

  struct Case
  {
    std::vector<std::string> args;
    int status;
    const char *out; // @ is the hostile text
    const char *err;
  };
  std::vector<Case> cases;
  for (const PathCase &c : kPaths)
    cases.push_back({ c.args, 0, c.plain, "" });
  cases.push_back({ { "check-user", "alice" },
                    1,
                    "",
                    "velmorctl: @ [" VELMOR_SERVICE_NAME ".Error.Failed]\n" });
  cases.push_back({ { "check-group", "video" },
                    1,
                    "",
                    "velmorctl: @ [" VELMOR_SERVICE_NAME ".Error.Failed]\n" });

  for (const Case &c : cases)
    for (const bool tty_out : { false, true })
      for (const bool tty_err : { false, true })
      {
        SCOPED_TRACE("velmorctl " + joined(c.args) + (tty_out ? " stdout on a terminal" : "")
                     + (tty_err ? " stderr on a terminal" : ""));
        const std::string out = with_text(c.out, tty_out ? shown : kHostile);
        const std::string err = with_text(c.err, tty_err ? shown : kHostile);
        Pty pty(true);
        TtyChild child(pty, c.args, false, tty_out, tty_err);
        const TtyRun r = child.finish();
        ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.wait_status;
        EXPECT_EQ(WEXITSTATUS(r.wait_status), c.status) << r.err << r.tty;
        if (tty_out && tty_err)
        {
          EXPECT_EQ(r.tty, out + err);
        }
        else
        {
          EXPECT_EQ(tty_out ? r.tty : r.out, out);
          EXPECT_EQ(tty_err ? r.tty : r.err, err);
        }
      }
}

// A signal at the password prompt ends velmorctl by that signal, and the
// terminal has its echo back; a typed password is not echoed.
TEST(VelmorctlHostile, PasswordPromptGivesTheTerminalItsEchoBack)
{
  struct Case
  {
    const char *name;
    int signo;        // 0: type the password instead
    const char *keys; // typed at the prompt, or nullptr: kill(2)
  };
  const Case cases[] = {
    { "Ctrl-C", SIGINT, "\x03" },        { "Ctrl-\\", SIGQUIT, "\x1c" },
    { "SIGTERM", SIGTERM, nullptr },     { "SIGHUP", SIGHUP, nullptr },
    { "SIGALRM", SIGALRM, nullptr },     { "SIGUSR1", SIGUSR1, nullptr },
    { "SIGUSR2", SIGUSR2, nullptr },     { "SIGXCPU", SIGXCPU, nullptr },
    { "SIGVTALRM", SIGVTALRM, nullptr }, { "SIGPROF", SIGPROF, nullptr },
    { "SIGPIPE", SIGPIPE, nullptr },     { "SIGABRT", SIGABRT, nullptr },
    { "SIGRTMIN", SIGRTMIN, nullptr },   { "typed", 0, "typed-Secret-4c1e\n" },
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Pty pty(false);
    ASSERT_TRUE(pty.echo());
    TtyChild child(pty, { "chpasswd-user", "alice", "-" }, true, false, true);
    ASSERT_TRUE(child.wait_for_tty([](const std::string &tty)
                                   { return tty.find("PASSWD: ") != std::string::npos; }))
        << pty.received();
    EXPECT_FALSE(pty.echo()) << "no echo at the prompt";
    if (c.keys != nullptr)
      pty.type(c.keys);
    else
      child.signal(c.signo);
    const TtyRun r = child.finish();
    if (c.signo != 0)
    {
      const bool by_signal = WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == c.signo;
      const bool by_exit = WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 128 + c.signo;
      EXPECT_TRUE(by_signal || by_exit) << r.wait_status;
    }
    else
    {
      // On to the call, which fails here: no service.
      EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 3) << r.wait_status;
      EXPECT_EQ(r.tty.find("typed-Secret"), std::string::npos) << r.tty;
    }
    EXPECT_TRUE(pty.echo()) << "the terminal was left without echo";
  }
}

// A job-control stop at the password prompt gives the terminal its echo
// back while velmorctl is stopped; on continuing it turns echo off again
// and prompts again, and the password typed then is read, never echoed.
TEST(VelmorctlHostile, PasswordPromptGivesTheTerminalBackWhileStopped)
{
  struct Case
  {
    const char *name;
    int signo;
    const char *keys; // typed to stop it, or nullptr: kill(2)
  };
  const Case cases[] = {
    { "Ctrl-Z", SIGTSTP, "\x1a" },
    { "SIGTSTP", SIGTSTP, nullptr },
    { "SIGTTIN", SIGTTIN, nullptr },
    { "SIGTTOU", SIGTTOU, nullptr },
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Pty pty(false);
    TtyChild child(pty, { "chpasswd-user", "alice", "-" }, true, false, true, true);
    auto prompts = [](size_t n)
    {
      return [n](const std::string &tty)
      {
        size_t seen = 0;
        for (size_t at = tty.find("PASSWD: "); at != std::string::npos;
             at = tty.find("PASSWD: ", at + 1))
          seen++;
        return seen >= n;
      };
    };
    ASSERT_TRUE(child.wait_for_tty(prompts(1))) << pty.received();
    EXPECT_FALSE(pty.echo()) << "no echo at the prompt";
    if (c.keys != nullptr)
      pty.type(c.keys);
    else
      child.signal(c.signo);
    EXPECT_TRUE(velmor_test::spin_until([&] { return child.stopped(); }, 10000)) << "not stopped";
    EXPECT_TRUE(pty.echo()) << "stopped with the terminal left without echo";

    child.signal(SIGCONT);
    ASSERT_TRUE(child.wait_for_tty(prompts(2))) << pty.received();
    EXPECT_FALSE(pty.echo()) << "no echo at the prompt again";
    pty.type("typed-Secret-9d2f\n");
    const TtyRun r = child.finish();
    // On to the call, which fails here: no service.
    EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 3) << r.wait_status;
    EXPECT_EQ(r.tty.find("typed-Secret"), std::string::npos) << r.tty;
    EXPECT_TRUE(pty.echo()) << "the terminal was left without echo";
  }
}

// --timeout bounds the whole command, connecting included: a socket that
// accepts and never authenticates, and a service that never replies.
TEST(VelmorctlHostile, TimeoutEndsACommandThatGetsNoAnswer)
{
  SilentSocket silent;
  velmor_test::TestService service;
  for (const char *method : { "ReadSerno", "GetUserList", "CheckUser" })
    service.answer_defer(method);
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(service.start(&error)) << error->message;

  struct Case
  {
    std::vector<std::string> args;
    const char *stdin_text;
  };
  const std::string nobody = silent.address();
  const std::string bus = velmor_test::bus_address();
  const Case cases[] = {
    { { "--address", nobody, "get-user-list" }, nullptr },                // a proxy call
    { { "--address", nobody, "read-serno" }, nullptr },                   // a one-shot call
    { { "--address", nobody, "monitor" }, nullptr },                      // before it listens
    { { "--address", nobody, "auth-user-basic", "alice", "-" }, "pw\n" }, // after the secret
    { { "--address", bus, "get-user-list" }, nullptr },
    { { "--address", bus, "read-serno" }, nullptr },
    { { "--address", bus, "check-user", "alice" }, nullptr },
  };
  for (const Case &c : cases)
  {
    std::vector<std::string> argv = { VELMORCTL_BIN, "--timeout", "1" };
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(joined(argv));
    const gint64 start = g_get_monotonic_time();
    const Outcome o = run(argv, {}, c.stdin_text != nullptr ? c.stdin_text : "");
    const gint64 took_ms = (g_get_monotonic_time() - start) / 1000;
    EXPECT_EQ(o.status, 4) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "velmorctl: timed out after 1 s [org.freedesktop.DBus.Error.Timeout]\n");
    EXPECT_GE(took_ms, 900);
    EXPECT_LT(took_ms, 15000);
  }
}

// A service that leaves the bus without replying is no service: the bus
// answers NoReply, and velmorctl exits with status 3, by proxy and by
// one-shot call alike.
TEST(VelmorctlHostile, ServiceThatLeavesWithoutReplyingIsNoService)
{
  for (const std::vector<std::string> &args :
       { std::vector<std::string>{ "get-user-list" }, std::vector<std::string>{ "read-serno" } })
    for (bool json : { false, true })
    {
      SCOPED_TRACE(joined(args) + (json ? " --json" : ""));
      velmor_test::TestService service;
      service.answer_vanish("GetUserList");
      service.answer_vanish("ReadSerno");
      g_autoptr(GError) error = nullptr;
      ASSERT_TRUE(service.start(&error)) << error->message;
      std::vector<std::string> argv = { VELMORCTL_BIN, "--address", velmor_test::bus_address() };
      argv.insert(argv.end(), args.begin(), args.end());
      if (json)
        argv.push_back("--json");
      const Outcome o = run(argv);
      EXPECT_EQ(o.status, 3) << o.err;
      EXPECT_EQ(o.out, "");
      const std::string name = "org.freedesktop.DBus.Error.NoReply";
      if (json)
      {
        const std::string head = "{\"error\":\"" + name + "\",";
        EXPECT_TRUE(g_str_has_prefix(o.err.c_str(), head.c_str())) << o.err;
      }
      else
      {
        const std::string tail = " [" + name + "]\n";
        EXPECT_TRUE(g_str_has_suffix(o.err.c_str(), tail.c_str())) << o.err;
      }
      service.stop();
    }
}

// --address sets DBUS_SYSTEM_BUS_ADDRESS, which must happen before the
// watchdog's thread runs; GLib says so in a debug message otherwise.
TEST(VelmorctlHostile, TimeoutThreadStartsAfterTheBusIsChosen)
{
  const Outcome o = run({ VELMORCTL_BIN, "--address", kNowhere, "read-serno" },
                        { { "G_MESSAGES_DEBUG", "all" } });
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_EQ((o.out + o.err).find("not thread-safe"), std::string::npos) << o.out << o.err;
}

// Once monitor listens, it runs until it is stopped, however short the
// --timeout.
TEST(VelmorctlHostile, MonitorOutlivesTheTimeoutOnceItListens)
{
  velmor_test::TestService service;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(service.start(&error)) << error->message;
  Child monitor;
  ASSERT_TRUE(monitor.spawn(
      { VELMORCTL_BIN, "--address", velmor_test::bus_address(), "--timeout", "1", "monitor" }, {},
      &error))
      << error->message;
  ASSERT_TRUE(monitor.wait_for([](const std::string &, const std::string &err)
                               { return err.find("monitoring") != std::string::npos; }))
      << monitor.err();
  g_usleep(2500 * 1000); // well past the time-out
  ASSERT_TRUE(monitor.running()) << monitor.err();
  service.run_in_service([&] { velmor__emit_user_database_updated(service.skeleton()); });
  EXPECT_TRUE(monitor.wait_for([](const std::string &out, const std::string &)
                               { return out == "UserDatabaseUpdated\n"; }))
      << monitor.out();
  EXPECT_EQ(monitor.stop(SIGINT), 0) << monitor.err();
}
