#pragma once
// The protocol bookkeeping of a pipelined connection, free of sockets so it can be tested alone:
// encoding commands, parsing the reply stream, and matching replies to the requests that sent them.

#include <chrono>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/redis/reply.h"

struct redisReader;

namespace orvanta::redis {
using Command = std::vector<std::string>;
}

namespace orvanta::redis::detail {

/// Appends the RESP bytes of one command to `out`.
void AppendEncoded(std::string& out, const Command& command);
/// Appends the RESP bytes of the command `head` followed by `tail` (no copy of either is made).
void AppendEncoded(std::string& out, std::initializer_list<std::string_view> head, const Command& tail);

/// Incremental reply parser over hiredis's reader: feed bytes as they arrive, take whole replies out.
class ReplyParser {
 public:
  ReplyParser();
  ~ReplyParser();
  ReplyParser(const ReplyParser&) = delete;
  ReplyParser& operator=(const ReplyParser&) = delete;

  void Feed(const char* data, std::size_t size);
  /// The next complete reply; nullopt when more bytes are needed; an error when the stream is not RESP
  /// (the connection must then be dropped).
  platform::Result<std::optional<Reply>> Next();

 private:
  redisReader* reader_;
  Reply current_;  // the reply being read; the reader builds it in place
};

using Clock = std::chrono::steady_clock;
/// A reply deadline that never comes: the command may wait as long as the server likes.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

/// Requests sent on one connection, in the order their replies will come back. A request expects one
/// reply per command it sent; its replies are collected until the last one arrives. A request whose
/// caller has gone stays in line, so that its replies are read and dropped rather than given to the
/// next caller. A request may be null: a command the connection sent for itself (a health PING).
template <class Req>
class ReplyQueue {
 public:
  struct Entry {
    std::shared_ptr<Req> Request;
    std::size_t Expected = 1;
    std::vector<Reply> Replies;
    Clock::time_point Due = kNoDeadline;  // when its last reply is overdue
  };

  void Push(std::shared_ptr<Req> request, std::size_t expected, Clock::time_point due = kNoDeadline) {
    Entry e;
    e.Request = std::move(request);
    e.Expected = expected;
    e.Replies.reserve(expected);
    e.Due = due;
    entries_.push_back(std::move(e));
  }

  /// When the oldest request's replies are overdue; nullopt when nothing is outstanding. Replies come
  /// in order, so the oldest request is the one that shows a silent connection first.
  std::optional<Clock::time_point> OldestDue() const {
    if (entries_.empty()) return std::nullopt;
    return entries_.front().Due;
  }

  /// Gives one reply to the oldest request; returns that request's entry once it is complete.
  /// A reply that nobody waits for is a protocol fault: nullopt with `unexpected` set.
  std::optional<Entry> Route(Reply reply, bool* unexpected = nullptr) {
    if (entries_.empty()) {
      if (unexpected != nullptr) *unexpected = true;
      return std::nullopt;
    }
    Entry& front = entries_.front();
    front.Replies.push_back(std::move(reply));
    if (front.Replies.size() < front.Expected) return std::nullopt;
    Entry done = std::move(front);
    entries_.pop_front();
    return done;
  }

  /// Takes every waiting request out (the connection failed).
  std::deque<Entry> Drain() { return std::exchange(entries_, {}); }
  bool Empty() const { return entries_.empty(); }
  std::size_t Size() const { return entries_.size(); }

 private:
  std::deque<Entry> entries_;
};

/// What a connection does about its own health at a given moment.
struct HealthVerdict {
  enum class Action { kNone, kPing, kDrop };
  enum Action Action = Action::kNone;
  /// When to look again; nullopt when nothing needs watching (no reply outstanding, no pings).
  std::optional<Clock::time_point> Next;
};

/// Decides, from what is outstanding and when the last command went out, whether a connection must be
/// dropped (its oldest reply is overdue), should send a PING (nothing sent for `idle_ping`; zero: it
/// never pings), or neither, and when to look again. `oldest_due` is ReplyQueue::OldestDue().
HealthVerdict CheckHealth(Clock::time_point now, std::optional<Clock::time_point> oldest_due,
                          Clock::time_point last_sent, std::chrono::milliseconds idle_ping);

/// How long past the reply deadline a blocking read may legitimately wait: its BLOCK time in ms
/// (XREAD, XREADGROUP); nullopt for BLOCK 0, which waits for ever. Zero for a command without BLOCK.
std::optional<std::chrono::milliseconds> ServerWait(const Command& command);

}  // namespace orvanta::redis::detail
