#pragma once

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace orvanta::ws {

/// Lets an agent connect with its branch's API key: resolves the key to the restaurant ID and branch ID
/// (first and second) that own it.
class BranchContextResolver {
 public:
  virtual ~BranchContextResolver() = default;

  /// Any error leaves the connect request unauthorised.
  virtual boost::asio::awaitable<platform::Result<std::pair<std::string, std::string>>>
  ResolveBranchByAPIKeyString(const platform::Context& ctx, std::string apiKey) = 0;
};

}  // namespace orvanta::ws
