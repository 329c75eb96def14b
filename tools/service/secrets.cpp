// Passwords, kept only as crypt(3) hashes, and the confined log reader.
#include "service.hpp"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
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

bool
password_matches(const char *clear, const std::string &hash)
{
  CryptScratch scratch;
  const char *out = crypt_rn(clear, hash.c_str(), scratch.data.get(), sizeof *scratch.data);
  return out != nullptr && out[0] != '*' && equal_constant_time(out, hash.c_str());
}

const std::string &
dummy_hash()
{
  static const std::string hash = []
  {
    std::string h;
    g_autofree gchar *random = g_strdup_printf("%08x%08x", g_random_int(), g_random_int());
    if (!hash_password(random, h, nullptr))
      h = "*";
    return h;
  }();
  return hash;
}

bool
valid_hash(const char *hash)
{
  return hash[0] == '$' && crypt_checksalt(hash) != CRYPT_SALT_INVALID;
}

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
  // O_NOFOLLOW: a symlink is refused, never followed out of the directory.
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
  {
    const int saved = errno;
    if (saved == ENOENT)
      set_error(error, Error::not_found, "no log file named \"%s\"", name);
    else if (saved == ELOOP || saved == ENXIO || saved == EACCES || saved == EPERM)
      set_error(error, Error::access_denied, "\"%s\" is not a plain file that may be read", name);
    else
      set_error(error, Error::failed, "cannot open \"%s\": %s", name, g_strerror(saved));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
  {
    close(fd);
    set_error(error, Error::access_denied, "\"%s\" is not a plain file that may be read", name);
    return nullptr;
  }
  if (st.st_size < 0 || gsize(st.st_size) > kMaxLogFileSize)
  {
    close(fd);
    set_error(error, Error::failed, "\"%s\" is larger than %" G_GSIZE_FORMAT " bytes", name,
              kMaxLogFileSize);
    return nullptr;
  }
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
