#include "clients/agent/agent.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "clients/agent/backoff.h"
#include "clients/agent/connection.h"
#include "clients/agent/delivery.h"
#include "clients/agent/ledger/ledger.h"
#include "clients/agent/messages.h"
#include "clients/agent/printer/printer.h"
#include "clients/agent/printer/ticket.h"
#include "clients/agent/session_url.h"
#include "clients/agent/turn.h"

namespace orvanta::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kHandshakeLimit = 45s;
constexpr auto kPrintPause = 400ms;
// A server that goes away (close code 1001) is usually restarting: come back soon, but not the
// whole fleet at one instant.
constexpr auto kGoingAwaySpread = 2000ms;
constexpr std::uint16_t kCloseGoingAway = 1001;
// The printer's condition goes to the server this often, and is asked this often while it is bad.
constexpr auto kReportPeriod = 60s;
constexpr auto kBadPollPeriod = 2s;
// How long a printer that can print gets to answer the probe for confirmations.
constexpr auto kProbeWait = 1s;
// After a signal, how long a write under way may take before the connection is closed under it.
constexpr auto kLastWord = 700ms;

constexpr std::string_view kSimulatedFailure = "simulated printer offline";

std::string LocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return std::string(text, n);
}

std::uint32_t Round(std::int64_t replays) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(replays, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

struct Agent::Impl {
  Impl(asio::io_context& io, Options opts, spdlog::logger& log) : io_(io), opts_(std::move(opts)), log_(log) {
    if (!opts_.Output.empty()) {
      // Both were checked with the options.
      printer_.emplace(io_.get_executor(), *printer::ParseOutput(opts_.Output));
      style_.Page = *printer::CodePageByName(opts_.CodePage);
      style_.Beep = opts_.Beep;
      style_.Width = opts_.Paper == 58 ? printer::Paper::k58 : printer::Paper::k80;
      style_.QRAsRaster = opts_.QRRaster;
    }
  }

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    std::string line = fmt::format("[{}] ", opts_.Name);
    fmt::format_to(std::back_inserter(line), f, std::forward<Args>(args)...);
    log_.info(std::string_view(line));
  }

  asio::awaitable<void> Run() {
    if (printer_) openLedger();
    auto backoff = kFirstBackoff;
    while (!interrupted_) {
      going_away_ = false;
      if (Status st = co_await runSession(); !st) logf("disconnected: {}", st.error());
      if (interrupted_) break;
      if (going_away_) {
        co_await sleep(std::chrono::milliseconds(spread_(jitter_)));  // the backoff stays as it was
        continue;
      }
      // The delay is never reset, not even after a session that worked.
      co_await sleep(backoff);
      backoff = NextBackoff(backoff);
    }
    logf("shutdown");
  }

  void Interrupt() {
    interrupted_ = true;
    if (waiting_ != nullptr) waiting_->Abort();
    if (sleeping_ != nullptr) sleeping_->cancel();
    if (printer_) printer_->Stop();
    // An acknowledgement or a report being written gets a moment to go out; a server that does not
    // read them does not keep the agent.
    last_word_.expires_after(kLastWord);
    last_word_.async_wait([this](boost::system::error_code ec) {
      if (!ec && session_ != nullptr) session_->Abort();
    });
  }

  // The ledger only matters where tickets reach paper. One that cannot be opened leaves the agent
  // printing without one: it then cannot tell a redelivery from a first delivery, and says so with
  // the banner.
  void openLedger() {
    const std::string path = opts_.Ledger.empty() ? ledger::DefaultPath(opts_.Name) : opts_.Ledger;
    auto opened = ledger::Ledger::Open(path, ledger::Clock::now());
    if (!opened) {
      logf("ledger: {}; printing without one", opened.error());
      return;
    }
    if (!opened->SetAside.empty()) logf("{}", opened->SetAside);
    ledger_.emplace(std::move(opened->Book));
  }

  asio::awaitable<void> sleep(SteadyClock::duration d) {
    asio::steady_timer wait(io_, d);
    sleeping_ = &wait;
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    sleeping_ = nullptr;
  }

  // Marks the connection whose open or read a signal may cut short, for as long as it waits.
  struct Waiting {
    Waiting(Impl& a, Connection& c) : agent(a) { agent.waiting_ = &c; }
    ~Waiting() { agent.waiting_ = nullptr; }
    Impl& agent;
  };

  asio::awaitable<Status> runSession() {
    auto url = BuildSessionURL(opts_);
    if (!url) co_return std::unexpected(url.error());
    auto proxy = ProxyFor(*url, ProcessEnvironment);
    if (!proxy) co_return std::unexpected(proxy.error());

    Connection conn(io_.get_executor());
    session_ = &conn;
    struct Unset {
      Connection*& p;
      ~Unset() { p = nullptr; }
    } unset{session_};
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
    confirms_.reset();  // asked again on each connection
    next_report_ = SteadyClock::now();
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
        const std::uint16_t code = conn.CloseCode();
        going_away_ = code == kCloseGoingAway;
        conn.Abort();  // a status report being written fails at once
        // A close with a reason (a newer connection took this one's place, for one) says why.
        if (std::string reason = conn.CloseReason(); code != 0 && !reason.empty()) {
          co_return std::unexpected(fmt::format("closed by the server ({}): {}", code, reason));
        }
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
    if (printer_) co_return co_await printTask(conn, task);
    logDelivery(task);

    asio::steady_timer pause(io_, kPrintPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));

    Ack ack{.TaskID = task.TaskID, .Status = std::string(kStatusCompleted), .Error = {}};
    if (opts_.FailRate > 0 && draw_(random_) < opts_.FailRate) {
      ack.Status = kStatusFailedRetry;
      ack.Error = kSimulatedFailure;
    }
    co_return co_await sendAck(conn, ack);
  }

  void logDelivery(const Task& task) {
    logf("printing task={} order={} printer={}", task.TaskID, task.Payload.OrderRef, task.PrinterID);
    if (!task.BackupFor.empty()) logf(" BACKUP FOR {}", task.BackupFor);
    for (const Item& item : task.Payload.Items) logf(" - {}x {} [{}]", item.Quantity, item.Name, item.Category);
  }

  asio::awaitable<Status> sendAck(Connection& conn, const Ack& ack) {
    {
      auto turn = co_await write_turn_.Take();
      if (Status st = co_await conn.Write(EncodeAck(ack)); !st) co_return st;
    }
    logf("ack sent task={} status={}", ack.TaskID, ack.Status);
    co_return Status{};
  }

  // The ticket on paper at most once per replay round, and an acknowledgement that says whether it
  // got there. The ledger's record is synced before the acknowledgement leaves.
  asio::awaitable<Status> printTask(Connection& conn, const Task& task) {
    const auto now = ledger::Clock::now();
    const bool tracked = ledger_.has_value() && !task.TaskID.empty();
    std::optional<ledger::Record> known;
    if (tracked) known = ledger_->Find(task.TaskID, now);
    const bool complete = tracked && !ledger_failed_ && ledger_->Complete(now);
    const Plan plan = PlanDelivery(task.Attempts, Round(task.Replays), known, complete);
    if (plan.AlreadyPrinted) {
      logf("already printed task={}, acknowledged again", task.TaskID);
      // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
      const Ack again{.TaskID = task.TaskID, .Status = std::string(kStatusCompleted), .Error = {}};
      co_return co_await sendAck(conn, again);
    }
    logDelivery(task);

    std::optional<SteadyClock::duration> wait;
    if (opts_.Confirm == "on" || (opts_.Confirm == "auto" && confirms_ == true)) wait = ConfirmWait(task.LeasedUntil, now);
    printer::Report report;
    {
      auto turn = co_await printer_turn_.Take();
      report = co_await printer_->Print(BuildTicket(task, plan.Reprint), wait);
    }
    noteCheck(report);
    const Verdict verdict = Judge(report);
    if (verdict.Recorded && tracked) {
      if (auto noted = ledger_->Note(task.TaskID, Round(task.Replays), *verdict.Recorded, ledger::Clock::now()); !noted) {
        // The ticket is out whatever the file says; from now on the agent cannot vouch for what it
        // printed before.
        logf("ledger: {}", noted.error());
        ledger_failed_ = true;
      }
    }
    const bool printed = verdict.Status == kStatusCompleted;
    if (printed) {
      logf("printed task={} on {}", task.TaskID, opts_.Output);
      if (report.State == printer::Condition::kPaperNearEnd) logf("printer: paper near its end ({})", report.Detail);
    } else {
      logf("not printed task={}: {} ({})", task.TaskID, verdict.Error, report.Detail);
    }
    // A failed print is always explained to the server before its acknowledgement.
    if (!printed || last_reported_ != report.State) {
      if (Status st = co_await sendStatus(conn, report); !st) co_return st;
    }
    const Ack ack{.TaskID = task.TaskID, .Status = std::string(verdict.Status), .Error = verdict.Error};
    co_return co_await sendAck(conn, ack);
  }

  std::string BuildTicket(const Task& task, bool reprint) const {
    // The layout reads the ticket from the delivery itself (modifiers, notes, the QR code, an
    // order-database row's own payload), as the server's preview does.
    printer::Ticket ticket = printer::TicketFromTask(task.Data);
    ticket.PrinterID = task.PrinterID.empty() ? opts_.Printer : task.PrinterID;
    ticket.Time = LocalTime();
    ticket.Reprint = reprint;
    ticket.BackupFor = task.BackupFor;
    return printer::BuildTicket(ticket, style_);
  }

  // Asks the printer how it is: every 2 s while it cannot print, else once a report is due; reports
  // the condition when it changed and every 60 s. A task's print counts as a check. Until the
  // printer has shown whether it confirms tickets, "-confirm auto" probes it with each check.
  asio::awaitable<void> watchPrinter(Connection& conn) {
    asio::steady_timer wake(io_);
    watch_wake_ = &wake;
    struct Unset {
      asio::steady_timer*& p;
      ~Unset() { p = nullptr; }
    } unset{watch_wake_};
    for (;;) {
      const auto now = SteadyClock::now();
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
        std::optional<SteadyClock::duration> probe;
        if (opts_.Confirm == "auto" && !confirms_) probe = kProbeWait;
        report = co_await printer_->Check(probe);
      }
      noteCheck(report);
      if (last_reported_ != report.State || SteadyClock::now() >= next_report_) {
        if (Status st = co_await sendStatus(conn, report); !st) logf("status report error: {}", st.error());
      }
    }
  }

  void noteCheck(const printer::Report& report) {
    const printer::Condition c = report.State;
    if (report.Confirmed == printer::Confirmation::kConfirmed) confirms_ = true;
    // A printer that answers its status but not the probe does not confirm; one that answers
    // nothing may be another printer when it comes back.
    if (report.Confirmed == printer::Confirmation::kMissing && !confirms_) confirms_ = false;
    if (c == printer::Condition::kNotResponding && opts_.Confirm == "auto") confirms_.reset();
    const bool was_bad = !printer::CanPrint(condition_);
    condition_ = c;
    last_check_ = SteadyClock::now();
    // A printer that just went bad is asked every 2 s from now on, not at the next report.
    if (!was_bad && !printer::CanPrint(c) && watch_wake_ != nullptr) watch_wake_->cancel();
  }

  asio::awaitable<Status> sendStatus(Connection& conn, const printer::Report& report) {
    // Whatever comes of the write, the next report is due in a full period: a broken connection
    // ends the session anyway.
    last_reported_ = report.State;
    next_report_ = SteadyClock::now() + kReportPeriod;
    auto turn = co_await write_turn_.Take();
    co_return co_await conn.Write(EncodePrinterStatus(printer::ConditionName(report.State), report.Detail));
  }

  asio::io_context& io_;
  const Options opts_;
  spdlog::logger& log_;
  bool interrupted_ = false;
  Connection* waiting_ = nullptr;
  Connection* session_ = nullptr;  // the connection of the session under way
  asio::steady_timer* sleeping_ = nullptr;
  asio::steady_timer last_word_{io_};
  // Never seeded from the clock: every run draws the same sequence.
  std::mt19937 random_;
  std::uniform_int_distribution<int> draw_{0, 99};
  // The spread of reconnects after a server went away must differ between agents, so it has its own
  // generator, seeded from the system; the failure draws above stay the same in every run.
  std::mt19937 jitter_{std::random_device{}()};
  std::uniform_int_distribution<int> spread_{0, static_cast<int>(kGoingAwaySpread.count())};
  bool going_away_ = false;
  Turn write_turn_;

  // With -output only.
  std::optional<printer::Printer> printer_;
  std::optional<ledger::Ledger> ledger_;
  bool ledger_failed_ = false;  // a record could not be written
  std::optional<bool> confirms_;  // whether the printer answers process ID requests; unknown yet
  printer::TicketStyle style_;
  Turn printer_turn_;
  printer::Condition condition_ = printer::Condition::kOk;
  std::optional<printer::Condition> last_reported_;
  SteadyClock::time_point next_report_{};
  SteadyClock::time_point last_check_{};
  asio::steady_timer* watch_wake_ = nullptr;
};

Agent::Agent(asio::io_context& io, Options opts, spdlog::logger& log)
    : impl_(std::make_unique<Impl>(io, std::move(opts), log)) {}

Agent::~Agent() = default;

asio::awaitable<void> Agent::Run() { return impl_->Run(); }

void Agent::Interrupt() { impl_->Interrupt(); }

void Agent::SetLogo(ticket::Bitmap logo) { impl_->style_.Logo = std::move(logo); }

}  // namespace orvanta::agent
