#pragma once

// Printing a ticket on the printer of `-output` and asking it how it is. Each call opens its own
// connection and closes it before returning: a receipt printer serves one client at a time, and the
// point-of-sale system may need it in between. Nothing here knows the WebSocket.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "clients/agent/printer/output.h"
#include "clients/agent/printer/status.h"

namespace orvanta::agent::printer {

/// What became of a print or a check.
struct Report {
  Condition State = Condition::kOk;
  std::string Detail;    // what the printer said or what failed, for the log and the status report
  bool Written = false;  // the printer took every byte of the ticket
};

class Printer {
 public:
  /// The limit on connecting, on each status answer and on each write.
  static constexpr std::chrono::seconds kLimit{5};

  Printer(boost::asio::any_io_executor ex, OutputTarget target);

  /// Asks the status; when it is good, writes `ticket` and asks again. A ticket is printed only when
  /// the result can print (`CanPrint`) and `Written` is true.
  boost::asio::awaitable<Report> Print(std::string ticket);
  /// Asks the status only.
  boost::asio::awaitable<Report> Check();

 private:
  boost::asio::awaitable<Report> run(const std::string* ticket);

  boost::asio::any_io_executor ex_;
  OutputTarget target_;
};

}  // namespace orvanta::agent::printer
