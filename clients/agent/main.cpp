// orvanta-agent: serves one printer of one branch. It connects to the server's WebSocket endpoint
// and reconnects with a growing delay whenever the connection fails. Without -output it "prints" each
// delivered task to its log and acknowledges it after a short pause (failing a chosen share at
// random). With -output it prints the ticket on a receipt printer, at most once (its ledger remembers
// what it printed), acknowledges what the printer says, and reports the printer's condition to the
// server. The work is the Agent's (agent.h); this file reads the options and runs it until a signal.

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "clients/agent/agent.h"
#include "clients/agent/options.h"
#include "ticket/png.h"

namespace orvanta::agent {
namespace {

namespace asio = boost::asio;

std::string_view ProgramName(const char* argv0) {
  std::string_view name = argv0 == nullptr ? "orvanta-agent" : argv0;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name.empty() ? "orvanta-agent" : name;
}

int Main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = ParseOptions(ProgramName(argc > 0 ? argv[0] : nullptr), args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
    return exit->status;
  }

  auto sink = std::make_shared<spdlog::sinks::stderr_sink_st>();
  spdlog::logger log("agent", std::move(sink));
  log.set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
  log.flush_on(spdlog::level::trace);

  // A logo that cannot be used stops the agent before it connects, with one line that says why.
  std::optional<ticket::Bitmap> logo;
  if (const Options& opts = std::get<Options>(parsed); !opts.Logo.empty()) {
    auto loaded = ticket::LoadLogo(opts.Logo, opts.Paper == 58 ? ticket::Paper::k58 : ticket::Paper::k80);
    if (!loaded) {
      std::fprintf(stderr, "invalid value \"%s\" for option -logo: %s\n", opts.Logo.c_str(), loaded.error().c_str());
      return 2;
    }
    logo = std::move(*loaded);
  }

  asio::io_context io(1);
  // From here on SIGINT and SIGTERM no longer end the process by themselves.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  Agent agent(io, std::get<Options>(std::move(parsed)), log);
  if (logo) agent.SetLogo(std::move(*logo));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          agent.Interrupt();
        }
      },
      asio::detached);
  asio::co_spawn(io, agent.Run(), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);  // a fault, not a way to stop: let it end the process loudly
    io.stop();
  });
  io.run();
  return 0;
}

}  // namespace
}  // namespace orvanta::agent

int main(int argc, char** argv) { return orvanta::agent::Main(argc, argv); }
