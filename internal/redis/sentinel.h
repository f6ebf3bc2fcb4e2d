#pragma once
// Finding the primary through Redis Sentinel, and following it when it moves. One Locator serves
// every pool and subscriber of a process (Options::Primary): it asks the Sentinels in turn, with
// short time-outs, for the primary of one master name, confirms with ROLE that the node answers as
// the primary, and asks again when a Sentinel announces "+switch-master", when a connection meets a
// READONLY reply, a refused or lost connection or a ROLE that is not "master", and now and then
// besides. Each move gets a new generation; the pools and subscribers retire what they had on the
// old one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "internal/redis/conn.h"

namespace orvanta::redis {

struct SentinelOptions {
  std::vector<Endpoint> Sentinels;
  std::string Master = "orvanta";
  /// The Sentinels' own password (requirepass in their configuration); empty: no AUTH.
  std::string Password;
  /// Each question (to a Sentinel, or ROLE to the node it names) gets this long, dial included.
  std::chrono::milliseconds AskTimeout{500};
};

class Locator {
 public:
  /// Where the primary is, and which move of it this is (1 for the first found).
  struct Placement {
    Endpoint Address;
    std::uint64_t Generation = 0;
  };

  /// Starts asking at once. `node` gives the user and password (REDIS_URL's) that ROLE is asked
  /// with. `moved` runs, on the locator's executor, each time a primary known before gives way to
  /// another (not for the first one found).
  static std::shared_ptr<Locator> Start(boost::asio::any_io_executor executor, SentinelOptions sentinels,
                                        Options node, std::function<void(const Endpoint&)> moved = {});
  ~Locator();
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;

  /// The primary last confirmed; nullopt until one is found. Safe from any thread.
  std::optional<Placement> Current() const;
  /// Current()'s generation alone, 0 while none is known; lock-free, for every command's check.
  std::uint64_t Generation() const;
  /// A connection made for `generation` met a sign that the primary may have moved: the Sentinels are
  /// asked again soon, unless the primary has already moved since. Safe from any thread.
  void Suspect(std::uint64_t generation);
  /// Runs `onMove` (on the locator's executor; it must not block) after every change of the
  /// primary, until the returned handle is dropped.
  std::shared_ptr<void> Watch(std::function<void()> onMove);
  /// Stops asking and listening. Safe from any thread, and more than once.
  void Close();

  struct Impl;

 private:
  explicit Locator(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::redis
