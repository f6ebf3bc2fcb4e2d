#include "internal/auth/auth.h"

#include "internal/platform/strings.h"

namespace orvanta::auth {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Walk the whole of `b` whatever the length of `a`, so the first difference leaks nothing.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < b.size(); ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

bool IsAuthorized(const platform::http::Request& request, std::string_view expectedToken) {
  if (expectedToken.empty()) return false;
  // A wrong header does not stop the query parameter from being tried.
  bool header = ConstantTimeEqual(platform::TrimSpace(request.Headers.Get("X-WS-TOKEN")), expectedToken);
  bool query = ConstantTimeEqual(platform::TrimSpace(request.Query("token")), expectedToken);
  return header || query;
}

std::string ExtractBranchAPIKey(const platform::http::Request& request) {
  for (std::string_view header : {"X-BRANCH-API-KEY", "X-QUENDALE-KEY"}) {
    auto v = platform::TrimSpace(request.Headers.Get(header));
    if (!v.empty()) return std::string(v);
  }
  for (std::string_view key : {"branch_api_key", "api_key"}) {
    std::string raw = request.Query(key);
    auto v = platform::TrimSpace(raw);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

}  // namespace orvanta::auth
