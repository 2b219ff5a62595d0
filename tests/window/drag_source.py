# A drag source for the window tests: a small GTK window whose contents can be dragged as a
# URI list of the paths given on the command line, as a file manager offers them. Ends shortly
# after its drag has ended. Run with the system's Python (python3-gi).
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(p, None) for p in sys.argv[1:]]
window = Gtk.Window(title="kl-drag-source")
window.set_default_size(120, 120)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda widget, ctx, data, info, time: data.set_uris(uris))
box.connect("drag-end", lambda *args: GLib.timeout_add(300, Gtk.main_quit))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
