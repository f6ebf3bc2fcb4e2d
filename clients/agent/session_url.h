#pragma once

// Where a session connects: the -server URL with the agent's identifiers and credential in its
// query, the form of it that may be logged, and the proxy (if any) that the environment names for it.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clients/agent/options.h"

namespace orvanta::agent {

/// The URL of one session, taken apart for dialling.
struct SessionURL {
  bool Secure = false;        // "wss"
  std::string Host;           // name or address to connect to (an IPv6 address without brackets)
  std::string Port;           // the URL's port, else 80 for ws and 443 for wss
  std::string HostHeader;     // host and port as the URL writes them
  std::string Target;         // path and query of the upgrade request
  std::string Authorization;  // "Basic ..." from the URL's user part; empty without one
  std::string Text;           // the whole URL
  std::string Redacted;       // the URL with "xxxxx" for the token, the branch key and any password
};

/// The -server URL with "restaurant_id" and "branch_id" (when not empty), "printer_id" and either
/// "branch_api_key" or "token" set in its query; other parameters stay. The query is written with its
/// keys in ascending order and its values form-encoded.
std::expected<SessionURL, std::string> BuildSessionURL(const Options& opts);

/// An HTTP proxy that tunnels connections with CONNECT.
struct ProxyURL {
  std::string Host;
  std::string Port;                // 80 unless the URL names one
  std::string Authorization;       // "Basic ..." from the proxy URL's user part; empty without one
  std::string Redacted;            // host and port, for messages
};

/// Reads one environment variable; empty when it is not set.
using Environment = std::function<std::string(const char* name)>;

/// The process's environment.
std::string ProcessEnvironment(const char* name);

/// The proxy for `url`: HTTPS_PROXY (or https_proxy) for wss, HTTP_PROXY (or http_proxy) for ws,
/// unless NO_PROXY (or no_proxy) covers the host; nullopt for a direct connection.
std::expected<std::optional<ProxyURL>, std::string> ProxyFor(const SessionURL& url, const Environment& env);

/// `value` percent-encoded as a form value: letters, digits and "-_.~" kept, blank as "+".
std::string FormEncode(std::string_view value);

/// Standard base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace orvanta::agent
