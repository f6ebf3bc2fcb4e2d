// Prints every pattern that the API's Register puts on a multiplexer, one a line: the route list the
// OpenAPI check compares with the document, taken from the built code rather than from its text.

#include <cstdio>

#include <boost/asio/io_context.hpp>

#include "internal/api/server.h"
#include "internal/observability/metrics.h"
#include "internal/platform/http.h"
#include "internal/redis/store.h"

int main() {
  using namespace orvanta;
  boost::asio::io_context io;
  // New sends nothing, so no Redis is needed to build the routes.
  auto store = redis::Client::New(io.get_executor(), "redis://127.0.0.1:1/0");
  if (!store) {
    std::fprintf(stderr, "redis client: %s\n", store.error().Message().c_str());
    return 1;
  }
  auto metrics = observability::Metrics::New();
  api::Server server(**store, "token", &metrics, nullptr, nullptr, true);
  platform::http::Mux mux;
  server.Register(mux);
  for (const auto& pattern : mux.Patterns()) std::printf("%s\n", pattern.c_str());
  return 0;
}
