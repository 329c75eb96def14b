// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bench_service.hpp"

#include "bench_support.hpp"

#include <glib-unix.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/prctl.h>
#include <unistd.h>

namespace velmor_bench
{

gchar **
make_entries(guint n)
{
  // One slot more than n holds the null that g_strv_length() and g_strfreev() stop at. The
  // seven-digit padding keeps entries at 13 characters for n up to 10000000, so payload sizes
  // differ in count and not in string length.
  gchar **entries = g_new(gchar *, n + 1);
  for (guint i = 0; i < n; i++)
    entries[i] = g_strdup_printf("entry-%07u", i);
  entries[n] = nullptr;
  return entries;
}

std::string
sized_path(guint n)
{
  return std::string(VELMOR_OBJECT_PATH) + "/n" + std::to_string(n);
}

namespace
{

// The answers of one object path, built once.
struct Payload
{
  // The payload owns all three values. Handlers of both services borrow them for their replies, so
  // it has to outlive the exported objects.
  gchar **groups = nullptr; // GetUser's secondary groups; GetGroupListFull's names
  GVariant *gids = nullptr;
  GVariant *members = nullptr;

  explicit Payload(guint n)
  {
    // Zero selects the fixed answer and not an empty one. The static array is copied so that the
    // destructor can free groups the same way in both cases.
    if (n == 0)
      groups = g_strdupv(const_cast<gchar **>(kSecondaryGroups));
    else
      groups = make_entries(n);
    const guint count = g_strv_length(groups);
    GVariantBuilder ids, lists;
    g_variant_builder_init(&ids, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&lists, G_VARIANT_TYPE("aas"));
    for (guint i = 0; i < count; i++)
    {
      // The fixed answer with its two groups gets the gids 1000 and 1001.
      g_variant_builder_add(&ids, "i", gint(1000 + i));
      // The "^as" format copies the strings while adding them, so this array need not live beyond
      // the loop step.
      const gchar *const one[] = { kUsername, nullptr };
      g_variant_builder_add(&lists, "^as", one);
    }
    // g_variant_builder_end() gives a floating reference. Sinking it makes the payload the owner;
    // left floating, the value would be taken over by the first reply built from it and be gone
    // for the next one.
    gids = g_variant_ref_sink(g_variant_builder_end(&ids));
    members = g_variant_ref_sink(g_variant_builder_end(&lists));
  }
  ~Payload()
  {
    g_strfreev(groups);
    g_variant_unref(gids);
    g_variant_unref(members);
  }
  // A copy would free the same strings and drop the same references twice.
  Payload(const Payload &) = delete;
  Payload &operator=(const Payload &) = delete;
};

// Both services check the argument alike, so neither skips work the other does.
bool
expected_user(GDBusMethodInvocation *invocation, const gchar *username)
{
  if (g_strcmp0(username, kUsername) == 0)
    return true;
  // This already answers the call, so after false the caller must not complete the invocation
  // again.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.velmor.Bench.Error.NoSuchUser",
                                             username);
  return false;
}

/* --- the skeleton's handlers --------------------------------------------- */

gboolean
on_get_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username,
            Payload *payload)
{
  if (expected_user(invocation, username))
    velmor__complete_get_user(object, invocation, kPasswd, kPrimaryGroup, payload->groups, kComment,
                              kUserId);
  // TRUE tells the skeleton that the call was handled, which also holds after an error reply.
  // FALSE would make it send an unknown-method error for an invocation that is already answered.
  return TRUE;
}

gboolean
on_reboot(Velmor *object, GDBusMethodInvocation *invocation, Payload *)
{
  velmor__complete_reboot(object, invocation, 0);
  return TRUE;
}

gboolean
on_iod(Velmor *object, GDBusMethodInvocation *invocation, const gchar *const *arguments, Payload *)
{
  velmor__complete_iod(object, invocation, gint(g_strv_length(const_cast<gchar **>(arguments))));
  return TRUE;
}

gboolean
on_digest(Velmor *object, GDBusMethodInvocation *invocation, const gchar *const *arguments,
          Payload *)
{
  // The reply carries no count, so the compiler must be kept from dropping the walk over the
  // strings.
  benchmark::DoNotOptimize(g_strv_length(const_cast<gchar **>(arguments)));
  velmor__complete_digest(object, invocation);
  return TRUE;
}

gboolean
on_get_group_list_full(Velmor *object, GDBusMethodInvocation *invocation, Payload *payload)
{
  velmor__complete_get_group_list_full(object, invocation, payload->groups, payload->gids,
                                       payload->members);
  return TRUE;
}

// The payload pointer is borrowed as the handlers' user data. The caller owns the returned
// skeleton and gives it back with unexport_skeleton().
Velmor *
export_sized_skeleton(GDBusConnection *connection, const char *path, Payload *payload)
{
  Velmor *skeleton = velmor__skeleton_new();
  g_signal_connect(skeleton, "handle-get-user", G_CALLBACK(on_get_user), payload);
  g_signal_connect(skeleton, "handle-reboot", G_CALLBACK(on_reboot), payload);
  g_signal_connect(skeleton, "handle-iod", G_CALLBACK(on_iod), payload);
  g_signal_connect(skeleton, "handle-digest", G_CALLBACK(on_digest), payload);
  g_signal_connect(skeleton, "handle-get-group-list-full", G_CALLBACK(on_get_group_list_full),
                   payload);
  GError *error = nullptr;
  if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), connection, path,
                                        &error))
    die("cannot export the skeleton", error);
  return skeleton;
}

/* --- the hand-written service -------------------------------------------- */

// The least a hand-written handler must do with an "as" argument: look at
// each string in the message, copying nothing. (g_variant_get_strv() costs
// more: GLib 2.74 serialises the whole array first; so does a format string
// per element with g_variant_iter_next().)
guint
count_entries(GVariant *parameters)
{
  // g_variant_get_child_value() returns a new reference here and in the loop, hence the matching
  // unrefs. The string read from an entry is valid only while that entry is held.
  GVariant *array = g_variant_get_child_value(parameters, 0);
  const gsize n = g_variant_n_children(array);
  for (gsize i = 0; i < n; i++)
  {
    GVariant *entry = g_variant_get_child_value(array, i);
    benchmark::DoNotOptimize(g_variant_get_string(entry, nullptr));
    g_variant_unref(entry);
  }
  g_variant_unref(array);
  return guint(n);
}

// Dispatches on the method name, and each branch answers the invocation exactly once. GDBus has
// checked the arguments against the registered interface info before this runs, so the branches
// can read child 0 without testing its type.
void
raw_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method_name,
         GVariant *parameters, GDBusMethodInvocation *invocation, gpointer user_data)
{
  const Payload *payload = static_cast<const Payload *>(user_data);
  if (strcmp(method_name, "GetUser") == 0)
  {
    GVariant *child = g_variant_get_child_value(parameters, 0);
    if (expected_user(invocation, g_variant_get_string(child, nullptr)))
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(bs^assu)", kPasswd, kPrimaryGroup, payload->groups, kComment, kUserId));
    // The user name points into child, so child is released only after the check and the reply.
    g_variant_unref(child);
  }
  else if (strcmp(method_name, "Reboot") == 0)
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", 0));
  else if (strcmp(method_name, "Iod") == 0)
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(i)", gint(count_entries(parameters))));
  else if (strcmp(method_name, "Digest") == 0)
  {
    benchmark::DoNotOptimize(count_entries(parameters));
    // A null value stands for the empty tuple, the reply of a method without results.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  else if (strcmp(method_name, "GetGroupListFull") == 0)
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(^as@ai@aas)", payload->groups, payload->gids, payload->members));
  else
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "Method %s is not implemented", method_name);
}

const GDBusInterfaceVTable kRawVTable = { raw_call, nullptr, nullptr, { nullptr } };

std::vector<guint>
parse_sizes(const char *text)
{
  std::vector<guint> sizes;
  // A missing or empty list is valid and leaves only the fixed object path.
  if (text == nullptr || *text == '\0')
    return sizes;
  gchar **parts = g_strsplit(text, ",", -1);
  for (gchar **p = parts; *p != nullptr; p++)
  {
    guint64 n = 0;
    // "10,1000" gives 10 and 1000, while "10," ends in an empty part and is refused. The lower
    // bound of 1 keeps out 0, which Payload reserves for the fixed answer, and the upper bound
    // makes the cast to guint lossless.
    if (!g_ascii_string_to_unsigned(*p, 10, 1, G_MAXUINT, &n, nullptr))
      die("--sizes takes positive numbers separated by commas");
    sizes.push_back(guint(n));
  }
  g_strfreev(parts);
  return sizes;
}

int
serve(const char *address, const std::vector<guint> &sizes)
{
  if (address == nullptr)
    die("--serve needs --address");
  // Never outlive the measuring process.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The constructor returns with the objects registered and the name owned, so the ready line
  // below cannot be printed too early.
  LocalService service(address, sizes);
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  // The source goes to the default main context, which is also the loop's. Quitting the loop
  // instead of dying on the signal lets serve() return and the LocalService destructor run.
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean
      {
        g_main_loop_quit(static_cast<GMainLoop *>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  // Swapped, so that the loop arrives as the first argument, which is what g_main_loop_quit()
  // expects. Losing the bus thus ends the helper as well.
  g_signal_connect_swapped(service.skeleton_connection(), "closed", G_CALLBACK(g_main_loop_quit),
                           loop);
  // The ServiceProcess constructor parses this line as three words, for example "ready :1.4 :1.5",
  // so a change of format has to be made in both places.
  std::printf("ready %s %s\n", g_dbus_connection_get_unique_name(service.skeleton_connection()),
              g_dbus_connection_get_unique_name(service.raw_connection()));
  // Standard output is a pipe here and fully buffered. Without the flush the parent would keep
  // waiting for the line.
  std::fflush(stdout);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}

} // namespace

// The payloads are held by pointer because the handlers keep their addresses, which must not
// change when the vector grows.
struct LocalService::Objects
{
  std::vector<std::unique_ptr<Payload>> payloads;
  std::vector<Velmor *> skeletons;
  std::vector<guint> raw_ids;
};

LocalService::LocalService(const char *address, const std::vector<guint> &sizes)
    : skeleton_connection_(connect_to(address)), raw_connection_(connect_to(address)),
      objects_(new Objects)
{
  // Entry i of paths belongs to entry i of payloads. Sizes 10 and 1000 give three pairs: the plain
  // path with the fixed answer, then "/n10" and "/n1000".
  std::vector<std::string> paths = { VELMOR_OBJECT_PATH };
  objects_->payloads.push_back(std::make_unique<Payload>(0));
  for (guint n : sizes)
  {
    paths.push_back(sized_path(n));
    objects_->payloads.push_back(std::make_unique<Payload>(n));
  }
  for (std::size_t i = 0; i < paths.size(); i++)
  {
    // Both services get the same payload, so their answers hold the same data.
    Payload *payload = objects_->payloads[i].get();
    objects_->skeletons.push_back(
        export_sized_skeleton(skeleton_connection_, paths[i].c_str(), payload));
    GError *error = nullptr;
    const guint id = g_dbus_connection_register_object(raw_connection_, paths[i].c_str(),
                                                       velmor__interface_info(), &kRawVTable,
                                                       payload, nullptr, &error);
    if (id == 0)
      die("cannot register the hand-written object", error);
    objects_->raw_ids.push_back(id);
  }
  // The name is requested last, so a client that waits for it to appear finds the objects already
  // exported.
  own_name(skeleton_connection_, VELMOR_SERVICE_NAME);
}

LocalService::~LocalService()
{
  // The order matters: objects are withdrawn while their connections still exist, and the payloads
  // are freed last because the handlers point into them.
  for (Velmor *skeleton : objects_->skeletons)
    unexport_skeleton(skeleton);
  for (guint id : objects_->raw_ids)
    g_dbus_connection_unregister_object(raw_connection_, id);
  close_connection(raw_connection_);
  close_connection(skeleton_connection_);
  delete objects_;
}

int
serve_if_asked(int argc, char **argv)
{
  // A bare --serve yields an empty string, so only a null result means that the option is absent.
  if (option(argc, argv, "--serve") == nullptr)
    return -1;
  return serve(option(argc, argv, "--address"), parse_sizes(option(argc, argv, "--sizes")));
}

bool
read_line(int fd, std::string &line)
{
  line.clear();
  for (;;)
  {
    char c = 0;
    // Reading single bytes takes nothing from the descriptor beyond the newline. End of file gives
    // 0 and ends in false, even when line already holds part of a text.
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n != 1)
      return false;
    if (c == '\n')
      return true;
    line.push_back(c);
  }
}

ServiceProcess::ServiceProcess(const char *argv0, const char *address,
                               const std::vector<guint> &sizes)
{
  std::vector<std::string> args = { "--serve", std::string("--address=") + address };
  if (!sizes.empty())
  {
    std::string list;
    // The comma goes before each size but the first, so 10 and 1000 become "10,1000", the form
    // parse_sizes() reads.
    for (guint n : sizes)
      list += (list.empty() ? "" : ",") + std::to_string(n);
    args.push_back("--sizes=" + list);
  }
  int fd = -1;
  pid_ = spawn_helper(argv0, args, &fd);
  std::string line;
  // Blocks until the helper is ready. If it exits early, its end of the pipe closes and the read
  // fails instead of hanging.
  if (!read_line(fd, line))
    die("the service helper did not start");
  close(fd);
  // The strings are copied into the members before the array is freed.
  gchar **words = g_strsplit(line.c_str(), " ", 3);
  if (g_strv_length(words) != 3 || strcmp(words[0], "ready") != 0)
    die("the service helper said something unexpected");
  skeleton_ = words[1];
  raw_ = words[2];
  g_strfreev(words);
}

ServiceProcess::~ServiceProcess()
{
  // The signal makes the helper leave its main loop, and the wait then reaps it so that no zombie
  // remains.
  kill(pid_, SIGTERM);
  wait_helper(pid_);
}

} // namespace velmor_bench
