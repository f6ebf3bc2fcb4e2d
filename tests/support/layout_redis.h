#pragma once
// The Redis a suite of real server processes runs against, in the layout it runs in: the harness's one
// Redis, or with ORVANTA_TEST_LAYOUT=cluster its Redis Cluster, the servers then started with
// REDIS_CLUSTER=true. A test that looks at or seeds what the store keeps spells the keys with Keys()
// and sends its commands with Command(), which on a cluster goes to the primary of the key's slot.
// Header-only; a binary that uses it links orvanta_redis (the key builder) and orvanta_test_cluster.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/redis/cluster_keys.h"
#include "tests/support/cluster.h"
#include "tests/support/servers.h"

namespace orvanta::testing::layout {

inline bool OnCluster() { return OnClusterLayout(); }

inline std::string RedisURL() { return OnCluster() ? RedisCluster::Shared().Url() : RedisServer::Shared().Url(); }

/// REDIS_URL, and REDIS_CLUSTER on a cluster, for a server's environment.
inline void AddRedis(std::map<std::string, std::string>& env) {
  env["REDIS_URL"] = RedisURL();
  if (OnCluster()) env["REDIS_CLUSTER"] = "true";
}

/// An empty Redis (on a cluster: whole, in sync and empty, see RedisCluster::Reset).
inline void Reset() {
  if (OnCluster()) {
    RedisCluster::Shared().Reset();
  } else {
    RedisServer::Shared().FlushAll();
  }
}

/// How many keys the Redis holds (on a cluster: every primary together).
inline std::int64_t KeyCount() {
  if (!OnCluster()) return std::stoll(RedisServer::Shared().Command({"DBSIZE"}));
  auto& cluster = RedisCluster::Shared();
  std::int64_t n = 0;
  for (std::uint16_t primary : cluster.Primaries()) n += std::stoll(cluster.Command(primary, {"DBSIZE"}));
  return n;
}

/// The store's keys of a branch in the layout the suite runs in.
inline redis::BranchKeys Keys(std::string_view restaurantID = "1", std::string_view branchID = "101") {
  return redis::BranchKeys(OnCluster() ? redis::KeyLayout::kCluster : redis::KeyLayout::kSingle, restaurantID,
                           branchID);
}

/// One command on the Redis that holds `key`, its reply rendered as RedisServer::Command renders it.
/// On a cluster every key the command names must lie in `key`'s slot (a pattern of KEYS included: it
/// is sent to the primary of its hash tag's slot).
inline std::string CommandOn(std::string_view key, const std::vector<std::string>& args) {
  return OnCluster() ? RedisCluster::Shared().CommandForKey(key, args) : RedisServer::Shared().Command(args);
}
/// One command whose key is its first argument.
inline std::string Command(const std::vector<std::string>& args) { return CommandOn(args.at(1), args); }

/// One command on the Redis, or on a cluster on the primary of the branch's slot, for what one server
/// has as a whole (INFO, CONFIG RESETSTAT).
inline std::string ServerCommand(const redis::BranchKeys& branch, const std::vector<std::string>& args) {
  if (!OnCluster()) return RedisServer::Shared().Command(args);
  auto& cluster = RedisCluster::Shared();
  return cluster.Command(cluster.PrimaryOf(cluster.KeySlot(branch.Tag())), args);
}

/// On a cluster, lists the branch in the set of branches (GlobalKeys::Branches), as the store does for a
/// branch it writes to, so that the passes over every branch visit it; nothing on one Redis, whose
/// passes read the sets the store's scripts keep.
inline void ListBranch(std::string_view restaurantID, std::string_view branchID) {
  if (!OnCluster()) return;
  const std::string branches = redis::GlobalKeys::Branches();
  RedisCluster::Shared().CommandForKey(branches,
                                       {"SADD", branches, redis::BranchMember(restaurantID, branchID)});
}

}  // namespace orvanta::testing::layout
