// SPDX-License-Identifier: LGPL-2.1-or-later
// velmor-service: a stand-in of the device service for demos and tests. It
// serves the Velmor interface from an in-memory device model, built only on
// the library's public API (skeleton, completion functions, signal).
#pragma once

#include <velmor_generated.h>

#include <crypt.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmor_service
{

// The service's own error domain; every code maps to a D-Bus error name
// under the service name (see service_error_quark()).
enum class Error
{
  no_such_user,
  no_such_group,
  exists,
  invalid_args,
  access_denied,
  not_found,
  failed,
  limit_exceeded,
};
GQuark service_error_quark();
#define VELMOR_SERVICE_ERROR (velmor_service::service_error_quark())

// Sets error in the service's domain; msg is a printf format.
void set_error(GError **error, Error code, const char *format, ...) G_GNUC_PRINTF(3, 4);

// Bounds on what callers (and the state file) may make the model hold. Every
// member of the client group can add users, groups and boot-block
// parameters, so memory is bounded by these, not by the callers' patience.
struct Limits
{
  gsize max_users = 10000;
  gsize max_groups = 10000;
  gsize max_groups_per_user = 32; // secondary groups of one user
  gsize max_bootblock_params = 256;
  gsize max_bootblock_value = 1024; // bytes
};

// A clear password or an HA1: one heap block, wiped before it is freed or
// replaced. Moves hand the block over; nothing is ever copied implicitly,
// so no stray copy is left in freed memory.
class Secret
{
public:
  Secret() = default;
  explicit Secret(const char *text) { assign(text); }
  ~Secret() { clear(); }
  Secret(Secret &&other) noexcept : data_(other.data_), size_(other.size_)
  {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  Secret &operator=(Secret &&other) noexcept;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;

  void assign(const char *text);
  void clear();
  const char *
  c_str() const
  {
    return data_ != nullptr ? data_ : "";
  }
  bool
  empty() const
  {
    return size_ == 0;
  }
  // Lower-cases ASCII letters in place (HA1 digits are kept lower-case).
  void ascii_down();

private:
  char *data_ = nullptr;
  gsize size_ = 0;
};

// Taken ids as maximal runs [first, last], so that the lowest free id of a
// range is found in O(log n) however many consecutive ids are taken.
class IdSet
{
public:
  // false when id was taken already.
  bool insert(guint64 id);
  void erase(guint64 id);
  bool contains(guint64 id) const;
  // The lowest id in [lo, hi] that is not taken.
  std::optional<guint64> first_free(guint64 lo, guint64 hi) const;
  // How many ids are taken; O(runs).
  guint64 count() const;

private:
  std::map<guint64, guint64> runs_; // first -> last
};

struct User
{
  guint uid = 0;
  std::string primary;
  std::set<std::string> secondary;
  std::string comment;
  std::string shell;
  std::string hash; // crypt(3) output; empty: the user has no password
  bool digest = false;
  std::string digest_realm;
  Secret digest_ha1;
};

struct Group
{
  gint gid = 0;
  std::set<std::string> members;    // users that list it as a secondary group
  std::set<std::string> primary_of; // users whose primary group it is
};

// The device as the service pretends it to be. Nothing is written back.
//
// Users and groups carry indexes (uid and gid sets, each group's members and
// primary users, the users with digest credentials), so that no operation
// walks all users or groups to find a few. The indexed fields (uid, primary,
// secondary, digest) change only through the functions below, which keep
// the indexes; the other fields of a User may be changed in place.
class Model
{
public:
  Limits limits;
  std::map<std::string, std::string> bootblock;
  std::string serial;
  gint speed = 1000;
  gint duplex = 1;
  gint auto_neg = 1;
  bool ecn_disabled = false;
  int log_dirfd = -1; // directory fd; -1 when no log directory

  Model() = default;
  ~Model();
  Model(const Model &) = delete;
  Model &operator=(const Model &) = delete;

  // Seeds the model from a GKeyFile; see sample-state.ini for the format.
  // The file passes the same rules as the API; any invalid entry refuses the
  // whole file, with an error that names the group and key.
  bool load(const char *path, GError **error);
  // The same from memory; a relative log_dir is taken relative to base_dir.
  bool load_data(const char *data, gsize size, const char *base_dir, GError **error);

  const std::map<std::string, User> &
  users() const
  {
    return users_;
  }
  const std::map<std::string, Group> &
  groups() const
  {
    return groups_;
  }
  const std::set<std::string> &
  digest_users() const
  {
    return digest_users_;
  }
  User *find_user(const std::string &name);
  const Group *find_group(const std::string &name) const;
  bool
  uid_taken(guint uid) const
  {
    return uids_.contains(uid);
  }
  std::optional<guint> free_uid(guint lo, guint hi) const;
  // Changes with every change of the names, groups and digest users, which
  // is all that the list calls answer: a list kept with it is current.
  guint64
  generation() const
  {
    return generation_;
  }
  std::optional<gint> free_gid(gint lo, gint hi) const;

  // The caller has checked the name, that it is new, the uid, and that the
  // groups exist.
  void add_user(const std::string &name, User user);
  void remove_user(const std::string &name);
  void set_primary(const std::string &name, const std::string &group);
  void set_secondary(const std::string &name, std::set<std::string> groups);
  void set_digest(const std::string &name, bool digest);
  // The caller has checked that the name and the gid are new.
  void add_group(const std::string &name, gint gid);
  // Takes the group from its members; the caller has checked that it is
  // nobody's primary group.
  void remove_group(const std::string &name);

  // Whether every index agrees with the users and groups, and every entry
  // passes the rules and limits; O(n log n), for tests and the fuzzer.
  bool consistent() const;

private:
  bool load_file(GKeyFile *file, const char *base_dir, GError **error);

  std::map<std::string, User> users_;
  std::map<std::string, Group> groups_;
  std::set<std::string> digest_users_;
  IdSet uids_;
  IdSet gids_;
  guint64 generation_ = 0;
};

// --- Rules shared by the API and the state file (rules.cpp) ---------------

inline constexpr gsize kMaxTextSize = 256;
// What libxcrypt hashes: crypt_rn refuses a passphrase of
// CRYPT_MAX_PASSPHRASE_SIZE bytes or more, for yescrypt and SHA-512 alike.
inline constexpr gsize kMaxPasswordSize = CRYPT_MAX_PASSPHRASE_SIZE - 1;
inline constexpr gsize kMaxParamNameSize = 64;

// Names of users and groups: [a-z_][a-z0-9_-]*, at most 32 bytes.
bool valid_name(const char *name);
bool check_name(const char *name, const char *what, GError **error);
// Valid UTF-8 of at most max bytes without a Unicode control character (C0,
// DEL and C1, category Cc) and, unless colon_ok, without ':'.
bool valid_text(const char *text, gsize max, bool colon_ok);
// Text that goes into a passwd-like record (comment, shell, realm, ...):
// valid_text(text, kMaxTextSize, false).
bool check_text(const char *text, const char *what, GError **error);
bool check_shell(const char *shell, GError **error);
bool check_password(const char *clear, GError **error);
bool check_param_name(const char *name, GError **error);
bool check_param_value(const char *value, gsize max, GError **error);
// An HA1: 32 hexadecimal digits.
bool valid_ha1(const char *ha1);
// A crypt(3) hash as the service makes them: yescrypt or SHA-512 crypt,
// with no parameters but the cost, and a cost no higher than the service's
// own (a costlier hash would let one call hold a worker for seconds, a
// cheaper or legacy one would answer faster and tell which users exist).
bool check_hash(const char *hash, GError **error);
bool valid_hash(const char *hash);

// --- Passwords (secrets.cpp); the clear text is never logged ---------------

// A new crypt(3) hash of clear (yescrypt, else SHA-512 crypt). Slow: call
// it from a worker thread.
bool hash_password(const char *clear, std::string &hash, GError **error);
// Constant-time comparison of crypt(clear, hash) with hash. answer_at is
// set to the monotonic time (g_get_monotonic_time()) before which the
// answer must not be given: the check's start plus what a check at the
// service's own cost takes lately, so that a cheaper hash tells nothing.
// The caller waits, so that it can stop waiting when the service stops.
// Slow, as above.
bool password_matches(const char *clear, const std::string &hash, gint64 &answer_at);
// A setting that no password matches and that costs what a real hash
// costs, for unknown users and users without a password.
const std::string &dummy_hash();

// ReadLogFile: a plain file directly inside the log directory, by name.
gchar *read_log_file(int dirfd, const char *name, GError **error);
inline constexpr gsize kMaxLogFileSize = 1024 * 1024;

// --- D-Bus (dispatch.cpp; the threading model is in server.hpp) -------------

// Connects a handler to every "handle-..." signal of the skeleton and starts
// the worker and sender threads. The model outlives the skeleton.
void connect_handlers(Velmor *skeleton, Model *model);
// Watches for callers that leave the bus, whose queued password work is
// then dropped; returns the subscription.
guint watch_callers(GDBusConnection *connection);
// From the stop signal on, calls that are still to be dispatched are
// refused at once instead of being served, so that the main loop ends
// promptly; password work in flight is abandoned, its results are dropped,
// and no list is sent. Main thread.
void stop_serving();

} // namespace velmor_service
