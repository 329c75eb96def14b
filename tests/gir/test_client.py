# SPDX-License-Identifier: LGPL-2.1-or-later
"""A Python client of velmor-service through the typelib.

Every method through a Velmor.Proxy, blocking and asynchronously with its
finish function, out values read as return values and string arrays passed
as lists; service errors as GLib.Error with their D-Bus names; every
one-shot function; and "user-database-updated".
"""

import ctypes
import os
import unittest

import gir_support as gs
from gir_support import Gio, GLib, Velmor

STATE_DIR = os.path.dirname(gs.SAMPLE_STATE)
ERROR = Velmor.SERVICE_NAME + ".Error."


def boot_log():
    with open(os.path.join(STATE_DIR, "sample-logs", "boot.log"), encoding="utf-8") as f:
        return f.read()


def as_set(values):
    return set(values)


# One row per method, in an order in which each call finds the state it
# needs: the name stem, the in values, and the expected out values (or a
# function of them that must hold). Run once blocking, once asynchronously,
# each time against a freshly started service.
CALLS = [
    ("get_network_speed_duplex", (), (1000, 1, 1)),
    ("read_log_file", ("boot.log",), (boot_log(),)),
    ("set_time_of_day", (1700000000, 250000), (0,)),
    ("update_release_file", ("factory",), ()),
    ("reboot", (), (0,)),
    ("restart_httpd", (), (0,)),
    ("rtspread_config", (), ()),
    ("iod", (["status", "--all"],), (2,)),
    ("check_user", ("operator",), (True,)),
    ("check_group", ("video",), (True,)),
    ("add_system_user", ("daemon1", "", "users", ["audio"], "/bin/sh", "A daemon"), ()),
    ("modify_user", ("daemon1", "", "", ["video"], "", "Changed"), ()),
    ("clear_user_fields", ("daemon1", False, True, False), ()),
    ("add_user", ("alice", "wonder", "users", "audio,video", "Alice"), ()),
    ("add_uid_user", ("bob", "", "users", "", "Bob", 4321), ()),
    ("get_user", ("bob",), (False, "users", [], "Bob", 4321)),
    ("chpasswd_user", ("bob", "builder"), ()),
    ("auth_user_basic", ("bob", "builder"), ()),
    ("digest", (["bob", "lab", "0123456789abcdef0123456789abcdef"],), ()),
    ("get_digest_list", (), lambda users: as_set(users) == {"bob", "operator"}),
    ("remove_user", ("bob",), ()),
    ("add_group", ("crew",), ()),
    ("get_group", ("video",), lambda gid, members: gid == 44
     and as_set(members) == {"alice", "operator"}),
    ("get_group_list", (), lambda names: {"crew", "video", "root"} <= as_set(names)),
    ("get_group_list_full", (), lambda names, gids, members:
     gids.get_type_string() == "ai" and members.get_type_string() == "aas"
     and len(gids.unpack()) == len(names) == len(members.unpack())
     and dict(zip(names, gids.unpack()))["video"] == 44
     and as_set(dict(zip(names, members.unpack()))["video"]) == {"alice", "operator"}),
    ("remove_group", ("crew",), ()),
    ("get_user_list", (), lambda names: {"alice", "daemon1", "operator", "root"} == as_set(names)),
    ("read_bootblock_param", ("bootdelay",), ("3",)),
    ("add_bootblock_param", ("quiet", "1"), ()),
    ("read_serno", (), ("VLM-2024-000042",)),
    ("adj_time", (-2, 500000), ()),
    ("notify_time_sync", (), ()),
    ("disable_ecn", (), ()),
    ("restore_ecn", (), ()),
]

# Calls the service refuses, with the error name it answers.
REFUSED = [
    ("get_user", ("nobody",), "NoSuchUser"),
    ("add_group", ("video",), "Exists"),
    ("read_log_file", ("../state.ini",), "InvalidArgs"),
    ("read_bootblock_param", ("nothing",), "NotFound"),
]


def outs(result):
    """The out values of a finish or _sync result: (True, outs...) or True."""
    result = result if isinstance(result, tuple) else (result,)
    assert result[0] is True, result
    return result[1:]


class Fixture(unittest.TestCase):
    def setUp(self):
        self.service = gs.Service(BUS.address)
        self.proxy = Velmor.Proxy.new_for_bus_sync(
            Gio.BusType.SYSTEM, Gio.DBusProxyFlags.NONE, Velmor.SERVICE_NAME,
            Velmor.OBJECT_PATH, None)

    def tearDown(self):
        self.service.stop()

    def check(self, name, expected, values):
        if callable(expected):
            self.assertTrue(expected(*values), f"{name}: {values!r}")
        else:
            self.assertEqual(values, expected, name)

    def call_async(self, name, args):
        """velmor__call_NAME, then velmor__call_NAME_finish in its callback."""
        results = []

        def done(proxy, res, user_data):
            self.assertEqual(user_data, name)
            try:
                results.append(getattr(proxy, f"call_{name}_finish")(res))
            except GLib.Error as e:
                results.append(e)

        getattr(self.proxy, f"call_{name}")(*args, None, done, name)
        self.assertTrue(gs.spin_until(lambda: results), name)
        if isinstance(results[0], GLib.Error):
            raise results[0]
        return results[0]


class CallsTest(Fixture):
    def test_the_table_has_every_method(self):
        self.assertEqual(sorted(row[0] for row in CALLS), sorted(gs.method_stems()))

    def test_every_method_blocking(self):
        for name, args, expected in CALLS:
            with self.subTest(method=name):
                self.check(name, expected, outs(getattr(self.proxy, f"call_{name}_sync")(*args)))

    def test_every_method_asynchronously(self):
        for name, args, expected in CALLS:
            with self.subTest(method=name):
                self.check(name, expected, outs(self.call_async(name, args)))

    def test_service_errors_keep_their_names(self):
        for name, args, error in REFUSED:
            for mode in ("sync", "async"):
                with self.subTest(method=name, mode=mode):
                    with self.assertRaises(GLib.Error) as caught:
                        if mode == "sync":
                            getattr(self.proxy, f"call_{name}_sync")(*args)
                        else:
                            self.call_async(name, args)
                    self.assertEqual(gs.remote_error(caught.exception), ERROR + error)

    def test_user_database_updated(self):
        seen = []
        self.proxy.connect("user-database-updated", lambda proxy: seen.append(proxy))
        outs(self.proxy.call_add_group_sync("crew"))
        self.assertTrue(gs.spin_until(lambda: seen))
        self.assertEqual(seen, [self.proxy])


class Timeval(ctypes.Structure):
    # struct timeval of glibc on a 64-bit machine: time_t and suseconds_t are long.
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_usec", ctypes.c_long)]


# The one-shot functions, in order: the name, the in values and the expected
# result with the out values (as the function returns them).
ONE_SHOT = [
    ("get_network_speed_duplex", (), (True, 1000, 1, 1)),
    ("read_log_file", ("boot.log",), (True, boot_log())),
    ("update_release_file", ("factory",), True),
    ("reboot", (), True),
    ("restart_httpd", (), True),
    ("rtsp_read_config", (), True),
    ("iod", (["status"],), True),
    ("digest", (["operator"],), True),
    ("notify_time_sync", (), True),
    ("check_user", ("operator",), (True, True)),
    ("add_user", ("carol", "", "users", "", "Carol"), True),
    ("chpasswd_user", ("carol", "c4rol"), True),
    ("auth_user_basic", ("carol", "c4rol"), True),
    ("remove_user", ("carol",), True),
    ("read_bootblock_param", ("bootdelay",), (True, "3")),
    ("add_bootblock_param", ("quiet", "1"), True),
    ("read_serno", (), (True, "VLM-2024-000042")),
    ("disable_ecn", (), True),
    ("restore_ecn", (), True),
]


@unittest.skipUnless(ctypes.sizeof(ctypes.c_long) == 8, "struct timeval as a 64-bit machine lays it out")
class OneShotTest(Fixture):
    def test_every_one_shot_function(self):
        with open(gs.SYMBOLS) as f:
            one_shot = {line.strip()[len("velmor_"):] for line in f
                        if line.startswith("velmor_") and not line.startswith("velmor__")}
        one_shot.discard("lib_error_quark")
        tested = {row[0] for row in ONE_SHOT} | {"set_time_of_day", "adj_time"}
        self.assertEqual(tested, one_shot)
        for name, args, expected in ONE_SHOT:
            with self.subTest(function=name):
                self.assertEqual(getattr(Velmor, name)(*args), expected)

    def test_time_functions_take_the_address_of_a_struct_timeval(self):
        # The typelib types @tv as a pointer: the C library's struct, built here.
        tv = Timeval(1700000000, 250000)
        self.assertTrue(Velmor.set_time_of_day(ctypes.addressof(tv), None))
        tv = Timeval(-2, 500000)
        self.assertTrue(Velmor.adj_time(ctypes.addressof(tv), None))

    def test_errors(self):
        with self.assertRaises(GLib.Error) as caught:
            Velmor.remove_user("nobody")
        self.assertEqual(gs.remote_error(caught.exception), ERROR + "NoSuchUser")
        # A time that does not fit the service's 32-bit fields is the layer's own failure.
        tv = Timeval(1 << 40, 0)
        with self.assertRaises(GLib.Error) as caught:
            Velmor.set_time_of_day(ctypes.addressof(tv), None)
        self.assertTrue(caught.exception.matches(Velmor.lib_error_quark(),
                                                 Velmor.LibError.SET_TIME))


def setUpModule():
    global BUS
    BUS = gs.start_bus()


def tearDownModule():
    BUS.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
