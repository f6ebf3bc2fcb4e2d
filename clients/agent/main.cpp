// orvanta-agent: stands in for one printer of one branch. It connects to the server's WebSocket
// endpoint, "prints" each delivered task to its log, acknowledges it after a short pause (failing a
// chosen share at random) and reconnects with a growing delay whenever the connection fails.

#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "clients/agent/backoff.h"
#include "clients/agent/connection.h"
#include "clients/agent/messages.h"
#include "clients/agent/options.h"
#include "clients/agent/session_url.h"

namespace orvanta::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kHandshakeLimit = 45s;
constexpr auto kPrintPause = 400ms;

constexpr std::string_view kStatusCompleted = "completed";
constexpr std::string_view kStatusFailedRetry = "failed_retry";
constexpr std::string_view kSimulatedFailure = "simulated printer offline";

class Agent {
 public:
  Agent(asio::io_context& io, Options opts, spdlog::logger& log) : io_(io), opts_(std::move(opts)), log_(log) {}

  /// Sessions and waits until a signal is found; then the shutdown line.
  asio::awaitable<void> Run() {
    auto backoff = kFirstBackoff;
    while (!interrupted_) {
      if (Status st = co_await runSession(); !st) logf("disconnected: {}", st.error());
      // The wait runs to its end even when a signal comes in meanwhile, and the delay is never
      // reset, not even after a session that worked.
      asio::steady_timer wait(io_, backoff);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      backoff = NextBackoff(backoff);
    }
    logf("shutdown");
  }

  /// A SIGINT or SIGTERM came in. One is kept; more are dropped. A connection that is opening or
  /// waiting for a message is closed at once rather than at the next message, so an idle agent
  /// stops after its current delay instead of at the server's next ping.
  void Interrupt() {
    interrupted_ = true;
    if (waiting_ != nullptr) waiting_->Abort();
  }

 private:
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    std::string line = fmt::format("[{}] ", opts_.Name);
    fmt::format_to(std::back_inserter(line), f, std::forward<Args>(args)...);
    log_.info(std::string_view(line));
  }

  // Marks the connection whose open or read a signal may cut short, for as long as it waits.
  struct Waiting {
    Waiting(Agent& a, Connection& c) : agent(a) { agent.waiting_ = &c; }
    ~Waiting() { agent.waiting_ = nullptr; }
    Agent& agent;
  };

  asio::awaitable<Status> runSession() {
    auto url = BuildSessionURL(opts_);
    if (!url) co_return std::unexpected(url.error());
    auto proxy = ProxyFor(*url, ProcessEnvironment);
    if (!proxy) co_return std::unexpected(proxy.error());

    Connection conn(io_.get_executor());
    Status opened;
    {
      Waiting w(*this, conn);
      opened = co_await conn.Open(*url, *proxy, kHandshakeLimit);
    }
    if (interrupted_) co_return Status{};  // cut short by a signal: no error to report
    if (!opened) co_return opened;
    logf("connected as printer={} ({})", opts_.Printer, url->Redacted);

    for (;;) {
      if (interrupted_) co_return Status{};  // conn closes as it goes out of scope
      std::expected<std::string, std::string> message;
      {
        Waiting w(*this, conn);
        message = co_await conn.Read();
      }
      if (interrupted_) co_return Status{};
      if (!message) co_return std::unexpected(message.error());

      auto envelope = DecodeEnvelope(*message);
      if (!envelope) continue;
      if (envelope->Type == "job.deliver") {
        auto task = DecodeTask(envelope->Data);
        if (!task) continue;
        if (Status st = co_await handleTask(conn, *task); !st) logf("task processing error: {}", st.error());
      } else if (envelope->Type == "session.ready") {
        logf("session ready");
      }
    }
  }

  asio::awaitable<Status> handleTask(Connection& conn, const Task& task) {
    logf("printing task={} order={} printer={}", task.TaskID, task.Payload.OrderRef, task.PrinterID);
    for (const Item& item : task.Payload.Items) logf(" - {}x {} [{}]", item.Quantity, item.Name, item.Category);

    asio::steady_timer pause(io_, kPrintPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));

    Ack ack{.TaskID = task.TaskID, .Status = std::string(kStatusCompleted), .Error = {}};
    if (opts_.FailRate > 0 && draw_(random_) < opts_.FailRate) {
      ack.Status = kStatusFailedRetry;
      ack.Error = kSimulatedFailure;
    }
    if (Status st = co_await conn.Write(EncodeAck(ack)); !st) co_return st;
    logf("ack sent task={} status={}", ack.TaskID, ack.Status);
    co_return Status{};
  }

  asio::io_context& io_;
  const Options opts_;
  spdlog::logger& log_;
  bool interrupted_ = false;
  Connection* waiting_ = nullptr;
  // Never seeded from the clock: every run draws the same sequence.
  std::mt19937 random_;
  std::uniform_int_distribution<int> draw_{0, 99};
};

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

  asio::io_context io(1);
  // From here on SIGINT and SIGTERM no longer end the process by themselves.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  Agent agent(io, std::get<Options>(std::move(parsed)), log);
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
