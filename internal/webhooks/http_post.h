#pragma once
// One POST to a webhook endpoint over a fresh connection, within a deadline: plain TCP for http, TLS
// with the system's CA store and host-name verification for https.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/platform/error.h"
#include "internal/webhooks/event.h"

namespace boost::asio::ssl {
class context;
}

namespace orvanta::webhooks {

/// Sends `body` as a POST with the given extra headers; the reply's status code, or the error of
/// the connection, the handshake or the deadline ("timed out").
boost::asio::awaitable<platform::Result<int>> Post(boost::asio::any_io_executor executor,
                                                   boost::asio::ssl::context& tls, const Target& target,
                                                   std::string body,
                                                   std::vector<std::pair<std::string, std::string>> headers,
                                                   std::chrono::milliseconds deadline);

}  // namespace orvanta::webhooks
