/*
 * Builds the printer's status requests and turns its four answers into one Condition, with a name
 * and an error text for each. Nothing here keeps state: the caller sends StatusQuery, sifts the
 * incoming bytes with IsStatusByte and hands the four answers to Classify.
 */
#include "clients/agent/printer/status.h"

namespace orvanta::agent::printer {
namespace {

constexpr bool Bit(std::uint8_t b, int n) { return (b >> n & 1) != 0; }

}  // namespace

std::string_view ConditionName(Condition c) {
  switch (c) {
    case Condition::kOk: return "ok";
    case Condition::kPaperNearEnd: return "paper_near_end";
    case Condition::kNotResponding: return "not_responding";
    case Condition::kCoverOpen: return "cover_open";
    case Condition::kPaperOut: return "paper_out";
    case Condition::kOffline: return "offline";
    case Condition::kError: return "error";
  }
  return "error";
}

bool CanPrint(Condition c) { return c == Condition::kOk || c == Condition::kPaperNearEnd; }

std::string_view ErrorText(Condition c) {
  switch (c) {
    case Condition::kOk:
    case Condition::kPaperNearEnd: return "";
    case Condition::kNotResponding: return "printer: not responding";
    case Condition::kCoverOpen: return "printer: cover open";
    case Condition::kPaperOut: return "printer: paper out";
    case Condition::kOffline: return "printer: offline";
    case Condition::kError: return "printer: error";
  }
  return "printer: error";
}

std::string StatusQuery(int n) { return std::string{'\x10', '\x04', static_cast<char>(n)}; }

// The mask keeps bits 0, 1, 4 and 7: 0x16 becomes 0x12 and passes, 0x11 stays 0x11 and does not.
// The other bits carry the state that Classify reads.
bool IsStatusByte(std::uint8_t b) { return (b & 0x93) == 0x12; }

Condition Classify(const StatusBytes& s) {
  const auto [printer, offline, error, paper] = s;
  // A printer with its cover open or out of paper is also offline: the cause is named first.
  if (Bit(offline, 2)) return Condition::kCoverOpen;
  // Tested before the near-end bits because both can be set: a paper byte of 0x7e has bits 2, 3, 5
  // and 6 and counts as out.
  if (Bit(paper, 5) || Bit(paper, 6) || Bit(offline, 5)) return Condition::kPaperOut;
  if (Bit(printer, 3)) return Condition::kOffline;
  if (Bit(offline, 6) || Bit(error, 3) || Bit(error, 5) || Bit(error, 6)) return Condition::kError;
  if (Bit(paper, 2) || Bit(paper, 3)) return Condition::kPaperNearEnd;
  return Condition::kOk;
}

}  // namespace orvanta::agent::printer
