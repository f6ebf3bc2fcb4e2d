#pragma once
// The protocol bookkeeping of a pipelined connection, free of sockets so it can be tested alone:
// encoding commands, parsing the reply stream, and matching replies to the requests that sent them.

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

/// Requests sent on one connection, in the order their replies will come back. A request expects one
/// reply per command it sent; its replies are collected until the last one arrives. A request whose
/// caller has gone stays in line, so that its replies are read and dropped rather than given to the
/// next caller.
template <class Request>
class ReplyQueue {
 public:
  struct Entry {
    std::shared_ptr<Request> request;
    std::size_t expected = 1;
    std::vector<Reply> replies;
  };

  void Push(std::shared_ptr<Request> request, std::size_t expected) {
    Entry e;
    e.request = std::move(request);
    e.expected = expected;
    e.replies.reserve(expected);
    entries_.push_back(std::move(e));
  }

  /// Gives one reply to the oldest request; returns that request's entry once it is complete.
  /// A reply that nobody waits for is a protocol fault: nullopt with `unexpected` set.
  std::optional<Entry> Route(Reply reply, bool* unexpected = nullptr) {
    if (entries_.empty()) {
      if (unexpected != nullptr) *unexpected = true;
      return std::nullopt;
    }
    Entry& front = entries_.front();
    front.replies.push_back(std::move(reply));
    if (front.replies.size() < front.expected) return std::nullopt;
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

}  // namespace orvanta::redis::detail
