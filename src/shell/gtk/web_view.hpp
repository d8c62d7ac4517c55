#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <span>
#include <string>

#include "app/manifest.hpp"
#include "bridge/page_channel.hpp"

namespace corvanta::gtk {

struct WebViewOptions {
  std::span<const EmbeddedFile> page;
  std::string content_security_policy;
  // Driven by WebKitWebDriver: the view is handed to the automation session, and the session
  // closing it quits the application.
  bool automation = false;
  std::function<void()> on_automation_close;
};

// The web view of the application's page: its own website data in private folders, the page
// scheme, the channel's script injected into the top frame of the page origin and its messages
// handed to `channel` (which must outlive the view), and navigation kept on the page. Answers
// why it could not be made (its data folders cannot be created).
std::expected<WebKitWebView*, std::string> create_web_view(PageChannel& channel,
                                                           const WebViewOptions& options);

}  // namespace corvanta::gtk
