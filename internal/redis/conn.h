#pragma once
// The Redis connection layer: an Asio-native client on top of hiredis's encoder and reply parser.
// Ordinary commands from every caller are pipelined over a few shared connections; blocking commands
// (XREADGROUP ... BLOCK) borrow a dedicated connection from a pool that grows on demand.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/executor_set.h"
#include "internal/redis/reply.h"

namespace orvanta::redis {

/// A command as argv byte strings (binary safe).
using Command = std::vector<std::string>;

/// A host and a TCP port.
struct Endpoint {
  std::string Host;
  std::uint16_t Port = 0;
  /// "host:port" ("[host]:port" for an IPv6 address).
  std::string Text() const;
  bool operator==(const Endpoint&) const = default;
};

/// Comma-separated host:port addresses ("[::1]:26379" for IPv6), blanks around each ignored; an
/// empty list is none. An entry without a valid port is an error naming it.
platform::Result<std::vector<Endpoint>> ParseEndpoints(std::string_view list);

class Locator;

/// Where and how to connect, from redis://[user[:password]@]host[:port][/db], and how connections
/// watch their own health (the URL does not set those; tests shorten them).
struct Options {
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 6379;
  std::string Username;  // empty: AUTH with the password alone
  std::string Password;  // empty: no AUTH
  int DB = 0;            // non-zero: SELECT

  /// A shared connection that has sent nothing for this long sends PING, so that a dead peer is found
  /// and replaced while nobody waits on it, and idle connections stay alive through NAT and firewalls.
  /// Zero: never.
  std::chrono::milliseconds PingAfterIdle{1000};
  /// A connection whose oldest outstanding command (counted from when it was queued, so dialling and
  /// AUTH count too) has had no reply for this long is dropped: every command waiting on it fails at
  /// once with kUnavailable, and the next goes over a new connection. A blocking read may wait its
  /// BLOCK time on top (BLOCK 0: no limit). Longer than any command the store runs should take on a
  /// healthy server; the server runs one command at a time, so a slow one stalls every connection
  /// alike. Zero: no limit.
  std::chrono::milliseconds ReplyTimeout{5000};

  /// Where the primary is. Null: at Host and Port, the host name resolved anew for every connection,
  /// so an endpoint that moves to a promoted replica is followed once the old connections go. Set:
  /// wherever the locator's Sentinels say (Host and Port are not used), and every connection moves
  /// when the primary does.
  std::shared_ptr<Locator> Primary;
  /// Durable writes (Durability::kReplicas) are answered only once this many replicas have them
  /// (WAIT, batched over the writes of one connection), or fail with kUnavailable when fewer confirm
  /// within WaitTimeout. Zero: they are answered as soon as the primary has them.
  int WaitReplicas = 0;
  std::chrono::milliseconds WaitTimeout{200};
};

/// Whether a write is answered once the primary has it, or once Options::WaitReplicas replicas have it too.
enum class Durability { kPrimary, kReplicas };

/// Parses a Redis URL; errors carry the parser's message (callers wrap it).
platform::Result<Options> ParseURL(std::string_view url);

/// The connection pool. Safe for concurrent use from any thread; sends nothing until the first command.
/// Failures of its own carry the kinds of internal/redis/errors.h: kUnavailable (dial failure, dropped
/// or closed connection, overdue reply, protocol fault) or kServerError (an error reply); the caller's
/// context ending gives the context's own error (platform::kCanceled, platform::kDeadlineExceeded).
/// Given several executors (one per io_context of an IoPool, each run by exactly one thread), it
/// keeps connections on each, and a caller's commands go over a connection of the io_context the
/// caller runs on, so its reply is read and its coroutine resumed on one thread.
class Pool {
 public:
  /// How many shared connections carry pipelined commands when the pool has a single executor;
  /// with several executors, each has one.
  static constexpr int kSharedConnections = 2;

  Pool(boost::asio::any_io_executor executor, Options options);
  Pool(platform::ExecutorSet executors, Options options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// Sends one command on a shared connection. A Redis error reply gives an Error with its text;
  /// the context's end gives the context's error at once (the late reply is read and dropped).
  boost::asio::awaitable<platform::Result<Reply>> Do(const platform::Context& ctx, Command command,
                                                     Durability durability = Durability::kPrimary);
  /// Sends commands back to back on one connection, none interleaved with other callers' commands
  /// (so MULTI ... EXEC makes one round trip). Every reply, error replies included, comes back in order.
  boost::asio::awaitable<platform::Result<std::vector<Reply>>> DoPipeline(const platform::Context& ctx,
                                                                         std::vector<Command> commands);
  /// Runs a Lua script by its SHA-1 (EVALSHA sha `args`...), and sends the script itself (EVAL) only
  /// when the server does not know it yet. `args` is what follows the script: numkeys, keys, arguments.
  boost::asio::awaitable<platform::Result<Reply>> DoScript(const platform::Context& ctx, std::string_view sha,
                                                           std::string_view body, Command args,
                                                           Durability durability = Durability::kPrimary);
  /// Sends a command that may block on the server (XREADGROUP ... BLOCK) on a connection of its own;
  /// its reply may take the BLOCK time plus Options::ReplyTimeout. A context that ends first closes
  /// that connection.
  boost::asio::awaitable<platform::Result<Reply>> DoBlocking(const platform::Context& ctx, Command command);
  /// PING, then ROLE: fails (kUnavailable) unless a primary is known and the node answers as the
  /// primary; a node that is not makes the pool look for the primary again.
  boost::asio::awaitable<platform::Status> CheckPrimary(const platform::Context& ctx);
  /// Closes every connection; commands in flight fail, later ones are refused.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::redis
