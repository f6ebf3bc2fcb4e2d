#pragma once
// A printer's presence entry: what the server holding its agent's session writes into the branch's
// presence hash (pj:presence:{restaurant}:{branch}, one field per printer), and how a reader tells
// from it whether the printer is online. Pure: no I/O, tested from tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::presence {

/// The conditions an agent may report, as "printer.status" names them.
bool KnownCondition(std::string_view condition);
/// Whether dispatch holds for a printer in this condition: it cannot print (paper out, cover open,
/// offline, error, not responding).
bool HoldsDispatch(std::string_view condition);
/// Whether a printer in this condition can print ("ok", "paper_near_end"); an unknown condition
/// (never reported) counts as able.
bool CanPrint(std::string_view condition);

/// One presence entry. Times are Unix milliseconds of the writing server's clock.
struct Entry {
  std::string Server;     // the server instance holding the session
  std::string Token;      // this very connection, so that an older one's end never removes a newer entry
  std::int64_t SinceMs = 0;
  std::int64_t SeenMs = 0;  // the last sign of life: the connect, a pong or a report
  std::int64_t PingMs = 0;  // the writer's ping period
  std::string Condition;    // as last reported; empty: never
  std::int64_t ChangedMs = 0;  // when the condition last changed (the connect, at first)
  std::string Detail;

  bool operator==(const Entry&) const = default;
};

/// The entry as stored: a compact JSON object.
std::string Encode(const Entry& e);
/// The entry from its stored text; nullopt when it does not decode.
std::optional<Entry> Decode(std::string_view text);
/// Online at `nowMs`: the last sign of life is at most two of the writer's ping periods old.
bool Online(const Entry& e, std::int64_t nowMs);

}  // namespace orvanta::presence
