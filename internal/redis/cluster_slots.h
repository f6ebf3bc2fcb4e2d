#pragma once
// Redis Cluster's slot arithmetic, its slot map and the routing of one command through redirects,
// free of sockets so that every decision can be tested alone. The connection set that follows these
// decisions (cluster_pool.h) only sends what they say and reports what came back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/redis/reply.h"

namespace orvanta::redis {
using Command = std::vector<std::string>;
}

namespace orvanta::redis::cluster {

/// Keys of one command, or of one script, that hash to different slots: the caller built a command
/// the cluster can never run. Not worth retrying, and not a store outage either.
inline constexpr platform::ErrorKind kCrossSlot{"keys of one command in different slots"};

/// How many hash slots a cluster has.
inline constexpr int kSlotCount = 16384;

/// CRC16-CCITT in its XMODEM form (polynomial 0x1021, initial value 0, neither input nor output
/// reflected), the checksum that places keys on slots.
std::uint16_t Crc16(std::string_view bytes);

/// The part of a key that decides its slot: what lies between the first "{" and the first "}" after
/// it, when that is not empty; otherwise the whole key ("{}x" and "x{" hash whole).
std::string_view HashTag(std::string_view key);

/// The slot of a key: Crc16 of its hash tag, modulo 16384.
int KeySlot(std::string_view key);

/// The one slot of a script's keys, from the arguments that follow the script (numkeys, keys,
/// arguments). nullopt when the script has no keys (any primary may run it); kCrossSlot when its
/// keys lie in different slots; an error when numkeys is not a count of the arguments given.
platform::Result<std::optional<int>> ScriptSlot(const Command& args);

/// A node's address as clients reach it.
struct Node {
  std::string Host;
  std::uint16_t Port = 0;

  bool operator==(const Node&) const = default;
};

/// "host:port" (IPv6 hosts in brackets).
std::string ToString(const Node& node);

/// One primary with the slots it serves and its replicas, as CLUSTER SHARDS tells.
struct Shard {
  std::string PrimaryID;
  Node Primary;
  bool PrimaryOnline = true;
  std::vector<std::pair<int, int>> Slots;  // inclusive ranges
  std::vector<Node> Replicas;
};

/// Which primary serves each slot. Built whole from a CLUSTER SHARDS reply and corrected slot by slot
/// from MOVED redirects until the next whole refresh.
class SlotMap {
 public:
  SlotMap();

  /// Reads a CLUSTER SHARDS reply (in RESP2, where each shard and node is a flat list of names and
  /// values). `answeredBy` is the node that gave it: a node whose endpoint is unknown ("?" or empty)
  /// is reached at that node's host. Shards that serve no slot (a failed primary after its replica
  /// took over) are left out. A reply of another shape is an error; nothing in it is trusted then.
  static platform::Result<SlotMap> FromShards(const Reply& reply, const Node& answeredBy);

  /// The primary serving `slot`; null when no primary serves it.
  const Node* Owner(int slot) const;
  /// Hands one slot to `node`, as a MOVED redirect says it now serves it.
  void Assign(int slot, const Node& node);
  /// The primaries that serve at least one slot, each once.
  std::vector<Node> Primaries() const;
  const std::vector<Shard>& Shards() const { return shards_; }
  /// True when every slot has a primary.
  bool Complete() const;

 private:
  static constexpr std::uint16_t kNoNode = 0xffff;
  std::uint16_t nodeIndex(const Node& node);

  std::vector<Node> nodes_;
  std::vector<std::uint16_t> owner_;  // kSlotCount entries: index into nodes_, or kNoNode
  std::vector<Shard> shards_;
};

/// A cluster error reply, read: which kind, for which slot, naming which node.
struct Redirect {
  enum class Kind {
    kNone,         // not a cluster error at all
    kMoved,        // MOVED <slot> <host:port>: the slot lives there now, for good
    kAsk,          // ASK <slot> <host:port>: this one command goes there, after ASKING
    kTryAgain,     // TRYAGAIN: a multi-key command met a slot half-way through its move
    kClusterDown,  // CLUSTERDOWN: the cluster, or this slot, is not served right now
    kCrossSlot,    // CROSSSLOT: the command's keys lie in different slots
  };
  enum Kind Kind = Kind::kNone;
  int Slot = -1;
  Node Target;  // kMoved, kAsk
};

/// Reads the text of an error reply. `answeredBy` fills in the host of a redirect that names only a
/// port (":6380": the node's endpoint is unknown to the cluster, so it is the host asked). A MOVED or
/// ASK whose slot or address does not parse is no redirect (kNone).
Redirect ParseRedirect(std::string_view errorText, const Node& answeredBy);

/// How hard one command tries.
struct RoutePolicy {
  /// MOVED and ASK redirects followed for one command; one more fails it.
  int MaxRedirects = 5;
  /// TRYAGAIN and CLUSTERDOWN answers waited out for one command; one more fails it.
  int MaxRetries = 6;
  /// The first pause before a retry; each further one doubles, up to MaxPause.
  std::chrono::milliseconds FirstPause{20};
  std::chrono::milliseconds MaxPause{200};
};

/// The road of one command through the cluster, as a state machine: Start() says where it goes
/// first, and Next() says, from what the last attempt gave, where it goes next or how it ends.
///
///   MOVED        the map is stale: assign the slot to the named node, refresh the whole map, send
///                there at once.
///   ASK          send once to the named node with ASKING first; the map stays as it is.
///   TRYAGAIN,    pause (growing), then send to the slot's owner by the map (refreshed first after
///   CLUSTERDOWN  CLUSTERDOWN); past RoutePolicy::MaxRetries the command fails with kUnavailable,
///                which callers answer like any store outage (503 with Retry-After).
///   CROSSSLOT    fails at once with kCrossSlot: a fault of the caller, not of the cluster.
///   no answer    (kUnavailable: refused, dropped, overdue) fails at once, and the map is refreshed,
///                since the node may be gone for good; the command may have run, so it is not sent
///                again behind the caller's back.
///   other error  passed up unchanged; so is a reply.
class Route {
 public:
  struct Step {
    enum class Action { kSend, kDone, kFail };
    enum Action Action = Action::kSend;
    /// kSend: the node to send to; nullopt: the slot's owner by the map.
    std::optional<Node> To;
    /// kSend: ASKING goes first, on the same connection.
    bool Asking = false;
    /// kSend: wait this long first.
    std::chrono::milliseconds Pause{0};
    /// The map is stale: refresh it (before sending, when a send follows).
    bool RefreshMap = false;
    /// A MOVED redirect told this slot's new owner (To): the map can learn it at once.
    bool Moved = false;
    /// kFail: what the command gives its caller.
    platform::Error Error;
  };

  /// `slot` is the command's slot; -1 when it has no key (any primary will do).
  explicit Route(int slot, RoutePolicy policy = {});

  int Slot() const { return slot_; }
  /// The first step: to the slot's owner by the map.
  Step Start() const;
  /// The step after an attempt sent to `sentTo` ended with `outcome`: nullptr when a reply came (even
  /// an error reply inside an array), else the attempt's error.
  Step Next(const platform::Error* outcome, const Node& sentTo);

 private:
  Step retryLater(bool refresh, const platform::Error& error);

  int slot_;
  RoutePolicy policy_;
  int redirects_ = 0;
  int retries_ = 0;
};

/// The error a command gives when no primary serves its slot: read by Route like a CLUSTERDOWN.
platform::Error SlotNotServed(int slot);

}  // namespace orvanta::redis::cluster
