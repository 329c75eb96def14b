// SPDX-License-Identifier: LGPL-2.1-or-later
// Passwords, kept only as crypt(3) hashes, and the confined log reader.
#include "service.hpp"

#include <crypt.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <vector>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace velmor_service
{

namespace
{

// struct crypt_data is large (tens of KiB): keep it off the stack, zeroed
// before use as libxcrypt asks, and wiped afterwards because it held the
// clear text.
struct CryptScratch
{
  std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  ~CryptScratch() { explicit_bzero(data.get(), sizeof *data); }
};

// Compares two strings in time that depends only on their lengths.
bool
equal_constant_time(const char *a, const char *b)
{
  const size_t la = strlen(a);
  const size_t lb = strlen(b);
  unsigned char diff = la != lb;
  const size_t n = la < lb ? la : lb;
  for (size_t i = 0; i < n; i++)
    diff |= (unsigned char)(a[i] ^ b[i]);
  return diff == 0;
}

} // namespace

bool
hash_password(const char *clear, std::string &hash, GError **error)
{
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // yescrypt, as Debian's own tools use; SHA-512 crypt if it is unavailable.
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr
      && crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof setting) == nullptr)
  {
    set_error(error, Error::failed, "cannot make a password salt: %s", g_strerror(errno));
    return false;
  }
  CryptScratch scratch;
  const char *out = crypt_rn(clear, setting, scratch.data.get(), sizeof *scratch.data);
  if (out == nullptr || out[0] == '*')
  {
    set_error(error, Error::failed, "cannot hash the password");
    return false;
  }
  hash = out;
  return true;
}

namespace
{

// Whether hash has the method and cost of the service's own setting, which
// the dummy check of an unknown user uses too.
bool
has_own_cost(const std::string &hash)
{
  const std::string &own = dummy_hash();
  if (g_str_has_prefix(own.c_str(), "$y$"))
  {
    // "$y$" and the parameters up to their '$'.
    const size_t end = own.find('$', 3);
    return end != std::string::npos && hash.compare(0, end + 1, own, 0, end + 1) == 0;
  }
  return g_str_has_prefix(own.c_str(), "$6$") && g_str_has_prefix(hash.c_str(), "$6$")
         && !g_str_has_prefix(hash.c_str(), "$6$rounds=");
}

// What a check at the service's own cost takes now: the median of the
// last ones, real users' and dummy checks alike, so that it follows the
// machine's load. Every check is answered no sooner than that, whatever
// its hash and whether the password matched; a cheaper hash (SHA-512 at
// any rounds, a cheaper yescrypt) then takes as long as an unknown user.
class OwnCost
{
public:
  void
  add(gint64 us)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_[next_++ % last_.size()] = us;
    count_ = std::min(count_ + 1, last_.size());
  }
  // Right after start-up the first checks may all be of cheaper hashes:
  // then one at the own cost is timed here, once per worker at most.
  gint64
  median()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ > 0)
        return median_locked();
    }
    CryptScratch scratch;
    const gint64 start = g_get_monotonic_time();
    crypt_rn("", dummy_hash().c_str(), scratch.data.get(), sizeof *scratch.data);
    add(g_get_monotonic_time() - start);
    std::lock_guard<std::mutex> lock(mutex_);
    return median_locked();
  }

private:
  gint64
  median_locked() const
  {
    // A copy of the samples taken (not of the fixed array: GCC 14 sees an
    // overrun that cannot happen in a sort of part of one).
    std::vector<gint64> sorted(last_.begin(), last_.begin() + ptrdiff_t(count_));
    std::sort(sorted.begin(), sorted.end());
    return sorted[count_ / 2];
  }

  std::mutex mutex_;
  std::array<gint64, 15> last_{};
  size_t count_ = 0, next_ = 0;
};

// Never destroyed: a worker may still be checking while exit() runs the
// destructors.
OwnCost &
own_cost()
{
  static OwnCost &cost = *new OwnCost;
  return cost;
}

} // namespace

bool
password_matches(const char *clear, const std::string &hash, gint64 &answer_at)
{
  const gint64 start = g_get_monotonic_time();
  bool ok = false;
  {
    CryptScratch scratch;
    const char *out = crypt_rn(clear, hash.c_str(), scratch.data.get(), sizeof *scratch.data);
    ok = out != nullptr && out[0] != '*' && equal_constant_time(out, hash.c_str());
  }
  if (has_own_cost(hash))
    own_cost().add(g_get_monotonic_time() - start);
  // From the start of the check: a first check that timed the own cost in
  // median() has waited long enough already.
  answer_at = start + own_cost().median();
  return ok;
}

const std::string &
dummy_hash()
{
  // A bare setting: crypt(clear, setting) does all the work of a real check
  // and never returns the setting itself, so nothing matches it.
  // Never destroyed, as own_cost() is: the workers read it.
  static const std::string &setting = *[]
  {
    char buf[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, buf, sizeof buf) == nullptr
        && crypt_gensalt_rn("$6$", 0, nullptr, 0, buf, sizeof buf) == nullptr)
      return new std::string("*");
    return new std::string(buf);
  }();
  return setting;
}

namespace
{

bool
refuse_entry(GError **error, const char *name)
{
  set_error(error, Error::access_denied, "\"%s\" is not a plain file that may be read", name);
  return false;
}

// Opens name in dirfd for reading only if it is a regular file with no other
// name (a hard link could be /etc/shadow under a harmless name, and only
// fs.protected_hardlinks would keep a writer of the folder from making one)
// and at most the size cap. The checks are made on an O_PATH descriptor,
// which opens nothing: a FIFO or device node never sees an open() and its
// side effects. The file is then opened through that descriptor, so the
// inode read is the one checked.
int
open_checked(int dirfd, const char *name, GError **error)
{
  const int path_fd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path_fd < 0)
  {
    const int saved = errno;
    if (saved == ENOENT)
      set_error(error, Error::not_found, "no log file named \"%s\"", name);
    else if (saved == EACCES || saved == EPERM)
      refuse_entry(error, name);
    else
      set_error(error, Error::failed, "cannot open \"%s\": %s", name, g_strerror(saved));
    return -1;
  }
  struct stat st;
  // O_PATH with O_NOFOLLOW opens a symlink itself, which S_ISREG refuses.
  if (fstat(path_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
  {
    close(path_fd);
    refuse_entry(error, name);
    return -1;
  }
  if (st.st_size < 0 || gsize(st.st_size) > kMaxLogFileSize)
  {
    close(path_fd);
    set_error(error, Error::failed, "\"%s\" is larger than %" G_GSIZE_FORMAT " bytes", name,
              kMaxLogFileSize);
    return -1;
  }
  char proc_path[64];
  g_snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", path_fd);
  int fd = open(proc_path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT)
    // No /proc: the name again; the inode is compared below.
    fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  const int saved = errno;
  close(path_fd);
  if (fd < 0)
  {
    if (saved == EACCES || saved == EPERM || saved == ELOOP || saved == ENXIO)
      refuse_entry(error, name);
    else
      set_error(error, Error::failed, "cannot open \"%s\": %s", name, g_strerror(saved));
    return -1;
  }
  struct stat now;
  if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino
      || !S_ISREG(now.st_mode) || now.st_nlink != 1)
  {
    close(fd);
    refuse_entry(error, name);
    return -1;
  }
  return fd;
}

// Whether the folder at fd, and every folder above it, may be changed by
// nobody but root and the service's own user, as sshd's StrictModes asks of
// a home folder: owned by one of them and writable by neither group nor
// others. A folder above with the sticky bit (/tmp) may be writable by all,
// since nobody else can rename or remove what the service's user or root
// put there; the log folder itself may not, since anyone could then put in
// a hard link. Folders of procfs and sysfs are refused whoever owns them:
// their files describe the service itself. Each step is a descriptor of the
// one before, so no path is resolved twice.
bool
log_folder_is_safe(int dirfd, const char *&why)
{
  const uid_t self = geteuid();
  int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  for (bool top = true; fd >= 0; top = false)
  {
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0)
      break;
    if (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)
    {
      close(fd);
      why = "on procfs or sysfs";
      return false;
    }
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if ((st.st_uid != 0 && st.st_uid != self) || (others_write && (top || !(st.st_mode & S_ISVTX))))
    {
      close(fd);
      why = top ? "writable by others than the service's user"
                : "in a folder writable by others than the service's user";
      return false;
    }
    // A ".." that cannot be opened (no search permission for the service's
    // user) is no sign of the root: the folders above would go unchecked.
    const int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat up;
    close(fd);
    if (parent < 0 || fstat(parent, &up) != 0)
    {
      if (parent >= 0)
        close(parent);
      why = "in a folder whose parent the service's user cannot check";
      return false;
    }
    if (up.st_dev == st.st_dev && up.st_ino == st.st_ino)
    {
      close(parent);
      return true;
    }
    fd = parent;
  }
  if (fd >= 0)
    close(fd);
  why = "not a folder whose owner can be checked";
  return false;
}

} // namespace

gchar *
read_log_file(int dirfd, const char *name, GError **error)
{
  if (name[0] == '\0' || name[0] == '.' || strchr(name, '/') != nullptr
      || strstr(name, "..") != nullptr)
  {
    set_error(error, Error::invalid_args, "not a log file name: \"%s\"", name);
    return nullptr;
  }
  if (dirfd < 0)
  {
    set_error(error, Error::not_found, "no log directory is configured");
    return nullptr;
  }
  const char *why = nullptr;
  if (!log_folder_is_safe(dirfd, why))
  {
    set_error(error, Error::access_denied, "the log folder is %s: no file is served from it", why);
    return nullptr;
  }
  const int fd = open_checked(dirfd, name, error);
  if (fd < 0)
    return nullptr;
  // One byte more than the cap tells a file that grew since fstat().
  g_autofree gchar *buf = static_cast<gchar *>(g_malloc(kMaxLogFileSize + 2));
  gsize len = 0;
  while (len <= kMaxLogFileSize)
  {
    const ssize_t n = read(fd, buf + len, kMaxLogFileSize + 1 - len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
    {
      const int saved = errno;
      close(fd);
      set_error(error, Error::failed, "cannot read \"%s\": %s", name, g_strerror(saved));
      return nullptr;
    }
    if (n == 0)
      break;
    len += gsize(n);
  }
  close(fd);
  if (len > kMaxLogFileSize)
  {
    set_error(error, Error::failed, "\"%s\" is larger than %" G_GSIZE_FORMAT " bytes", name,
              kMaxLogFileSize);
    return nullptr;
  }
  buf[len] = '\0';
  // A D-Bus string is UTF-8 without NUL bytes; g_utf8_validate_len refuses both.
  if (!g_utf8_validate_len(buf, len, nullptr))
  {
    set_error(error, Error::failed, "\"%s\" is not UTF-8 text", name);
    return nullptr;
  }
  return static_cast<gchar *>(g_steal_pointer(&buf));
}

} // namespace velmor_service
