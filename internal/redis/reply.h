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
  Type type = Type::kNil;
  std::string str;            // status, error or bulk string bytes
  std::int64_t integer = 0;   // kInteger
  std::vector<Reply> elements;  // kArray

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
};

}  // namespace orvanta::redis
