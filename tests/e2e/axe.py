"""Runs axe-core inside the real web view through WebDriver and reports what it found.

The pages' content security policy refuses inline scripts and eval, but the body of a script
WebDriver executes runs as the automation's own, so axe's source is sent as that body rather than
added as a script element or evaluated from a string.
"""

from __future__ import annotations

import collections
from pathlib import Path

import harness

AXE_JS = harness.ROOT / "web" / "node_modules" / "axe-core" / "axe.min.js"
BLOCKING = ("serious", "critical")


# Runs axe on the whole document (or under one selector) and keeps only what a report needs.
_RUN = """
const [context, done] = arguments;
window.axe.run(context || document, {resultTypes: ['violations']}).then((results) => {
  done(results.violations.map((v) => ({
    id: v.id, impact: v.impact, help: v.help,
    targets: v.nodes.slice(0, 5).map((n) => n.target.join(' ')),
  })));
}, (error) => done({error: String(error)}));
"""


def available() -> bool:
    return AXE_JS.exists()


def _source() -> str:
    return Path(AXE_JS).read_text(encoding="utf-8")


def run(session: harness.Session, context: str | None = None) -> list[dict]:
    """The violations on the current page of session, each {id, impact, help, targets}."""
    if not session.execute("return !!window.axe"):
        # A page that navigated lost axe, so every check asks first.
        assert session.execute(_source() + "\nreturn !!window.axe;"), "axe-core did not load into the page"
    found = session.execute_async(_RUN, context, timeout=90)
    if isinstance(found, dict):
        raise AssertionError(f"axe-core failed: {found['error']}")
    return found


def counts(violations: list[dict]) -> dict[str, int]:
    """The number of violated rules by impact."""
    return dict(collections.Counter(v["impact"] for v in violations))


def blocking(violations: list[dict]) -> list[dict]:
    return [v for v in violations if v["impact"] in BLOCKING]


def describe(violations: list[dict]) -> str:
    return "\n".join(f"  {v['impact']}: {v['id']} ({v['help']}) at {', '.join(v['targets'])}" for v in violations)
