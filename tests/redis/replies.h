#pragma once
// Replies made by hand, for tests of what the client makes of one without a server:
//   Arr({Str("master"), Int(3129659), Arr({})})   Str("READONLY ...", Reply::Type::kError)

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/redis/reply.h"

namespace orvanta::redis::replies {

inline Reply Str(std::string s, enum Reply::Type type = Reply::Type::kString) {
  Reply r;
  r.Type = type;
  r.Str = std::move(s);
  return r;
}

inline Reply Int(std::int64_t n) {
  Reply r;
  r.Type = Reply::Type::kInteger;
  r.Integer = n;
  return r;
}

inline Reply Arr(std::vector<Reply> elements) {
  Reply r;
  r.Type = Reply::Type::kArray;
  r.Elements = std::move(elements);
  return r;
}

}  // namespace orvanta::redis::replies
