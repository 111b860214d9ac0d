#!/usr/bin/env python3
"""A guided tour through the real app against the local service stand-in, for `make demo`
without a display and for the README's gallery.

It drives the dev build through WebKitWebDriver exactly as the end-to-end tests do (their
harness and helpers are reused), takes one picture per stop of the window the stop is about,
and writes a contact sheet, index.html, that shows every picture with a line on what it shows.

    scripts/demo_tour.py [--out build/demo]

Environment switches, for checking the app on high-density screens and with large text:
    QB_TOUR_SCALE=2        GDK_SCALE: every window at twice its pixel density
    QB_TOUR_TEXT=1.5       GDK_DPI_SCALE: text at 150 %, as the desktop's "Large text" gives
    QB_TOUR_WIDTH=700      the workspace's width in logical pixels (default 1280)
"""

from __future__ import annotations

import argparse
import html
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import harness  # noqa: E402
from test_community import GUEST, HOST, api, click, go, page_has, type_into  # noqa: E402
from test_relay import DevService  # noqa: E402
from test_shell import invoke, wait_for_workspace  # noqa: E402
from test_workspace import LOOKUP, SET_SELECT  # noqa: E402

DEMO_RIOT_ID = "Vexa Lumen#EUW"
UPDATE_WINDOW = "Quenbrastile Update"
ABOUT_WINDOW = "About Quenbrastile"
UPDATE_PAGE_TITLE = "Desktop updates · Quenbrastile"


# A view keeps the scroll position of the one before it; each stop starts at the top.
TO_TOP = "document.querySelectorAll('*').forEach((e) => { if (e.scrollTop > 0) e.scrollTop = 0; })"


def visit(app: harness.Session, route: str) -> None:
    go(app, route)
    app.execute(TO_TOP)


class Tour:
    def __init__(self, out: Path, scale: int, width: int, height: int):
        self.out = out
        self.scale = scale
        self.size = (width, height)
        self.stops: list[tuple[str, str]] = []
        self.display = harness.Display(width=max(1600, (width + 120) * scale),
                                       height=max(1000, (height + 120) * scale))
        self.env = harness.Environment()
        self.x11 = harness.X11(self.display)
        self.app: harness.Session | None = None

    # Pictures -------------------------------------------------------------------------------
    def window(self, title: str, resizable: bool | None = None) -> harness.TopWindow:
        return self.x11.wait_until(
            lambda ws: next((w for w in ws if w.title == title and resizable in (None, w.resizable)), None),
            timeout=30, what=f"the {title!r} window")

    def shoot(self, name: str, line: str, title: str = "Quenbrastile") -> None:
        """Saves the window the stop is about, once its pictures have loaded and it is painted."""
        assert self.app is not None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                if self.app.execute("return [...document.images].every((i) => i.complete)"):
                    break
            except harness.WebDriverError:
                break
            time.sleep(0.1)
        window = self.window(title, resizable=True if title == "Quenbrastile" else None)
        self.x11.raise_to_top(window)
        time.sleep(0.8)  # the last layout pass is painted a moment after the DOM settles
        file = f"{len(self.stops) + 1:02d}-{name}.png"
        self.x11.grab(window).save_png(self.out / file)
        self.stops.append((file, line))
        print(f"tour: {file}: {line}", flush=True)

    def write_contact_sheet(self) -> Path:
        items = "\n".join(
            f'<figure><a href="{html.escape(f)}"><img src="{html.escape(f)}" alt="{html.escape(line)}"></a>'
            f"<figcaption>{i}. {html.escape(line)}</figcaption></figure>"
            for i, (f, line) in enumerate(self.stops, 1))
        sheet = self.out / "index.html"
        sheet.write_text(f"""<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quenbrastile: a guided tour</title>
<style>
body {{ font: 15px/1.4 system-ui, sans-serif; background: #0b0f1a; color: #e8ecf6; margin: 2rem; }}
main {{ display: grid; grid-template-columns: repeat(auto-fill, minmax(420px, 1fr)); gap: 1.5rem; }}
figure {{ margin: 0; }} img {{ width: 100%; border: 1px solid #2a3350; border-radius: 6px; }}
</style></head>
<body><h1>Quenbrastile: a guided tour</h1>
<p>The dev build against the local service stand-in, scale {self.scale}, text
{html.escape(os.environ.get("GDK_DPI_SCALE", "1"))}&times;, workspace {self.size[0]}&times;{self.size[1]}.</p>
<main>
{items}
</main></body></html>
""")
        return sheet

    # Stops ----------------------------------------------------------------------------------
    def run(self, service: DevService, scratch: Path) -> None:
        self.app = app = harness.Session(self.display, self.env, timeout=60)
        wait_for_workspace(app, timeout=60)
        workspace = self.window("Quenbrastile", resizable=True)
        width, height = self.size
        self.x11.configure(workspace, 40, 40, width * self.scale, height * self.scale)
        self.x11.wait_until(lambda ws: any(w.id == workspace.id and w.width == width * self.scale for w in ws),
                            what="the workspace at its tour size")

        # The lookup dialog opens with the workspace.
        app.wait_until(f"return !!document.querySelector('{LOOKUP} input')", timeout=30)
        field = app.find(f'{LOOKUP} input[placeholder="GameName#TAG"]')
        app.call("POST", f"/element/{field}/value", {"text": DEMO_RIOT_ID})
        app.execute(SET_SELECT, LOOKUP, "Region", "euw1")
        self.shoot("lookup", f"Look up a Riot ID: the demo profile {DEMO_RIOT_ID} on EUW.")
        # Pressed through the page: a pointer click from WebDriver can miss a resized window.
        app.execute("document.querySelector(arguments[0]).click()", f'{LOOKUP} button[type="submit"]')
        app.wait_until(f"return !document.querySelector('{LOOKUP}')", timeout=30)

        app.wait_until("return !!document.querySelector('.profile-hero .metric-value, .metric-card')", timeout=30)
        self.shoot("overview", "Overview: Arena results, recent form, trusted picks and Vorlith at a glance.")
        click(app, "Update recent", scope=".sync-panel")
        app.wait_until("return document.querySelector('.status-pill')?.textContent.trim() === 'Up to date'",
                       timeout=60)
        self.shoot("sync", "A recent sync has run on the service; the overview shows the new matches.")

        visit(app, "history")
        app.wait_until("return document.querySelectorAll('.match-row').length > 0"
                       " && !document.querySelector('.history [role=status]')", timeout=30)
        self.shoot("history", "Match history: stored games with filters and paging.")
        app.execute("document.querySelector('.match-row').click()")
        app.wait_until("return document.querySelectorAll('[aria-labelledby=\"match-title\"] .team-card').length >= 2",
                       timeout=30)
        self.shoot("match", "A match open: every team, its augments, items and the teammates.")
        click(app, "Close match details")
        app.wait_until("return !document.querySelector('[aria-labelledby=\"match-title\"]')")

        visit(app, "champions")
        app.wait_until("return document.querySelectorAll('.champion-card').length > 0", timeout=30)
        self.shoot("champions", "Champion record: every champion of the roster with this profile's results.")
        visit(app, "vorlith")
        app.wait_until("return !!document.querySelector('.resonance-orb')", timeout=30)
        self.shoot("vorlith", "Celestial Vorlith: resonance and milestones across the whole stored history.")
        visit(app, "companion")
        app.wait_until("return document.querySelectorAll('.companion-usage-table li').length > 0", timeout=30)
        self.shoot("companion", "Dudod Izuzirezo: the community sample per patch, lobby size and region.")

        # Community: sign up in the app, post a party, a second account asks to join and writes.
        visit(app, "account")
        click(app, "Create account")
        page_has(app, "Find your people.")
        type_into(app, "input[name=handle]", HOST["handle"])
        page_has(app, "Available")
        type_into(app, "input[name=email]", HOST["email"])
        type_into(app, "input[name=password]", HOST["password"])
        app.execute("document.querySelector('input[name=terms]').click()")
        self.shoot("sign-up", "Community sign-up: the handle is checked while it is typed.")
        click(app, "Create account", scope="form")
        page_has(app, "YOUR COMMUNITY ACCOUNT")

        visit(app, "queue")
        click(app, "Create a party")
        type_into(app, "input[name=title]", "Late night gold run")
        type_into(app, "textarea[name=message]", "Relaxed games, any augments. Voice optional.")
        click(app, "Post party")
        page_has(app, "Late night gold run")
        _, made = api("POST", "/__test/accounts", {**GUEST, "emailVerified": True, "signIn": True})
        guest = made["sessionToken"]
        _, board = api("GET", "/api/lfg/posts?platform=eun1", token=guest)
        party = next(p for p in board["posts"] if p["title"] == "Late night gold run")
        api("POST", f"/api/lfg/posts/{party['id']}/request", {}, token=guest)
        click(app, "Refresh")
        click(app, "Accept")
        page_has(app, "2/2 in party")
        api("POST", f"/api/lfg/posts/{party['id']}/messages", {"body": "Hi! Ready when you are."}, token=guest)
        click(app, "Party chat")
        page_has(app, "Hi! Ready when you are.", timeout=40)
        type_into(app, "#party-message", "Invite sent, see you in the lobby")
        click(app, "Send message")
        page_has(app, "Invite sent, see you in the lobby")
        page_has(app, "Live chat connected. Drafts are kept only while this app is open.")
        self.shoot("party", "Rizod Ideva: the party board with an accepted member and the live party chat "
                            "docked beside it.")
        click(app, "Minimize chat", scope=".cq-chat-launcher, #party-chat-panel")

        visit(app, "settings")
        page_has(app, "Keep the workspace comfortable")
        self.shoot("settings", "Settings: motion, the update and About windows, and the trusted destinations.")

        reply = invoke(app, "desktop_action", {"action": "about"})
        assert reply["ok"] is True, reply
        app.wait_for_title(ABOUT_WINDOW)
        app.wait_until("return document.getElementById('app-version').textContent === '0.2.0-beta.2'"
                       " && !document.getElementById('check-button').disabled", timeout=30)
        self.shoot("about", "About: version, channel and the update check.", title=ABOUT_WINDOW)

        # An optional release, slow to download so that the window can be seen at work. The
        # stand-in's installer only writes a marker file into the tour's scratch folder.
        service.call("POST", "/__test/updates/release", {
            "version": "1.0.0", "markerFile": str(scratch / "installed"),
            "installerPadding": 8 * 1024 * 1024, "chunkBytes": 128 * 1024, "chunkDelayMs": 800})
        app.execute("document.getElementById('check-button').click()")
        app.wait_for_title(UPDATE_PAGE_TITLE, timeout=30)
        app.wait_until("return !document.getElementById('update-progress').hidden"
                       " && /\\d%\\)$/.test(document.getElementById('progress-message').textContent.trim())",
                       timeout=60)
        self.shoot("update", "Update: an optional release with its notes, downloading and verified before it starts.",
                   title=UPDATE_WINDOW)

    def close(self) -> None:
        if self.app is not None:
            self.app.close()
        self.x11.close()
        self.display.close()
        self.env.remove()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "demo")
    args = parser.parse_args()
    scale = int(os.environ.get("QB_TOUR_SCALE", "1"))
    if scale != 1:
        os.environ["GDK_SCALE"] = str(scale)
    if os.environ.get("QB_TOUR_TEXT"):
        os.environ["GDK_DPI_SCALE"] = os.environ["QB_TOUR_TEXT"]
    width = int(os.environ.get("QB_TOUR_WIDTH", "1280"))
    args.out.mkdir(parents=True, exist_ok=True)
    for old in args.out.glob("[0-9][0-9]-*.png"):
        old.unlink()

    with tempfile.TemporaryDirectory(prefix="qb-tour-") as scratch:
        service = DevService(Path(scratch))
        tour = Tour(args.out, scale, width, 820)
        try:
            tour.run(service, Path(scratch))
        finally:
            tour.close()
            service.stop()
            sheet = tour.write_contact_sheet()
    print(f"tour: {len(tour.stops)} stops; contact sheet {sheet}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
