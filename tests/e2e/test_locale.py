"""The user's locale reaches the pages: started with a German session locale, the workspace
writes its figures and dates the German way, although the process locale itself is not
installed on the test machine."""

import re

import harness
from test_shell import wait_for_workspace
from test_workspace import TEXT, look_up

LOCALE_VARIABLES = ("LANGUAGE", "LC_ALL", "LC_NUMERIC", "LC_TIME", "LC_MESSAGES", "LANG")


class GermanEnvironment(harness.Environment):
    def variables(self, display: str) -> dict[str, str]:
        env = {k: v for k, v in super().variables(display).items() if k not in LOCALE_VARIABLES}
        env["LANG"] = "de_DE.UTF-8"
        return env


def test_a_german_session_locale_gives_german_numbers_and_dates(service, display):
    env = GermanEnvironment()
    app = harness.Session(display, env)
    try:
        wait_for_workspace(app)
        assert app.execute("return navigator.language") == "de-DE"
        look_up(app, "Vexa Lumen#EUW", "euw1")
        app.wait_until("return document.querySelectorAll('.metric-card').length === 4", timeout=20)
        values = app.execute("return [...document.querySelectorAll('.metric-card .metric-value')]"
                             ".map((v) => v.textContent.replace(/\\s+/g, ' ').trim())")
        # Average placement with two decimals has a decimal comma; the top-3 rate a spaced sign.
        matches, average, top3, _form = values
        assert matches == "392", values
        assert "," in average and "." not in average, values
        assert top3.endswith(" %"), values
        # "Last synced 14.03.2026, 12:05": day, month, year with points.
        line = app.execute(TEXT, ".profile-hero-line")
        assert line.startswith("EUW1 · Europe · Last synced "), line
        assert re.search(r"Last synced \d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}$", line), line
    finally:
        app.close()
        env.remove()
