#include "internal/auth/scope.h"

#include "internal/auth/auth.h"
#include "internal/platform/strings.h"

namespace orvanta::auth {

namespace asio = boost::asio;

ScopeResolver::ScopeResolver(std::string wsToken, BranchKeyResolver* keys)
    : wsToken_(std::move(wsToken)), keys_(keys) {}

asio::awaitable<Scope> ScopeResolver::Resolve(const platform::http::Request& request, std::string_view restaurantID,
                                              std::string_view branchID) const {
  std::string restaurant(platform::TrimSpace(restaurantID));
  std::string branch(platform::TrimSpace(branchID));
  if (IsAuthorized(request, wsToken_)) {
    // The token's holder may act for any branch; a key it also carries is not looked at.
    co_return Scope{.RestaurantID = std::move(restaurant), .BranchID = std::move(branch), .Authorized = true,
                    .ByToken = true};
  }
  std::string apiKey = ExtractBranchAPIKey(request);
  if (apiKey.empty() || keys_ == nullptr) co_return Scope{};
  auto ctx = platform::WithTimeout(request.Context, kKeyCheckDeadline);
  auto resolved = co_await keys_->ResolveBranchByAPIKeyString(ctx, std::move(apiKey));
  if (!resolved) {
    // An unknown key is refused; a database that did not answer in time is no verdict on the key.
    Scope refused;
    refused.Unavailable = GaveUp(resolved.error());
    co_return refused;
  }
  auto& [resolvedRestaurant, resolvedBranch] = *resolved;
  if (!restaurant.empty() && restaurant != resolvedRestaurant) co_return Scope{};
  if (!branch.empty() && branch != resolvedBranch) co_return Scope{};
  co_return Scope{.RestaurantID = std::move(resolvedRestaurant), .BranchID = std::move(resolvedBranch),
                  .Authorized = true};
}

platform::http::Response StoreUnavailable() {
  platform::http::Response r = platform::http::TextError(503, "store unavailable, retry later");
  r.Headers.Set("Retry-After", "1");
  return r;
}

bool GaveUp(const platform::Error& error) {
  return error.Is(platform::kDeadlineExceeded) || error.Is(platform::kCanceled);
}

}  // namespace orvanta::auth
