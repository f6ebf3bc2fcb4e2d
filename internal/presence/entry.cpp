/*
 * Turns presence entries into JSON and back, and judges conditions and freshness. The alert script
 * reads the same JSON and repeats both the list of holding conditions and the two-ping rule in
 * Lua, so a change to either, or to a key name, must be made there too.
 */
#include "internal/presence/entry.h"

#include <array>

#include <boost/json/object.hpp>

#include "internal/platform/json.h"

namespace orvanta::presence {

namespace {
constexpr std::array<std::string_view, 5> kHolding = {"paper_out", "cover_open", "offline", "error",
                                                      "not_responding"};
}  // namespace

// An empty condition is not known, yet CanPrint accepts it, since it is not in the holding list.
bool KnownCondition(std::string_view condition) {
  return condition == "ok" || condition == "paper_near_end" || HoldsDispatch(condition);
}

bool HoldsDispatch(std::string_view condition) {
  for (std::string_view c : kHolding) {
    if (c == condition) return true;
  }
  return false;
}

bool CanPrint(std::string_view condition) { return !HoldsDispatch(condition); }

std::string Encode(const Entry& e) {
  boost::json::object o;
  o["server"] = e.Server;
  o["token"] = e.Token;
  o["since_ms"] = e.SinceMs;
  o["seen_ms"] = e.SeenMs;
  o["ping_ms"] = e.PingMs;
  o["condition"] = e.Condition;
  o["changed_ms"] = e.ChangedMs;
  o["detail"] = e.Detail;
  return platform::EncodeJSON(o);
}

std::optional<Entry> Decode(std::string_view text) {
  auto v = platform::ParseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  Entry e;
  // A missing text field passes and stays empty; one of another type rejects the entry.
  auto str = [&o](std::string_view key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->value().is_string()) return false;
    out = std::string(it->value().as_string());
    return true;
  };
  // Numbers are required and must be stored as integers: a missing key or 1.5 rejects the entry.
  auto num = [&o](std::string_view key, std::int64_t& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_int64()) return false;
    out = it->value().as_int64();
    return true;
  };
  if (!str("server", e.Server) || !str("token", e.Token) || !str("condition", e.Condition) ||
      !str("detail", e.Detail) || !num("since_ms", e.SinceMs) || !num("seen_ms", e.SeenMs) ||
      !num("ping_ms", e.PingMs) || !num("changed_ms", e.ChangedMs)) {
    return std::nullopt;
  }
  return e;
}

// The limit is inclusive: with PingMs 30000, an age of 60000 ms is online and 60001 is not.
bool Online(const Entry& e, std::int64_t nowMs) { return nowMs - e.SeenMs <= 2 * e.PingMs; }

}  // namespace orvanta::presence
