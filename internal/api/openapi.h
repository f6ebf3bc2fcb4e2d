#pragma once
// The OpenAPI description of this API (openapi.json at the repository root), built into the binary.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/http.h"

namespace orvanta::api {

/// The document's bytes as built in.
std::string_view OpenAPIDocument();

/// GET /openapi.json: the document as a JSON success reply, or 500 when the built-in bytes do not parse.
boost::asio::awaitable<platform::http::Response> ServeOpenAPI(platform::http::Request& request);

}  // namespace orvanta::api
