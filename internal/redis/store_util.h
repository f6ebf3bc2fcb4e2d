#pragma once
// Small helpers shared by the store's translation units.

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/time.h"
#include "internal/redis/conn.h"

namespace orvanta::redis::detail {

/// A time as the store writes it: UTC, RFC 3339 with up to nine fractional digits.
inline std::string timeText(const platform::Time& t) { return platform::FormatRFC3339(t.UTC()); }

/// EVAL of a script with its keys and arguments.
inline Command evalCommand(std::string_view script, std::vector<std::string> keys, std::vector<std::string> args) {
  Command cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.emplace_back("EVAL");
  cmd.emplace_back(script);
  cmd.push_back(std::to_string(keys.size()));
  for (auto& k : keys) cmd.push_back(std::move(k));
  for (auto& a : args) cmd.push_back(std::move(a));
  return cmd;
}

}  // namespace orvanta::redis::detail
