#pragma once
// Lua scripts run by Redis: the store's and those of the components built on it. Each script is a
// .lua file of the component that owns its rule (its lua/ folder), built into the binary with its
// includes expanded (cmake/embed.cmake), and run by its SHA-1 (EVALSHA). A server that does not know a
// script (started afresh, or a replica that took over) is given it once with SCRIPT LOAD, not its text
// on every call, and every script is loaded when the server starts.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/embedded.h"
#include "internal/platform/error.h"
#include "internal/redis/conn.h"

namespace orvanta::redis {

/// One script built into the binary. Made once per script, at namespace scope (the scripts made are
/// the ones `LoadScripts` loads); never destroyed before the program ends.
class Script {
 public:
  /// The script `name` (such as "claim.lua") of a component's built-in files; the program stops at
  /// start when it is missing, a build fault.
  Script(std::span<const platform::EmbeddedFile> files, std::string_view name);
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  std::string_view Name() const { return name_; }
  std::string_view Body() const { return body_; }
  /// The SHA-1 in hex, the name Redis knows the script by.
  const std::string& Sha() const { return sha_; }

 private:
  std::string_view name_;
  std::string_view body_;
  std::string sha_;
};

/// Every script of the program (those made so far: all of them, once main runs).
std::vector<const Script*> AllScripts();

/// Runs a script with its keys and arguments. Every key the script touches is in `keys`, or is named
/// by data the script reads under a key prefix that is (see each script's header). A Redis error reply
/// gives an Error with its text, as Pool::Do does. `durability`: see Pool::Do.
boost::asio::awaitable<platform::Result<Reply>> RunScript(Pool& pool, const platform::Context& ctx, const Script& script,
                                                          std::vector<std::string> keys,
                                                          std::vector<std::string> args,
                                                          Durability durability = Durability::kPrimary);

/// Loads every script of the program into the server (SCRIPT LOAD, one round trip), so that the first
/// calls find them there. While one load runs on a pool, other callers wait for it (up to a few
/// seconds) instead of loading again.
boost::asio::awaitable<platform::Status> LoadScripts(Pool& pool, const platform::Context& ctx);

}  // namespace orvanta::redis
