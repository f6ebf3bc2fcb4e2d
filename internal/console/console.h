#pragma once
// The operator console: static pages (web/console) built into the binary and served under /console.
// The pages use only the public API with the operator's own credential, so the console can do nothing
// that credential cannot.

#include <span>
#include <string_view>

#include "internal/platform/http.h"

namespace orvanta::console {

/// One file of the console as built into the binary.
struct Asset {
  std::string_view Name;  // file name under web/console, such as "console.js"
  std::string_view ContentType;
  std::string_view Body;
};

/// Every file of the console (generated at build time from web/console).
std::span<const Asset> Assets();

/// The Content-Security-Policy of every console reply: the server's own scripts, styles and API only.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

/// The reply for a path at or beneath /console: "/console" and "/console/" give the page.
platform::http::Response Serve(const platform::http::Request& request);

/// Registers "/console" and everything beneath it.
void Register(platform::http::Mux& mux);

}  // namespace orvanta::console
