"""Two whole flows driven by the keyboard alone, in the real app: every step is a key press sent
to whatever has focus (Tab, Shift+Tab, Enter, Escape and typed characters), never a click on an
element. Scripts only read where focus is and what the page shows."""

import harness
from harness import press_keys, tab_until, type_keys
from test_community import HOST, api, page_has
from test_shell import wait_for_workspace
from test_workspace import DIALOG, LOOKUP

ACTIVE_LABEL = "return document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent.trim()"


def nav_item(label: str) -> str:
    return f"(el) => !!el.closest('nav[aria-label=\"Workspace\"]') && el.getAttribute('aria-label') === {label!r}"


def button_named(name: str) -> str:
    return (f"(el) => el.tagName === 'BUTTON' && !el.disabled && "
            f"(el.textContent.replace(/\\s+/g, ' ').trim() === {name!r} || el.getAttribute('aria-label') === {name!r})")


def field_named(name: str) -> str:
    return f"(el) => el.getAttribute('name') === {name!r}"


def test_lookup_history_and_match_dialog_by_keyboard(service, app):
    wait_for_workspace(app)
    # The lookup dialog opens with the caret in its Riot ID field.
    app.wait_until(f"return document.activeElement === document.querySelector('{LOOKUP} input[placeholder=\"GameName#TAG\"]')",
                   timeout=20)
    type_keys(app, "Vexa Lumen#EUW")
    press_keys(app, "Enter")
    app.wait_until(f"return !document.querySelector('{LOOKUP}') && !!document.querySelector('.profile-hero')",
                   timeout=30)
    # The card that opened the dialog went with the lookup: focus is on the content area.
    assert app.execute("return document.activeElement.classList.contains('workspace-content')")

    # Back through the header to the sidebar, and into Match history.
    tab_until(app, nav_item("Match history"), shift=True)
    app.screenshot("keyboard-nav-focus")
    press_keys(app, "Enter")
    app.wait_until("return !!document.querySelector('.match-row') && !document.querySelector('.history [role=status]')",
                   timeout=30)

    # The pager moves on with Enter on "Next".
    tab_until(app, button_named("Next"))
    press_keys(app, "Enter")
    app.wait_until("return document.querySelector('.history-range')?.textContent.startsWith('51–')", timeout=30)

    # The third row opens its match; the dialog takes focus on its close button.
    tab_until(app, "(el) => el === document.querySelectorAll('.match-row')[2]", shift=True)
    app.screenshot("keyboard-match-row-focus")
    press_keys(app, "Enter")
    app.wait_until(f"return document.querySelectorAll('{DIALOG} .team-card').length >= 8", timeout=30)
    assert app.execute(ACTIVE_LABEL) == "Close match details"
    # Tab cycles inside the dialog and never reaches the page behind it.
    for _ in range(6):
        press_keys(app, "Tab")
        assert app.execute(f"return !!document.activeElement.closest('{DIALOG}')")
    tab_until(app, button_named("Close match details"))
    app.screenshot("keyboard-match-dialog-close-focus")
    press_keys(app, "Enter")
    app.wait_until(f"return !document.querySelector('{DIALOG}')")
    # Focus is back on the row that opened the dialog.
    assert app.execute("return document.activeElement === document.querySelectorAll('.match-row')[2]")


def test_sign_in_party_board_and_chat_by_keyboard(service, app):
    status, made = api("POST", "/__test/accounts", {**HOST, "emailVerified": True})
    assert status == 201, made
    wait_for_workspace(app)
    app.wait_until(f"return !!document.querySelector('{LOOKUP} input') && "
                   f"document.activeElement === document.querySelector('{LOOKUP} input')", timeout=20)
    press_keys(app, "Escape")
    app.wait_until(f"return !document.querySelector('{LOOKUP}')")

    # My account: sign in with the form's fields and Enter.
    tab_until(app, nav_item("My account"))
    press_keys(app, "Enter")
    page_has(app, "Welcome back.")
    tab_until(app, field_named("email"))
    type_keys(app, HOST["email"])
    tab_until(app, field_named("password"))
    type_keys(app, HOST["password"])
    press_keys(app, "Enter")
    page_has(app, f"{HOST['email']} · Email verified")

    # The party board: open the create form, fill it in and post.
    tab_until(app, nav_item("Rizod Ideva"), shift=True)
    press_keys(app, "Enter")
    page_has(app, "Better together.")
    tab_until(app, button_named("Create a party"))
    press_keys(app, "Enter")
    app.wait_until("return !!document.querySelector('input[name=title]')")
    tab_until(app, field_named("title"))
    type_keys(app, "Keyboard only party")
    tab_until(app, field_named("message"))
    type_keys(app, "Tab and Enter all the way.")
    app.screenshot("keyboard-party-form-focus")
    tab_until(app, button_named("Post party"))
    press_keys(app, "Enter")
    page_has(app, "Party_Host · 1/2 in party")

    # The party's chat opens with the caret in its message field; the message goes with the
    # send button.
    tab_until(app, button_named("Party chat"), shift=True)
    press_keys(app, "Enter")
    app.wait_until("return document.activeElement?.id === 'party-message'", timeout=20)
    type_keys(app, "Typed without a mouse")
    tab_until(app, button_named("Send message"))
    app.screenshot("keyboard-chat-send-focus")
    press_keys(app, "Enter")
    page_has(app, "Typed without a mouse", timeout=30)
    # Minimizing the chat gives focus back to the button that opened it.
    tab_until(app, button_named("Minimize chat"), shift=True)
    press_keys(app, "Enter")
    app.wait_until("return document.getElementById('party-chat-panel')?.hidden === true")
    assert app.execute(ACTIVE_LABEL) == "Party chat"
    assert app.execute("return !!document.activeElement.closest('.cq-chat-launcher, .cq-workspace')")
