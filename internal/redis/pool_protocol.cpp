#include "internal/redis/pool_protocol.h"

#include <cstdlib>

#include <hiredis/hiredis.h>
#include <hiredis/sds.h>

namespace orvanta::redis::detail {

std::string Encode(const Command& command) {
  std::string out;
  AppendEncoded(out, command);
  return out;
}

void AppendEncoded(std::string& out, const Command& command) { AppendEncoded(out, {}, command); }

void AppendEncoded(std::string& out, std::initializer_list<std::string_view> head, const Command& command) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(head.size() + command.size());
  lens.reserve(head.size() + command.size());
  for (std::string_view a : head) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  for (const auto& a : command) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // The sds form of hiredis's encoder formats lengths with its own integer writer rather than
  // sprintf, which matters for commands with many arguments (job creation sends dozens).
  sds buf = nullptr;
  int n = redisFormatSdsCommandArgv(&buf, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (n < 0 || buf == nullptr) throw std::bad_alloc();
  out.append(buf, sdslen(buf));
  redisFreeSdsCommand(buf);
}

namespace {

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    case REDIS_REPLY_NIL:
    default:
      out.type = Reply::Type::kNil;
      break;
  }
  return out;
}

}  // namespace

ReplyParser::ReplyParser() : reader_(redisReaderCreate()) {
  if (reader_ == nullptr) throw std::bad_alloc();
}

ReplyParser::~ReplyParser() { redisReaderFree(reader_); }

void ReplyParser::Feed(const char* data, std::size_t size) { redisReaderFeed(reader_, data, size); }

platform::Result<std::optional<Reply>> ReplyParser::Next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
    return platform::Fail(std::string("redis protocol error: ") + reader_->errstr);
  }
  if (raw == nullptr) return std::optional<Reply>();
  auto* r = static_cast<redisReply*>(raw);
  Reply out = Convert(r);
  freeReplyObject(r);
  return std::optional<Reply>(std::move(out));
}

}  // namespace orvanta::redis::detail
