// SPDX-License-Identifier: LGPL-2.1-or-later
// The one-shot layer: a fresh proxy per call, one blocking call through the
// binding's public functions, a plain result.
#include <atomic>
#include <limits>
#include <string_view>
#include <utility>

#include "glib_cxx.hpp"
#include "method_table.hpp"
#include "value_checks.hpp"
#include "velmor_client_private.h"

namespace
{

std::atomic<GQuark> error_quark{ 0 };

// The layer logs only what it detects itself, after setting the error.
void
fail(GError **error, VelmorLibError code, const char *message)
{
  g_set_error_literal(error, VELMOR_LIB_ERROR, code, message);
  g_log(nullptr, G_LOG_LEVEL_WARNING, "%s%s", "", message);
}

constexpr const char kNoProxy[] = "Failed to get velmor proxy";
constexpr const char kSetTimeError[] = "Error while setting time";
constexpr const char kSetTimeFailed[] = "Request to set time failed";

// The connection of the calls: one of the layer's own to the system bus's
// address, kept from one call to the next. A connection closed after each
// call would be opened again (with Hello) by the next one. Worse, closing a
// connection while GDBus's worker thread reads from it now and then leaves a
// cancelled source of that connection in the worker's context for good
// (GLib 2.74), which every later message of the process then walks past: a
// slowdown that grows with the number of calls, fastest while signals flow.
//
// It is never GIO's shared connection (g_bus_get), which is the host's: its
// "closed" and its exit on close come in the context it was made in, so a
// host running a main loop would be ended by a bus restart for a connection
// it never asked for, and a host without one would be handed the closed
// connection by g_bus_get_sync() for as long as the layer held it. The
// layer's own is made in a context of its own, where its "closed" is
// delivered and which the layer runs when it lets the connection go, and it
// never exits on close. It is made on the first call, and again once it has
// closed or DBUS_SYSTEM_BUS_ADDRESS names another bus.
namespace bus
{

// A connection with its context. Each call holds a reference of its own, so
// that a link replaced while calls still use it is let go by the last of
// them.
struct Link
{
  GDBusConnection *connection;
  GMainContext *context; // where the connection's "closed" is delivered
  gchar *address;
};

void
clear_link(gpointer data)
{
  Link *link = static_cast<Link *>(data);
  g_object_unref(link->connection);
  // A "closed" still waiting holds the connection's last reference.
  while (g_main_context_iteration(link->context, FALSE))
    ;
  g_main_context_unref(link->context);
  g_free(link->address);
}

void
release(Link *link)
{
  if (link != nullptr)
    g_atomic_rc_box_release_full(link, clear_link);
}

GMutex mutex; // guards current, and connecting, so that threads share one connection
Link *current;

Link *
connect(gchar *address, GError **error)
{
  GMainContext *context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                           | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_main_context_pop_thread_default(context);
  if (connection == nullptr)
  {
    g_main_context_unref(context);
    g_free(address);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  Link *link = g_atomic_rc_box_new0(Link);
  *link = Link{ connection, context, address };
  return link;
}

// A new reference to the link for this call, or NULL with error set.
Link *
acquire(GError **error)
{
  gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (address == nullptr)
    return nullptr;
  g_mutex_lock(&mutex);
  Link *stale = nullptr;
  if (current != nullptr
      && (g_dbus_connection_is_closed(current->connection)
          || g_strcmp0(current->address, address) != 0))
    stale = std::exchange(current, nullptr);
  if (current == nullptr)
    current = connect(std::exchange(address, nullptr), error);
  Link *link = current != nullptr ? static_cast<Link *>(g_atomic_rc_box_acquire(current)) : nullptr;
  g_mutex_unlock(&mutex);
  g_free(address);
  release(stale);
  return link;
}

} // namespace bus

// The proxy velmor__proxy_new_for_bus_sync() would build on the system bus,
// but on the layer's connection; NULL with the layer's own error, logged.
Velmor *
proxy_on(bus::Link *link, GError **error)
{
  Velmor *proxy
      = link == nullptr
            ? nullptr
            : velmor__proxy_new_sync(link->connection, G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME,
                                     VELMOR_OBJECT_PATH, nullptr, error);
  if (proxy != nullptr)
    return proxy;
  g_clear_error(error);
  fail(error, VELMOR_LIB_ERROR_NO_PROXY, kNoProxy);
  return nullptr;
}

// While alive, a main context of its own is the thread's default. GIO hands
// part of a proxy's teardown (the release of its signal subscriptions) and
// the signals that came for the proxy to the context the proxy was made in;
// a host that never iterates its own context would keep them for good, one
// call's worth at a time. Made and dropped here, the proxy leaves them in
// this context, which is drained at the end, before the call lets go of the
// connection.
class CallScope
{
public:
  CallScope() : link_(bus::acquire(nullptr)), context_(g_main_context_new())
  {
    g_main_context_push_thread_default(context_);
  }
  ~CallScope()
  {
    while (g_main_context_iteration(context_, FALSE))
      ;
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    bus::release(link_);
  }
  CallScope(const CallScope &) = delete;
  CallScope &operator=(const CallScope &) = delete;

  // A fresh proxy on the call's connection, or NULL with the layer's error.
  Velmor *
  proxy(GError **error)
  {
    return proxy_on(link_, error);
  }

private:
  bus::Link *link_; // NULL when there is no bus; the proxy then fails alike
  GMainContext *context_;
};

enum class Result
{
  call,        // the blocking call's own result
  ret_zero,    // TRUE exactly when the service answered ret == 0
  ret_positive // TRUE exactly when the service answered ret > 0
};

// M is the row of the one-shot function, whose in values come first.
template <Result R, auto Sync, std::size_t M, typename... Args>
gboolean
one_shot(GError **error, Args... args)
{
  const char *function = velmor::kMethods[M].csymbol.data();
  if (!velmor::values_ok<M, velmor::Direction::in>(function, args...)
      || !velmor::error_location_ok(function, error))
    return FALSE;
  CallScope scope;
  gint ret = -1; // a failed call leaves it so
  Velmor *proxy = scope.proxy(error);
  if (proxy == nullptr)
    return FALSE;
  gboolean result;
  if constexpr (R == Result::call)
    result = Sync(proxy, args..., nullptr, error);
  else
  {
    Sync(proxy, args..., &ret, nullptr, error);
    result = R == Result::ret_zero ? ret == 0 : ret > 0;
  }
  g_object_unref(proxy);
  return result;
}

// The wire carries 32-bit seconds and microseconds; a wider value must never
// be sent wrapped, which would set the clock to another century.
bool
fits_wire(const struct timeval *tv)
{
  using limits = std::numeric_limits<gint>;
  return tv->tv_sec >= limits::min() && tv->tv_sec <= limits::max() && tv->tv_usec >= limits::min()
         && tv->tv_usec <= limits::max();
}

// Errors that say no answer came back, not that the service refused.
bool
answer_was_lost(const GError *error)
{
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)
         || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)
         || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)
         || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT)
         || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT)
         || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED);
}

} // namespace

GQuark
velmor_lib_error_quark(void)
{
  return velmor::cached_quark(error_quark, "lib_velmor_error");
}

gboolean
get_velmor_proxy(Velmor **proxy, GError **error)
{
  if (proxy == nullptr)
  {
    g_return_if_fail_warning(nullptr, "get_velmor_proxy", "proxy");
    return FALSE;
  }
  if (!velmor::error_location_ok("get_velmor_proxy", error))
    return FALSE;
  bus::Link *link = bus::acquire(nullptr);
  *proxy = proxy_on(link, error);
  bus::release(link);
  return *proxy != nullptr;
}

gboolean
velmor_set_time_of_day(const struct timeval *tv, gconstpointer, GError **error)
{
  // Its name is the CSymbol value of its row, as every one-shot function's is.
  static_assert(velmor::method_by_csymbol(__func__) < velmor::kNumMethods);
  g_return_val_if_fail(tv != NULL, FALSE);
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  if (!fits_wire(tv))
  {
    fail(error, VELMOR_LIB_ERROR_SET_TIME, kSetTimeFailed);
    return FALSE;
  }
  CallScope scope;
  gint ret = -1;
  Velmor *proxy = scope.proxy(error);
  if (proxy == nullptr)
    return FALSE;

  // The call's own error never reaches the host: the outcome is decided here.
  GError *call_error = nullptr;
  gboolean result = FALSE;
  if (velmor__call_set_time_of_day_sync(proxy, gint(tv->tv_sec), gint(tv->tv_usec), &ret, nullptr,
                                        &call_error))
  {
    result = ret == 0;
    if (!result)
      fail(error, VELMOR_LIB_ERROR_SET_TIME, kSetTimeError);
  }
  else
  {
    // The service may have set the clock and lost its answer: then trust the
    // clock, compared at its full width. An answer that refused the request
    // is a failure whatever the clock reads.
    struct timeval now;
    result = answer_was_lost(call_error) && gettimeofday(&now, nullptr) == 0
             && now.tv_sec >= tv->tv_sec;
    g_error_free(call_error);
    if (!result)
      fail(error, VELMOR_LIB_ERROR_SET_TIME, kSetTimeFailed);
  }
  g_object_unref(proxy);
  return result;
}

gboolean
velmor_adj_time(const struct timeval *tv, gconstpointer, GError **error)
{
  g_return_val_if_fail(tv != NULL, FALSE);
  g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
  if (!fits_wire(tv))
  {
    fail(error, VELMOR_LIB_ERROR_SET_TIME, kSetTimeFailed);
    return FALSE;
  }
  return one_shot<Result::call, velmor__call_adj_time_sync, velmor::method_by_csymbol(__func__)>(
      error, gint(tv->tv_sec), gint(tv->tv_usec));
}

#define ONE_SHOT(rule, sync, ...)                                                                  \
  return one_shot<Result::rule, sync, velmor::method_by_csymbol(__func__)>(__VA_ARGS__)

// clang-format off
gboolean velmor_get_network_speed_duplex (gint *speed, gint *duplex, gint *auto_neg, GError **error) { ONE_SHOT (call, velmor__call_get_network_speed_duplex_sync, error, speed, duplex, auto_neg); }
gboolean velmor_read_log_file (const gchar *log_filename, gchar **log_file_content, GError **error) { ONE_SHOT (call, velmor__call_read_log_file_sync, error, log_filename, log_file_content); }
gboolean velmor_update_release_file (const gchar *reset_string, GError **error) { ONE_SHOT (call, velmor__call_update_release_file_sync, error, reset_string); }
gboolean velmor_reboot (GError **error) { ONE_SHOT (ret_zero, velmor__call_reboot_sync, error); }
gboolean velmor_restart_httpd (GError **error) { ONE_SHOT (ret_zero, velmor__call_restart_httpd_sync, error); }
gboolean velmor_rtsp_read_config (GError **error) { ONE_SHOT (call, velmor__call_rtspread_config_sync, error); }
gboolean velmor_iod (const gchar *const *arguments, GError **error) { ONE_SHOT (ret_positive, velmor__call_iod_sync, error, arguments); }
gboolean velmor_digest (const gchar *const *arguments, GError **error) { ONE_SHOT (call, velmor__call_digest_sync, error, arguments); }
gboolean velmor_auth_user_basic (const gchar *username, const gchar *clear, GError **error) { ONE_SHOT (call, velmor__call_auth_user_basic_sync, error, username, clear); }
gboolean velmor_notify_time_sync (GError **error) { ONE_SHOT (call, velmor__call_notify_time_sync_sync, error); }
gboolean velmor_check_user (const gchar *username, gboolean *exists, GError **error) { ONE_SHOT (call, velmor__call_check_user_sync, error, username, exists); }
gboolean velmor_add_user (const gchar *username, const gchar *passwd, const gchar *primary_grp, const gchar *secondary_grp, const gchar *comment, GError **error) { ONE_SHOT (call, velmor__call_add_user_sync, error, username, passwd, primary_grp, secondary_grp, comment); }
gboolean velmor_remove_user (const gchar *username, GError **error) { ONE_SHOT (call, velmor__call_remove_user_sync, error, username); }
gboolean velmor_chpasswd_user (const gchar *username, const gchar *passwd, GError **error) { ONE_SHOT (call, velmor__call_chpasswd_user_sync, error, username, passwd); }
gboolean velmor_read_bootblock_param (const gchar *paramname, gchar **paramvalue, GError **error) { ONE_SHOT (call, velmor__call_read_bootblock_param_sync, error, paramname, paramvalue); }
gboolean velmor_read_serno (gchar **paramvalue, GError **error) { ONE_SHOT (call, velmor__call_read_serno_sync, error, paramvalue); }
gboolean velmor_add_bootblock_param (const gchar *paramname, const gchar *paramvalue, GError **error) { ONE_SHOT (call, velmor__call_add_bootblock_param_sync, error, paramname, paramvalue); }
gboolean velmor_disable_ecn (GError **error) { ONE_SHOT (call, velmor__call_disable_ecn_sync, error); }
gboolean velmor_restore_ecn (GError **error) { ONE_SHOT (call, velmor__call_restore_ecn_sync, error); }
// clang-format on
