"""Desktop notifications end to end: the workspace in the background raises one desktop
notification for a join request and one for a burst of party chat messages, through a
notification service on the app's own session bus; a click on it brings the workspace forward
with the chat open; nothing is shown while the workspace has the focus or while the Settings
switch is off, and a switch turned off stays off when the app starts again.

GLib picks the notification service when the app sends its first notification: the portal
inside a sandbox, org.gtk.Notifications when that name has an owner on the bus, otherwise
org.freedesktop.Notifications. The test's bus offers only the last, as a plain desktop without
GNOME Shell does, so the stand-in below is what the app talks to."""

import threading
import time

import pytest

import harness
from test_community import HOST, GUEST, api, click, close_lookup, go, page_has, type_into, workspace_window
from test_shell import wait_for_workspace

gi = pytest.importorskip("gi")
from gi.repository import Gio, GLib  # noqa: E402

BUS_NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


class NotificationServer:
    """The desktop's notification service as the freedesktop interface describes it: it keeps
    what is on screen (a Notify with the id of a shown notification replaces it) and every call
    it received, and can click a notification the way a user would."""

    def __init__(self, address: str):
        self.lock = threading.Lock()
        self.calls: list[tuple[str, tuple]] = []
        self.on_screen: dict[int, tuple[str, str, list[str]]] = {}
        self.next_id = 1
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        ready = threading.Event()
        self.error: Exception | None = None
        self.thread = threading.Thread(target=self._run, args=(address, ready), daemon=True)
        self.thread.start()
        assert ready.wait(10), "the notification stand-in did not start"
        if self.error:
            raise self.error

    def _run(self, address: str, ready: threading.Event) -> None:
        self.context.push_thread_default()
        try:
            flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
            self.conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
            info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
            self.conn.register_object(PATH, info, self._call, None, None)
            reply = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", GLib.Variant("(su)", (BUS_NAME, 4)),
                                        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
            assert reply.unpack() == (1,), f"{BUS_NAME} is taken on the test bus"
        except Exception as error:  # handed to the test's thread
            self.error = error
            ready.set()
            return
        ready.set()
        self.loop.run()
        self.context.pop_thread_default()

    def _call(self, conn, sender, path, interface, method, parameters, invocation) -> None:
        args = parameters.unpack()
        with self.lock:
            self.calls.append((method, args))
            if method == "Notify":
                _, replaces, _, summary, body, actions, _, _ = args
                shown = replaces if replaces in self.on_screen else self.next_id
                if shown == self.next_id:
                    self.next_id += 1
                self.on_screen[shown] = (summary, body, actions)
                invocation.return_value(GLib.Variant("(u)", (shown,)))
                return
            if method == "CloseNotification":
                self.on_screen.pop(args[0], None)
                invocation.return_value(None)
                return
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "test", "1", "1.2")))

    def notifies(self) -> list[tuple]:
        with self.lock:
            return [args for method, args in self.calls if method == "Notify"]

    def shown(self) -> dict[int, tuple[str, str, list[str]]]:
        with self.lock:
            return dict(self.on_screen)

    def wait_for_notifies(self, count: int, timeout: float = 40) -> list[tuple]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.notifies()) >= count:
                return self.notifies()
            time.sleep(0.05)
        raise AssertionError(f"expected {count} Notify calls, got {self.calls}")

    def click(self, shown_id: int) -> None:
        """What the service does when the user clicks the notification's body."""
        def emit():
            self.conn.emit_signal(None, PATH, BUS_NAME, "ActionInvoked", GLib.Variant("(us)", (shown_id, "default")))
            self.conn.emit_signal(None, PATH, BUS_NAME, "NotificationClosed", GLib.Variant("(uu)", (shown_id, 2)))
            with self.lock:
                self.on_screen.pop(shown_id, None)
            return False
        self.context.invoke_full(GLib.PRIORITY_DEFAULT, emit)

    def close(self) -> None:
        self.context.invoke_full(GLib.PRIORITY_DEFAULT, lambda: (self.loop.quit(), False)[1])
        self.thread.join(5)


class Focus:
    """Moves the keyboard focus between the workspace and a window of the test's own, the way
    switching to another application does."""

    def __init__(self, x11: harness.X11):
        from Xlib import X

        self.x11 = x11
        screen = x11.conn.screen()
        self.other = screen.root.create_window(1400, 900, 120, 60, 0, screen.root_depth, X.InputOutput,
                                               X.CopyFromParent, background_pixel=screen.white_pixel)
        self.other.set_wm_name("Another application")
        self.other.map()
        x11.conn.sync()

    def away(self) -> None:
        from Xlib import X

        self.other.configure(stack_mode=X.Above)
        self.other.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.x11.conn.sync()

    def to(self, window: harness.TopWindow) -> None:
        from Xlib import X

        target = self.x11.conn.create_resource_object("window", window.id)
        target.configure(stack_mode=X.Above)
        target.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.x11.conn.sync()

    def close(self) -> None:
        self.other.destroy()
        self.x11.conn.sync()


def wait_for_read(service, party_id: str, count: int, timeout: float = 30) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        reads = [r for r in service.call("GET", "/__test/requests")["requests"]
                 if r["method"] == "GET" and r["path"] == f"/api/lfg/posts/{party_id}/messages"]
        if len(reads) >= count:
            return
        time.sleep(0.1)
    raise AssertionError(f"the chat did not read its messages {count} times")


HAS_FOCUS = "return document.hasFocus()"
NO_FOCUS = "return !document.hasFocus()"
CHAT_OPEN = "return !!document.querySelector('#party-chat-panel:not([hidden])')"


def test_a_workspace_in_the_background_notifies_once_per_burst_and_a_click_opens_the_chat(service, app, env, x11):
    wait_for_workspace(app)
    window = workspace_window(x11)
    x11.configure(window, 40, 40, 1280, 820)
    close_lookup(app)
    server = NotificationServer(env.bus_address())
    focus = Focus(x11)
    try:
        # Sign in and post a party, with the workspace in front.
        status, made = api("POST", "/__test/accounts", {**HOST, "emailVerified": True})
        assert status == 201, made
        go(app, "account")
        type_into(app, "input[name=email]", HOST["email"])
        type_into(app, "input[name=password]", HOST["password"])
        click(app, "Sign in", scope="form")
        page_has(app, f"{HOST['email']} · Email verified")
        go(app, "queue")
        click(app, "Create a party")
        type_into(app, "input[name=title]", "Late night gold run")
        type_into(app, "textarea[name=message]", "Relaxed games")
        click(app, "Post party")
        page_has(app, "Party_Host · 1/2 in party")
        focus.to(workspace_window(x11))
        app.wait_until(HAS_FOCUS)

        # The host switches to another application; a player asks to join.
        focus.away()
        app.wait_until(NO_FOCUS)
        status, made = api("POST", "/__test/accounts", {**GUEST, "emailVerified": True, "signIn": True})
        assert status == 201, made
        guest = made["sessionToken"]
        _, board = api("GET", "/api/lfg/posts?platform=eun1", token=guest)
        [party] = [p for p in board["posts"] if p["title"] == "Late night gold run"]
        api("POST", f"/api/lfg/posts/{party['id']}/request", {}, token=guest)
        [request] = server.wait_for_notifies(1)
        assert request[3:5] == ("New join request", "Party_Guest asks to join Late night gold run.")
        assert request[5] == ["default", ""]  # a click runs the notification's default action
        assert request[6]["desktop-entry"] == "com.quenbrastile.desktop"

        # The host accepts (a script click leaves the focus where it is) and opens the chat,
        # which reads every 10 s while it is open and realtime is off.
        click(app, "Accept")
        page_has(app, "Party_Host · 2/2 in party")
        click(app, "Party chat")
        app.wait_until(CHAT_OPEN)
        assert app.execute(NO_FOCUS)
        # What the chat held when it opened is not news: the burst starts after its first read.
        wait_for_read(service, party["id"], 1)

        # A burst of three messages: one notification on screen, replaced as the burst grows.
        before = len(server.notifies())
        api("POST", f"/api/lfg/posts/{party['id']}/messages", {"body": "Hi host"}, token=guest)
        notifies = server.wait_for_notifies(before + 1)
        first = notifies[-1]
        assert first[1] == 0 and first[3:5] == ("New message in Late night gold run",
                                                "Party_Guest wrote in your party chat.")
        assert "Hi host" not in first[4]
        for body in ("ready?", "queue in 1 min"):
            api("POST", f"/api/lfg/posts/{party['id']}/messages", {"body": body}, token=guest)
        # The next timed read brings both; a read may also catch them one at a time.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not server.notifies()[-1][4].endswith("3 messages in your party chat."):
            time.sleep(0.1)
        chat_notifies = server.notifies()[before:]
        assert chat_notifies[-1][3:5] == ("New messages in Late night gold run",
                                          "Party_Guest wrote 3 messages in your party chat.")
        shown = server.shown()
        chat_ids = [i for i, (summary, _, _) in shown.items() if summary.startswith("New message")]
        assert len(chat_ids) == 1, shown
        # Each later Notify names the shown one to replace, and nothing took it away in between.
        assert all(n[1] == chat_ids[0] for n in chat_notifies[1:]), server.calls
        assert [m for m, _ in server.calls].count("CloseNotification") == 0, server.calls

        # A click on it brings the workspace forward with the chat open.
        click(app, "Minimize chat", scope=".cq-chat")
        app.wait_until(f"return !({CHAT_OPEN[7:]})")
        server.click(chat_ids[0])
        app.wait_until(CHAT_OPEN, timeout=10)
        page_has(app, "queue in 1 min")
        app.wait_until(HAS_FOCUS, timeout=10)
        # Back in the workspace, the user sees what was announced: the join request's
        # notification leaves the desktop too.
        deadline = time.monotonic() + 10
        while server.shown() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert server.shown() == {}, server.calls

        # With the workspace in front, a new message shows in the chat and nowhere else.
        count = len(server.notifies())
        api("POST", f"/api/lfg/posts/{party['id']}/messages", {"body": "focused now"}, token=guest)
        page_has(app, "focused now", timeout=40)
        time.sleep(0.5)
        assert len(server.notifies()) == count

        # Switched off in Settings, a workspace in the background stays quiet too.
        go(app, "settings")
        switch = 'button[aria-labelledby="setting-notifications setting-notifications-state"]'
        app.wait_until("return !!document.querySelector(arguments[0])", switch)
        app.execute("document.querySelector(arguments[0]).click()", switch)
        assert app.attribute(switch, "aria-pressed") == "false"
        focus.away()
        app.wait_until(NO_FOCUS)
        api("POST", f"/api/lfg/posts/{party['id']}/messages", {"body": "switched off"}, token=guest)
        page_has(app, "switched off", timeout=40)
        time.sleep(0.5)
        assert len(server.notifies()) == count
    finally:
        focus.close()
        server.close()


SWITCH = 'button[aria-labelledby="setting-notifications setting-notifications-state"]'


def notification_switch(app: harness.Session) -> str:
    """Opens Settings in the workspace and answers the notification switch's pressed state."""
    wait_for_workspace(app)
    close_lookup(app)
    go(app, "settings")
    app.wait_until("return !!document.querySelector(arguments[0])", SWITCH)
    return app.attribute(SWITCH, "aria-pressed")


def test_the_notification_switch_stays_off_after_a_restart(service, display, env):
    first = harness.Session(display, env)
    try:
        assert notification_switch(first) == "true", "notifications start on"
        first.execute("document.querySelector(arguments[0]).click()", SWITCH)
        assert first.attribute(SWITCH, "aria-pressed") == "false"
    finally:
        first.close()

    again = harness.Session(display, env)
    try:
        assert notification_switch(again) == "false", "the switch was on again after a restart"
    finally:
        again.close()
