// SPDX-License-Identifier: LGPL-2.1-or-later
// LD_PRELOAD helper of test_service_load: holds every crypt_rn() call, which
// is all of the service's password work, until the test lets it go. A test
// can then tell what the service answers while its password workers are
// busy, however fast or slow a hash is on the machine.
//
//   VELMOR_TEST_CRYPT_GATE  a FIFO: each call first opens it for reading,
//                           which blocks until the test holds it open for
//                           writing (O_RDWR), and closes it again
//   VELMOR_TEST_CRYPT_HELD  a file that gets one byte (appended) as each
//                           call reaches the gate
//   VELMOR_TEST_CRYPT_READY a file written once loaded: "1" when crypt_rn()
//                           comes from a shared libcrypt, so that calls can
//                           be held, "0" when the program has it linked in
//
// Without VELMOR_TEST_CRYPT_GATE a call goes straight through.
#define _GNU_SOURCE
#include <crypt.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

typedef char *(*crypt_rn_fn)(const char *, const char *, void *, int);

// Looked up before any thread of the program runs.
static crypt_rn_fn real_crypt_rn;
static const char *gate;
static const char *held;

__attribute__((constructor)) static void
init(void)
{
  real_crypt_rn = (crypt_rn_fn)dlsym(RTLD_NEXT, "crypt_rn");
  gate = getenv("VELMOR_TEST_CRYPT_GATE");
  held = getenv("VELMOR_TEST_CRYPT_HELD");
  const char *ready = getenv("VELMOR_TEST_CRYPT_READY");
  if (ready != NULL)
  {
    const int fd = open(ready, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0)
    {
      (void)!write(fd, real_crypt_rn != NULL ? "1" : "0", 1);
      close(fd);
    }
  }
}

char *
crypt_rn(const char *phrase, const char *setting, void *data, int size)
{
  if (gate != NULL)
  {
    if (held != NULL)
    {
      const int fd = open(held, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0)
      {
        (void)!write(fd, "h", 1);
        close(fd);
      }
    }
    const int fd = open(gate, O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
      close(fd);
  }
  return real_crypt_rn(phrase, setting, data, size);
}
