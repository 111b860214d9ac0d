"""Overview, Match history and the match details dialog end to end: a Riot ID looked up in the
workspace loads its dashboard from the local service stand-in through the real relay, a recent
sync runs to its end, the history pages and filters, and a stored match opens in its dialog."""

import time
from urllib.parse import parse_qsl, urlsplit

import pytest

import harness
from test_relay import DevService
from test_shell import wait_for_workspace

FULL = (40, 40, 1280, 820)
COMPACT = (40, 40, 700, 820)
LOOKUP = '[aria-labelledby="lookup-title"]'
DIALOG = '[aria-labelledby="match-title"]'

TEXT = "return document.querySelector(arguments[0])?.textContent.replace(/\\s+/g, ' ').trim() ?? null"

# Chooses an option of the select under a label, as a user would: the value changes and a change
# event follows, which is what the page listens to.
SET_SELECT = """
const [scope, label, value] = arguments;
const field = [...document.querySelectorAll(scope + ' label')]
  .find((l) => l.querySelector('span')?.textContent.trim() === label);
const select = field.querySelector('select');
select.value = value;
select.dispatchEvent(new Event('change', {bubbles: true}));
return select.value;
"""

CLICK_BUTTON = """
const [scope, name] = arguments;
const button = [...document.querySelectorAll(scope + ' button')].find((b) => b.textContent.trim() === name);
button.click();
return true;
"""


def workspace_window(x11: harness.X11) -> harness.TopWindow:
    return x11.wait_until(
        lambda ws: next((w for w in ws if w.title == "Quenbrastile" and w.resizable), None),
        timeout=30, what="the workspace window")


def resize(x11: harness.X11, geometry: tuple[int, int, int, int]) -> None:
    window = workspace_window(x11)
    x11.configure(window, *geometry)
    x11.wait_until(lambda ws: any(w.id == window.id and w.geometry == geometry for w in ws),
                   what=f"the workspace at {geometry}")


def shoot(x11: harness.X11, app: harness.Session, name: str) -> None:
    window = workspace_window(x11)
    x11.raise_to_top(window)
    # Every picture either shows or has given way to its initials before the grab.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not app.execute(
            "return [...document.querySelectorAll('img.icon-avatar')].every((i) => i.complete)"):
        time.sleep(0.1)
    time.sleep(0.6)  # the last layout pass lands a moment after the DOM settles
    image = x11.grab(window)
    image.save_png(harness.SCREENSHOTS / f"{name}.png")
    assert len(image.colours(step=11)) > 40, f"{name}: the page looks unpainted"


def dashboard_queries(service: DevService) -> list[dict[str, str]]:
    seen = service.call("GET", "/__test/requests")["requests"]
    return [dict(parse_qsl(urlsplit(r["path"]).query)) for r in seen
            if urlsplit(r["path"]).path.startswith("/api/desktop/v2/player/")]


def look_up(app: harness.Session, riot_id: str, platform: str) -> None:
    app.wait_until(f"return !!document.querySelector('{LOOKUP} input')", timeout=20)
    field = app.find(f'{LOOKUP} input[placeholder="GameName#TAG"]')
    app.call("POST", f"/element/{field}/value", {"text": riot_id})
    assert app.execute(SET_SELECT, LOOKUP, "Region", platform) == platform
    app.click(f'{LOOKUP} button[type="submit"]')
    app.wait_until(f"return !document.querySelector('{LOOKUP}')", timeout=20)


def open_route(app: harness.Session, label: str) -> None:
    app.execute("document.querySelector(arguments[0]).click()", f'nav[aria-label="Workspace"] [aria-label="{label}"]')
    app.wait_until("return document.querySelector('h1')?.textContent === arguments[0]", label)


def wait_for_range(app: harness.Session, text: str) -> None:
    app.wait_until(
        "const [text] = arguments; return document.querySelector('.history-range')?.textContent === text"
        " && !document.querySelector('.history [role=status]')", text, timeout=20)


def test_a_looked_up_profile_shows_its_overview_history_and_a_stored_match(service, app, x11):
    wait_for_workspace(app)
    resize(x11, FULL)
    look_up(app, "Vexa Lumen#EUW", "euw1")

    # Overview with the profile's hero and figures.
    app.wait_until("return ['', '#overview'].includes(location.hash) && !!document.querySelector('.profile-hero')",
                   timeout=20)
    assert app.execute(TEXT, ".profile-hero h2") == "Vexa Lumen#EUW"
    assert app.execute(TEXT, ".profile-hero-line").startswith("EUW1 · Europe · Last synced ")
    assert app.execute("return document.querySelectorAll('.metric-card').length") == 4
    assert app.execute(TEXT, ".metric-card .metric-value") == "392"
    assert app.execute(TEXT, ".metric-card .metric-detail") == "stored matches"
    assert app.execute("return document.querySelectorAll('.champion-preview-list li').length") == 4
    assert dashboard_queries(service)[0] == {"limit": "50", "offset": "0"}

    # A recent sync runs on the service and the dashboard reloads with the new matches.
    app.execute(CLICK_BUTTON, ".sync-panel", "Update recent")
    app.wait_until("return document.querySelector('.sync-status')?.textContent"
                   " === 'Imported 8 new matches; 42 were already stored.'", timeout=30)
    app.wait_until("return document.querySelector('.metric-value')?.textContent === '400'", timeout=20)
    assert app.execute(TEXT, ".status-pill") == "Up to date"
    shoot(x11, app, "overview-1280")

    # Match history pages through the stored games.
    open_route(app, "Match history")
    wait_for_range(app, "1–50 of 400")
    assert app.execute("return document.querySelectorAll('.match-row').length") == 50
    app.execute(CLICK_BUTTON, ".history-pager", "Next")
    wait_for_range(app, "51–100 of 400")
    assert dashboard_queries(service)[-1] == {"limit": "50", "offset": "50"}

    # Filters restart at the first page and every row honours them.
    assert app.execute(SET_SELECT, ".history-filters", "Best placement", "2") == "2"
    app.execute(CLICK_BUTTON, ".history-filters", "Apply")
    app.wait_until("return document.querySelector('.history-range')?.textContent.startsWith('1–')"
                   " && !document.querySelector('.history [role=status]')", timeout=20)
    assert dashboard_queries(service)[-1] == {"limit": "50", "offset": "0", "placementMax": "2"}
    chips = app.execute("return [...document.querySelectorAll('.match-row .placement-chip')].map((c) => c.textContent)")
    assert chips and set(chips) <= {"#1", "#2"}, chips
    app.execute(CLICK_BUTTON, ".history-filters", "Clear")
    wait_for_range(app, "1–50 of 400")
    shoot(x11, app, "history-1280")

    # A stored match opens in its dialog; Escape leaves it open.
    champion = app.execute(TEXT, ".match-row .match-row-main strong")
    app.click(".match-row")
    app.wait_until(f"return document.querySelectorAll('{DIALOG} .team-card').length >= 8", timeout=20)
    assert app.execute(TEXT, "#match-title").startswith(f"{champion} · #")
    assert " teams · Patch " in app.execute(TEXT, ".match-summary")
    players = app.execute(f"return document.querySelectorAll('{DIALOG} .participant').length")
    assert players == 16, players
    app.execute("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    time.sleep(0.3)
    assert app.execute(f"return !!document.querySelector('{DIALOG}')")
    shoot(x11, app, "match-dialog-1280")
    app.click('button[aria-label="Close match details"]')
    app.wait_until(f"return !document.querySelector('{DIALOG}')")

    # The same three screens in a narrow window.
    resize(x11, COMPACT)
    open_route(app, "Overview")
    app.wait_until("return !!document.querySelector('.profile-hero')", timeout=20)
    shoot(x11, app, "overview-700")
    open_route(app, "Match history")
    wait_for_range(app, "1–50 of 400")
    assert app.execute("return getComputedStyle(document.querySelector('.match-row-kda')).display") == "none"
    shoot(x11, app, "history-700")
    app.click(".match-row")
    app.wait_until(f"return document.querySelectorAll('{DIALOG} .team-card').length >= 8", timeout=20)
    shoot(x11, app, "match-dialog-700")


def test_a_profile_with_a_running_import_is_followed_to_its_next_batch(service, app, x11):
    wait_for_workspace(app)
    resize(x11, FULL)
    look_up(app, "Ember Tide#EUW", "euw1")

    # The dashboard names a running history batch: the overview follows it at once.
    app.wait_until("return document.querySelector('.sync-notice')?.textContent.trim()"
                   " === 'Resuming the full-history import already running for this profile.'", timeout=20)
    # The batch ends and the next one waits for its pause.
    app.wait_until("return document.querySelector('.sync-notice')?.textContent.trim()"
                   " === 'Full history import: waiting briefly before the next Riot-safe batch.'", timeout=20)
    assert app.execute(TEXT, ".sync-status") == "Imported 50 new matches."
    shoot(x11, app, "overview-import-1280")
    syncs = [r for r in service.call("GET", "/__test/requests")["requests"]
             if r["method"] == "POST" and r["path"].endswith("/sync")]
    assert syncs == []

    # After the pause the client starts the batch after the one it found running.
    app.wait_until("return !!document.querySelector('.status-pending, .status-running')", timeout=25)
    syncs = [r for r in service.call("GET", "/__test/requests")["requests"]
             if r["method"] == "POST" and r["path"].endswith("/sync")]
    assert [r["body"] for r in syncs] == [{"count": 50, "history": True, "start": 100, "historyQueueIndex": 0}]
