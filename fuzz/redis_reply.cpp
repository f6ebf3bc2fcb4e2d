// The reply reader of the Redis connections (hiredis's parser building our replies). A byte stream
// read in arbitrary pieces gives the same replies, and the same protocol error at the same point, as
// the stream read at once; and a command as the connection writes it reads back as its arguments.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/redis/pool_protocol.h"

namespace {

using namespace orvanta;
using fuzz::Check;
using redis::Reply;
using redis::detail::ReplyParser;

// Replies in a form that compares whole trees and reads in a failure message.
void Describe(const Reply& r, std::string& out) {
  out += std::to_string(static_cast<int>(r.Type));
  out += ':';
  switch (r.Type) {
    case Reply::Type::kInteger: out += std::to_string(r.Integer); break;
    case Reply::Type::kArray:
      out += '[';
      for (const Reply& e : r.Elements) Describe(e, out), out += ',';
      out += ']';
      break;
    default: out += std::to_string(r.Str.size()) + '=' + r.Str; break;
  }
  out += ';';
}

// Everything the parser gives for `stream` fed in `pieces` (sizes, the rest in one piece), with a
// final marker for a protocol error.
std::string ReadAll(std::string_view stream, const std::vector<std::size_t>& pieces) {
  ReplyParser parser;
  std::string out;
  std::size_t at = 0;
  auto drain = [&]() -> bool {
    for (;;) {
      auto next = parser.Next();
      if (!next) {
        out += "error";
        return false;
      }
      if (!next->has_value()) return true;
      Describe(**next, out);
    }
  };
  for (std::size_t n : pieces) {
    n = std::min(n, stream.size() - at);
    parser.Feed(stream.data() + at, n);
    at += n;
    if (!drain()) return out;
  }
  parser.Feed(stream.data() + at, stream.size() - at);
  drain();
  return out;
}

void CheckPieces(std::string_view stream, FuzzedDataProvider& in) {
  std::vector<std::size_t> pieces;
  while (pieces.size() < 16 && in.remaining_bytes() > 0) pieces.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  const std::string whole = ReadAll(stream, {});
  const std::string pieced = ReadAll(stream, pieces);
  Check(whole == pieced, "a stream read in pieces gives other replies", whole, pieced);
}

void CheckCommand(FuzzedDataProvider& in) {
  redis::Command command;
  const int argc = in.ConsumeIntegralInRange(1, 40);
  for (int i = 0; i < argc && in.remaining_bytes() > 0; ++i) command.push_back(in.ConsumeRandomLengthString(48));
  std::string wire;
  redis::detail::AppendEncoded(wire, {"HSET", std::string_view("\0\r\n", 3)}, command);
  ReplyParser parser;
  parser.Feed(wire.data(), wire.size());
  auto read = parser.Next();
  Check(read.has_value() && read->has_value(), "an encoded command does not read back", wire);
  const Reply& r = **read;
  Check(r.Type == Reply::Type::kArray && r.Elements.size() == command.size() + 2, "an encoded command has another shape",
        wire);
  Check(r.Elements[0].Str == "HSET" && r.Elements[1].Str == std::string_view("\0\r\n", 3), "the head changed", wire);
  for (std::size_t i = 0; i < command.size(); ++i) {
    Check(r.Elements[i + 2].Type == Reply::Type::kString && r.Elements[i + 2].Str == command[i],
          "an argument changed on the way", command[i], r.Elements[i + 2].Str);
  }
  auto rest = parser.Next();
  Check(rest.has_value() && !rest->has_value(), "an encoded command left bytes behind", wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first bytes choose how the stream is cut; the whole input is the stream.
  FuzzedDataProvider in(data, size);
  CheckPieces(std::string_view(reinterpret_cast<const char*>(data), size), in);
  FuzzedDataProvider again(data, size);
  CheckCommand(again);
  return 0;
}
