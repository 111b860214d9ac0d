"""The open party chat and the party board side by side: at the default 1280 px, at a mid-size
window and in the narrow layout, the board's Region select, its actions and a party's buttons
stay in sight and on top while the chat panel is open, so the user never has to close the chat
to change region or act on a party."""

import pytest

from test_community import HOST, api, click, close_lookup, go, page_has, shoot, type_into, workspace_window
from test_shell import wait_for_workspace

# For each control: whether it overlaps the chat panel, whether it is what the user would hit at
# its centre, and whether it lies inside the window.
CONTROLS = """
const panel = document.querySelector('#party-chat-panel').getBoundingClientRect();
return arguments[0].map((css) => {
  const element = document.querySelector(css);
  if (!element) return { css, missing: true };
  const r = element.getBoundingClientRect();
  const overlaps = !(r.right <= panel.left || r.left >= panel.right || r.bottom <= panel.top || r.top >= panel.bottom);
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  const onTop = hit !== null && (hit === element || element.contains(hit));
  const inView = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
  return { css, overlaps, onTop, inView };
});
"""

HEAD = ["label.cq-region select", ".cq-actions button:first-child", ".cq-actions button.cq-button-primary"]
PARTY = [".cq-party:last-child .cq-party-foot button"]

# Scrolls the board to its top or its end, whichever element scrolls in this layout.
SCROLL = """
const end = arguments[0];
for (const box of [document.querySelector('.workspace-content'), document.scrollingElement]) {
  box.scrollTop = end ? box.scrollHeight : 0;
}
"""


def clear_of_the_chat(app, selectors):
    return [c for c in app.execute(CONTROLS, selectors) if c.get("missing") or c["overlaps"] or not c["onTop"]
            or not c["inView"]]


@pytest.mark.parametrize("width", [1280, 900, 700])
def test_the_open_chat_leaves_the_board_controls_in_sight(service, app, x11, width):
    wait_for_workspace(app)
    window = workspace_window(x11)
    x11.configure(window, 40, 40, width, 820)
    x11.wait_until(lambda ws: any(w.id == window.id and w.width == width for w in ws), what="the window size")
    close_lookup(app)
    status, made = api("POST", "/__test/accounts", {**HOST, "emailVerified": True})
    assert status == 201, made
    go(app, "account")
    type_into(app, "input[name=email]", HOST["email"])
    type_into(app, "input[name=password]", HOST["password"])
    click(app, "Sign in", scope="form")
    page_has(app, f"{HOST['email']} · Email verified")

    go(app, "queue")
    for title in ("Gold run", "Late night duo"):
        click(app, "Create a party")
        type_into(app, "input[name=title]", title)
        type_into(app, "textarea[name=message]", "Relaxed games, any augments.")
        click(app, "Post party")
        page_has(app, title)
    click(app, "Party chat", scope=".cq-party:last-child")
    app.wait_until("return !!document.querySelector('#party-chat-panel:not([hidden])')")

    app.execute(SCROLL, False)
    app.wait_until("return document.querySelector('.cq-chat-panel').getBoundingClientRect().width > 0")
    shoot(x11, app, f"chat-beside-board-{width}")
    assert clear_of_the_chat(app, HEAD) == []
    app.execute(SCROLL, True)
    assert clear_of_the_chat(app, PARTY) == []
    # The chat itself stays usable: its field and its send button are inside the window.
    field = app.execute("const r = document.querySelector('#party-message').getBoundingClientRect();"
                        "return [r.width, r.bottom <= innerHeight, r.right <= innerWidth]")
    assert field[0] > 150 and field[1:] == [True, True]
