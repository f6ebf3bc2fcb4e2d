#include "internal/api/openapi.h"

#include <cstddef>

#include <boost/json/parse.hpp>

#include "internal/api/server.h"

namespace orvanta::api {

// Written by embed_file.cmake from openapi.json at build time.
extern const unsigned char kOpenAPIDocument[];
extern const std::size_t kOpenAPIDocumentSize;

std::string_view OpenAPIDocument() {
  return {reinterpret_cast<const char*>(kOpenAPIDocument), kOpenAPIDocumentSize};
}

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
