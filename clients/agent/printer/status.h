#pragma once

// The printer's real-time status (DLE EOT 1 to 4) and what it means for a ticket.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::agent::printer {

/// What the printer reports, from best to worst as far as the kitchen is concerned.
enum class Condition { kOk, kPaperNearEnd, kNotResponding, kCoverOpen, kPaperOut, kOffline, kError };

/// The condition as the "printer.status" message names it: "ok", "paper_near_end", ...
std::string_view ConditionName(Condition c);

/// Whether a ticket can be printed (and counts as printed) in this condition.
bool CanPrint(Condition c);

/// The acknowledgement error of a condition that cannot print: "printer: paper out", ...; empty for
/// one that can.
std::string_view ErrorText(Condition c);

/// The request for one status: DLE EOT n, n from 1 (printer) to 4 (paper roll sensor).
std::string StatusQuery(int n);

/// Whether `b` has the fixed bits of a status answer (bits 1 and 4 set, bits 0 and 7 clear); other
/// bytes a printer sends unasked (automatic status blocks, for one) are not answers.
bool IsStatusByte(std::uint8_t b);

/// The four answers, to DLE EOT 1, 2, 3 and 4 in this order.
using StatusBytes = std::array<std::uint8_t, 4>;

/// The condition the answers report. The first that applies, in this order: cover open, paper out,
/// offline, error; then paper near its end; else ok.
Condition Classify(const StatusBytes& s);

}  // namespace orvanta::agent::printer
