// orvanta-agent: serves one printer of one branch. It connects to the server's WebSocket endpoint
// and reconnects with a growing delay whenever the connection fails. Without -output it "prints" each
// delivered task to its log and acknowledges it after a short pause (failing a chosen share at
// random). With -output it prints the ticket on a receipt printer, acknowledges what the printer
// says, and reports the printer's condition to the server.

#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include "clients/agent/printer/printer.h"
#include "clients/agent/printer/ticket.h"
#include "clients/agent/session_url.h"
#include "clients/agent/turn.h"

namespace orvanta::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kHandshakeLimit = 45s;
constexpr auto kPrintPause = 400ms;
// A server that goes away (close code 1001) is usually restarting: come back soon, but not the
// whole fleet at one instant.
constexpr auto kGoingAwaySpread = 2000ms;
constexpr std::uint16_t kCloseGoingAway = 1001;
// The printer's condition goes to the server this often, and is asked this often while it is bad.
constexpr auto kReportPeriod = 60s;
constexpr auto kBadPollPeriod = 2s;

constexpr std::string_view kStatusCompleted = "completed";
constexpr std::string_view kStatusFailedRetry = "failed_retry";
constexpr std::string_view kSimulatedFailure = "simulated printer offline";

class Agent {
 public:
  Agent(asio::io_context& io, Options opts, spdlog::logger& log) : io_(io), opts_(std::move(opts)), log_(log) {
    if (!opts_.Output.empty()) {
      // Both were checked with the options.
      printer_.emplace(io_.get_executor(), *printer::ParseOutput(opts_.Output));
      style_.Page = *printer::CodePageByName(opts_.CodePage);
      style_.Beep = opts_.Beep;
      style_.Width = opts_.Paper == 58 ? printer::Paper::k58 : printer::Paper::k80;
      style_.QRAsRaster = opts_.QRRaster;
    }
  }

  /// The logo printed at the top of every ticket (read before the agent starts).
  void SetLogo(ticket::Bitmap logo) { style_.Logo = std::move(logo); }

  /// Sessions and waits until a signal is found; then the shutdown line.
  asio::awaitable<void> Run() {
    auto backoff = kFirstBackoff;
    while (!interrupted_) {
      going_away_ = false;
      if (Status st = co_await runSession(); !st) logf("disconnected: {}", st.error());
      if (going_away_) {
        // The backoff stays as it was.
        asio::steady_timer wait(io_, std::chrono::milliseconds(spread_(jitter_)));
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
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

    if (!printer_) co_return co_await readLoop(conn);
    // The printer's watch runs beside the reading and ends with it.
    using namespace asio::experimental::awaitable_operators;
    last_reported_.reset();
    next_report_ = std::chrono::steady_clock::now();
    auto ended = co_await (readLoop(conn) || watchPrinter(conn));
    co_return std::get<0>(std::move(ended));
  }

  asio::awaitable<Status> readLoop(Connection& conn) {
    for (;;) {
      if (interrupted_) co_return Status{};  // conn closes as it goes out of scope
      std::expected<std::string, std::string> message;
      {
        Waiting w(*this, conn);
        message = co_await conn.Read(std::chrono::seconds(opts_.IdleTimeout));
      }
      if (interrupted_) co_return Status{};
      if (!message) {
        going_away_ = conn.CloseCode() == kCloseGoingAway;
        conn.Abort();  // a status report being written fails at once
        co_return std::unexpected(message.error());
      }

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
    if (!task.BackupFor.empty()) logf(" BACKUP FOR {}", task.BackupFor);
    for (const Item& item : task.Payload.Items) logf(" - {}x {} [{}]", item.Quantity, item.Name, item.Category);
    if (printer_) co_return co_await printTask(conn, task);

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

  // The ticket on paper, and an acknowledgement that says whether it got there.
  asio::awaitable<Status> printTask(Connection& conn, const Task& task) {
    // The layout reads the ticket from the delivery itself, as the server's preview does.
    printer::Ticket ticket = printer::TicketFromTask(task.Data);
    if (ticket.PrinterID.empty()) ticket.PrinterID = opts_.Printer;
    ticket.Time = LocalTime();
    ticket.Reprint = task.Attempts > 1;
    ticket.BackupFor = task.BackupFor;
    printer::Report report;
    {
      auto turn = co_await printer_turn_.Take();
      report = co_await printer_->Print(printer::BuildTicket(ticket, style_));
    }
    noteCheck(report.State);
    const bool printed = report.Written && printer::CanPrint(report.State);
    Ack ack{.TaskID = task.TaskID, .Status = std::string(kStatusCompleted), .Error = {}};
    if (printed) {
      logf("printed task={} on {}", task.TaskID, opts_.Output);
      if (report.State == printer::Condition::kPaperNearEnd) logf("printer: paper near its end ({})", report.Detail);
    } else {
      ack.Status = kStatusFailedRetry;
      ack.Error = printer::ErrorText(report.State);
      logf("not printed task={}: {} ({})", task.TaskID, ack.Error, report.Detail);
    }
    // A failed print is always explained to the server before its acknowledgement.
    if (!printed || last_reported_ != report.State) {
      if (Status st = co_await sendStatus(conn, report); !st) co_return st;
    }
    {
      auto turn = co_await write_turn_.Take();
      if (Status st = co_await conn.Write(EncodeAck(ack)); !st) co_return st;
    }
    logf("ack sent task={} status={}", ack.TaskID, ack.Status);
    co_return Status{};
  }

  // Asks the printer how it is: every 2 s while it cannot print, else once a report is due; reports
  // the condition when it changed and every 60 s. A task's print counts as a check.
  asio::awaitable<void> watchPrinter(Connection& conn) {
    asio::steady_timer wake(io_);
    watch_wake_ = &wake;
    struct Unset {
      asio::steady_timer*& p;
      ~Unset() { p = nullptr; }
    } unset{watch_wake_};
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      auto due = next_report_;
      if (!printer::CanPrint(condition_)) due = std::min(due, last_check_ + kBadPollPeriod);
      if (now < due) {
        wake.expires_at(due);
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));  // or woken early by a task
        continue;
      }
      printer::Report report;
      {
        auto turn = co_await printer_turn_.Take();
        report = co_await printer_->Check();
      }
      noteCheck(report.State);
      if (last_reported_ != report.State || std::chrono::steady_clock::now() >= next_report_) {
        if (Status st = co_await sendStatus(conn, report); !st) logf("status report error: {}", st.error());
      }
    }
  }

  void noteCheck(printer::Condition c) {
    const bool was_bad = !printer::CanPrint(condition_);
    condition_ = c;
    last_check_ = std::chrono::steady_clock::now();
    // A printer that just went bad is asked every 2 s from now on, not at the next report.
    if (!was_bad && !printer::CanPrint(c) && watch_wake_ != nullptr) watch_wake_->cancel();
  }

  asio::awaitable<Status> sendStatus(Connection& conn, const printer::Report& report) {
    // Whatever comes of the write, the next report is due in a full period: a broken connection
    // ends the session anyway.
    last_reported_ = report.State;
    next_report_ = std::chrono::steady_clock::now() + kReportPeriod;
    auto turn = co_await write_turn_.Take();
    co_return co_await conn.Write(EncodePrinterStatus(printer::ConditionName(report.State), report.Detail));
  }

  static std::string LocalTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return std::string(text, n);
  }

  asio::io_context& io_;
  const Options opts_;
  spdlog::logger& log_;
  bool interrupted_ = false;
  Connection* waiting_ = nullptr;
  // Never seeded from the clock: every run draws the same sequence.
  std::mt19937 random_;
  std::uniform_int_distribution<int> draw_{0, 99};
  // The spread of reconnects after a server went away must differ between agents, so it has its own
  // generator, seeded from the system; the failure draws above stay the same in every run.
  std::mt19937 jitter_{std::random_device{}()};
  std::uniform_int_distribution<int> spread_{0, static_cast<int>(kGoingAwaySpread.count())};
  bool going_away_ = false;

  // With -output only.
  std::optional<printer::Printer> printer_;
  printer::TicketStyle style_;
  Turn printer_turn_;
  Turn write_turn_;
  printer::Condition condition_ = printer::Condition::kOk;
  std::optional<printer::Condition> last_reported_;
  std::chrono::steady_clock::time_point next_report_{};
  std::chrono::steady_clock::time_point last_check_{};
  asio::steady_timer* watch_wake_ = nullptr;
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

  Options& opts = std::get<Options>(parsed);
  // A logo that cannot be used stops the agent before it connects, with one line that says why.
  std::optional<ticket::Bitmap> logo;
  if (!opts.Logo.empty()) {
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
