#pragma once
// The one way a test starts the real server binary and waits until it serves: header-only, for the
// GoogleTest binaries (it reports through the running test).

#include <chrono>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/server_process.h"

namespace orvanta::testing {

/// Starts `binary` with exactly the variables of `env` into `server`, and waits until it logs "orvanta
/// listening" and, when `env` names a numeric PORT, answers GET /health there. When it does not come
/// up within `timeout`, the running test fails with the server's log, and this gives false (the
/// process stays in `server`, for the caller to look at or stop).
[[nodiscard]] inline bool StartServer(std::unique_ptr<ServerProcess>& server, const std::string& binary,
                                      const std::map<std::string, std::string>& env,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  server = std::make_unique<ServerProcess>(binary, env);
  if (!server->WaitForLog("orvanta listening", timeout)) {
    ADD_FAILURE() << "the server did not start listening; its log:\n" << server->RawLog();
    return false;
  }
  auto port = env.find("PORT");
  std::uint16_t n = 0;
  if (port == env.end() ||
      std::from_chars(port->second.data(), port->second.data() + port->second.size(), n).ec != std::errc{}) {
    return true;
  }
  if (!Eventually([&] { return HttpRequest(n, "GET", "/health").has_value(); }, timeout,
                  std::chrono::milliseconds(20))) {
    ADD_FAILURE() << "the server does not answer /health on :" << n << "; its log:\n" << server->RawLog();
    return false;
  }
  return true;
}

}  // namespace orvanta::testing
