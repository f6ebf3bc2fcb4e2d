#pragma once
// HTTP requests, replies, handlers and the path multiplexer. The listener that serves them lives in
// http_server.h; handlers never see Beast.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"

namespace orvanta::platform::http {

/// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  /// The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  /// Replaces every value of `name` with one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class StreamHandover;

/// One request as the handler sees it.
struct Request {
  std::string Method;
  std::string Target;  // as sent: path and query, undecoded
  std::string Path;    // percent-decoded path
  std::string RawQuery;
  http::Headers Headers;
  std::string Body;
  std::string RemoteAddress;
  /// The request's context: handlers derive their deadlines from it.
  platform::Context Context = platform::Context::Background();
  /// The connection, for handlers that take it over (the WebSocket upgrade), valid during the handler.
  StreamHandover* Handover = nullptr;

  /// The decoded values of a query key, in order.
  std::vector<std::string> QueryValues(std::string_view key) const;
  /// The first decoded value of a query key, or "".
  std::string Query(std::string_view key) const;
};

/// A complete reply.
struct Response {
  int Status = 200;
  http::Headers Headers;
  std::string Body;
  /// Set when the handler took the connection over; the server then writes nothing and forgets it.
  bool Hijacked = false;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

/// The plain-text error reply: the message and a newline, "text/plain; charset=utf-8", "nosniff".
Response TextError(int status, std::string_view message);

/// Routes requests by path: a pattern without a trailing "/" matches that path exactly, one with a
/// trailing "/" matches every path beneath it; the longest matching pattern wins. Paths not in clean
/// form are redirected (301) to their clean form; unmatched paths get 404 "404 page not found".
class Mux {
 public:
  /// Registers `handler` for `pattern`; a pattern registered twice keeps the last handler.
  void Handle(std::string pattern, Handler handler);
  /// Routes one request.
  boost::asio::awaitable<Response> Serve(Request& request) const;
  /// The handler that would serve `path`, or null.
  const Handler* Match(std::string_view path) const;
  /// Every registered pattern, exact and subtree (ending in "/"), sorted: what the router knows.
  std::vector<std::string> Patterns() const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  std::vector<std::pair<std::string, Handler>> subtrees_;  // longest first
};

/// Lexically cleans a slash-separated path: one slash between segments, no "." segments, ".."
/// removed with the segment before it, rooted, and a trailing slash kept where one was given.
std::string CleanPath(std::string_view path);

/// Percent-decodes a path; nullopt for a malformed escape.
std::optional<std::string> DecodePath(std::string_view raw);

}  // namespace orvanta::platform::http
