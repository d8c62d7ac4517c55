#pragma once

#include <webkit2/webkit2.h>

#include <span>
#include <string>

#include "app/manifest.hpp"

namespace corvanta::gtk {

// Serves the embedded page files under the page scheme, each with the content security policy
// as a response header. Anything outside the page origin, or not embedded, answers 404.
void register_page_scheme(WebKitWebContext* context, std::span<const EmbeddedFile> files,
                          std::string content_security_policy);

}  // namespace corvanta::gtk
