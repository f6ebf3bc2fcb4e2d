#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::redis {

/// One Redis reply. Error replies inside arrays (EXEC, pipelines) stay replies; a top-level error
/// reply to a single command becomes an Error carrying the server's text unchanged, of the kind
/// kServerError (internal/redis/errors.h).
struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };
  enum Type Type = Type::kNil;
  std::string Str;              // status, error or bulk string bytes
  std::int64_t Integer = 0;     // kInteger
  std::vector<Reply> Elements;  // kArray

  bool IsNil() const { return Type == Type::kNil; }
  bool IsError() const { return Type == Type::kError; }
};

}  // namespace orvanta::redis
