#pragma once

// Printing a ticket on the printer of `-output` and asking it how it is. Each call opens its own
// connection and closes it before returning: a receipt printer serves one client at a time, and the
// point-of-sale system may need it in between. Nothing here knows the WebSocket.
//
// A printer that supports it confirms a ticket: asked for a process ID response (GS ( H, function
// 48) after the ticket, it answers once everything before the request has been printed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "clients/agent/printer/output.h"
#include "clients/agent/printer/status.h"

namespace orvanta::agent::printer {

/// Whether the printer confirmed a ticket (or, for a check, answered the probe).
enum class Confirmation {
  kNotAsked,   // no request was sent, or the wait for its answer was cut short
  kConfirmed,  // the printer answered the process ID request
  kMissing,    // it was asked and did not answer in time
};

/// What became of a print or a check.
struct Report {
  Condition State = Condition::kOk;
  std::string Detail;    // what the printer said or what failed, for the log and the status report
  bool Started = false;  // a byte of the ticket went out to the printer
  bool Written = false;  // the printer took every byte of the ticket
  Confirmation Confirmed = Confirmation::kNotAsked;
};

/// The four digits of the `n`th process ID. Digits "2" and "6" are left out: with the fixed bits of
/// a status answer, they could be taken for one.
std::string ProcessID(unsigned n);
/// The request for a process ID response (GS ( H, function 48) carrying `id`.
std::string ProcessIDRequest(std::string_view id);
/// The printer's answer to it: 37h 22h, the four digits, NUL.
std::string ProcessIDResponse(std::string_view id);

class Printer {
 public:
  /// The limit on connecting, on each status answer and on each write.
  static constexpr std::chrono::seconds kLimit{5};

  Printer(boost::asio::any_io_executor ex, OutputTarget target);

  /// Asks the status; when it is good, writes `ticket`, then (with `confirmWait`) asks for the
  /// ticket's confirmation and waits that long for it, and asks the status again.
  boost::asio::awaitable<Report> Print(std::string ticket,
                                       std::optional<std::chrono::steady_clock::duration> confirmWait = std::nullopt);
  /// Asks the status; with `probeWait`, and when the printer can print, also whether it confirms
  /// (`Confirmed` of the report).
  boost::asio::awaitable<Report> Check(std::optional<std::chrono::steady_clock::duration> probeWait = std::nullopt);

  /// Cuts short whatever waits on the printer: from now on each step gets a moment at most, and a
  /// confirmation is no longer waited for. For stopping the agent.
  void Stop();
  bool Stopped() const;

  struct Cutoff;

 private:
  boost::asio::awaitable<Report> run(const std::string* ticket, std::optional<std::chrono::steady_clock::duration> wait);

  boost::asio::any_io_executor ex_;
  OutputTarget target_;
  std::shared_ptr<Cutoff> cutoff_;
  unsigned nextID_ = 0;
};

}  // namespace orvanta::agent::printer
