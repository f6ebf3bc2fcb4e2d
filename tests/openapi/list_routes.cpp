// Prints every pattern that the API's Register puts on a multiplexer, one a line: the route list the
// OpenAPI check compares with the document, taken from the built code rather than from its text.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/api/server.h"
#include "internal/api/store.h"
#include "internal/observability/metrics.h"
#include "internal/platform/http.h"

namespace {

using namespace orvanta;

// Registering the routes reaches no store: every operation refuses.
class NoStore final : public api::Store {
 public:
  // Every override is a coroutine because of its co_return, so calling one only builds the
  // awaitable; Refuse runs once that is awaited. A plain return of the error would not convert to
  // the awaitable type.
  boost::asio::awaitable<platform::Status> Ping(const platform::Context&) override { co_return Refuse(); }
  boost::asio::awaitable<platform::Status> RegisterPrinter(const platform::Context&,
                                                           types::PrinterRegistration) override {
    co_return Refuse();
  }
  boost::asio::awaitable<platform::Result<std::vector<types::Printer>>> ListPrinters(const platform::Context&,
                                                                                    std::string,
                                                                                    std::string) override {
    co_return Refuse();
  }
  // The pointer to the optional is neither read nor written, so whatever the caller had there
  // stays as it was.
  boost::asio::awaitable<platform::Result<types::JobDetails>> CreateJob(const platform::Context&,
                                                                        types::CreatePrinterJobRequest,
                                                                        std::optional<types::JobDetails>*) override {
    co_return Refuse();
  }
  boost::asio::awaitable<platform::Result<types::JobDetails>> GetJobDetails(const platform::Context&,
                                                                            std::string) override {
    co_return Refuse();
  }
  boost::asio::awaitable<platform::Result<std::vector<types::PrinterJob>>> SearchJobsByOrderRef(
      const platform::Context&, std::string, std::string, std::string, std::int64_t) override {
    co_return Refuse();
  }
  boost::asio::awaitable<platform::Result<std::vector<types::DLQEntry>>> ListDLQ(const platform::Context&,
                                                                                std::string, std::string,
                                                                                std::int64_t) override {
    co_return Refuse();
  }
  boost::asio::awaitable<platform::Result<types::ReplayResult>> ReplayFailedTasksByJob(
      const platform::Context&, std::string, std::optional<platform::Time>) override {
    co_return Refuse();
  }

 private:
  // One helper serves both return shapes, since std::unexpected carries only the error and
  // converts to a Status as well as to a Result of whatever value type the operation declares.
  static std::unexpected<platform::Error> Refuse() { return platform::Fail(std::string("no store")); }
};

}  // namespace

int main() {
  // Locals are destroyed in reverse order, so the store and the metrics, declared before the
  // server that is handed them, outlive it.
  NoStore store;
  auto metrics = observability::Metrics::New();
  api::Server server(store, "token", &metrics, nullptr, nullptr, true);
  platform::http::Mux mux;
  // Has to run before the loop below, which reads the patterns back from this same mux.
  server.Register(mux);
  // The pattern is passed as an argument, not as the format, so a percent sign in it prints
  // unchanged.
  for (const auto& pattern : mux.Patterns()) std::printf("%s\n", pattern.c_str());
  // The status is 0 even when the loop printed nothing, so an empty list shows only in the output.
  return 0;
}
