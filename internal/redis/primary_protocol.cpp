/*
 * Pure functions that turn Redis replies, Sentinel messages and errors into values the caller acts
 * on; none keeps state or does I/O. Input that doesn't parse becomes nullopt, an empty string or
 * an error. A sign of a moved primary passes in two steps: a reply or failure becomes a Trouble,
 * then React picks the response from it and from whether Sentinels are in use.
 */
#include "internal/redis/primary_protocol.h"

#include <fmt/format.h>

#include "internal/platform/parse.h"
#include "internal/platform/strings.h"
#include "internal/redis/errors.h"

namespace orvanta::redis::detail {

namespace {

std::optional<std::uint16_t> PortOf(std::string_view text) {
  const std::optional<std::uint64_t> port = platform::ParseUint64(text, 65535);
  // Port 0 parses as a number but can't be dialled, so it counts as malformed.
  if (!port || *port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

bool StartsReadOnly(std::string_view text) { return text.starts_with("READONLY"); }

}  // namespace

std::optional<Endpoint> MasterAddress(const Reply& reply) {
  if (reply.Type != Reply::Type::kArray || reply.Elements.size() != 2) return std::nullopt;
  const Reply& host = reply.Elements[0];
  const Reply& port = reply.Elements[1];
  if (host.Type != Reply::Type::kString || host.Str.empty()) return std::nullopt;
  std::optional<std::uint16_t> p;
  if (port.Type == Reply::Type::kString) p = PortOf(port.Str);
  // The range is checked before narrowing: 65537 would otherwise wrap to port 1.
  if (port.Type == Reply::Type::kInteger && port.Integer > 0 && port.Integer <= 65535) {
    p = static_cast<std::uint16_t>(port.Integer);
  }
  if (!p) return std::nullopt;
  return Endpoint{host.Str, *p};
}

std::string RoleOf(const Reply& reply) {
  if (reply.Type != Reply::Type::kArray || reply.Elements.empty()) return "";
  const Reply& role = reply.Elements[0];
  // An empty role never equals "master", so a malformed reply makes the locator's check reject the
  // node.
  if (role.Type != Reply::Type::kString && role.Type != Reply::Type::kStatus) return "";
  return role.Str;
}

std::optional<SwitchMaster> ParseSwitchMaster(std::string_view message) {
  std::vector<std::string_view> words;
  while (!message.empty()) {
    const std::size_t blank = message.find(' ');
    std::string_view word = message.substr(0, blank);
    if (!word.empty()) words.push_back(word);
    // Needed to end the loop: npos + 1 wraps to 0, so nothing would be removed and the last word
    // would be pushed forever.
    if (blank == std::string_view::npos) break;
    message.remove_prefix(blank + 1);
  }
  // "m a 6379 b 6380" gives five words; runs of blanks add none. A bad old port rejects the
  // message too, though the locator uses only the new address.
  if (words.size() != 5) return std::nullopt;
  const auto fromPort = PortOf(words[2]);
  const auto toPort = PortOf(words[4]);
  if (!fromPort || !toPort) return std::nullopt;
  return SwitchMaster{std::string(words[0]), Endpoint{std::string(words[1]), *fromPort},
                      Endpoint{std::string(words[3]), *toPort}};
}

Trouble TroubleOfReply(const Reply& reply) {
  if (reply.IsError()) return StartsReadOnly(reply.Str) ? Trouble::kReadOnly : Trouble::kNone;
  // The store's scripts catch a refused write and give its text as their reply's last element.
  if (reply.Type == Reply::Type::kArray && !reply.Elements.empty()) {
    const Reply& last = reply.Elements.back();
    // Matched by prefix and in the last element only, so READONLY text earlier in an array is
    // ignored.
    if ((last.Type == Reply::Type::kString || last.IsError()) && StartsReadOnly(last.Str)) return Trouble::kReadOnly;
  }
  return Trouble::kNone;
}

Trouble TroubleOfFailure(const platform::Error& error) {
  return error.Is(kUnavailable) ? Trouble::kLost : Trouble::kNone;
}

Reaction React(Trouble trouble, bool sentinels) {
  switch (trouble) {
    case Trouble::kNone:
      return Reaction::kNone;
    case Trouble::kReadOnly:
    case Trouble::kNotPrimary:
      return sentinels ? Reaction::kAskSentinels : Reaction::kReconnectAll;
    case Trouble::kLost:
      // Without Sentinels the connection alone is replaced, and its dial resolves the name again.
      return sentinels ? Reaction::kAskSentinels : Reaction::kNone;
  }
  return Reaction::kNone;
}

Clock::time_point NextAsk(bool known, bool suspected, Clock::time_point lastAsked) {
  // Unknown outranks suspected. The result may already be past: asked at 0 ms and suspected at
  // 3000 ms gives 200 ms, so the locator asks at once.
  if (!known) return lastAsked + kAskWhileUnknown;
  if (suspected) return lastAsked + kAskAfterTrouble;
  return lastAsked + kAskRoutinely;
}

platform::Status ReplicasConfirmed(const Reply& reply, int wanted) {
  if (reply.IsError()) {
    return platform::Fail(platform::Error::WithCause(reply.Str, platform::Error(kUnavailable)));
  }
  if (reply.Type != Reply::Type::kInteger) {
    return platform::Fail(
        platform::Error::WithCause("redis: unexpected reply to WAIT", platform::Error(kUnavailable)));
  }
  // With 2 wanted, a reply of 2 or 3 succeeds and 1 fails as kNotReplicated.
  if (reply.Integer >= wanted) return platform::Status{};
  return platform::Fail(platform::Error::WithCause(
      fmt::format("redis: {} of {} replicas confirmed the write in time", reply.Integer, wanted),
      platform::Error(kNotReplicated)));
}

}  // namespace orvanta::redis::detail
