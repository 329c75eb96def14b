# SPDX-License-Identifier: LGPL-2.1-or-later
"""An application's own pytest tests of its libvelmor calls, run against
the stand-in service on a private bus:

    velmor-test-bus python3 -m pytest examples/test_client.py

velmor-test-bus sets DBUS_SYSTEM_BUS_ADDRESS, so the one-shot functions and
Velmor.Proxy.new_for_bus_sync() with Gio.BusType.SYSTEM reach the stand-in.
"""

import gi

gi.require_version("Velmor", "1.0")
from gi.repository import Gio, GLib, Velmor  # noqa: E402

import pytest  # noqa: E402


# shown in the reference: pytest
@pytest.fixture
def proxy():
    return Velmor.Proxy.new_for_bus_sync(Gio.BusType.SYSTEM, Gio.DBusProxyFlags.NONE,
                                         Velmor.SERVICE_NAME, Velmor.OBJECT_PATH, None)


def test_serial_number():
    ok, serial = Velmor.read_serno()
    assert ok
    assert serial


def test_unknown_user_is_refused_by_name(proxy):
    # A refusal is told by its D-Bus error name, not by its message.
    with pytest.raises(GLib.Error) as refusal:
        proxy.call_get_user_sync("nobody-here", None)
    assert (Gio.DBusError.get_remote_error(refusal.value)
            == Velmor.SERVICE_NAME + ".Error.NoSuchUser")
# end of what the reference shows


def test_operator_is_in_video(proxy):
    ok, has_password, group, groups, comment, uid = proxy.call_get_user_sync("operator", None)
    assert ok
    assert "video" in groups
