#pragma once
// The one place that decides for which restaurant and branch a request may act: the HTTP API and the
// agents' "/ws" endpoint both ask a ScopeResolver, so a branch API key is checked the same way, with
// the same deadline, on every route.

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"

namespace orvanta::auth {

/// How long a branch API key may take to check. A key the order database cannot check in this time is
/// answered "retry later", never left waiting for a database that stalls.
inline constexpr std::chrono::seconds kKeyCheckDeadline{3};

/// Turns a branch API key into the restaurant ID and branch ID (first and second) that own it.
class BranchKeyResolver {
 public:
  virtual ~BranchKeyResolver() = default;

  /// Any error leaves the key unresolved.
  virtual boost::asio::awaitable<platform::Result<std::pair<std::string, std::string>>>
  ResolveBranchByAPIKeyString(const platform::Context& ctx, std::string apiKey) = 0;
};

/// The restaurant and branch a request may act for.
struct Scope {
  std::string RestaurantID;
  std::string BranchID;
  bool Authorized = false;
  /// The branch API key could not be checked in time (the order database stalled): no verdict on it.
  bool Unavailable = false;
  /// Authorised by the WS token, which names any restaurant and branch; the IDs are the request's own.
  bool ByToken = false;
};

/// Checks a request's credentials against the WS token and, failing that, its branch API key.
class ScopeResolver {
 public:
  /// `keys` is null when the server runs without the order database: then branch API keys are refused.
  ScopeResolver(std::string wsToken, BranchKeyResolver* keys);

  /// The WS token authorises the given IDs (trimmed) as they are, even empty ones. Otherwise the branch
  /// API key must map, within kKeyCheckDeadline, to the given IDs (compared trimmed, byte for byte); an ID
  /// left empty is taken from the key. Refusals carry empty IDs.
  boost::asio::awaitable<Scope> Resolve(const platform::http::Request& request, std::string_view restaurantID,
                                        std::string_view branchID) const;

 private:
  std::string wsToken_;
  BranchKeyResolver* keys_;
};

/// The reply to a store or order database that could not answer in time: 503 "store unavailable, retry
/// later" with "Retry-After: 1".
platform::http::Response StoreUnavailable();

/// True when `error` is a deadline or a cancellation: the operation was given up, not refused.
bool GaveUp(const platform::Error& error);

}  // namespace orvanta::auth
