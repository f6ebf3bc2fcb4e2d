/*
 * Computes which hash slot a key falls in, keeps a table from slot to primary, and decides where a
 * command goes after each failed attempt. A CLUSTER SHARDS reply becomes a `SlotMap` through
 * `FromShards`, after which `Assign` can correct single slots. `Route` holds the redirect and
 * retry counts of one command: `Next` hands a server error's text to `ParseRedirect` and turns the
 * result into a `Step`. Nothing here does I/O, sleeps or touches a map on its own; pauses and
 * refreshes are only fields of the `Step` for the caller to carry out.
 */
#include "internal/redis/cluster_slots.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "internal/redis/errors.h"

namespace orvanta::redis::cluster {

namespace {

using platform::Error;
using platform::Fail;
using platform::Result;

// Entry i is the CRC of the single byte i, worked out bit by bit so that `Crc16` can take a whole
// byte at a time. For byte 1, seven shifts bring 0x0100 to 0x8000, and the eighth drops the top
// bit and XORs in the polynomial, giving 0x1021. The casts matter because the shifts are done in
// int and would otherwise keep bits above the sixteenth.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    std::uint16_t crc = static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[static_cast<std::size_t>(byte)] = crc;
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();

// Succeeds only when the whole text is one number that fits `Int`: "12x", " 12", "+12" and the
// empty text all give nullopt, as does 70000 for a 16-bit port.
template <class Int>
std::optional<Int> ParseNumber(std::string_view text) {
  Int value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// An integer the server may send as an integer reply or as digits.
std::optional<std::int64_t> IntegerOf(const Reply& r) {
  if (r.Type == Reply::Type::kInteger) return r.Integer;
  if (r.Type == Reply::Type::kString || r.Type == Reply::Type::kStatus) return ParseNumber<std::int64_t>(r.Str);
  return std::nullopt;
}

bool IsText(const Reply& r) { return r.Type == Reply::Type::kString || r.Type == Reply::Type::kStatus; }

// The value named `name` in a flat list of names and values; null when absent.
const Reply* Field(const Reply& list, std::string_view name) {
  // Stepping by two compares names only, so a value that happens to equal `name` is not taken for
  // one. The bound `i + 1` ignores a last name without a value. The pointer returned points into
  // `list` and lives no longer than it.
  for (std::size_t i = 0; i + 1 < list.Elements.size(); i += 2) {
    if (IsText(list.Elements[i]) && list.Elements[i].Str == name) return &list.Elements[i + 1];
  }
  return nullptr;
}

// An absent field and one that is not text both come back as the empty string, which callers treat
// as unknown.
std::string TextField(const Reply& list, std::string_view name) {
  const Reply* r = Field(list, name);
  return r != nullptr && IsText(*r) ? r->Str : std::string();
}

Error ShapeError(std::string_view what) { return Error(fmt::format("cluster shards: {}", what)); }

// Where clients reach a node that CLUSTER SHARDS lists.
Result<Node> NodeOf(const Reply& entry, const Node& answeredBy) {
  if (entry.Type != Reply::Type::kArray) return Fail(ShapeError("a node is not a list"));
  const Reply* port = Field(entry, "port");
  std::optional<std::int64_t> p = port != nullptr ? IntegerOf(*port) : std::nullopt;
  // The range is checked on the 64-bit value before the cast to 16 bits, which would otherwise
  // wrap 65537 to port 1.
  if (!p || *p <= 0 || *p > 65535) return Fail(ShapeError("a node has no port"));
  Node node{.Host = TextField(entry, "endpoint"), .Port = static_cast<std::uint16_t>(*p)};
  // The endpoint is what the cluster wants clients to use, so it wins; the ip is tried only when
  // the endpoint is unknown, and the answering node's host comes last.
  if (node.Host.empty() || node.Host == "?") node.Host = TextField(entry, "ip");
  if (node.Host.empty() || node.Host == "?") node.Host = answeredBy.Host;
  return node;
}

}  // namespace

std::uint16_t Crc16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (unsigned char c : bytes) {
    // The high byte of the running CRC, XORed with the input byte, picks the table entry; the low
    // byte moves up to take its place.
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[static_cast<std::size_t>(((crc >> 8) ^ c) & 0xff)]);
  }
  return crc;
}

// "{user}.a" and "{user}.b" both yield "user" and so share a slot. Only the first "{" counts:
// "a{}{b}" hashes whole, because its first pair is empty and the later one is not looked at. The
// result is a view into `key`, valid only as long as the key's bytes.
std::string_view HashTag(std::string_view key) {
  const std::size_t open = key.find('{');
  if (open == std::string_view::npos) return key;
  const std::size_t close = key.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

// The mask equals modulo only because `kSlotCount` is a power of two; it keeps the low 14 bits.
// For "123456789" the CRC is 0x31C3, which is slot 12739.
int KeySlot(std::string_view key) { return Crc16(HashTag(key)) & (kSlotCount - 1); }

Result<std::optional<int>> ScriptSlot(const Command& args) {
  if (args.empty()) return Fail("script arguments without a key count");
  std::optional<std::size_t> n = ParseNumber<std::size_t>(args[0]);
  // The subtraction cannot wrap, since empty arguments were refused above. With {"2", "a", "b",
  // "x"} the count may be at most 3, and only "a" and "b" are hashed.
  if (!n || *n > args.size() - 1) return Fail(fmt::format("script key count {:?} beyond its arguments", args[0]));
  std::optional<int> slot;
  for (std::size_t i = 1; i <= *n; ++i) {
    const int s = KeySlot(args[i]);
    // Every key before this one matched, so `*slot` is still the slot of `args[1]`, which is why
    // the message can name that key.
    if (slot && *slot != s) {
      return Fail(Error::WithCause(
          fmt::format("keys of one script in different slots: {:?} in {}, {:?} in {}", args[1], *slot, args[i], s),
          Error(kCrossSlot)));
    }
    slot = s;
  }
  return slot;
}

std::string ToString(const Node& node) {
  if (node.Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", node.Host, node.Port);
  return fmt::format("{}:{}", node.Host, node.Port);
}

// ---- SlotMap ------------------------------------------------------------------------------------

SlotMap::SlotMap() : owner_(kSlotCount, kNoNode) {}

// Finds the node or appends it. Nodes are never removed or reordered, because `owner_` refers to
// them by position.
std::uint16_t SlotMap::nodeIndex(const Node& node) {
  auto it = std::find(nodes_.begin(), nodes_.end(), node);
  if (it != nodes_.end()) return static_cast<std::uint16_t>(it - nodes_.begin());
  nodes_.push_back(node);
  return static_cast<std::uint16_t>(nodes_.size() - 1);
}

// Builds a fresh map, so an error part-way leaves no half-filled one behind. One malformed node,
// even a replica, fails the whole reply. Slots that no shard claims keep `kNoNode`.
Result<SlotMap> SlotMap::FromShards(const Reply& reply, const Node& answeredBy) {
  if (reply.Type != Reply::Type::kArray) return Fail(ShapeError("the reply is not a list"));
  SlotMap map;
  for (const Reply& entry : reply.Elements) {
    if (entry.Type != Reply::Type::kArray) return Fail(ShapeError("a shard is not a list"));
    const Reply* slots = Field(entry, "slots");
    const Reply* nodes = Field(entry, "nodes");
    if (slots == nullptr || nodes == nullptr || slots->Type != Reply::Type::kArray ||
        nodes->Type != Reply::Type::kArray || slots->Elements.size() % 2 != 0) {
      return Fail(ShapeError("a shard without its slots and nodes"));
    }
    Shard shard;
    // Slots come as a flat run of first and last pairs: [0, 99, 200, 299] is two inclusive ranges.
    // The even length was checked above, so `i + 1` exists.
    for (std::size_t i = 0; i < slots->Elements.size(); i += 2) {
      std::optional<std::int64_t> first = IntegerOf(slots->Elements[i]);
      std::optional<std::int64_t> last = IntegerOf(slots->Elements[i + 1]);
      if (!first || !last || *first < 0 || *first > *last || *last >= kSlotCount) {
        return Fail(ShapeError("a slot range out of bounds"));
      }
      shard.Slots.emplace_back(static_cast<int>(*first), static_cast<int>(*last));
    }
    bool hasPrimary = false;
    for (const Reply& n : nodes->Elements) {
      auto node = NodeOf(n, answeredBy);
      if (!node) return Fail(node.error());
      const std::string role = TextField(n, "role");
      // The first node with the role "master" is the primary, and a further one is ignored. Its
      // health is only recorded: a primary that is not online still owns its slots in the map.
      if (role == "master" && !hasPrimary) {
        hasPrimary = true;
        shard.Primary = std::move(*node);
        shard.PrimaryID = TextField(n, "id");
        shard.PrimaryOnline = TextField(n, "health") == "online";
      } else if (role == "replica") {
        shard.Replicas.push_back(std::move(*node));
      }
    }
    if (shard.Slots.empty() || !hasPrimary) continue;  // a failed primary that lost its slots, or an orphan
    const std::uint16_t index = map.nodeIndex(shard.Primary);
    for (auto [first, last] : shard.Slots) {
      // The end of `std::fill` is exclusive, hence the `+ 1` for an inclusive range. Should two
      // shards claim one slot, the later one wins.
      std::fill(map.owner_.begin() + first, map.owner_.begin() + last + 1, index);
    }
    map.shards_.push_back(std::move(shard));
  }
  return map;
}

// The pointer refers into `nodes_`, so an `Assign` that adds a node may invalidate it, as does
// destroying the map.
const Node* SlotMap::Owner(int slot) const {
  if (slot < 0 || slot >= kSlotCount) return nullptr;
  const std::uint16_t index = owner_[static_cast<std::size_t>(slot)];
  return index == kNoNode ? nullptr : &nodes_[index];
}

// Changes only the owner table; `Shards()` goes on showing the slots as they were fetched.
void SlotMap::Assign(int slot, const Node& node) {
  if (slot < 0 || slot >= kSlotCount) return;
  owner_[static_cast<std::size_t>(slot)] = nodeIndex(node);
}

// Scans the owners instead of returning `nodes_`, because `Assign` can take a node's last slot
// while the node stays in the list. The order is that in which nodes were first added.
std::vector<Node> SlotMap::Primaries() const {
  std::vector<bool> used(nodes_.size(), false);
  for (std::uint16_t index : owner_) {
    if (index != kNoNode) used[index] = true;
  }
  std::vector<Node> out;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (used[i]) out.push_back(nodes_[i]);
  }
  return out;
}

bool SlotMap::Complete() const {
  return std::none_of(owner_.begin(), owner_.end(), [](std::uint16_t i) { return i == kNoNode; });
}

// ---- redirects ----------------------------------------------------------------------------------

Redirect ParseRedirect(std::string_view text, const Node& answeredBy) {
  // Without a space, `find` gives npos and the whole text is the word. `r` starts as `kNone`, and
  // for MOVED and ASK its kind is set only after slot, host and port have parsed, so each early
  // return means no redirect.
  const std::string_view word = text.substr(0, text.find(' '));
  Redirect r;
  if (word == "TRYAGAIN") {
    r.Kind = Redirect::Kind::kTryAgain;
    return r;
  }
  if (word == "CLUSTERDOWN") {
    r.Kind = Redirect::Kind::kClusterDown;
    return r;
  }
  if (word == "CROSSSLOT") {
    r.Kind = Redirect::Kind::kCrossSlot;
    return r;
  }
  if (word != "MOVED" && word != "ASK") return r;
  // "<word> <slot> <host>:<port>"; the host may be empty, or an IPv6 address with colons of its own.
  std::string_view rest = text.substr(word.size());
  if (!rest.starts_with(' ')) return r;
  rest.remove_prefix(1);
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return r;
  std::optional<int> slot = ParseNumber<int>(rest.substr(0, space));
  std::string_view address = rest.substr(space + 1);
  // The last colon separates the port, since an IPv6 host has colons of its own: "::1:6380" splits
  // into "::1" and 6380.
  const std::size_t colon = address.rfind(':');
  if (!slot || *slot < 0 || *slot >= kSlotCount || colon == std::string_view::npos) return r;
  std::optional<std::uint16_t> port = ParseNumber<std::uint16_t>(address.substr(colon + 1));
  if (!port || *port == 0) return r;
  std::string_view host = address.substr(0, colon);
  // Brackets are stripped so that the node compares equal to the same host listed without them;
  // `ToString` puts them back.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  r.Kind = word == "MOVED" ? Redirect::Kind::kMoved : Redirect::Kind::kAsk;
  r.Slot = *slot;
  r.Target = Node{.Host = host.empty() || host == "?" ? answeredBy.Host : std::string(host), .Port = *port};
  return r;
}

// The message must begin with the word CLUSTERDOWN and the cause must be `kServerError`:
// `Route::Next` reads the text of server errors only, and `ParseRedirect` goes by the first word.
Error SlotNotServed(int slot) {
  return Error::WithCause(fmt::format("CLUSTERDOWN Hash slot not served (slot {} has no primary)", slot),
                          Error(kServerError));
}

// ---- Route --------------------------------------------------------------------------------------

namespace {

using Step = Route::Step;

Step Done() {
  Step s;
  s.Action = Step::Action::kDone;
  return s;
}

Step Failed(Error error, bool refresh = false) {
  Step s;
  s.Action = Step::Action::kFail;
  s.Error = std::move(error);
  s.RefreshMap = refresh;
  return s;
}

// `Action` keeps its default, `kSend`.
Step SendTo(std::optional<Node> to) {
  Step s;
  s.To = std::move(to);
  return s;
}

}  // namespace

Route::Route(int slot, RoutePolicy policy) : slot_(slot), policy_(policy) {}

Route::Step Route::Start() const { return Step{}; }

// With the default policy the pauses are 20, 40, 80, 160, 200 and 200 ms, and the seventh such
// answer fails. That failure keeps the server's text but has `kUnavailable` as its cause, and
// still passes on `refresh`.
Route::Step Route::retryLater(bool refresh, const Error& error) {
  if (++retries_ > policy_.MaxRetries) return Failed(Error::WithCause(error.Message(), Error(kUnavailable)), refresh);
  auto pause = policy_.FirstPause;
  // Doubling stops once the pause reaches `MaxPause`, so a large retry count cannot overflow it;
  // `std::min` below trims the overshoot, such as 320 to 200.
  for (int i = 1; i < retries_ && pause < policy_.MaxPause; ++i) pause *= 2;
  Step s = SendTo(std::nullopt);
  s.Pause = std::min(pause, policy_.MaxPause);
  s.RefreshMap = refresh;
  return s;
}

// `sentTo` must be the node that really gave the outcome, since it supplies the host when a
// redirect names only a port.
Route::Step Route::Next(const Error* outcome, const Node& sentTo) {
  if (outcome == nullptr) return Done();
  const Error& error = *outcome;
  if (error.Is(kUnavailable)) return Failed(error, /*refresh=*/true);
  if (!error.Is(kServerError)) return Failed(error);

  const Redirect r = ParseRedirect(error.Message(), sentTo);
  switch (r.Kind) {
    case Redirect::Kind::kNone:
      return Failed(error);
    case Redirect::Kind::kCrossSlot:
      return Failed(Error::WithCause(error.Message(), Error(kCrossSlot)));
    case Redirect::Kind::kTryAgain:
      return retryLater(false, error);
    case Redirect::Kind::kClusterDown:
      return retryLater(true, error);
    case Redirect::Kind::kMoved:
    case Redirect::Kind::kAsk:
      break;
  }
  // MOVED and ASK share this count, which is never reset and is separate from `retries_`. Two
  // nodes that keep pointing at each other therefore end the command at the sixth redirect by
  // default.
  if (++redirects_ > policy_.MaxRedirects) {
    return Failed(Error::WithCause(fmt::format("too many cluster redirects, the last: {}", error.Message()),
                                   Error(kUnavailable)),
                  /*refresh=*/true);
  }
  Step s = SendTo(r.Target);
  // ASK leaves the map alone because the slot still belongs to the node that answered; recording
  // the target would send the slot's other commands there too early.
  if (r.Kind == Redirect::Kind::kAsk) {
    s.Asking = true;
  } else {
    s.RefreshMap = true;
    s.Moved = true;
  }
  return s;
}

}  // namespace orvanta::redis::cluster
