# SPDX-License-Identifier: LGPL-2.1-or-later
"""What the Python tests of the typelib share: a private bus and velmor-service.

The tests run under ctest with the system's PyGObject. ctest gives them, in
the environment, GI_TYPELIB_PATH and LD_LIBRARY_PATH pointing at the build,
and the paths below. start_bus() starts a private bus daemon (dbus-daemon,
or velmor-test-broker when VELMOR_TEST_BUS_DAEMON=dbus-broker) with the test
suite's own configuration and points both bus addresses at it before GIO
opens any bus, so nothing reaches the machine's own buses.
"""

import ctypes
import os
import signal
import subprocess
import tempfile

import gi

gi.require_version("Gio", "2.0")
gi.require_version("Velmor", "1.0")
from gi.repository import Gio, GLib, Velmor  # noqa: E402

BUS_CONFIG = os.environ.get("VELMOR_TEST_BUS_CONFIG", "")
SERVICE_BIN = os.environ.get("VELMOR_SERVICE_BIN", "")
VELMORCTL_BIN = os.environ.get("VELMORCTL_BIN", "")
SAMPLE_STATE = os.environ.get("VELMOR_SAMPLE_STATE", "")
SYMBOLS = os.environ.get("VELMOR_SYMBOLS", "")
# The same choice of daemon as the C++ harness (tests/harness/private_bus.hpp).
BUS_DAEMON = {"": "dbus-daemon", "dbus-daemon": "dbus-daemon",
              "dbus-broker": os.environ.get("VELMOR_TEST_BROKER", "")}[
                  os.environ.get("VELMOR_TEST_BUS_DAEMON", "")]

# A bounded wait, so that a broken test fails instead of hanging; it is no
# assertion about how long anything takes.
FAILSAFE_SECONDS = 30


def _die_with_parent():
    # The child gets SIGTERM when the test process ends, however it ends.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Bus:
    """A private bus that lives as long as the object."""

    def __init__(self):
        self.process = subprocess.Popen(
            [BUS_DAEMON, "--nofork", "--print-address=1", "--config-file=" + BUS_CONFIG],
            stdout=subprocess.PIPE, preexec_fn=_die_with_parent)
        self.address = self.process.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError(BUS_DAEMON + " printed no address")

    def stop(self):
        self.process.terminate()
        self.process.wait()


def start_bus():
    """Starts the private bus and makes it the system and the session bus."""
    bus = Bus()
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.address
    return bus


def connect(address):
    """A connection of our own to the bus at address (never GIO's shared one)."""
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def name_has_owner(connection, name=Velmor.SERVICE_NAME):
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner",
                                 GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"),
                                 Gio.DBusCallFlags.NONE, -1, None)
    return reply.unpack()[0]


def spin_until(condition):
    """Iterates the default main context until condition() holds.

    The context wakes up now and then, so that a condition that no event of
    the context changes (a child process that ends) is seen too."""
    context = GLib.MainContext.default()
    expired = []
    failsafe = GLib.timeout_add_seconds(FAILSAFE_SECONDS, lambda: expired.append(True))
    wake = GLib.timeout_add(20, lambda: True)
    while not condition() and not expired:
        context.iteration(True)
    GLib.source_remove(wake)
    if not expired:
        GLib.source_remove(failsafe)
    return condition()


class Service:
    """velmor-service on the bus at address, seeded with the sample state."""

    def __init__(self, address):
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [SERVICE_BIN, "--address", address, "--state", SAMPLE_STATE],
            stdout=self.log, stderr=self.log, preexec_fn=_die_with_parent)
        watcher = connect(address)
        # The service owns its name once it serves: after the export.
        if not spin_until(lambda: self.process.poll() is not None or name_has_owner(watcher)):
            raise RuntimeError("velmor-service did not take its name")
        if self.process.poll() is not None:
            raise RuntimeError("velmor-service ended: " + self.output())
        watcher.close_sync(None)

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.log.close()


def stem(dbus_name):
    """The method's name stem: GetUser is get_user, RTSPReadConfig rtspread_config."""
    out = []
    for i, c in enumerate(dbus_name):
        if i > 0 and c.isupper() and dbus_name[i - 1].islower():
            out.append("_")
        out.append(c.lower())
    return "".join(out)


def method_stems():
    """The stems of every method, from the library's own interface description."""
    return [stem(m.name) for m in Velmor.Velmor.interface_info().methods]


def remote_error(error):
    """The D-Bus name that a GLib.Error of a call carries, or None."""
    return Gio.DBusError.get_remote_error(error)
