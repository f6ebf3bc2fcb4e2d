#pragma once

// What the agent does with a delivery when it prints on a printer, and what it answers afterwards:
// pure decisions, kept apart from the connection and the printer so that every case can be tested
// from a table.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clients/agent/ledger/ledger.h"
#include "clients/agent/printer/printer.h"

namespace orvanta::agent {

/// The acknowledgement statuses the agent sends.
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailedRetry = "failed_retry";
/// Nothing reached the paper: the printer could not print when the task came.
inline constexpr std::string_view kStatusNotPrinted = "not_printed";

/// Before printing: whether to print at all, and whether the ticket carries the REPRINT banner.
struct Plan {
  bool AlreadyPrinted = false;  // acknowledge at once, print nothing
  bool Reprint = false;
};

/// `known`: the ledger's record of the task, if any; `complete`: whether a task missing from the
/// ledger is one this agent never printed (false without a ledger, or for a while after a damaged
/// one was set aside). The banner says the truth as far as the agent knows it: a task printed (or
/// maybe printed) before gets it, one the agent knows it never printed does not, and one it cannot
/// tell about gets it when an earlier delivery may have printed it.
Plan PlanDelivery(std::int64_t attempts, std::uint32_t replays, const std::optional<ledger::Record>& known,
                  bool complete);

/// After printing: the acknowledgement and what the ledger records before it is sent.
struct Verdict {
  std::string_view Status;
  std::string Error;                     // empty: none
  std::optional<ledger::Mark> Recorded;  // none: nothing reached the printer
};

/// A ticket that the printer confirmed (process ID answered) is printed; one it was asked to confirm
/// and did not is in doubt; one not asked is judged by the status after it. Nothing written is
/// "not_printed"; bytes written without a printed ticket are "failed_retry" and recorded as partial,
/// so that the next copy carries the banner.
Verdict Judge(const printer::Report& report);

/// The error text of a ticket whose confirmation did not come.
inline constexpr std::string_view kNotConfirmed = "printer: print not confirmed";

/// The longest wait for a ticket's confirmation.
inline constexpr std::chrono::seconds kConfirmLimit{10};

/// How long to wait for a ticket's confirmation: up to 10 s, and inside the lease (`leasedUntil`, the
/// task's "leased_until_utc") with a second to spare for the acknowledgement, but never less than a
/// second, so that a clock a little off the server's still leaves the printer time to answer.
std::chrono::steady_clock::duration ConfirmWait(std::string_view leasedUntil, std::chrono::system_clock::time_point now);

/// A time as the server writes it (RFC 3339: "2024-05-01T10:00:15.123456789Z", or with an offset);
/// none when it does not read as one.
std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

}  // namespace orvanta::agent
