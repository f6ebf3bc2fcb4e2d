#pragma once

#include <string>
#include <string_view>

#include "internal/platform/http.h"

namespace orvanta::auth {

/// Whether the request carries the WS token: header "X-WS-TOKEN", else query "token", each trimmed and
/// compared in constant time. An empty expected token matches nothing.
bool IsAuthorized(const platform::http::Request& request, std::string_view expectedToken);

/// The first non-empty (trimmed) of: header "X-BRANCH-API-KEY", header "X-QUENDALE-KEY", query
/// "branch_api_key", query "api_key"; or "". Not validated here.
std::string ExtractBranchAPIKey(const platform::http::Request& request);

/// Equal byte for byte, in time that depends on the lengths only, never on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace orvanta::auth
