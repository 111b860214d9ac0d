"""The workspace frame in the real app: the Riot ID lookup dialog that greets the user, its
failure line fed by the service through the desktop relay, the Settings view and its desktop
actions, and how the frame lays itself out at the default size and in a narrow window.

Screenshots of each state are saved under the screenshot folder at both widths."""

import time

import pytest

import harness
from test_shell import wait_for_workspace

NARROW = 700
ESCAPE = "\ue00c"


def is_workspace(w: harness.TopWindow) -> bool:
    return w.title == "Quenbrastile" and w.resizable


@pytest.fixture
def workspace(app, x11):
    """The workspace window once the startup window has handed over, with the page rendered."""
    wait_for_workspace(app, timeout=40)
    app.wait_until("return document.querySelector('.workspace') !== null", timeout=15)
    window = x11.wait_for_window(is_workspace, what="workspace window")
    return window


def resize(app: harness.Session, x11: harness.X11, window: harness.TopWindow, width: int) -> harness.TopWindow:
    x11.configure(window, window.x, window.y, width, window.height)
    app.wait_until("return window.innerWidth === arguments[0]", width, timeout=10)
    return next(w for w in x11.windows() if w.id == window.id)


def screenshot(x11: harness.X11, window: harness.TopWindow, name: str) -> harness.Image:
    x11.raise_to_top(window)
    time.sleep(0.6)  # the state is in the DOM; its paint lands a moment later
    image = x11.grab(window)
    image.save_png(harness.SCREENSHOTS / f"{name}.png")
    # A painted frame has text, icons, glows and stars; a blank or half-drawn window has a few.
    assert len(image.colours()) > 200, f"{name}: the page does not look painted"
    return image


def type_into(app: harness.Session, css: str, text: str) -> None:
    """Types text into an element the way a keyboard would (WebDriver's element send keys)."""
    app.call("POST", f"/element/{app.find(css)}/value", {"text": text})


LOOKUP_STATE = """
const dialog = document.querySelector('[role="dialog"]');
if (dialog === null) return null;
const field = dialog.querySelector('input[name="riotId"]');
const select = dialog.querySelector('select');
const rect = dialog.getBoundingClientRect();
return {
  label: document.getElementById(dialog.getAttribute('aria-labelledby')).textContent,
  focused: document.activeElement === field,
  spellcheck: field.spellcheck,
  autocomplete: field.getAttribute('autocomplete'),
  value: field.value,
  platform: select.value,
  platforms: select.options.length,
  problem: dialog.querySelector('.form-problem').textContent,
  bottomGap: Math.round(window.innerHeight - rect.bottom),
  width: Math.round(rect.width),
};
"""

FRAME_STATE = """
const sidebar = document.querySelector('.sidebar');
const style = getComputedStyle(sidebar);
const active = document.querySelector('[aria-current="page"]');
return {
  heading: document.querySelector('h1').textContent,
  active: active && (active.getAttribute('aria-label') || active.textContent),
  sidebarWidth: Math.round(sidebar.getBoundingClientRect().width),
  sidebarPosition: style.position,
  sidebarBottom: Math.round(window.innerHeight - sidebar.getBoundingClientRect().bottom),
  labelsShown: getComputedStyle(document.querySelector('.nav-label')).display !== 'none',
  headerHeight: Math.round(document.querySelector('.workspace-header').getBoundingClientRect().height),
  motion: document.documentElement.dataset.motion,
};
"""


def test_lookup_dialog_greets_the_user_and_shows_the_service_refusal(app, x11, workspace, service):
    state = app.wait_until(f"const s = (() => {{ {LOOKUP_STATE} }})(); return s && s.focused ? s : null")
    assert state["label"] == "Track an Arena profile"
    assert state["spellcheck"] is False
    assert state["autocomplete"] == "off"
    assert (state["platform"], state["platforms"]) == ("euw1", 17)
    frame = app.execute(FRAME_STATE)
    # The default window is narrower than 1330 px, so the sidebar is an icon rail.
    assert workspace.width == 1280
    assert frame["heading"] == "Overview"
    assert frame["sidebarWidth"] == 76 and not frame["labelsShown"]
    assert frame["headerHeight"] == 70
    assert frame["motion"] == "full"
    screenshot(x11, workspace, "workspace-frame-lookup")

    # An unknown Riot ID goes through the relay; the service's own sentence reaches the dialog.
    type_into(app, 'input[name="riotId"]', "Nobody Here#EUW")
    app.click('button[type="submit"]')
    problem = app.wait_until(
        "const p = document.querySelector('[role=\"dialog\"] .form-problem'); return p && p.textContent", timeout=15)
    assert problem == "No Arena profile was found for Nobody Here#EUW on EUW1. Check its region and try again."
    assert app.execute("return document.querySelector('[role=\"dialog\"] button[type=\"submit\"]').disabled") is False

    narrow = resize(app, x11, workspace, NARROW)
    state = app.execute(LOOKUP_STATE)
    # A narrow window shows the dialog as a sheet along the bottom edge, the full width.
    assert state["bottomGap"] == 0 and state["width"] == NARROW
    assert state["value"] == "Nobody Here#EUW"
    screenshot(x11, narrow, "workspace-frame-lookup-narrow")

    # Escape closes it; the typed Riot ID is still there when the header button opens it again.
    type_into(app, 'input[name="riotId"]', ESCAPE)
    app.wait_until("return document.querySelector('[role=\"dialog\"]') === null")
    app.click(".header-actions .button-primary")
    state = app.wait_until(f"const s = (() => {{ {LOOKUP_STATE} }})(); return s && s.focused ? s : null")
    assert state["value"] == "Nobody Here#EUW"
    assert state["problem"] == ""


def test_settings_view_and_motion_setting_at_both_widths(app, x11, workspace):
    app.wait_until("return document.querySelector('[role=\"dialog\"]') !== null")
    type_into(app, 'input[name="riotId"]', ESCAPE)
    app.wait_until("return document.querySelector('[role=\"dialog\"]') === null")
    # The route comes from the address's hash, as when the page is opened on #settings.
    app.execute("location.hash = 'settings'")
    app.wait_until("return document.querySelector('h1').textContent === 'Settings'")
    frame = app.execute(FRAME_STATE)
    assert frame["active"] == "Settings"
    texts = app.execute("return Array.from(document.querySelectorAll('.settings-view h2, .settings-view h3'), "
                        "(h) => h.textContent)")
    assert texts == ["Keep the workspace comfortable", "Reduce celestial motion", "Desktop notifications",
                     "Release channel and updates", "About Quenbrastile", "Open a trusted destination"]
    screenshot(x11, workspace, "workspace-frame-settings")

    # The motion setting marks the document for the stylesheet, which then stops the animations.
    # The mark is set by an effect after the next paint, so wait for it rather than read it at once.
    app.click("button[aria-pressed]")
    app.wait_until("return document.documentElement.dataset.motion === 'quiet'")
    assert app.execute("return getComputedStyle(document.body, '::before').animationName") == "none"
    app.click("button[aria-pressed]")
    app.wait_until("return document.documentElement.dataset.motion === 'full'")
    assert app.execute("return getComputedStyle(document.body, '::before').animationName") == "star-drift"

    narrow = resize(app, x11, workspace, NARROW)
    frame = app.execute(FRAME_STATE)
    # A narrow window turns the sidebar into a bar along the bottom edge and shortens the header.
    assert frame["sidebarPosition"] == "fixed" and frame["sidebarBottom"] == 0
    assert frame["headerHeight"] == 62
    screenshot(x11, narrow, "workspace-frame-settings-narrow")


def test_the_sidebar_changes_views_and_commands_still_reach_the_shell(app, x11, workspace):
    # Every view lives in the address's hash; the shell must keep treating the page as the
    # workspace there, both when the page moves and when it calls a desktop action.
    app.wait_until("return document.querySelector('[role=\"dialog\"]') !== null")
    type_into(app, 'input[name="riotId"]', ESCAPE)
    app.wait_until("return document.querySelector('[role=\"dialog\"]') === null")
    for label, heading, route in [("Dudod Izuzirezo", "Dudod Izuzirezo", "companion"),
                                  ("Rizod Ideva", "Rizod Ideva", "queue"),
                                  ("Settings", "Settings", "settings")]:
        app.click(f'.sidebar button[aria-label="{label}"]')
        app.wait_until("return document.querySelector('h1').textContent === arguments[0]", heading)
        assert app.execute("return location.hash") == f"#{route}"

    app.execute("""
      const about = Array.from(document.querySelectorAll('.settings-view button'))
        .find((b) => b.textContent.trim() === 'About');
      about.click();
    """)
    x11.wait_until(lambda ws: next((w for w in ws if w.title == "About Quenbrastile"), None),
                   timeout=15, what="the About window")
    assert app.execute("return document.querySelector('.settings-view [role=\"alert\"]').textContent") == ""
