// SPDX-License-Identifier: LGPL-2.1-or-later
// The client call against what a user could write instead: "GetUser" and
// "Reboot" through velmor__call_*_sync, through a hand-written
// g_dbus_proxy_call_sync on a plain GDBusProxy and g_dbus_connection_call_sync
// (the same unpacking: the caller owns copies of every out value), and
// through an sd-bus client (sd_bus_call_method). All call the same
// VelmorSkeleton service in a helper process, one call of each per iteration in a shuffled order.
//
// The known figures are measured beside them in the same interleaving: sd-bus on
// both ends, peer-to-peer GDBus (no bus in between) and the floor of a round
// trip relayed through a third process (one byte through a relay process).
//
// Modes for callgrind, in which only the client runs in the measured process:
//   bench_clients --measure=VARIANT [--calls=N]   VARIANT: see kMeasured
// Helpers (started by the program itself):
//   --serve, --serve-sdbus, --serve-p2p
// bench_clients --has-sdbus exits with 0 when the build has the sd-bus client.
#include "bench_service.hpp"
#include "bench_support.hpp"

#include <benchmark/benchmark.h>

#include <glib-unix.h>

#if VELMOR_BENCH_SDBUS
#include <systemd/sd-bus.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmor_bench;

namespace
{

// What every variant hands to its caller: copies it owns.
struct UserReply
{
  // The null and zero defaults let the destructor run after a call that failed before filling
  // anything in.
  gboolean passwd = FALSE;
  gchar *primary_grp = nullptr;
  gchar **secondary_grps = nullptr;
  gchar *comment = nullptr;
  guint user_id = 0;

  // Freeing happens as the reply leaves scope inside each client function, so the cost of
  // releasing the copies counts towards the measured call.
  ~UserReply()
  {
    benchmark::DoNotOptimize(user_id);
    g_free(primary_grp);
    g_strfreev(secondary_grps);
    g_free(comment);
  }
};

/* --- GDBus ---------------------------------------------------------------- */

bool
velmor_get_user(Velmor *proxy, GError **error)
{
  UserReply r;
  return velmor__call_get_user_sync(proxy, kUsername, &r.passwd, &r.primary_grp, &r.secondary_grps,
                                    &r.comment, &r.user_id, nullptr, error);
}

bool
velmor_reboot(Velmor *proxy, GError **error)
{
  gint ret = -1;
  return velmor__call_reboot_sync(proxy, &ret, nullptr, error) && ret == 0;
}

// Takes ownership of reply and accepts null, so a failed call can be passed in directly. The error
// was already set by the call that returned null.
bool
unpack_user(GVariant *reply)
{
  if (reply == nullptr)
    return false;
  UserReply r;
  // Each string and the array are copied out of the variant, which is what lets reply be released
  // while r still holds its values.
  g_variant_get(reply, "(bs^assu)", &r.passwd, &r.primary_grp, &r.secondary_grps, &r.comment,
                &r.user_id);
  g_variant_unref(reply);
  return true;
}

// Owns and releases reply in the same way as unpack_user. Success needs both a reply and a
// returned value of 0.
bool
unpack_reboot(GVariant *reply)
{
  if (reply == nullptr)
    return false;
  gint ret = -1;
  g_variant_get(reply, "(i)", &ret);
  g_variant_unref(reply);
  return ret == 0;
}

// Kept out of line so that callgrind can name them.
__attribute__((noinline)) bool
proxy_get_user(GDBusProxy *proxy, GError **error)
{
  return unpack_user(g_dbus_proxy_call_sync(proxy, "GetUser", g_variant_new("(s)", kUsername),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
}

__attribute__((noinline)) bool
proxy_reboot(GDBusProxy *proxy, GError **error)
{
  return unpack_reboot(
      g_dbus_proxy_call_sync(proxy, "Reboot", nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
}

// A null destination is meant for a peer-to-peer connection, where no bus routes by name. The
// reply type given here makes GDBus turn a reply of another shape into an error, so unpack_user
// receives either null or a "(bsassu)" tuple.
__attribute__((noinline)) bool
connection_get_user(GDBusConnection *connection, const char *destination, GError **error)
{
  return unpack_user(g_dbus_connection_call_sync(
      connection, destination, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, "GetUser",
      g_variant_new("(s)", kUsername), G_VARIANT_TYPE("(bsassu)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, error));
}

__attribute__((noinline)) bool
connection_reboot(GDBusConnection *connection, const char *destination, GError **error)
{
  return unpack_reboot(g_dbus_connection_call_sync(
      connection, destination, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, "Reboot", nullptr,
      G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
}

// The name is null for a peer-to-peer connection, which has no bus names. Building the proxy may
// itself talk to the service, so it is done during setup and not inside a measured call.
Velmor *
new_velmor_proxy(GDBusConnection *connection, const char *name)
{
  GError *error = nullptr;
  Velmor *proxy = velmor__proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, name,
                                         VELMOR_OBJECT_PATH, nullptr, &error);
  if (proxy == nullptr)
    die("cannot build the proxy", error);
  return proxy;
}

GDBusProxy *
new_plain_proxy(GDBusConnection *connection, const char *name)
{
  GError *error = nullptr;
  GDBusProxy *proxy
      = g_dbus_proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, name,
                              VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, nullptr, &error);
  if (proxy == nullptr)
    die("cannot build the plain proxy", error);
  return proxy;
}

/* --- sd-bus ---------------------------------------------------------------- */

#if VELMOR_BENCH_SDBUS

constexpr const char kSdBusErrorDomain[] = "sd-bus";

// Converts an sd-bus result to a GError. sd-bus returns negative errno values, so r = -110 gives
// code 110. The text comes from the bus error if it has one, otherwise from errno. The result is
// false in every case, so that callers can use it as their own return value.
bool
sd_failed(int r, const sd_bus_error *e, GError **error)
{
  g_set_error(error, g_quark_from_static_string(kSdBusErrorDomain), -r, "%s",
              e != nullptr && e->message != nullptr ? e->message : g_strerror(-r));
  return false;
}

sd_bus *
sd_connect(const char *address)
{
  sd_bus *bus = nullptr;
  // Each step runs only if the ones before it succeeded, so the first negative result survives to
  // the check at the end. The address and the bus-client setting have to be in place before
  // sd_bus_start. The latter makes sd-bus register with the bus daemon, without which it would
  // have no unique name.
  int r = sd_bus_new(&bus);
  if (r >= 0)
    r = sd_bus_set_address(bus, address);
  if (r >= 0)
    r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0)
    r = sd_bus_start(bus);
  if (r < 0)
  {
    g_printerr("sd-bus: %s\n", g_strerror(-r));
    die("cannot connect with sd-bus");
  }
  return bus;
}

__attribute__((noinline)) bool
sdbus_get_user(sd_bus *bus, const char *destination, GError **error)
{
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  int r = sd_bus_call_method(bus, destination, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, "GetUser",
                             &e, &reply, "s", kUsername);
  // When the method call fails there is no reply to release, but the error may own strings. They
  // are freed only after sd_failed has copied the message.
  if (r < 0)
  {
    sd_failed(r, &e, error);
    sd_bus_error_free(&e);
    return false;
  }
  UserReply out;
  int passwd = 0;
  // primary and comment will point into the reply message and end with it, while the array read
  // into groups is allocated for the caller. That is why the two strings are duplicated below and
  // groups is handed over as it is.
  const char *primary = nullptr, *comment = nullptr;
  char **groups = nullptr;
  uint32_t uid = 0;
  // The reads must follow the signature "bsassu" in order: "bs", then the string array, then "su".
  // sd-bus stores a boolean as an int, hence the int variable for passwd.
  r = sd_bus_message_read(reply, "bs", &passwd, &primary);
  if (r >= 0)
    r = sd_bus_message_read_strv(reply, &groups);
  if (r >= 0)
    r = sd_bus_message_read(reply, "su", &comment, &uid);
  if (r >= 0)
  {
    out.passwd = passwd;
    out.primary_grp = g_strdup(primary);
    out.secondary_grps = groups; // malloc'd strings in a malloc'd array: g_strfreev fits
    out.comment = g_strdup(comment);
    out.user_id = uid;
  }
  // This must come after the g_strdup calls, since it may free the memory that primary and comment
  // point to.
  sd_bus_message_unref(reply);
  // A reply that can't be read carries no bus error, so null is passed and the text is derived
  // from the errno value alone.
  return r >= 0 || sd_failed(r, nullptr, error);
}

__attribute__((noinline)) bool
sdbus_reboot(sd_bus *bus, const char *destination, GError **error)
{
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  int r = sd_bus_call_method(bus, destination, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, "Reboot",
                             &e, &reply, "");
  if (r < 0)
  {
    sd_failed(r, &e, error);
    sd_bus_error_free(&e);
    return false;
  }
  int32_t ret = -1;
  r = sd_bus_message_read(reply, "i", &ret);
  sd_bus_message_unref(reply);
  return r >= 0 ? ret == 0 : sd_failed(r, nullptr, error);
}

// The sd-bus service of the "both ends" figure: the same answers.
int
sd_get_user(sd_bus_message *m, void *, sd_bus_error *e)
{
  const char *username = nullptr;
  // username points into the request message, so it is valid while m is held and must not be freed
  // here.
  int r = sd_bus_message_read(m, "s", &username);
  if (r < 0)
    return r;
  // sd_bus_error_set returns a negative value, and sd-bus then answers the caller with the error
  // stored in e.
  if (strcmp(username, kUsername) != 0)
    return sd_bus_error_set(e, "org.velmor.Bench.Error.NoSuchUser", username);
  sd_bus_message *reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  // The pieces are appended in the order of the declared "bsassu" result, the array through its
  // own function. A failure skips the remaining steps, including the send, and the negative result
  // makes sd-bus reply with an error.
  if (r >= 0)
    r = sd_bus_message_append(reply, "bs", kPasswd, kPrimaryGroup);
  if (r >= 0)
    r = sd_bus_message_append_strv(reply, const_cast<char **>(kSecondaryGroups));
  if (r >= 0)
    r = sd_bus_message_append(reply, "su", kComment, kUserId);
  if (r >= 0)
    r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int
sd_reboot(sd_bus_message *m, void *, sd_bus_error *)
{
  return sd_bus_reply_method_return(m, "i", 0);
}

// sd-bus keeps a pointer to this table, so it has static lifetime. The signatures have to agree
// with what the handlers read and append. The UNPRIVILEGED flag lets clients without special
// privileges call the methods.
const sd_bus_vtable kSdVTable[]
    = { SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetUser", "s", "bsassu", sd_get_user, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Reboot", "", "i", sd_reboot, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END };

int
serve_sdbus(const char *address)
{
  if (address == nullptr)
    die("--serve-sdbus needs --address");
  // Asks the kernel to send SIGTERM when the parent dies, so the helper ends even if the parent
  // never reaches ~Helper.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  sd_bus *bus = sd_connect(address);
  if (sd_bus_add_object_vtable(bus, nullptr, VELMOR_OBJECT_PATH, VELMOR_SERVICE_NAME, kSdVTable,
                               nullptr)
      < 0)
    die("sd-bus: cannot add the object");
  // This service requests no well-known name, because VELMOR_SERVICE_NAME on the same bus belongs
  // to the GDBus service. Clients reach it by its unique name, which the parent can learn only
  // from this output.
  const char *unique = nullptr;
  sd_bus_get_unique_name(bus, &unique);
  std::printf("ready %s\n", unique);
  // stdout is a pipe here and thus fully buffered. Without the flush the line would stay in the
  // buffer while the parent waits for it.
  std::fflush(stdout);
  // SIGTERM's default action ends the process.
  for (;;)
  {
    // A positive result means something was processed and more may be queued, so the loop tries
    // again at once. Only a result of 0 leads to the wait, which has no timeout. A negative result
    // from either call ends the loop.
    int r = sd_bus_process(bus, nullptr);
    if (r < 0)
      break;
    if (r > 0)
      continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0)
      break;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}

#endif

/* --- peer to peer ------------------------------------------------------- */

// A GDBusServer with the skeleton exported on every connection it accepts.
int
serve_p2p()
{
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  gchar *guid = g_dbus_generate_guid();
  // With "unix:tmpdir=" GDBus picks a fresh socket name in that directory, so the real address is
  // known only from the server and is printed below.
  gchar *listen = g_strdup_printf("unix:tmpdir=%s", g_get_tmp_dir());
  GError *error = nullptr;
  GDBusServer *server
      = g_dbus_server_new_sync(listen, G_DBUS_SERVER_FLAGS_NONE, guid, nullptr, nullptr, &error);
  g_free(listen);
  g_free(guid);
  if (server == nullptr)
    die("cannot start the peer-to-peer server", error);
  // The signal handler receives the address of this local variable. It stays valid because the
  // handler runs from the main loop further down in this same function.
  Velmor *skeleton = nullptr;
  g_signal_connect(
      server, "new-connection",
      G_CALLBACK(+[](GDBusServer *, GDBusConnection *connection, Velmor **s)
                 {
                   GError *e = nullptr;
                   // The first connection creates the skeleton, and later ones export that same
                   // object again, which GDBus permits for several connections at once.
                   if (*s == nullptr)
                     *s = export_skeleton(connection, VELMOR_OBJECT_PATH);
                   else if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(*s),
                                                              connection, VELMOR_OBJECT_PATH, &e))
                     die("cannot export on the peer connection", e);
                   // The server drops its own reference once the signal has been handled. This
                   // extra one keeps the connection open, and returning TRUE tells the server that
                   // the connection was accepted.
                   g_object_ref(connection);
                   return gboolean(TRUE);
                 }),
      &skeleton);
  // The server starts only after the handler is connected, so no client can arrive unnoticed.
  g_dbus_server_start(server);
  std::printf("ready %s\n", g_dbus_server_get_client_address(server));
  std::fflush(stdout);
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean
      {
        g_main_loop_quit(static_cast<GMainLoop *>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_dbus_server_stop(server);
  g_object_unref(server);
  return 0;
}

// A helper that prints "ready WORD"; WORD is returned.
struct Helper
{
  GPid pid = 0;
  std::string word;

  // Blocks until the helper reports that it is usable. The prefix "ready " has 6 characters, so
  // for "ready :1.7" the word is ":1.7". A closed pipe or any other first line counts as a failed
  // start.
  Helper(const char *argv0, const std::vector<std::string> &args)
  {
    int fd = -1;
    pid = spawn_helper(argv0, args, &fd);
    std::string line;
    if (!read_line(fd, line) || line.compare(0, 6, "ready ") != 0)
      die("a helper did not start");
    close(fd);
    word = line.substr(6);
  }
  ~Helper()
  {
    kill(pid, SIGTERM);
    wait_helper(pid);
  }
  // A copy would signal and reap the same process a second time, possibly after its pid had been
  // reused.
  Helper(const Helper &) = delete;
  Helper &operator=(const Helper &) = delete;
};

/* --- the floor: one byte relayed through a third process ------------------ */

class Relay
{
public:
  // Pair a joins this process to the relay, and pair b joins the relay to the echo process. One
  // round trip makes four hops: a[0] to a[1], b[0] to b[1], and the same way back.
  Relay()
  {
    int a[2], b[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, a) < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, b) < 0)
      die("socketpair failed");
    // The children use only read, write and poll: safe after fork in a
    // process with threads.
    echo_ = fork();
    if (echo_ == 0)
    {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The echo process keeps only b[1]. A copy of b[0] held here would prevent end of file from
      // ever showing on b[1], even after the relay had gone.
      close(a[0]);
      close(a[1]);
      close(b[0]);
      char c;
      while (read(b[1], &c, 1) == 1 && write(b[1], &c, 1) == 1)
        ;
      // _exit skips the exit handlers and buffered output that the child inherited, which belong
      // to the parent.
      _exit(0);
    }
    relay_ = fork();
    if (relay_ == 0)
    {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the relay kept a[0], it would hold both ends of that pair and would not notice the
      // parent closing its side.
      close(a[0]);
      close(b[1]);
      // Index 0 faces the parent and index 1 the echo process. A byte read from fds[i] is written
      // to fds[1 - i], so the same code serves both directions.
      struct pollfd fds[2] = { { a[1], POLLIN, 0 }, { b[0], POLLIN, 0 } };
      for (;;)
      {
        if (poll(fds, 2, -1) < 0)
        {
          if (errno == EINTR)
            continue;
          _exit(1);
        }
        // Any event counts, not just POLLIN. On a hang-up the read returns 0 instead of 1, and the
        // relay exits.
        for (int i = 0; i < 2; i++)
          if (fds[i].revents != 0)
          {
            char c;
            if (read(fds[i].fd, &c, 1) != 1 || write(fds[1 - i].fd, &c, 1) != 1)
              _exit(0);
          }
      }
    }
    // The parent keeps only a[0]. With its copy of a[1] closed, the death of the relay shows up as
    // a failed read or write rather than an endless wait.
    close(a[1]);
    close(b[0]);
    close(b[1]);
    fd_ = a[0];
  }
  ~Relay()
  {
    // Both children are killed and then reaped, so none is left as a zombie. SIGKILL is enough
    // because they hold no state that needs saving.
    close(fd_);
    kill(relay_, SIGKILL);
    kill(echo_, SIGKILL);
    waitpid(relay_, nullptr, 0);
    waitpid(echo_, nullptr, 0);
  }
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  bool
  round_trip(GError **error)
  {
    // Only one byte is in flight at a time, so the byte read back is the answer to the one just
    // written.
    char c = 'x';
    if (write(fd_, &c, 1) == 1 && read(fd_, &c, 1) == 1)
      return true;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the relay failed");
    return false;
  }

private:
  int fd_ = -1;
  pid_t relay_ = 0, echo_ = 0;
};

/* --- the measured clients ------------------------------------------------- */

// Every client of the comparison, each on a connection of its own.
struct Clients
{
  // The names need care: proxy_connection carries the plain GDBusProxy, while plain_connection has
  // no proxy at all and serves the direct g_dbus_connection_call_sync variants.
  GDBusConnection *velmor_connection;
  GDBusConnection *proxy_connection;
  GDBusConnection *plain_connection;
  Velmor *velmor;
  GDBusProxy *plain;
#if VELMOR_BENCH_SDBUS
  sd_bus *sd;
#endif

  explicit Clients(const char *address)
  {
    velmor_connection = connect_to(address);
    proxy_connection = connect_to(address);
    plain_connection = connect_to(address);
    velmor = new_velmor_proxy(velmor_connection, VELMOR_SERVICE_NAME);
    plain = new_plain_proxy(proxy_connection, VELMOR_SERVICE_NAME);
#if VELMOR_BENCH_SDBUS
    sd = sd_connect(address);
#endif
  }
  ~Clients()
  {
#if VELMOR_BENCH_SDBUS
    // Clients are released before the connections they use. The sd-bus client owns its connection,
    // so one call flushes, closes and frees it.
    sd_bus_flush_close_unref(sd);
#endif
    g_object_unref(plain);
    g_object_unref(velmor);
    close_connection(plain_connection);
    close_connection(proxy_connection);
    close_connection(velmor_connection);
  }
};

// The lambdas hold a reference to c, so the Clients object must outlive the returned list. The
// names matter too: measure finds a variant by comparing them with the front part of a kMeasured
// entry.
std::vector<Variant>
get_user_variants(Clients &c)
{
  std::vector<Variant> v = {
    { "velmor", [&c](GError **e) { return velmor_get_user(c.velmor, e); } },
    { "gdbus_proxy", [&c](GError **e) { return proxy_get_user(c.plain, e); } },
    { "gdbus_connection", [&c](GError **e)
      { return connection_get_user(c.plain_connection, VELMOR_SERVICE_NAME, e); } },
  };
#if VELMOR_BENCH_SDBUS
  v.push_back({ "sdbus_client",
                [&c](GError **e) { return sdbus_get_user(c.sd, VELMOR_SERVICE_NAME, e); } });
#endif
  return v;
}

// The names have to match those in get_user_variants, since measure looks up either list in the
// same way.
std::vector<Variant>
reboot_variants(Clients &c)
{
  std::vector<Variant> v = {
    { "velmor", [&c](GError **e) { return velmor_reboot(c.velmor, e); } },
    { "gdbus_proxy", [&c](GError **e) { return proxy_reboot(c.plain, e); } },
    { "gdbus_connection",
      [&c](GError **e) { return connection_reboot(c.plain_connection, VELMOR_SERVICE_NAME, e); } },
  };
#if VELMOR_BENCH_SDBUS
  v.push_back(
      { "sdbus_client", [&c](GError **e) { return sdbus_reboot(c.sd, VELMOR_SERVICE_NAME, e); } });
#endif
  return v;
}

// The callgrind variants: the client under measurement, GetUser or Reboot.
const char *const kMeasured[]
    = { "velmor_get_user",         "gdbus_proxy_get_user", "gdbus_connection_get_user",
        "sdbus_client_get_user",   "velmor_reboot",        "gdbus_proxy_reboot",
        "gdbus_connection_reboot", "sdbus_client_reboot" };

int
measure(const char *argv0, const std::string &variant, guint calls)
{
  // kMeasured lists the sd-bus variants in every build, so this test catches misspelt names only.
  // A client that was left out of the build is reported separately below.
  bool known = false;
  for (const char *name : kMeasured)
    known = known || variant == name;
  if (!known)
    die("--measure takes a variant of kMeasured");
  velmor_test::PrivateBus bus;
  start_private_bus(bus);
  int status = 0;
  {
    ServiceProcess service(argv0, bus.address());
    Clients clients(bus.address());
    // The suffix selects the method and the rest names the client. "gdbus_proxy_get_user" gives
    // "gdbus_proxy" in the GetUser list, and "velmor_reboot" gives "velmor" in the Reboot list.
    const bool get_user = g_str_has_suffix(variant.c_str(), "_get_user");
    const std::string client = variant.substr(0, variant.rfind(get_user ? "_get_user" : "_reboot"));
    std::vector<Variant> variants
        = get_user ? get_user_variants(clients) : reboot_variants(clients);
    // Points into variants, which therefore must not be changed while the calls run.
    const Variant *chosen = nullptr;
    for (const Variant &v : variants)
      if (v.name == client)
        chosen = &v;
    if (chosen == nullptr)
      die("this build has no such client (sd-bus missing?)");
    for (guint i = 0; i < calls; i++)
    {
      GError *error = nullptr;
      if (!chosen->call(&error))
        die("the call failed", error);
    }
  }
  bus.stop();
  return status;
}

} // namespace

int
main(int argc, char **argv)
{
  // The program starts itself again as its own helper, so these flags are checked first. A
  // negative result means that this process was not asked to serve.
  const int served = serve_if_asked(argc, argv);
  if (served >= 0)
    return served;
#if VELMOR_BENCH_SDBUS
  if (option(argc, argv, "--serve-sdbus") != nullptr)
    return serve_sdbus(option(argc, argv, "--address"));
#endif
  if (option(argc, argv, "--serve-p2p") != nullptr)
    return serve_p2p();
  // For scripts: whether this build has the sd-bus client.
  if (option(argc, argv, "--has-sdbus") != nullptr)
    return VELMOR_BENCH_SDBUS ? 0 : 1;
  if (const char *variant = option(argc, argv, "--measure"))
    return measure(argv[0], variant, count_option(argc, argv, "--calls", 2000));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  velmor_test::PrivateBus bus;
  // This scope makes the helpers, connections and relay go away before the bus is stopped. They
  // are destroyed in reverse order of declaration, so the clients close before the service they
  // call.
  start_private_bus(bus);
  {
    ServiceProcess service(argv[0], bus.address());
    Clients clients(bus.address());
    Relay relay;
    // The known figures: peer to peer, sd-bus on both ends.
    Helper p2p(argv[0], { "--serve-p2p" });
    GError *error = nullptr;
    // The flags leave out the message bus one, so GDBus sends no Hello and the connection gets no
    // unique name. Calls over it need a null destination.
    GDBusConnection *peer = g_dbus_connection_new_for_address_sync(
        p2p.word.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &error);
    if (peer == nullptr)
      die("cannot connect to the peer", error);
    Velmor *peer_proxy = new_velmor_proxy(peer, nullptr);

    std::vector<Variant> get_user = get_user_variants(clients);
    get_user.push_back(
        { "velmor_p2p", [peer_proxy](GError **e) { return velmor_get_user(peer_proxy, e); } });
    get_user.push_back({ "gdbus_connection_p2p",
                         [peer](GError **e) { return connection_get_user(peer, nullptr, e); } });
#if VELMOR_BENCH_SDBUS
    Helper sd_service(argv[0], { "--serve-sdbus", std::string("--address=") + bus.address() });
    // The lambda below captures this string by reference, so it has to live until the benchmarks
    // have run.
    const std::string sd_name = sd_service.word;
    // This is the same client connection that "sdbus_client" uses. The two variants differ only in
    // the destination, and so in which service answers.
    sd_bus *sd = clients.sd;
    get_user.push_back({ "sdbus_both_ends", [sd, &sd_name](GError **e)
                         { return sdbus_get_user(sd, sd_name.c_str(), e); } });
#endif
    get_user.push_back({ "relay_floor", [&relay](GError **e) { return relay.round_trip(e); } });
    std::vector<Variant> reboot = reboot_variants(clients);

    // Both lists are captured by reference and read while the benchmarks run, so they must stay in
    // scope until then. Real time is reported because most of each call passes in other processes.
    with_min_max(benchmark::RegisterBenchmark("clients/get_user", [&get_user](benchmark::State &s)
                                              { interleave(s, get_user); }))
        ->UseRealTime();
    with_min_max(benchmark::RegisterBenchmark("clients/reboot", [&reboot](benchmark::State &s)
                                              { interleave(s, reboot); }))
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The proxy is released before its connection is closed. The peer's helper is still running at
    // this point, as p2p is destroyed only at the end of the scope.
    g_object_unref(peer_proxy);
    g_dbus_connection_close_sync(peer, nullptr, nullptr);
    g_object_unref(peer);
  }
  bus.stop();
  return 0;
}
