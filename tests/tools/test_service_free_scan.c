// SPDX-License-Identifier: LGPL-2.1-or-later
// LD_PRELOAD helper of test_service_secrets: for every heap block that the
// program frees (or moves with realloc) while it still holds one of the
// markers, it writes one line to the report file naming the first caller
// outside libc, libstdc++, libgcc and g_free(), so that the test can tell
// the program's own copies of a secret from the buffers of the libraries.
//
//   VELMOR_TEST_SECRET_MARKERS  comma-separated markers (at most 8)
//   VELMOR_TEST_SECRET_REPORT   the report file (appended to)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void __libc_free(void *);
extern void *__libc_realloc(void *, size_t);

enum
{
  max_markers = 8
};

static const char *markers[max_markers];
static size_t marker_sizes[max_markers];
static int n_markers;
static int report_fd = -1;
// Set while a report is written: backtrace() and dladdr() may allocate.
static __thread int busy;

__attribute__((constructor)) static void
init(void)
{
  const char *path = getenv("VELMOR_TEST_SECRET_REPORT");
  const char *list = getenv("VELMOR_TEST_SECRET_MARKERS");
  if (path == NULL || list == NULL)
    return;
  report_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The environment outlives the program's use of it: point into it.
  for (const char *p = list; *p != '\0' && n_markers < max_markers;)
  {
    const char *end = strchr(p, ',');
    const size_t size = end != NULL ? (size_t)(end - p) : strlen(p);
    if (size > 0)
    {
      markers[n_markers] = p;
      marker_sizes[n_markers] = size;
      n_markers++;
    }
    p += size + (end != NULL);
  }
}

static int
holds_marker(void *block)
{
  if (block == NULL || report_fd < 0 || busy)
    return 0;
  const size_t size = malloc_usable_size(block);
  for (int i = 0; i < n_markers; i++)
    if (memmem(block, size, markers[i], marker_sizes[i]) != NULL)
      return 1;
  return 0;
}

static int
skipped(const Dl_info *info)
{
  const char *object = info->dli_fname != NULL ? info->dli_fname : "";
  const char *symbol = info->dli_sname != NULL ? info->dli_sname : "";
  return strstr(object, "/libc.so") != NULL || strstr(object, "/libstdc++") != NULL
         || strstr(object, "/libgcc_s") != NULL || strstr(object, "test_service_free_scan") != NULL
         || strcmp(symbol, "g_free") == 0;
}

static void
report(const char *what)
{
  busy = 1;
  void *frames[48];
  const int n = backtrace(frames, 48);
  const char *object = "?";
  const char *symbol = "?";
  for (int i = 1; i < n; i++)
  {
    Dl_info info;
    if (dladdr(frames[i], &info) == 0 || skipped(&info))
      continue;
    object = info.dli_fname != NULL ? info.dli_fname : "?";
    symbol = info.dli_sname != NULL ? info.dli_sname : "?";
    break;
  }
  char line[1024];
  const int size = snprintf(line, sizeof line, "%s %s %s\n", what, object, symbol);
  if (size > 0)
    (void)!write(report_fd, line, (size_t)size < sizeof line ? (size_t)size : sizeof line - 1);
  busy = 0;
}

void
free(void *block)
{
  if (holds_marker(block))
    report("free");
  __libc_free(block);
}

void *
realloc(void *block, size_t size)
{
  const int held = holds_marker(block);
  void *moved = __libc_realloc(block, size);
  if (held && moved != block)
    report("realloc");
  return moved;
}
