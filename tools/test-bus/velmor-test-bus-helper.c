/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What velmor-test-bus cannot do in sh, run as its child:
 *
 *   velmor-test-bus-helper daemon PARENT PROGRAM [ARGS...]
 *     runs PROGRAM (the bus or the service) in a session of its own, killed
 *     when PARENT, the script, dies however it dies.
 *
 *   velmor-test-bus-helper run PARENT GRACE IGNORED COMMAND [ARGS...]
 *     runs COMMAND in a process group of its own on the same controlling
 *     terminal, in the terminal's foreground when the script is, as a shell
 *     runs a job; passes SIGHUP, SIGINT, SIGQUIT and SIGTERM on to the whole
 *     group, and SIGKILL to what is left of it GRACE seconds later; follows
 *     COMMAND's stops as a job's; and exits with COMMAND's status (128 + N
 *     when it was killed by signal N, or when signal N was passed on).
 *     IGNORED is the script's mask of ignored signals as it was given
 *     (hexadecimal, as /proc/PID/status has it): of those four signals,
 *     COMMAND ignores the ones the script was given ignored, and gets the
 *     others at their default, which a shell's background job would not.
 *     When the script dies, COMMAND's group gets SIGHUP, as from a terminal
 *     that hangs up.
 *
 * Single-threaded on purpose: PR_SET_PDEATHSIG follows the thread that
 * forked, which here is the process.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static const char program[] = "velmor-test-bus";

static void
say(const char *what, const char *detail)
{
  fprintf(stderr, "%s: %s%s%s\n", program, what, detail ? ": " : "", detail ? detail : "");
}

static unsigned long long
number(const char *text, int base, unsigned long long max, const char *what)
{
  char *end = NULL;
  errno = 0;
  const unsigned long long n = strtoull(text, &end, base);
  if (errno != 0 || !isxdigit((unsigned char)text[0]) || *end != '\0' || n > max)
  {
    say(what, text);
    exit(125);
  }
  return n;
}

/* Dies with the script: the death signal, then a check that the script did
 * not die before it was set. */
static void
die_with(pid_t parent, int signal_number)
{
  if (prctl(PR_SET_PDEATHSIG, signal_number) != 0)
  {
    say("cannot follow the script's death", strerror(errno));
    exit(125);
  }
  if (getppid() != parent)
  {
    say("not run by velmor-test-bus, or it has ended", NULL);
    exit(125);
  }
}

static int
run_daemon(pid_t parent, char **argv)
{
  die_with(parent, SIGKILL);
  /* Out of the script's session, so that nothing meant for the terminal's
   * jobs reaches it. */
  if (setsid() < 0)
  {
    say("setsid", strerror(errno));
    return 125;
  }
  execvp(argv[0], argv);
  const int error = errno;
  say(argv[0], strerror(error));
  return error == ENOENT ? 127 : 126;
}

/* --- The supervisor ------------------------------------------------------- */

static const int forwarded[] = { SIGHUP, SIGINT, SIGQUIT, SIGTERM };

static int tty = -1;    /* the controlling terminal, or -1 */
static pid_t ours = 0;  /* our process group, the caller's job */
static pid_t group = 0; /* COMMAND's pid, and its process group */
static int handed = 0;  /* whether COMMAND's group has the foreground from us */

/* A standard stream that was closed stays closed for COMMAND, but its
 * number is held here by /dev/null, close-on-exec, so that no file of ours
 * takes it: a file moved away afterwards would lose what qemu-user, for
 * one, keeps by number (the translation of a signalfd's reads). */
static void
hold_closed_streams(void)
{
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR | O_CLOEXEC) != fd)
      abort();
}

/* The terminal's foreground goes to COMMAND's group when our group has it,
 * and comes back before we stop or end, from whichever group COMMAND has
 * passed it on to. SIGTTOU, which a background group gets for this, is
 * blocked the whole time. */
static void
give_terminal(void)
{
  if (tty >= 0 && tcgetpgrp(tty) == ours && tcsetpgrp(tty, group) == 0)
    handed = 1;
}

static void
take_terminal(void)
{
  if (handed)
    tcsetpgrp(tty, ours);
  handed = 0;
}

static void
forward(int signal_number)
{
  kill(-group, signal_number);
}

static int
consume_sigcont(void)
{
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  const struct timespec now = { 0, 0 };
  int seen = 0;
  while (sigtimedwait(&cont, NULL, &now) == SIGCONT)
    seen = 1;
  return seen;
}

/* COMMAND stopped (a Ctrl-Z, or reading the terminal from the background):
 * as the job that the caller's shell knows is our group, it stops too, and
 * when it is continued, so is COMMAND, in the foreground if we have it. */
static void
on_stop(int stop_signal)
{
  const int tty_stop = stop_signal == SIGTTIN || stop_signal == SIGTTOU;
  /* Stopped for the terminal while we hold it: it only lacked the
   * foreground. */
  if (tty_stop && tcgetpgrp(tty) == ours)
  {
    give_terminal();
    if (handed)
    {
      forward(SIGCONT);
      return;
    }
  }
  /* Before we stop: the foreground may not stay with COMMAND, nor come back
   * to us at the end if we are resumed in the background. */
  take_terminal();
  consume_sigcont();
  /* SIGTTOU stays blocked in us, where it would not stop us. */
  kill(0, stop_signal == SIGTTIN ? SIGTTIN : SIGTSTP);
  /* No SIGCONT: the stop was dropped, as it is for a group that no shell
   * waits for. A job that reads the terminal there would stop again at
   * once; the kernel hangs such a group up, and so do we. */
  if (!consume_sigcont() && tty_stop)
    forward(SIGHUP);
  give_terminal();
  forward(SIGCONT);
}

static long long
now_ms(void)
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int
run_command(pid_t parent, long grace, unsigned long long ignored, char **argv)
{
  /* Everything we act on waits for us in a signalfd, from before COMMAND
   * exists. SIGTTOU too, so that taking and handing the terminal from the
   * background does not stop us. */
  hold_closed_streams();
  sigset_t handled, old_mask;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGCONT);
  sigaddset(&handled, SIGTTOU);
  for (size_t i = 0; i < sizeof forwarded / sizeof forwarded[0]; i++)
    if (!(ignored & (1ULL << (forwarded[i] - 1))))
      sigaddset(&handled, forwarded[i]);
  sigprocmask(SIG_BLOCK, &handled, &old_mask);
  for (size_t i = 0; i < sizeof forwarded / sizeof forwarded[0]; i++)
    signal(forwarded[i], (ignored & (1ULL << (forwarded[i] - 1))) ? SIG_IGN : SIG_DFL);
  die_with(parent, SIGHUP);
  /* Orphans of COMMAND's group come to us, so that a group whose members
   * have all ended is seen empty at once, with no zombie left in it. */
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  const int signals = signalfd(-1, &handled, SFD_CLOEXEC);
  if (signals < 0)
  {
    say("signalfd", strerror(errno));
    return 125;
  }
  tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  ours = getpgrp();
  const int foreground = tty >= 0 && tcgetpgrp(tty) == ours;

  const pid_t pid = fork();
  if (pid < 0)
  {
    say("fork", strerror(errno));
    return 125;
  }
  if (pid == 0)
  {
    setpgid(0, 0);
    if (foreground)
      tcsetpgrp(tty, getpid());
    sigprocmask(SIG_SETMASK, &old_mask, NULL);
    execvp(argv[0], argv);
    const int error = errno;
    say(argv[0], strerror(error));
    _exit(error == ENOENT ? 127 : 126);
  }
  /* Both set the group and the foreground, so that neither waits for the
   * other; whichever comes second changes nothing. */
  group = pid;
  setpgid(pid, pid);
  if (foreground && tcsetpgrp(tty, pid) == 0)
    handed = 1;

  int signalled = 0, status = 0, ended = 0;
  long long deadline = 0;
  for (;;)
  {
    int wstatus;
    pid_t child;
    while ((child = waitpid(-1, &wstatus, WNOHANG | (tty >= 0 ? WUNTRACED : 0))) > 0)
    {
      if (child != pid)
        continue;
      if (WIFSTOPPED(wstatus))
        on_stop(WSTOPSIG(wstatus));
      else
      {
        ended = 1;
        status = WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
      }
    }
    /* After a signal the rest of the group has until the grace period
     * ends; otherwise COMMAND's end is the end. */
    if (ended && (!signalled || (kill(-group, 0) < 0 && errno == ESRCH)))
      break;
    int timeout = -1;
    if (signalled && deadline >= 0)
    {
      const long long left = deadline - now_ms();
      if (left <= 0)
      {
        forward(SIGKILL);
        deadline = -1;
        continue;
      }
      timeout = left > 60000 ? 60000 : (int)left;
    }
    /* A member whose parent outlives it is reaped by that parent: no
     * SIGCHLD tells us when the group has emptied. */
    if (ended && (timeout < 0 || timeout > 100))
      timeout = 100;
    struct pollfd p = { signals, POLLIN, 0 };
    if (poll(&p, 1, timeout) <= 0)
      continue;
    struct signalfd_siginfo info;
    if (read(signals, &info, sizeof info) != sizeof info)
      continue;
    const int signal_number = (int)info.ssi_signo;
    if (signal_number == SIGCONT)
    {
      /* Continued in the foreground (fg after a start in the background):
       * COMMAND takes it. */
      give_terminal();
      forward(SIGCONT);
    }
    else if (signal_number != SIGCHLD && signal_number != SIGTTOU)
    {
      forward(signal_number);
      if (!signalled)
      {
        signalled = signal_number;
        deadline = now_ms() + grace * 1000;
      }
    }
  }
  take_terminal();
  return signalled ? 128 + signalled : status;
}

int
main(int argc, char **argv)
{
  if (argc >= 4 && strcmp(argv[1], "daemon") == 0)
    return run_daemon((pid_t)number(argv[2], 10, 0x7fffffff, "not a process ID"), argv + 3);
  if (argc >= 6 && strcmp(argv[1], "run") == 0)
  {
    const pid_t parent = (pid_t)number(argv[2], 10, 0x7fffffff, "not a process ID");
    const long grace = (long)number(argv[3], 10, 1000000, "not a number of seconds");
    const unsigned long long ignored = number(argv[4], 16, ~0ULL, "not a signal mask");
    return run_command(parent, grace, ignored, argv + 5);
  }
  fprintf(stderr,
          "Usage: %s-helper daemon PARENT PROGRAM [ARGS...]\n"
          "       %s-helper run PARENT GRACE IGNORED COMMAND [ARGS...]\n"
          "velmor-test-bus's own helper; not for direct use.\n",
          program, program);
  return 125;
}
