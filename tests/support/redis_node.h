#pragma once

// What every redis-server of the test harness is made of (servers.h, cluster.h, sentinel_set.h and the
// tests that run one of their own): the binary and its base command line, one command on a fresh
// hiredis connection, and the reply as text. Not meant for tests that only use the harness's servers.

#include <hiredis/hiredis.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::testing::detail {

// ORVANTA_TEST_REDIS_SERVER, else /usr/bin/redis-server.
std::string RedisServerBinary();

// The binary and what every test node is started with: port on 127.0.0.1, no protected mode, no
// snapshots, `dir` as working directory, in the foreground, logging to stdout. Callers add the rest
// (--appendonly, cluster or replication options).
std::vector<std::string> RedisServerArgs(uint16_t port, const std::string& dir);

struct RedisContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct RedisReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisContextPtr = std::unique_ptr<redisContext, RedisContextFree>;
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyFree>;

// Connects to 127.0.0.1:port within `timeout`, which then bounds every read and write too. On failure
// returns null and sets *error.
RedisContextPtr ConnectRedis(uint16_t port, std::chrono::milliseconds timeout, std::string* error);

// The reply to one command on a fresh connection, or why there is none.
struct RedisOutcome {
  RedisReplyPtr reply;
  std::string error;         // non-empty: failed ("redis 127.0.0.1:PORT: ...", or the error reply's text)
  bool error_reply = false;  // error is the server's error reply
};
RedisOutcome RunRedis(uint16_t port, const std::vector<std::string_view>& args, std::chrono::milliseconds timeout);

// How RenderReply writes an error reply nested in an array (EXEC, a script's table).
enum class NestedError { kTagged, kBare };  // "(error) MESSAGE", or MESSAGE alone

// Status and bulk strings as is, integers in decimal, nil as "(nil)", arrays as their elements rendered
// the same way, one a line.
void RenderReply(const redisReply* r, std::string& out, NestedError nested = NestedError::kTagged);

// RunRedis, the reply rendered; an error reply or a failure to talk to the server throws
// std::runtime_error.
std::string RedisCommandText(uint16_t port, const std::vector<std::string_view>& args,
                             std::chrono::milliseconds timeout, NestedError nested = NestedError::kTagged);

// The value of "name:" in an INFO-style text; empty when absent.
std::string InfoField(std::string_view info, std::string_view name);

// True once the server on `port` answers and is the process `pid` (and not somebody else's server that
// won the race for the port while ours is about to fail binding it). When not, says in *why what it met.
bool AnswersAsProcess(uint16_t port, pid_t pid, std::string* why = nullptr);

}  // namespace orvanta::testing::detail
