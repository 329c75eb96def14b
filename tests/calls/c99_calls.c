/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The call functions from a strict C99 program through the public header:
 * blocking and asynchronous calls, out values of every kind, and a failed
 * call that leaves its out locations alone. The service is a skeleton in a
 * thread of its own at the other end of a socket pair, on a peer-to-peer
 * D-Bus connection, so the program needs no bus at all. */
#define _POSIX_C_SOURCE 200809L /* socketpair() */

#include <velmor_generated.h>

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

/* Only the client thread calls check(), so a plain int needs no lock. */
static int failures = 0;

static void
check(int ok, const char *what)
{
  /* A failed check is counted and the run goes on, so code after a check must still cope with the
     value that failed it. */
  if (!ok)
  {
    fprintf(stderr, "FAILED: %s\n", what);
    failures++;
  }
}

/* ------------------------------------------------------------------------ */
/* The service side */

static gboolean
on_reboot(Velmor *object, GDBusMethodInvocation *invocation, gpointer data)
{
  (void)data;
  /* TRUE tells the skeleton that the handler has dealt with the call. The reply itself is sent by
     the complete function. */
  velmor__complete_reboot(object, invocation, 42);
  return TRUE;
}

static gboolean
on_get_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *username, gpointer data)
{
  /* The order matters: run_calls() expects "audio" at index 1. */
  static const gchar *const groups[] = { "video", "audio", NULL };
  (void)data;
  if (strcmp(username, "alice") != 0)
  {
    /* Any name but "alice" gets an error reply instead of out values, and the call still counts as
       handled. */
    g_dbus_method_invocation_return_dbus_error(invocation, "org.velmor.Velmor.Error.NoSuchUser",
                                               username);
    return TRUE;
  }
  velmor__complete_get_user(object, invocation, TRUE, "users", groups, "Alice A.", 1001u);
  return TRUE;
}

static gboolean
on_get_group_list_full(Velmor *object, GDBusMethodInvocation *invocation, gpointer data)
{
  static const gchar *const names[] = { "video", "audio", NULL };
  (void)data;
  /* "[44, 29]" parses as "ai", because plain integers default to int32. "@as" states the type of
     the empty inner array, so the whole value is "aas" with two elements. */
  velmor__complete_get_group_list_full(object, invocation, names, g_variant_new_parsed("[44, 29]"),
                                       g_variant_new_parsed("[['alice'], @as []]"));
  return TRUE;
}

/* Replies with the number of arguments it got. */
static gboolean
on_iod(Velmor *object, GDBusMethodInvocation *invocation, const gchar *const *arguments,
       gpointer data)
{
  (void)data;
  velmor__complete_iod(object, invocation, (gint)g_strv_length((gchar **)arguments));
  return TRUE;
}

/* Shared by both threads and kept on main()'s stack, so main() must join the thread before it
   returns. The fd, guid and context are set before the thread starts; ready and ok are written
   under the lock. */
typedef struct
{
  /* The GSocket made from it takes ownership, so nothing here closes it directly. */
  int fd;
  gchar *guid;
  GMainContext *context;
  gint quit; /* atomic; set by the client, then the context is woken */
  GMutex lock;
  GCond cond;
  /* Set even when the set-up failed, or main() would wait for ever; ok tells the two outcomes
     apart. */
  gboolean ready;
  gboolean ok;
} Service;

/* Authenticates as the server end, exports the skeleton, then serves until
 * told to quit; the calls are delivered in this thread's context. */
static gpointer
service_main(gpointer data)
{
  Service *s = data;
  GError *error = NULL;
  GSocket *socket;
  GIOStream *stream = NULL;
  GDBusConnection *connection = NULL;
  Velmor *skeleton = NULL;

  /* Must come before the export, because GDBus delivers method calls in the context that is the
     thread's default at that moment. */
  g_main_context_push_thread_default(s->context);
  socket = g_socket_new_from_fd(s->fd, &error);
  if (socket != NULL)
  {
    stream = G_IO_STREAM(g_socket_connection_factory_create_connection(socket));
    /* Blocks until the other end has authenticated too, which is why the two ends need separate
       threads. */
    connection = g_dbus_connection_new_sync(
        stream, s->guid, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER, NULL, NULL, &error);
  }
  if (connection != NULL)
  {
    skeleton = velmor__skeleton_new();
    g_signal_connect(skeleton, "handle-reboot", G_CALLBACK(on_reboot), NULL);
    g_signal_connect(skeleton, "handle-get-user", G_CALLBACK(on_get_user), NULL);
    g_signal_connect(skeleton, "handle-get-group-list-full", G_CALLBACK(on_get_group_list_full),
                     NULL);
    g_signal_connect(skeleton, "handle-iod", G_CALLBACK(on_iod), NULL);
    /* The handlers are connected first, so no call can arrive before they are in place. A failed
       export clears the skeleton, and the NULL then marks the failure for the steps below. */
    if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), connection,
                                          VELMOR_OBJECT_PATH, &error))
      g_clear_object(&skeleton);
  }
  /* Each set-up step runs only if the one before it worked, so at most one error is held here. */
  if (error != NULL)
  {
    fprintf(stderr, "service: %s\n", error->message);
    g_error_free(error);
  }

  g_mutex_lock(&s->lock);
  s->ok = skeleton != NULL;
  s->ready = TRUE;
  g_cond_signal(&s->cond);
  g_mutex_unlock(&s->lock);

  if (skeleton != NULL)
  {
    /* A wakeup sent between the test of quit and the blocking iteration is not lost: it makes the
       next iteration return at once, and quit is read again. */
    while (!g_atomic_int_get(&s->quit))
      g_main_context_iteration(s->context, TRUE);
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton));
    g_object_unref(skeleton);
  }
  if (connection != NULL)
  {
    /* The error is ignored because the client closes its end first, so this connection may already
       be closed. */
    g_dbus_connection_close_sync(connection, NULL, NULL);
    g_object_unref(connection);
  }
  g_clear_object(&stream);
  g_clear_object(&socket);
  /* Runs what the teardown left queued in the context, without blocking, while this thread still
     has it as its default. */
  while (g_main_context_iteration(s->context, FALSE))
    ;
  g_main_context_pop_thread_default(s->context);
  return NULL;
}

/* ------------------------------------------------------------------------ */
/* The client side */

typedef struct
{
  GMainLoop *loop;
  gboolean ok;
  gint ret;
  GError *error;
} IodResult;

static void
on_iod_done(GObject *source, GAsyncResult *res, gpointer data)
{
  IodResult *r = data;
  /* The result is stored before the loop is told to quit, since run_calls() reads it as soon as
     the loop returns. */
  r->ok = velmor__call_iod_finish(VELMOR_VELMOR(source), &r->ret, res, &r->error);
  g_main_loop_quit(r->loop);
}

static void
run_calls(Velmor *proxy)
{
  static const gchar *const arguments[] = { "start", "--fast", NULL };
  /* A marker compared by address, not by text: an out pointer that still equals it was never
     written. */
  static gchar untouched[] = "untouched";
  GError *error = NULL;
  gint ret = -1;
  /* Neither TRUE nor FALSE, so the later comparison with TRUE fails if the call leaves it
     unwritten. */
  gboolean passwd = 77;
  gchar *primary_grp = untouched, **secondary_grps = NULL, *comment = untouched;
  guint user_id = 0;
  gchar **names = NULL;
  GVariant *gids = NULL, *members = NULL;
  IodResult iod = { NULL, FALSE, -1, NULL };

  check(velmor__call_reboot_sync(proxy, &ret, NULL, &error) && ret == 42, "Reboot returns 42");
  /* A GError location must be NULL before it is passed to another call. */
  g_clear_error(&error);

  check(velmor__call_get_user_sync(proxy, "alice", &passwd, &primary_grp, &secondary_grps, &comment,
                                   &user_id, NULL, &error),
        "GetUser succeeds");
  check(passwd == TRUE && user_id == 1001u, "GetUser's flag and number");
  check(primary_grp != untouched && strcmp(primary_grp, "users") == 0, "GetUser's group");
  check(secondary_grps != NULL && g_strv_length(secondary_grps) == 2
            && strcmp(secondary_grps[1], "audio") == 0,
        "GetUser's group array");
  check(comment != untouched && strcmp(comment, "Alice A.") == 0, "GetUser's comment");
  g_free(primary_grp);
  g_strfreev(secondary_grps);
  g_free(comment);
  g_clear_error(&error);

  /* An error reply: FALSE, the service's error, the outs as they were. */
  primary_grp = untouched;
  check(!velmor__call_get_user_sync(proxy, "mallory", NULL, &primary_grp, NULL, NULL, NULL, NULL,
                                    &error),
        "GetUser of an unknown user fails");
  /* GDBus uses this code for error names that are not registered with it; the remote name stays
     readable from the error. */
  check(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR), "the error is a D-Bus error");
  check(primary_grp == untouched, "a failed call leaves its outs alone");
  if (error != NULL)
  {
    gchar *name = g_dbus_error_get_remote_error(error);
    check(g_strcmp0(name, "org.velmor.Velmor.Error.NoSuchUser") == 0, "the error's name");
    g_free(name);
  }
  g_clear_error(&error);

  check(velmor__call_get_group_list_full_sync(proxy, &names, &gids, &members, NULL, &error),
        "GetGroupListFull succeeds");
  check(names != NULL && g_strv_length(names) == 2, "GetGroupListFull's names");
  check(gids != NULL && g_variant_is_of_type(gids, G_VARIANT_TYPE("ai"))
            && g_variant_n_children(gids) == 2,
        "GetGroupListFull's ids");
  /* Counts the outer array only, so the empty second list is included. */
  check(members != NULL && g_variant_is_of_type(members, G_VARIANT_TYPE("aas"))
            && g_variant_n_children(members) == 2,
        "GetGroupListFull's members");
  g_strfreev(names);
  if (gids != NULL)
    g_variant_unref(gids);
  if (members != NULL)
    g_variant_unref(members);
  g_clear_error(&error);

  /* Asynchronous: the callback runs in this thread's default context. */
  iod.loop = g_main_loop_new(NULL, FALSE);
  /* This only starts the call. The reply is handled once the loop runs, so iod can live on this
     stack. Two arguments are sent before the NULL, hence the 2 checked below. */
  velmor__call_iod(proxy, arguments, NULL, on_iod_done, &iod);
  g_main_loop_run(iod.loop);
  check(iod.ok && iod.ret == 2, "Iod started and finished returns 2");
  g_clear_error(&iod.error);
  g_main_loop_unref(iod.loop);
}

int
main(void)
{
  int fds[2];
  Service service;
  GThread *thread;
  GSocket *socket;
  GIOStream *stream;
  GDBusConnection *client;
  GError *error = NULL;
  Velmor *proxy;

  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
  {
    perror("socketpair");
    return 1;
  }
  memset(&service, 0, sizeof service);
  service.fd = fds[0];
  service.guid = g_dbus_generate_guid();
  service.context = g_main_context_new();
  g_mutex_init(&service.lock);
  g_cond_init(&service.cond);
  /* Started before the client end is set up, because the client's handshake needs a server that
     answers. */
  thread = g_thread_new("velmor-c99-service", service_main, &service);

  socket = g_socket_new_from_fd(fds[1], &error);
  stream
      = socket != NULL ? G_IO_STREAM(g_socket_connection_factory_create_connection(socket)) : NULL;
  client = stream != NULL ? g_dbus_connection_new_sync(
               stream, NULL, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, NULL, NULL, &error)
                          : NULL;
  g_mutex_lock(&service.lock);
  /* The loop covers both a spurious wakeup and a signal sent before this thread began to wait. */
  while (!service.ready)
    g_cond_wait(&service.cond, &service.lock);
  g_mutex_unlock(&service.lock);

  /* No bus name on a peer-to-peer connection. */
  proxy = client != NULL && service.ok
              ? velmor__proxy_new_sync(client, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, NULL,
                                       VELMOR_OBJECT_PATH, NULL, &error)
              : NULL;
  check(proxy != NULL, "a proxy on the peer connection");
  if (error != NULL)
  {
    fprintf(stderr, "client: %s\n", error->message);
    g_clear_error(&error);
  }
  if (proxy != NULL)
  {
    run_calls(proxy);
    g_object_unref(proxy);
  }

  if (client != NULL)
  {
    g_dbus_connection_close_sync(client, NULL, NULL);
    g_object_unref(client);
  }
  /* Set before the wakeup, so that the woken thread sees it and leaves its loop. */
  g_atomic_int_set(&service.quit, 1);
  g_main_context_wakeup(service.context);
  /* From here on no other thread uses the context, lock, condition or guid, so they can be
     released. */
  g_thread_join(thread);
  if (stream != NULL)
    g_object_unref(stream);
  if (socket != NULL)
    g_object_unref(socket);
  g_main_context_unref(service.context);
  g_mutex_clear(&service.lock);
  g_cond_clear(&service.cond);
  g_free(service.guid);

  return failures == 0 ? 0 : 1;
}
