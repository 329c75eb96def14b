// SPDX-License-Identifier: LGPL-2.1-or-later
// velmorctl's secrets: the password prompt, the terminal it turns echo off
// on, the signals that must give the terminal back, and the reading of a
// secret argument given as "-". Kept apart because the signal handlers here
// share state that nothing else may touch, and the rule that a secret never
// comes from the command line lives in one place.
#include "velmorctl.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace velmorctl
{
namespace
{

// --- The prompt ------------------------------------------------------------
//
// A secret never comes from the command line, which every local user can
// read in /proc/PID/cmdline for as long as the call runs: it is given as
// "-" and read from standard input, or from the file of --password-file.

constexpr gsize kMaxSecretSize = 4096;

// The terminal a prompt has turned echo off on, its settings before and
// during the prompt, and the prompt, for the signal handlers below. Only
// what is async-signal-safe is done there.
int prompt_fd = -1;
struct termios prompt_saved;
struct termios prompt_quiet;
volatile sig_atomic_t prompt_echo_off = 0;
char prompt_text[64];
size_t prompt_len = 0;

void
restore_terminal()
{
  if (prompt_echo_off)
  {
    tcsetattr(prompt_fd, TCSANOW, &prompt_saved);
    prompt_echo_off = 0;
  }
}

void
say(const char *text, size_t len)
{
  const ssize_t ignored = write(STDERR_FILENO, text, len);
  (void)ignored;
}

// A signal that ends velmorctl at the prompt must not leave the terminal
// without echo: restore it, then die of the same signal, so that the shell
// sees what happened (130 for SIGINT).
void
on_prompt_signal(int signo)
{
  restore_terminal();
  say("\n", 1);
  signal(signo, SIG_DFL);
  raise(signo); // delivered as soon as the handler returns
}

struct sigaction
prompt_action(void (*handler)(int))
{
  struct sigaction action = {};
  action.sa_handler = handler;
  sigfillset(&action.sa_mask); // one handler at a time
  return action;
}

// A job-control stop (Ctrl-Z, or a read or write from the background)
// gives the terminal back, stops, and on continuing in the foreground turns
// echo off again and prompts again.
void
on_prompt_stop(int signo)
{
  const int saved_errno = errno;
  restore_terminal();
  signal(signo, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signo); // stops here, unless the process group is orphaned
  sigprocmask(SIG_BLOCK, &only, nullptr);
  const struct sigaction again = prompt_action(on_prompt_stop);
  sigaction(signo, &again, nullptr);
  // In the background the next read stops it again, until it is foreground.
  if (tcgetpgrp(prompt_fd) == getpgrp())
  {
    tcsetattr(prompt_fd, TCSANOW, &prompt_quiet);
    prompt_echo_off = 1;
    say("\n", 1);
    say(prompt_text, prompt_len);
  }
  errno = saved_errno;
}

// Every signal whose default action ends the process; SIGKILL cannot be
// caught, and for SIGSTOP the kernel stops it without asking.
std::vector<int>
ending_signals()
{
  std::vector<int> signals = { SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                               SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                               SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS };
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; signo++)
    signals.push_back(signo);
  return signals;
}

constexpr int kStopSignals[] = { SIGTSTP, SIGTTIN, SIGTTOU };

// While alive, fd (a terminal) has echo off after the prompt, and every
// signal that ends or stops the program restores it first. A signal that
// was ignored stays ignored (nohup's SIGHUP, a background job's SIGINT).
class NoEcho
{
public:
  NoEcho(int fd, const char *prompt)
  {
    if (tcgetattr(fd, &prompt_saved) != 0)
      return;
    prompt_len = size_t(g_snprintf(prompt_text, sizeof prompt_text, "%s: ", prompt));
    prompt_len = MIN(prompt_len, sizeof prompt_text - 1);
    prompt_quiet = prompt_saved;
    prompt_quiet.c_lflag &= ~tcflag_t(ECHO);
    prompt_fd = fd;
    std::vector<int> signals = ending_signals();
    signals.insert(signals.end(), std::begin(kStopSignals), std::end(kStopSignals));
    for (int signo : signals)
    {
      const bool stop = std::find(std::begin(kStopSignals), std::end(kStopSignals), signo)
                        != std::end(kStopSignals);
      const struct sigaction action = prompt_action(stop ? on_prompt_stop : on_prompt_signal);
      struct sigaction previous;
      if (sigaction(signo, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
        continue;
      sigaction(signo, &action, nullptr);
      installed_.push_back({ signo, previous });
    }
    // Echo goes off only once the handlers are in place.
    tcsetattr(fd, TCSAFLUSH, &prompt_quiet);
    prompt_echo_off = 1;
    say(prompt_text, prompt_len);
  }
  ~NoEcho()
  {
    if (prompt_fd < 0)
      return;
    // Signals wait until the terminal is back and the handlers are gone.
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    if (prompt_echo_off)
      tcsetattr(prompt_fd, TCSAFLUSH, &prompt_saved);
    prompt_echo_off = 0;
    prompt_fd = -1;
    for (const auto &[signo, previous] : installed_)
      sigaction(signo, &previous, nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }
  NoEcho(const NoEcho &) = delete;
  NoEcho &operator=(const NoEcho &) = delete;

private:
  std::vector<std::pair<int, struct sigaction>> installed_;
};

// The first line of fd (standard input or the --password-file), without
// echo and after a prompt when fd is a terminal. An empty one is refused:
// an empty password makes a user without one, and a closed or empty input
// must never do that by accident. source names fd in the message.
bool
read_secret(int fd, const char *what, const char *source, Secret &out, GError **error)
{
  const bool tty = isatty(fd);
  out.clear();
  int read_errno = 0;
  {
    std::optional<NoEcho> quiet;
    if (tty)
      quiet.emplace(fd, what);
    for (;;)
    {
      char c;
      const ssize_t n = read(fd, &c, 1);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        read_errno = errno;
      if (n != 1 || c == '\n' || out.s->len > kMaxSecretSize)
        break;
      g_string_append_c(out.s, c);
    }
  }
  if (tty)
    g_printerr("\n");
  if (out.s->len > 0 && out.s->str[out.s->len - 1] == '\r')
    g_string_truncate(out.s, out.s->len - 1);

  const char *problem = nullptr;
  if (read_errno != 0)
    problem = g_strerror(read_errno);
  else if (out.s->len == 0)
    problem = "it is empty";
  else if (out.s->len > kMaxSecretSize)
    problem = "it is too long";
  else if (!g_utf8_validate_len(out.s->str, out.s->len, nullptr))
    problem = "it is not valid UTF-8";
  if (problem == nullptr)
    return true;
  out.clear();
  g_set_error(error, USAGE_ERROR, 0, "%s from %s refused: %s", what, source, problem);
  return false;
}

} // namespace

// --- The secret argument ---------------------------------------------------

int
take_secret(const Command &command, const char *password_file, std::vector<const char *> &args,
            Secret &secret)
{
  const int nargs = int(args.size()) - 1; // args ends with NULL
  const int at = command.secret != kNoSecret && command.secret < nargs ? command.secret : -1;
  const bool read_one = at >= 0 && strcmp(args[at], "-") == 0;
  if (at >= 0 && !read_one && args[at][0] != '\0')
  {
    const std::string what = argument_name(command, at);
    const std::string refusal
        = what + " on the command line refused: " + (what == "HA1" ? "HA1 values" : "passwords")
          + " on the command line are visible to other users; give - to read it from standard "
            "input, or --password-file FILE";
    return usage_failure(refusal.c_str(), &command);
  }
  if (password_file != nullptr && !read_one)
    return usage_failure("--password-file reads the secret argument given as \"-\", and there "
                         "is none",
                         &command);
  if (!read_one)
    return 0;
  const std::string what = argument_name(command, at);
  g_autoptr(GError) error = nullptr;
  bool ok = false;
  if (password_file == nullptr)
    ok = read_secret(STDIN_FILENO, what.c_str(), "standard input", secret, &error);
  else if (const int fd = open(password_file, O_RDONLY | O_CLOEXEC | O_NOCTTY); fd < 0)
    g_set_error(&error, USAGE_ERROR, 0, "cannot open the password file %s: %s", password_file,
                g_strerror(errno));
  else
  {
    ok = read_secret(fd, what.c_str(), password_file, secret, &error);
    close(fd);
  }
  if (!ok)
    return usage_failure(error->message, &command);
  args[at] = secret.s->str;
  return 0;
}

} // namespace velmorctl
