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

// Written by whichever thread comes first; every thread stores the same value.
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

// The connection of the calls. GIO's shared system-bus connection is held
// from one call to the next while it is open: GIO keeps it only weakly, and
// a connection closed after each call would be opened again (with Hello) by
// the next one. Worse, closing a connection while GDBus's worker thread
// reads from it now and then leaves a cancelled source of that connection in
// the worker's context for good (GLib 2.74), which every later message of
// the process then walks past: a slowdown that grows with the number of
// calls, fastest while signals flow.
//
// The shared connection stays the host's: it is made in the calling
// thread's context, so "closed" and its exit on close come there, as GIO
// does for every user of g_bus_get. Once it has closed, the layer lets go of
// it. But its "closed" holds it alive until the host runs that context, and
// until then g_bus_get_sync() keeps returning the closed connection; a host
// that never runs its context would never be able to call again. So while
// GIO's connection stays closed, the calls go over a connection of the
// layer's own to the same bus, made in a context of its own (where its
// "closed" is delivered, and run by the layer when it drops the connection)
// and without exit on close.
namespace bus
{

GMutex mutex;              // guards the three below
GDBusConnection *shared;   // GIO's shared connection while open
GDBusConnection *own;      // the layer's own while GIO's is closed
GMainContext *own_context; // where own's "closed" is delivered

// Lets go of the connections that have closed since the last call.
void
release_closed()
{
  GDBusConnection *closed_shared = nullptr;
  GDBusConnection *closed_own = nullptr;
  GMainContext *closed_context = nullptr;
  g_mutex_lock(&mutex);
  if (shared != nullptr && g_dbus_connection_is_closed(shared))
    closed_shared = std::exchange(shared, nullptr);
  if (own != nullptr && g_dbus_connection_is_closed(own))
  {
    closed_own = std::exchange(own, nullptr);
    closed_context = std::exchange(own_context, nullptr);
  }
  g_mutex_unlock(&mutex);
  // The rest of the shared one belongs to the host's context.
  g_clear_object(&closed_shared);
  if (closed_own != nullptr)
  {
    g_object_unref(closed_own);
    // Its "closed" holds the last reference.
    while (g_main_context_iteration(closed_context, FALSE))
      ;
    g_main_context_unref(closed_context);
  }
}

GDBusConnection *
own_connection(GError **error)
{
  g_mutex_lock(&mutex);
  GDBusConnection *connection = own != nullptr ? G_DBUS_CONNECTION(g_object_ref(own)) : nullptr;
  g_mutex_unlock(&mutex);
  if (connection != nullptr)
    return connection;

  gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (address == nullptr)
    return nullptr;
  GMainContext *context = g_main_context_new();
  g_main_context_push_thread_default(context);
  connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                           | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_main_context_pop_thread_default(context);
  g_free(address);
  if (connection != nullptr)
  {
    g_mutex_lock(&mutex);
    if (own == nullptr) // else another thread came first: this one serves one call
    {
      own = G_DBUS_CONNECTION(g_object_ref(connection));
      own_context = std::exchange(context, nullptr);
    }
    g_mutex_unlock(&mutex);
  }
  if (context != nullptr)
    g_main_context_unref(context);
  return connection;
}

// A new reference to the connection for this call, or NULL with error set.
GDBusConnection *
acquire(GError **error)
{
  release_closed();
  GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (connection == nullptr)
    return nullptr;
  if (g_dbus_connection_is_closed(connection))
  {
    g_object_unref(connection);
    return own_connection(error);
  }
  // GIO's connection is usable again: the layer's own is not needed.
  g_mutex_lock(&mutex);
  GDBusConnection *previous = nullptr;
  if (shared != connection)
  {
    previous = shared;
    shared = G_DBUS_CONNECTION(g_object_ref(connection));
  }
  GDBusConnection *spare = std::exchange(own, nullptr);
  GMainContext *spare_context = std::exchange(own_context, nullptr);
  g_mutex_unlock(&mutex);
  g_clear_object(&previous);
  g_clear_object(&spare);
  if (spare_context != nullptr)
    g_main_context_unref(spare_context);
  return connection;
}

} // namespace bus

// While alive, a main context of its own is the thread's default. GIO hands
// part of a proxy's teardown (the release of its signal subscriptions) and
// the signals that came for the proxy to the context the proxy was made in;
// a host that never iterates its own context would keep them for good, one
// call's worth at a time. Made and dropped here, the proxy leaves them in
// this context, which is drained at the end.
//
// The connection is taken before the context is pushed, so that GIO's
// shared connection, when this call makes it, is made in the host's context
// (see above), also for a host thread that asks for the bus while this call
// runs.
class CallScope
{
public:
  CallScope() : bus_(bus::acquire(nullptr)), context_(g_main_context_new())
  {
    g_main_context_push_thread_default(context_);
  }
  ~CallScope()
  {
    while (g_main_context_iteration(context_, FALSE))
      ;
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_clear_object(&bus_);
  }
  CallScope(const CallScope &) = delete;
  CallScope &operator=(const CallScope &) = delete;

private:
  GDBusConnection *bus_; // NULL when there is no bus; the proxy then fails alike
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
  Velmor *proxy = nullptr;
  if (!get_velmor_proxy(&proxy, error))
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
  GQuark quark = error_quark.load(std::memory_order_relaxed);
  if (quark == 0)
  {
    quark = g_quark_from_static_string("lib_velmor_error");
    error_quark.store(quark, std::memory_order_relaxed);
  }
  return quark;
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
  // The proxy velmor__proxy_new_for_bus_sync() would build on the system
  // bus, but on the connection chosen above: GIO's shared one, or the
  // layer's own while that stays closed.
  GDBusConnection *connection = bus::acquire(error);
  *proxy = connection == nullptr
               ? nullptr
               : velmor__proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, VELMOR_SERVICE_NAME,
                                        VELMOR_OBJECT_PATH, nullptr, error);
  g_clear_object(&connection);
  if (*proxy != nullptr)
    return TRUE;
  g_clear_error(error);
  fail(error, VELMOR_LIB_ERROR_NO_PROXY, kNoProxy);
  return FALSE;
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
  Velmor *proxy = nullptr;
  if (!get_velmor_proxy(&proxy, error))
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
