# A stand-in for the desktop's file manager on a test's private session bus: owns
# org.freedesktop.FileManager1 and appends each ShowItems call to the file named by argv[1].
import json
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
<method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
</interface></node>"""
log_path = sys.argv[1]


def on_call(connection, sender, path, interface, method, params, invocation):
    uris, startup_id = params.unpack()
    with open(log_path, "a") as log:
        log.write(json.dumps({"method": method, "uris": uris, "startup_id": startup_id}) + "\n")
    invocation.return_value(None)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object("/org/freedesktop/FileManager1", info.interfaces[0], on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: sys.exit(1))
GLib.MainLoop().run()
