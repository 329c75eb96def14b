// velmor-service: a stand-in of the device service for demos and tests. It
// serves the Velmor interface from an in-memory device model, built only on
// the library's public API (skeleton, completion functions, signal).
#pragma once

#include <velmor_generated.h>

#include <map>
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
};
GQuark service_error_quark();
#define VELMOR_SERVICE_ERROR (velmor_service::service_error_quark())

// Sets error in the service's domain; msg is a printf format.
void set_error(GError **error, Error code, const char *format, ...) G_GNUC_PRINTF(3, 4);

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
  std::string digest_ha1;
};

struct Group
{
  gint gid = 0;
};

// The device as the service pretends it to be. Nothing is written back.
struct Model
{
  std::map<std::string, User> users;
  std::map<std::string, Group> groups;
  std::map<std::string, std::string> bootblock;
  std::string serial;
  gint speed = 1000;
  gint duplex = 1;
  gint auto_neg = 1;
  bool ecn_disabled = false;
  int log_dirfd = -1; // O_PATH-like directory fd; -1 when no log directory

  Model() = default;
  ~Model();
  Model(const Model &) = delete;
  Model &operator=(const Model &) = delete;

  // Seeds the model from a GKeyFile; see sample-state.ini for the format.
  bool load(const char *path, GError **error);

  // Members of a group: the users that list it as a secondary group.
  std::vector<std::string> members(const std::string &group) const;
};

// Names of users and groups: [a-z_][a-z0-9_-]*, at most 32 bytes.
bool valid_name(const char *name);

// Password handling (passwords.cpp). The clear text is never logged.
bool hash_password(const char *clear, std::string &hash, GError **error);
// Constant-time comparison of crypt(clear, hash) with hash.
bool password_matches(const char *clear, const std::string &hash);
// A hash that no password matches, for unknown users (similar timing).
const std::string &dummy_hash();
bool valid_hash(const char *hash);

// ReadLogFile: a plain file directly inside the log directory, by name.
gchar *read_log_file(int dirfd, const char *name, GError **error);
inline constexpr gsize kMaxLogFileSize = 1024 * 1024;

// Connects a handler to every "handle-..." signal of the skeleton.
void connect_handlers(Velmor *skeleton, Model *model);

} // namespace velmor_service
