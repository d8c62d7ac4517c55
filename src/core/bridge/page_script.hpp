#pragma once

#include <string>
#include <string_view>

namespace corvanta {

// The name of the script message handler the injected object posts to.
inline constexpr const char* kMessageHandler = "corvanta";

// The script injected at document start into the application's own top frame: it defines
// window.__corvanta (invoke, listen, unlisten, appVersion, openUrl) and sends external links
// to the default browser. Every message carries `nonce`, which only this script knows, so a
// frame that did not get the script cannot talk to the bridge.
std::string injected_page_script(std::string_view nonce);

// JavaScript that delivers one event to the page's listeners; name and payload are JSON texts.
std::string event_delivery_script(std::string_view name_json, std::string_view payload_json);

}  // namespace corvanta
