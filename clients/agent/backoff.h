#pragma once

#include <chrono>

namespace orvanta::agent {

/// The first wait before reconnecting.
inline constexpr std::chrono::steady_clock::duration kFirstBackoff = std::chrono::seconds(1);

/// The wait after `current`: doubled while below 10 seconds, so the waits go 1, 2, 4, 8, 16, 16, ...
/// seconds (16, not 10, is the longest).
constexpr std::chrono::steady_clock::duration NextBackoff(std::chrono::steady_clock::duration current) {
  return current < std::chrono::seconds(10) ? current * 2 : current;
}

}  // namespace orvanta::agent
