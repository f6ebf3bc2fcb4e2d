// Request paths through percent-decoding, cleaning and the multiplexer. Cleaning gives a rooted path
// that cleans to itself; a redirect points at a clean path that is served without another redirect;
// a request is routed to the longest registered pattern that matches it, or gets 404.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz/check.h"
#include "internal/platform/http.h"

namespace {

using namespace orvanta;
using platform::http::Request;
using platform::http::Response;
using fuzz::Check;

// The API's own patterns, and a few that nest inside one another.
const std::vector<std::string> kPatterns = {"/health", "/ready",    "/metrics", "/v1/printers", "/v1/jobs",
                                            "/v1/jobs/", "/v1/dlq", "/ws",      "/a/",          "/a/b/",
                                            "/a/b/c"};

struct Fixture {
  Fixture() {
    for (const std::string& p : kPatterns) {
      mux.Handle(p, [p](Request&) -> boost::asio::awaitable<Response> {
        Response r;
        r.Body = p;
        co_return r;
      });
    }
  }
  Response Serve(Request& request) {
    Response out;
    boost::asio::co_spawn(io, mux.Serve(request), [&](std::exception_ptr e, Response r) {
      Check(e == nullptr, "the multiplexer threw", request.Path);
      out = std::move(r);
    });
    io.restart();
    io.run();
    return out;
  }
  boost::asio::io_context io;
  platform::http::Mux mux;
};

// The pattern that must serve a clean path: the exact one, else the longest subtree that holds it.
std::string Expected(std::string_view path) {
  std::string best;
  for (const std::string& p : kPatterns) {
    const bool matches = p.back() == '/' ? path.starts_with(p) : path == p;
    if (matches && (best.empty() || p.back() != '/' || (best.back() == '/' && p.size() > best.size()))) best = p;
  }
  return best;
}

void CheckClean(std::string_view path) {
  const std::string clean = platform::http::CleanPath(path);
  Check(!clean.empty() && clean.front() == '/', "a cleaned path is not rooted", path, clean);
  Check(platform::http::CleanPath(clean) == clean, "cleaning a clean path changes it", path, clean);
  Check(clean.find("//") == std::string::npos, "a cleaned path holds an empty segment", path, clean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  CheckClean(target);

  const std::size_t q = target.find('?');
  auto path = platform::http::DecodePath(target.substr(0, q));
  if (!path || path->empty() || path->front() != '/') return 0;
  CheckClean(*path);

  Request request;
  request.Method = "GET";
  request.Target = std::string(target);
  request.Path = *path;
  request.RawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  (void)request.QueryValues("status");
  (void)request.Query(request.RawQuery.substr(0, request.RawQuery.find('=')));

  Response response = fixture.Serve(request);
  if (response.Status == 301) {
    // The query goes out as the client sent it (the request parser admits no line break in a
    // target); the path is the multiplexer's own writing and must be plain.
    const std::string_view location = response.Headers.Get("Location");
    const std::string_view locationPath = location.substr(0, location.find('?'));
    for (const char c : locationPath) {
      Check(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f,
            "a Location path holds a blank, a control character or a byte beyond ASCII", location);
    }
    auto followed = platform::http::DecodePath(locationPath);
    Check(followed.has_value(), "a Location path does not decode", location);
    Check(*followed == platform::http::CleanPath(*path), "a redirect points elsewhere than the clean path", *path,
          location);
    Request again;
    again.Method = "GET";
    again.Path = *followed;
    Response second = fixture.Serve(again);
    Check(second.Status != 301, "a redirect leads to another redirect", *path, location);
    return 0;
  }
  Check(platform::http::CleanPath(*path) == *path, "an unclean path was served without a redirect", *path);
  const std::string expected = Expected(*path);
  if (expected.empty()) {
    Check(response.Status == 404, "an unregistered path was not answered 404", *path, response.Body);
  } else {
    Check(response.Status == 200 && response.Body == expected, "a path went to the wrong handler", *path,
          response.Body);
  }
  return 0;
}
