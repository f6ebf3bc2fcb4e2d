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

/// A Lua script and its SHA-1 in hex, the name Redis knows it by.
struct Script {
  explicit Script(std::string_view text);
  std::string_view Body;
  std::string Sha;
};

/// What follows the script in EVAL / EVALSHA: the number of keys, the keys, the arguments.
inline Command scriptArgs(std::vector<std::string> keys, std::vector<std::string> args) {
  Command cmd;
  cmd.reserve(1 + keys.size() + args.size());
  cmd.push_back(std::to_string(keys.size()));
  for (auto& k : keys) cmd.push_back(std::move(k));
  for (auto& a : args) cmd.push_back(std::move(a));
  return cmd;
}

}  // namespace orvanta::redis::detail
