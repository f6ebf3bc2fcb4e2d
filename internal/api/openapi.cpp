#include "internal/api/openapi.h"

#include <span>

#include <boost/json/parse.hpp>

#include "internal/api/server.h"
#include "internal/platform/embedded.h"

namespace orvanta::api {

// openapi.json, built in (internal/api/CMakeLists.txt).
std::span<const platform::EmbeddedFile> OpenAPIFiles();

std::string_view OpenAPIDocument() { return platform::FindEmbedded(OpenAPIFiles(), "openapi.json"); }

boost::asio::awaitable<platform::http::Response> ServeOpenAPI(platform::http::Request&) {
  // Parsed once and written through WriteJSON like every other success reply, so it is compact and
  // escaped by the same rules; the file in the repository stays indented for people to read.
  static const boost::json::value document = [] {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(OpenAPIDocument(), ec);
    return ec ? boost::json::value() : parsed;
  }();
  if (document.is_null()) co_return platform::http::TextError(500, "openapi document unavailable");
  co_return WriteJSON(200, document);
}

}  // namespace orvanta::api
