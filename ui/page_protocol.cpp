/*
 * Turns the status page's JSON messages into UiEvents, builds the window title for a view, and
 * formats creation failures with their HRESULT. pageMessageEvent accepts only its fixed set of
 * actions, so a host passes on only events it knows.
 */
#include "ui/page_protocol.h"

#include <cstdio>

#include "core/json.h"
#include "core/text.h"

namespace vornet::app {

std::optional<UiEvent> pageMessageEvent(std::string_view json) {
    std::optional<JsonValue> parsed = parseJson(json);
    if (!parsed || !parsed->isObject()) return std::nullopt;
    const std::string action = parsed->getString("action", "");
    UiEvent event;
    if (action == "ready") {
        event.action = UiAction::Ready;
    } else if (action == "connect") {
        event.action = UiAction::Connect;
        // The code is trimmed before the emptiness check, so a code of only spaces counts as empty
        // and the message is refused.
        event.code = trimAscii(parsed->getString("code", ""));
        // The page never sends an empty code; a message that does is refused here, as the
        // native window refuses it, rather than started as an enrollment bound to fail.
        if (event.code.empty()) return std::nullopt;
        event.flag = parsed->getBool("startWithWindows", true);
    } else if (action == "pause") {
        event.action = UiAction::Pause;
        event.flag = parsed->getBool("paused", false);
    } else if (action == "startWithWindows") {
        event.action = UiAction::StartWithWindows;
        event.flag = parsed->getBool("enabled", false);
    } else if (action == "copyDetails") {
        event.action = UiAction::CopyDetails;
    } else if (action == "hide") {
        event.action = UiAction::Hide;
    } else {
        return std::nullopt;
    }
    return event;
}

std::string statusWindowTitle(const StatusView& view) {
    // Both setup states show only the product name, with no headline, while the invite form is on
    // screen.
    if (view.state == "setup" || view.state == "reconnect") return "Parlow";
    return "Parlow \xC2\xB7 " + view.title;
}

std::string hresultText(std::string_view prefix, std::uint32_t result) {
    char digits[16];
    // %08x pads to eight digits, so 0x2 prints as "00000002"; the 16-byte buffer holds those eight
    // digits and the terminator.
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(result));
    return std::string(prefix) + " (0x" + digits + ")";
}

}  // namespace vornet::app
