#pragma once

// The names both sides of the page bridge agree on. The page's bridge module dispatches an
// invoke event on its window; a user script that lives in an isolated script world of the
// top frame relays it to the script message handler and dispatches the answer back as a
// reply event. Native events reach the page the same way, as a page event dispatched by that
// user script. Nothing in the page's own script world can reach the message handler directly.

#include <string_view>

namespace qb::bridge {

// The script message handler, registered with reply in the isolated world below.
inline constexpr std::string_view kMessageHandler = "quenbrastile";
inline constexpr std::string_view kScriptWorld = "quenbrastile-bridge";

// DOM events on the top frame's window. Every detail is a JSON text:
//   invoke: {"id": number, "cmd": string, "args": object}
//   reply:  {"id": number, "ok": true, "value": any} or {"id": number, "ok": false, "error": string}
//   event:  {"event": string, "payload": any}
inline constexpr std::string_view kInvokeEvent = "quenbrastile:invoke";
inline constexpr std::string_view kReplyEvent = "quenbrastile:reply";
inline constexpr std::string_view kPageEvent = "quenbrastile:event";
// Dispatched cancelable with no detail; the relay cancels it, so a page learns synchronously
// that it runs inside the shell: `!window.dispatchEvent(new CustomEvent(kProbeEvent, {cancelable: true}))`.
inline constexpr std::string_view kProbeEvent = "quenbrastile:probe";

// The one native-to-page event.
inline constexpr std::string_view kUpdateStatusEvent = "update-status";

} // namespace qb::bridge
