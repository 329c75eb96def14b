// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A Vala client of velmor-service through velmor-1.0.vapi: a proxy, blocking
// and asynchronous calls, an error reply by its D-Bus name, a one-shot
// function and "user-database-updated". It checks what it gets against the
// sample state and prints a transcript; the exit status says whether every
// check held.

int failures = 0;

void check (bool ok, string what) {
    if (!ok) {
        printerr ("FAILED: %s\n", what);
        failures++;
    }
}

async void asynchronous (Velmor.Proxy proxy, MainLoop loop) {
    try {
        string[] users;
        yield proxy.call_get_user_list (null, out users);
        print ("user list: %s\n", string.joinv (" ", users));
        check ("operator" in users, "GetUserList has operator");

        bool updated = false;
        var id = proxy.user_database_updated.connect (() => { updated = true; });
        yield proxy.call_add_group ("crew", null);
        while (!updated)
            MainContext.default ().iteration (true);
        print ("user-database-updated after AddGroup\n");
        proxy.disconnect (id);
    } catch (Error e) {
        check (false, "asynchronous calls: " + e.message);
    }
    loop.quit ();
}

int main () {
    try {
        var proxy = new Velmor.Proxy.for_bus_sync (BusType.SYSTEM, DBusProxyFlags.NONE,
                                                   Velmor.SERVICE_NAME, Velmor.OBJECT_PATH);
        string serial;
        proxy.call_read_serno_sync (out serial);
        print ("serial number %s\n", serial);
        check (serial == "VLM-2024-000042", "ReadSerno");

        bool has_password;
        string group, comment;
        string[] groups;
        uint uid;
        proxy.call_get_user_sync ("operator", out has_password, out group, out groups,
                                  out comment, out uid);
        print ("operator: uid %u, group %s, groups %s, comment %s\n", uid, group,
               string.joinv (",", groups), comment);
        check (uid == 1000 && group == "users" && "audio" in groups, "GetUser");

        string[] names;
        Variant gids, members;
        proxy.call_get_group_list_full_sync (out names, out gids, out members);
        check (gids.get_type_string () == "ai" && gids.n_children () == names.length
               && members.get_type_string () == "aas", "GetGroupListFull");

        int ret;
        proxy.call_iod_sync ({ "status", "all" }, out ret);
        check (ret == 2, "Iod");

        try {
            proxy.call_get_user_sync ("nobody", out has_password, out group, out groups,
                                      out comment, out uid);
            check (false, "GetUser of an unknown user is refused");
        } catch (Error e) {
            print ("GetUser nobody: %s\n", DBusError.get_remote_error (e));
            check (DBusError.get_remote_error (e) == Velmor.SERVICE_NAME + ".Error.NoSuchUser",
                   "the error's D-Bus name");
        }

        Velmor.read_serno (out serial);
        print ("one-shot serial number %s\n", serial);
        check (serial == "VLM-2024-000042", "velmor_read_serno");

        var loop = new MainLoop ();
        asynchronous.begin (proxy, loop);
        loop.run ();
    } catch (Error e) {
        check (false, e.message);
    }
    return failures == 0 ? 0 : 1;
}
