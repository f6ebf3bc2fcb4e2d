#include "internal/redis/pool_protocol.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <hiredis/hiredis.h>
#include <hiredis/sds.h>

#include "internal/platform/parse.h"
#include "internal/redis/errors.h"

namespace orvanta::redis::detail {

void AppendEncoded(std::string& out, const Command& command) { AppendEncoded(out, {}, command); }

void AppendEncoded(std::string& out, std::initializer_list<std::string_view> head, const Command& command) {
  // Most commands are short: their argument table lives on the stack.
  constexpr std::size_t kInline = 32;
  const std::size_t argc = head.size() + command.size();
  std::array<const char*, kInline> argv_inline;
  std::array<std::size_t, kInline> lens_inline;
  std::vector<const char*> argv_heap;
  std::vector<std::size_t> lens_heap;
  const char** argv = argv_inline.data();
  std::size_t* lens = lens_inline.data();
  if (argc > kInline) {
    argv_heap.resize(argc);
    lens_heap.resize(argc);
    argv = argv_heap.data();
    lens = lens_heap.data();
  }
  std::size_t i = 0;
  for (std::string_view a : head) {
    argv[i] = a.data();
    lens[i++] = a.size();
  }
  for (const auto& a : command) {
    argv[i] = a.data();
    lens[i++] = a.size();
  }
  // The sds form of hiredis's encoder formats lengths with its own integer writer rather than
  // sprintf, which matters for commands with many arguments (job creation sends dozens).
  sds buf = nullptr;
  int n = redisFormatSdsCommandArgv(&buf, static_cast<int>(argc), argv, lens);
  if (n < 0 || buf == nullptr) throw std::bad_alloc();
  out.append(buf, sdslen(buf));
  redisFreeSdsCommand(buf);
}

namespace {

// The reader builds our replies directly: no hiredis reply objects to allocate, copy and free. A
// reply at the top goes into the parser's own slot (the reader's private data); an element goes into
// its array. An array's elements are made as they arrive, in order, so that its room grows with the
// bytes read and never with a count the stream only declares ("*2147483647\r\n" alone would
// otherwise claim the memory of two billion replies). An array grows only while its own elements
// arrive, after the sibling before it is complete, so the parent pointers hiredis keeps stay valid.
Reply* Place(const redisReadTask* task) {
  if (task->parent == nullptr) return static_cast<Reply*>(task->privdata);
  std::vector<Reply>& elements = static_cast<Reply*>(task->parent->obj)->Elements;
  const auto idx = static_cast<std::size_t>(task->idx);
  if (idx >= elements.size()) elements.resize(idx + 1);
  return &elements[idx];
}

void* CreateString(const redisReadTask* task, char* str, std::size_t len) {
  Reply* r = Place(task);
  r->Type = task->type == REDIS_REPLY_ERROR    ? Reply::Type::kError
            : task->type == REDIS_REPLY_STATUS ? Reply::Type::kStatus
                                               : Reply::Type::kString;
  r->Str.assign(str, len);
  return r;
}

void* CreateArray(const redisReadTask* task, int elements) {
  Reply* r = Place(task);
  r->Type = Reply::Type::kArray;
  r->Elements.reserve(std::min<std::size_t>(static_cast<std::size_t>(elements), 1024));
  return r;
}

void* CreateInteger(const redisReadTask* task, long long value) {
  Reply* r = Place(task);
  r->Type = Reply::Type::kInteger;
  r->Integer = value;
  return r;
}

void* CreateNil(const redisReadTask* task) {
  Reply* r = Place(task);
  r->Type = Reply::Type::kNil;
  return r;
}

// Only ever given a reply at the top (one left unfinished by a protocol error, or by the reader's end).
void FreeReply(void* reply) { *static_cast<Reply*>(reply) = Reply{}; }

// hiredis takes the table by non-const pointer but never writes to it.
const redisReplyObjectFunctions kReplyFunctions{CreateString, CreateArray, CreateInteger, CreateNil, FreeReply};

}  // namespace

ReplyParser::ReplyParser()
    : reader_(redisReaderCreateWithFunctions(const_cast<redisReplyObjectFunctions*>(&kReplyFunctions))) {
  if (reader_ == nullptr) throw std::bad_alloc();
  reader_->privdata = &current_;
}

ReplyParser::~ReplyParser() { redisReaderFree(reader_); }

void ReplyParser::Feed(const char* data, std::size_t size) { redisReaderFeed(reader_, data, size); }

platform::Result<std::optional<Reply>> ReplyParser::Next() {
  void* done = nullptr;
  if (redisReaderGetReply(reader_, &done) != REDIS_OK) {
    // The stream is out of step: nothing more can be read from this connection.
    return platform::Fail(platform::Error::WithCause(std::string("redis protocol error: ") + reader_->errstr,
                                                     platform::Error(kUnavailable)));
  }
  if (done == nullptr) return std::optional<Reply>();
  return std::optional<Reply>(std::exchange(current_, Reply{}));
}

HealthVerdict CheckHealth(Clock::time_point now, std::optional<Clock::time_point> oldest_due,
                          Clock::time_point last_sent, std::chrono::milliseconds idle_ping) {
  using Action = enum HealthVerdict::Action;
  if (oldest_due && *oldest_due <= now) return {.Action = Action::kDrop, .Next = std::nullopt};
  Clock::time_point next = oldest_due.value_or(kNoDeadline);
  if (idle_ping > std::chrono::milliseconds::zero()) {
    const Clock::time_point idle_at = last_sent + idle_ping;
    if (idle_at > now) {
      next = std::min(next, idle_at);
    } else if (!oldest_due) {
      // Quiet for a whole interval with nothing outstanding: the PING's reply (or its absence) tells.
      return {.Action = Action::kPing, .Next = now + idle_ping};
    }
    // Otherwise replies are still outstanding: their own deadline watches the connection.
  }
  if (next == kNoDeadline) return {.Action = Action::kNone, .Next = std::nullopt};
  return {.Action = Action::kNone, .Next = next};
}

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'a' && x <= 'z' ? x - 32 : x) == (y >= 'a' && y <= 'z' ? y - 32 : y);
  });
}

}  // namespace

std::optional<std::chrono::milliseconds> ServerWait(const Command& command) {
  // Options come before STREAMS; what follows are key names and IDs, which may spell anything, as may
  // the names after GROUP.
  for (std::size_t i = 1; i + 1 < command.size(); ++i) {
    if (EqualsIgnoringCase(command[i], "STREAMS")) break;
    if (EqualsIgnoringCase(command[i], "GROUP")) {
      i += 2;  // the group's and the consumer's names
      continue;
    }
    if (!EqualsIgnoringCase(command[i], "BLOCK")) continue;
    const std::string& arg = command[i + 1];
    const std::optional<std::int64_t> ms = platform::ParseInt64(arg);
    // Not a number: the server refuses the command at once.
    if (!ms || *ms < 0) return std::chrono::milliseconds::zero();
    if (*ms == 0) return std::nullopt;
    return std::chrono::milliseconds(*ms);
  }
  return std::chrono::milliseconds::zero();
}

}  // namespace orvanta::redis::detail
