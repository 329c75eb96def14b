# SPDX-License-Identifier: LGPL-2.1-or-later
"""A Python service on Velmor.Skeleton, called by velmorctl for every method.

Each "handle-..." handler records what it was given, completes the call with
the row's values and returns True; velmorctl must print them (--json). A
handler that declines (returns False) leaves the call to the skeleton, which
answers it with UnknownMethod.
"""

import json
import unittest

import gir_support as gs
from gir_support import Gio, GLib, Velmor

HA1 = "0123456789abcdef0123456789abcdef"


class Secret(str):
    """A password or HA1: velmorctl takes it as "-" on standard input."""

# The name stem, velmorctl's arguments, what the handler must receive, the
# values it completes with, and velmorctl's JSON output. Where a one-shot
# function reduces the answer to success (reboot, restart-httpd, iod,
# set-time-of-day), velmorctl prints no value.
CALLS = [
    ("get_network_speed_duplex", [], (), (100, 0, 1), {"speed": 100, "duplex": 0, "auto_neg": 1}),
    ("read_log_file", ["messages"], ("messages",), ("line one\n",),
     {"log_file_content": "line one\n"}),
    ("set_time_of_day", ["1700000000", "250000"], (1700000000, 250000), (0,), {}),
    ("update_release_file", ["factory"], ("factory",), (), {}),
    ("reboot", [], (), (0,), {}),
    ("restart_httpd", [], (), (0,), {}),
    ("rtspread_config", [], (), (), {}),
    ("iod", ["status", "all"], (["status", "all"],), (2,), {}),
    ("digest", ["operator", "lab", Secret(HA1)], (["operator", "lab", HA1],), (), {}),
    ("auth_user_basic", ["operator", Secret("s3cret")], ("operator", "s3cret"), (), {}),
    ("adj_time", ["-2", "500000"], (-2, 500000), (), {}),
    ("notify_time_sync", [], (), (), {}),
    ("check_user", ["operator"], ("operator",), (True,), {"exists": True}),
    ("check_group", ["crew"], ("crew",), (False,), {"exists": False}),
    ("add_system_user", ["daemon1", Secret("pw"), "users", "audio,video", "/bin/sh", "A daemon"],
     ("daemon1", "pw", "users", ["audio", "video"], "/bin/sh", "A daemon"), (), {}),
    ("modify_user", ["daemon1", "", "", "", "", "Changed"],
     ("daemon1", "", "", [], "", "Changed"), (), {}),
    ("clear_user_fields", ["daemon1", "--passwd", "--comment"], ("daemon1", True, False, True),
     (), {}),
    ("add_user", ["alice", Secret("wonder"), "users", "audio,video", "Alice"],
     ("alice", "wonder", "users", "audio,video", "Alice"), (), {}),
    ("add_uid_user", ["bob", "", "users", "", "Bob", "4321"], ("bob", "", "users", "", "Bob", 4321),
     (), {}),
    ("remove_user", ["bob"], ("bob",), (), {}),
    ("get_user", ["operator"], ("operator",), (True, "users", ["audio"], "Camera operator", 1000),
     {"passwd": True, "primary_grp": "users", "secondary_grps": ["audio"],
      "comment": "Camera operator", "user_id": 1000}),
    ("chpasswd_user", ["operator", Secret("n3w")], ("operator", "n3w"), (), {}),
    ("add_group", ["crew"], ("crew",), (), {}),
    ("remove_group", ["crew"], ("crew",), (), {}),
    ("get_group", ["video"], ("video",), (44, ["operator"]), {"gid": 44, "members": ["operator"]}),
    ("get_group_list", [], (), (["root", "video"],), {"groupname": ["root", "video"]}),
    ("get_digest_list", [], (), (["operator"],), {"digest_users": ["operator"]}),
    ("get_group_list_full", [], (),
     (["root", "video"], GLib.Variant("ai", [0, 44]), GLib.Variant("aas", [[], ["operator"]])),
     {"groupname": ["root", "video"], "groupgids": [0, 44], "groupmembers": [[], ["operator"]]}),
    ("get_user_list", [], (), (["operator", "root"],), {"usernames": ["operator", "root"]}),
    ("read_bootblock_param", ["bootdelay"], ("bootdelay",), ("3",), {"paramvalue": "3"}),
    ("add_bootblock_param", ["quiet", "1"], ("quiet", "1"), (), {}),
    ("read_serno", [], (), ("PY-0001",), {"paramvalue": "PY-0001"}),
    ("disable_ecn", [], (), (), {}),
    ("restore_ecn", [], (), (), {}),
]


def velmorctl(*args):
    """Runs velmorctl on the test bus while this process keeps serving."""
    secrets = [a for a in args if isinstance(a, Secret)]
    argv = ["-" if isinstance(a, Secret) else a for a in args]
    process = Gio.Subprocess.new([gs.VELMORCTL_BIN, "--address", BUS.address, "--json", *argv],
                                 Gio.SubprocessFlags.STDIN_PIPE | Gio.SubprocessFlags.STDOUT_PIPE
                                 | Gio.SubprocessFlags.STDERR_PIPE)
    result = []
    stdin = "".join(secret + "\n" for secret in secrets)
    process.communicate_utf8_async(stdin, None,
                                   lambda p, res: result.append(p.communicate_utf8_finish(res)))
    assert gs.spin_until(lambda: result), "velmorctl did not end"
    _, out, err = result[0]
    return process.get_exit_status(), out, err


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.connection = gs.connect(BUS.address)
        cls.skeleton = Velmor.Skeleton.new()
        cls.received = {}
        cls.handlers = {}
        for name, _, _, values, _ in CALLS:
            cls.handlers[name] = cls.skeleton.connect(f"handle-{name.replace('_', '-')}",
                                                      cls.answer(name, values))
        # The object first, then the name: no caller finds the name without it.
        cls.skeleton.export(cls.connection, Velmor.OBJECT_PATH)
        reply = cls.connection.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", GLib.Variant("(su)", (Velmor.SERVICE_NAME, 4)),
            GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
        assert reply.unpack()[0] == 1, "not the primary owner"

    @classmethod
    def tearDownClass(cls):
        cls.skeleton.unexport()
        cls.connection.close_sync(None)

    @classmethod
    def answer(cls, name, values):
        def handler(skeleton, invocation, *args):
            cls.received[name] = args
            getattr(skeleton, f"complete_{name}")(invocation, *values)
            return True
        return handler

    def test_the_table_has_every_method(self):
        self.assertEqual(sorted(row[0] for row in CALLS), sorted(gs.method_stems()))

    def test_velmorctl_gets_every_answer(self):
        for name, args, received, _, printed in CALLS:
            with self.subTest(method=name):
                self.received.pop(name, None)
                status, out, err = velmorctl(name.replace("_", "-"), *args)
                self.assertEqual(status, 0, err)
                self.assertEqual(self.received.get(name), received)
                self.assertEqual(json.loads(out), printed)

    def test_a_declined_call_is_answered_unknown_method(self):
        self.skeleton.handler_block(self.handlers["reboot"])
        declined = []

        def decline(skeleton, invocation):
            declined.append(invocation.get_method_name())
            return False

        decliner = self.skeleton.connect("handle-reboot", decline)
        try:
            client = gs.connect(BUS.address)
            replies = []
            client.call(Velmor.SERVICE_NAME, Velmor.OBJECT_PATH, Velmor.SERVICE_NAME, "Reboot",
                        None, None, Gio.DBusCallFlags.NONE, -1, None,
                        lambda c, res: replies.append(res))
            self.assertTrue(gs.spin_until(lambda: replies))
            with self.assertRaises(GLib.Error) as caught:
                client.call_finish(replies[0])
            self.assertEqual(gs.remote_error(caught.exception),
                             "org.freedesktop.DBus.Error.UnknownMethod")
            self.assertEqual(declined, ["Reboot"])
            status, _, _ = velmorctl("reboot")
            self.assertEqual(status, 1)
        finally:
            self.skeleton.disconnect(decliner)
            self.skeleton.handler_unblock(self.handlers["reboot"])


def setUpModule():
    global BUS
    BUS = gs.start_bus()


def tearDownModule():
    BUS.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
