/*
 * Answers requests for the web console from files built into the binary. Register binds one
 * handler to both the bare path and the prefix; it calls Serve, which reduces the path to a file
 * name and looks that up in the table from Assets. Each reply, errors included, passes through
 * SetSecurityHeaders.
 */
#include "internal/console/console.h"

#include <algorithm>
#include <vector>

#include "internal/platform/embedded.h"

namespace orvanta::console {

// The files of web/console, built in (internal/console/CMakeLists.txt).
std::span<const platform::EmbeddedFile> ConsoleFiles();

namespace {

// Suffixes match case-sensitively, and "nosniff" keeps browsers from guessing, so a new kind of
// file needs its own line here.
std::string_view ContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

constexpr std::string_view kPrefix = "/console/";
constexpr std::string_view kIndex = "index.html";

void SetSecurityHeaders(platform::http::Response& r) {
  r.Headers.Set("Content-Security-Policy", kContentSecurityPolicy);
  r.Headers.Set("X-Content-Type-Options", "nosniff");
  r.Headers.Set("X-Frame-Options", "DENY");
  r.Headers.Set("Referrer-Policy", "no-referrer");
  // The files change with the binary, and there are three small ones: always ask again.
  r.Headers.Set("Cache-Control", "no-cache");
}

}  // namespace

std::span<const Asset> Assets() {
  // Built on the first call, once even with several threads, and not changed after, so the
  // returned span stays valid.
  static const std::vector<Asset> assets = [] {
    std::vector<Asset> out;
    for (const platform::EmbeddedFile& f : ConsoleFiles()) out.push_back({f.Name, ContentType(f.Name), f.Bytes});
    return out;
  }();
  return assets;
}

platform::http::Response Serve(const platform::http::Request& request) {
  platform::http::Response r;
  if (request.Method != "GET" && request.Method != "HEAD") {
    r = platform::http::TextError(405, "method not allowed");
    r.Headers.Set("Allow", "GET, HEAD");
    SetSecurityHeaders(r);
    return r;
  }
  std::string_view name = request.Path;
  // "/console" lacks the final slash and becomes empty, hence index.html; "/console/app.js"
  // becomes "app.js", which must equal an asset's name exactly.
  name = name.starts_with(kPrefix) ? name.substr(kPrefix.size()) : std::string_view();
  if (name.empty()) name = kIndex;
  auto assets = Assets();
  auto it = std::ranges::find(assets, name, &Asset::Name);
  if (it == assets.end()) {
    r = platform::http::TextError(404, "404 page not found");
  } else {
    r.Status = 200;
    r.Headers.Set("Content-Type", it->ContentType);
    // HEAD gets the same status and type, with the body left empty.
    if (request.Method == "GET") r.Body = std::string(it->Body);
  }
  // Comes last because assigning TextError's result replaces the whole response, headers included.
  SetSecurityHeaders(r);
  return r;
}

void Register(platform::http::Mux& mux) {
  platform::http::Handler handler = [](platform::http::Request& r) -> boost::asio::awaitable<platform::http::Response> {
    co_return Serve(r);
  };
  mux.Handle("/console", handler);
  mux.Handle(std::string(kPrefix), handler);
}

}  // namespace orvanta::console
