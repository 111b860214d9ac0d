"""Champion record, Dudod Izuzirezo and Vorlith end to end: a tracked demo profile's champion
cards hand a champion to the community sample, whose three chained requests reach the local
service stand-in through the real relay; then the cohort selects reload the sample."""

import time
from urllib.parse import parse_qsl, urlsplit

import pytest

import harness
from test_relay import DevService
from test_shell import wait_for_workspace

FULL = (40, 40, 1440, 900)
COMPACT = (40, 40, 700, 900)

# Chooses an option of the select under a label, as a user would: the value changes and a change
# event follows, which is what the page listens to.
SET_SELECT = """
const [label, value] = arguments;
const field = [...document.querySelectorAll('label')].find((l) => l.querySelector('span')?.textContent.trim() === label);
const select = field.querySelector('select');
select.value = value;
select.dispatchEvent(new Event('change', {bubbles: true}));
return select.value;
"""

TEXT = "return document.querySelector(arguments[0])?.textContent.replace(/\\s+/g, ' ').trim() ?? null"


def workspace_window(x11: harness.X11) -> harness.TopWindow:
    return x11.wait_until(
        lambda ws: next((w for w in ws if w.title == "Quenbrastile" and w.resizable), None),
        timeout=30, what="the workspace window")


def resize(x11: harness.X11, geometry: tuple[int, int, int, int]) -> harness.TopWindow:
    window = workspace_window(x11)
    x11.configure(window, *geometry)
    return x11.wait_until(
        lambda ws: next((w for w in ws if w.id == window.id and w.geometry == geometry), None),
        what=f"the workspace at {geometry}")


def shoot(x11: harness.X11, app: harness.Session, name: str) -> None:
    window = workspace_window(x11)
    x11.raise_to_top(window)
    app.execute("document.querySelector('.workspace-content, main')?.scrollTo?.(0, 0); window.scrollTo(0, 0)")
    time.sleep(0.6)  # pictures and the last layout pass land a moment after the DOM settles
    image = x11.grab(window)
    image.save_png(harness.SCREENSHOTS / f"{name}.png")
    assert len(image.colours(step=11)) > 40, f"{name}: the page looks unpainted"


def companion_requests(service: DevService) -> list[list[tuple[str, str]]]:
    seen = service.call("GET", "/__test/requests")["requests"]
    return [parse_qsl(urlsplit(r["path"]).query) for r in seen
            if urlsplit(r["path"]).path == "/api/desktop/v2/companion"]


def look_up(app: harness.Session, riot_id: str) -> None:
    app.wait_until("return !!document.querySelector('[aria-labelledby=\"lookup-title\"] input')", timeout=20)
    field = app.find('[aria-labelledby="lookup-title"] input[placeholder="GameName#TAG"]')
    app.call("POST", f"/element/{field}/value", {"text": riot_id})
    assert app.execute(SET_SELECT, "Region", "euw1") == "euw1"
    press(app, '[aria-labelledby="lookup-title"] button[type="submit"]')
    app.wait_until("return !document.querySelector('[aria-labelledby=\"lookup-title\"]')", timeout=20)


def press(app: harness.Session, css: str) -> None:
    """Activates a button from inside the page, as a keyboard or pointer activation would.

    Under Xvfb without a window manager, WebDriver's pointer click did not reach the sidebar's
    buttons once the window had been resized, so buttons are pressed through the page."""
    assert app.execute("const b = document.querySelector(arguments[0]); b?.click(); return !!b", css), css


def open_route(app: harness.Session, label: str) -> None:
    press(app, f'nav[aria-label="Workspace"] [aria-label="{label}"]')


def wait_for_picks(app: harness.Session, champion: str | None = None) -> str:
    """Waits until the detail shows a champion with its usage tables; returns its name."""
    return app.wait_until(
        """
        const [wanted] = arguments;
        const name = document.querySelector('.companion-detail-head h3')?.textContent;
        const rows = document.querySelectorAll('.companion-usage-table li').length;
        return name && rows > 0 && (wanted === null || name === wanted) ? name : null;
        """, champion, timeout=20)


def test_a_champion_card_opens_its_community_sample_and_the_selects_reload_it(service, app, x11):
    wait_for_workspace(app)
    resize(x11, FULL)
    look_up(app, "Vexa Lumen#EUW")

    open_route(app, "Champion record")
    app.wait_until("return document.querySelectorAll('.champion-card').length > 20", timeout=20)
    summary = app.execute(TEXT, '[aria-label="Champion record summary"]')
    assert summary.startswith("Wins"), summary
    shoot(x11, app, "champions-full")

    # The first champion with a win in "Most wins" order: a gold card with a crown.
    app.execute(SET_SELECT, "Sort", "wins")
    card = app.wait_until(
        "const c = document.querySelector('.champion-card.tone-win'); return c && c.getAttribute('aria-label')")
    champion = card.split(":")[0]
    assert card.endswith("Open in Dudod Izuzirezo."), card
    press(app, ".champion-card.tone-win")

    app.wait_until("return location.hash === '#companion'")
    assert wait_for_picks(app, champion) == champion
    assert app.execute(TEXT, ".companion-row.is-selected .companion-row-name strong") == champion
    figures = app.execute(TEXT, ".companion-figures")
    assert figures.startswith("Matches") and "Contributors" in figures and "Snapshot" in figures, figures
    usage = app.execute("return [...document.querySelectorAll('.companion-usage-table ul')].map((l) => l.children.length)")
    assert usage == [12, 12], usage
    shoot(x11, app, "companion-full")

    # The chain went through the relay with its pairs in their fixed order, on the newest patch
    # (15.10, not 15.9), the largest lobby and every region.
    index, overview, detail = companion_requests(service)[:3]
    as_of = overview[1][1]
    assert index == [("view", "index")]
    assert overview == [("view", "overview"), ("asOf", as_of), ("patch", "15.10"), ("teams", "8"),
                        ("platform", "all")]
    assert [k for k, _ in detail] == ["view", "patch", "teams", "platform", "champion", "asOf"]
    assert detail[1:4] == [("patch", "15.10"), ("teams", "8"), ("platform", "all")]

    # Another patch, lobby format and region: each choice reloads the sample for that cohort.
    service.call("DELETE", "/__test/requests")
    for label, value in [("Patch", "15.9"), ("Lobby format", "4"), ("Region", "KR")]:
        before = len(companion_requests(service))
        assert app.execute(SET_SELECT, label, value) == value
        # The overview and then the detail of the new cohort reach the service.
        deadline = time.monotonic() + 20
        while len(companion_requests(service)) < before + 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        wait_for_picks(app)
        assert app.execute(
            "const [label] = arguments; return [...document.querySelectorAll('label')]"
            ".find((l) => l.querySelector('span')?.textContent.trim() === label).querySelector('select').value",
            label) == value
    overviews = [dict(q) for q in companion_requests(service) if dict(q)["view"] == "overview"]
    assert [(o["patch"], o["teams"], o["platform"]) for o in overviews] == [
        ("15.9", "8", "all"), ("15.9", "4", "all"), ("15.9", "4", "KR")]
    assert app.execute(TEXT, ".companion-note") == "One patch · one lobby size"

    open_route(app, "Vorlith")
    app.wait_until("return !!document.querySelector('.resonance-orb')", timeout=20)
    line = app.execute(TEXT, ".vorlith-line")
    assert " resonance · " in line and " milestones awakened · " in line and line.endswith("."), line
    shoot(x11, app, "vorlith-full")

    # The same three views in a narrow window.
    resize(x11, COMPACT)
    open_route(app, "Champion record")
    app.wait_until("return document.querySelectorAll('.champion-card').length > 20", timeout=20)
    shoot(x11, app, "champions-700")
    open_route(app, "Dudod Izuzirezo")
    wait_for_picks(app)
    shoot(x11, app, "companion-700")
    open_route(app, "Vorlith")
    app.wait_until("return !!document.querySelector('.resonance-orb')", timeout=20)
    shoot(x11, app, "vorlith-700")
