#pragma once
// The decisions about where the primary is and when to look for it again, free of sockets so they
// can be tested from tables: reading the Sentinels' and ROLE's replies, telling which failures mean
// the primary may have moved, pacing the questions to the Sentinels, and batching the WAITs that
// make a write durable on replicas.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/redis/conn.h"
#include "internal/redis/reply.h"

namespace orvanta::redis::detail {

using Clock = std::chrono::steady_clock;

/// The address in a reply to SENTINEL get-master-addr-by-name: a two-element array of host and port;
/// nullopt for nil (the Sentinel does not know the name), an error reply or anything malformed.
std::optional<Endpoint> MasterAddress(const Reply& reply);

/// The role in a reply to ROLE ("master", "slave", "sentinel"); empty when the reply is not one.
std::string RoleOf(const Reply& reply);

/// A "+switch-master" message: "<master name> <old host> <old port> <new host> <new port>".
struct SwitchMaster {
  std::string Master;
  Endpoint From;
  Endpoint To;
};
std::optional<SwitchMaster> ParseSwitchMaster(std::string_view message);

/// Signs, seen on a connection, that the node it talks to may no longer be the primary.
enum class Trouble {
  kNone,
  kReadOnly,    // a READONLY error reply: the node is a replica now
  kNotPrimary,  // ROLE answered something other than "master"
  kLost,        // the connection could not be made, was dropped or stopped answering
};
/// The sign in a reply: READONLY error replies, at the top or as an element of a script's reply.
Trouble TroubleOfReply(const Reply& reply);
/// The sign in a connection's failure: kLost for the layer's own kUnavailable (a refused dial too),
/// none otherwise (an AUTH refused, a context that ended, a write short of its replicas).
Trouble TroubleOfFailure(const platform::Error& error);

/// What the pool does about a sign.
enum class Reaction {
  kNone,          // nothing beyond replacing that one connection on its next use
  kReconnectAll,  // every connection is made anew, its host name resolved again
  kAskSentinels,  // the Sentinels are asked where the primary is
};
Reaction React(Trouble trouble, bool sentinels);

/// When the locator asks the Sentinels next, given when it last asked: soon while no primary is
/// known, a little later (never in a burst) once a sign says the primary may have moved, and
/// otherwise now and then, in case a "+switch-master" was missed.
inline constexpr std::chrono::milliseconds kAskWhileUnknown{200};
inline constexpr std::chrono::milliseconds kAskAfterTrouble{200};
inline constexpr std::chrono::milliseconds kAskRoutinely{5000};
Clock::time_point NextAsk(bool known, bool suspected, Clock::time_point lastAsked);

/// Whether a reply to WAIT says enough replicas have the writes before it; an error that says how
/// many did otherwise (kNotReplicated: the write is on the primary alone), or, for an error reply,
/// kUnavailable.
platform::Status ReplicasConfirmed(const Reply& reply, int wanted);

/// The WAITs of one connection. A durable write is answered only once a WAIT sent after it confirms
/// its replicas; one WAIT covers every write sent before it, and at most one is out at a time, so
/// writes that arrive while it is out share the next one.
class WaitBatch {
 public:
  /// A durable write was queued: the number of the WAIT that covers it.
  std::uint64_t Cover() {
    wanted_ = true;
    return sent_ + 1;
  }
  /// Whether a WAIT should go out now: a durable write is queued after the last one and none is out.
  bool Due() const { return wanted_ && !outstanding_; }
  /// A WAIT goes out: its number.
  std::uint64_t Send() {
    wanted_ = false;
    outstanding_ = true;
    return ++sent_;
  }
  /// The WAIT out was answered.
  void Answered() { outstanding_ = false; }

 private:
  std::uint64_t sent_ = 0;
  bool wanted_ = false;
  bool outstanding_ = false;
};

}  // namespace orvanta::redis::detail
