/*
 * Talks to a redis-server on loopback through hiredis, one new connection per command, and turns
 * replies into text. RunRedis reports failures in its outcome; RedisCommandText builds on it and
 * throws instead. AnswersAsProcess uses the same path to tell whether the server on a port is the
 * expected process.
 */
#include "tests/support/redis_node.h"

#include <sys/time.h>

#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/child_process.h"

namespace orvanta::testing::detail {
namespace {

using namespace std::chrono_literals;

// Splits into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds d) {
  return timeval{.tv_sec = static_cast<time_t>(d.count() / 1000),
                 .tv_usec = static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

}  // namespace

std::string RedisServerBinary() { return BinaryPath("ORVANTA_TEST_REDIS_SERVER", "/usr/bin/redis-server"); }

std::vector<std::string> RedisServerArgs(uint16_t port, const std::string& dir) {
  return {RedisServerBinary(), "--port", std::to_string(port), "--bind", "127.0.0.1", "--protected-mode", "no",
          "--save", "", "--dir", dir, "--daemonize", "no", "--logfile", ""};
}

RedisContextPtr ConnectRedis(uint16_t port, std::chrono::milliseconds timeout, std::string* error) {
  RedisContextPtr ctx(redisConnectWithTimeout("127.0.0.1", port, ToTimeval(timeout)));
  // hiredis returns null only when it cannot allocate; other failures come as a context with `err`
  // set, which the smart pointer frees on return.
  if (!ctx || ctx->err != 0) {
    *error = ctx ? ctx->errstr : "cannot allocate redis context";
    return nullptr;
  }
  if (redisSetTimeout(ctx.get(), ToTimeval(timeout)) != REDIS_OK) {
    *error = "cannot set socket timeout";
    return nullptr;
  }
  return ctx;
}

// With a fresh connection each time, nothing a command sets on its connection (MULTI, SELECT)
// lasts to the next call. On return either `error` is empty and `reply` is set, or `error` says
// what failed.
RedisOutcome RunRedis(uint16_t port, const std::vector<std::string_view>& args, std::chrono::milliseconds timeout) {
  if (args.empty()) throw std::invalid_argument(fmt::format("redis 127.0.0.1:{}: a command without arguments", port));
  RedisOutcome out;
  auto ctx = ConnectRedis(port, timeout, &out.error);
  if (!ctx) {
    out.error = fmt::format("redis 127.0.0.1:{}: {}", port, out.error);
    return out;
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto arg : args) {
    argv.push_back(arg.data());
    // Lengths go along with the pointers, so arguments may contain NUL bytes and need no
    // terminator.
    lens.push_back(arg.size());
  }
  out.reply.reset(static_cast<redisReply*>(
      redisCommandArgv(ctx.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
  // No reply means the connection failed or timed out, and the context holds the reason.
  if (!out.reply) {
    out.error = fmt::format("redis 127.0.0.1:{} {}: {}", port, args.front(), ctx->errstr);
  } else if (out.reply->type == REDIS_REPLY_ERROR) {
    // Kept without the address prefix, so the text begins with the server's own error code.
    out.error = std::string(out.reply->str, out.reply->len);
    out.error_reply = true;
  }
  return out;
}

void RenderReply(const redisReply* r, std::string& out, NestedError nested) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.append(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out += std::to_string(r->integer);
      break;
    case REDIS_REPLY_NIL:
      out += "(nil)";
      break;
    case REDIS_REPLY_ERROR:
      if (nested == NestedError::kTagged) out += "(error) ";
      out.append(r->str, r->len);
      break;
    default:  // array (RESP2: hiredis 0.14 speaks nothing newer)
      for (size_t i = 0; i < r->elements; ++i) {
        // Separators go between elements only, so nesting is flattened: [1, [2, 3]] gives three
        // lines, and an empty array gives nothing.
        if (i > 0) out += '\n';
        RenderReply(r->element[i], out, nested);
      }
      break;
  }
}

std::string RedisCommandText(uint16_t port, const std::vector<std::string_view>& args,
                             std::chrono::milliseconds timeout, NestedError nested) {
  RedisOutcome o = RunRedis(port, args, timeout);
  // The server's text lacks the address and command, so they are added here; the other errors
  // already name the address.
  if (o.error_reply) throw std::runtime_error(fmt::format("redis 127.0.0.1:{} {}: {}", port, args.front(), o.error));
  if (!o.error.empty()) throw std::runtime_error(o.error);
  std::string out;
  RenderReply(o.reply.get(), out, nested);
  return out;
}

std::string InfoField(std::string_view info, std::string_view name) {
  const std::string needle = std::string(name) + ":";
  std::size_t at = 0;
  while ((at = info.find(needle, at)) != std::string_view::npos) {
    // The name must start a line: a search for "id" passes over "run_id:7" and goes on to "id:7".
    if (at == 0 || info[at - 1] == '\n') {
      const std::size_t begin = at + needle.size();
      const std::size_t end = info.find_first_of("\r\n", begin);
      // Stops at the CR or LF, or runs to the end of the text when the last line has neither.
      return std::string(info.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    }
    at += needle.size();
  }
  return {};
}

bool AnswersAsProcess(uint16_t port, pid_t pid, std::string* why) {
  RedisOutcome o = RunRedis(port, {"INFO", "server"}, 500ms);
  std::string seen;
  // An empty error guarantees a reply, so it can be dereferenced. A reply of another type leaves
  // `seen` empty, which matches no pid.
  if (o.error.empty() && o.reply->type == REDIS_REPLY_STRING) {
    seen = InfoField(std::string_view(o.reply->str, o.reply->len), "process_id");
    if (seen == std::to_string(pid)) return true;
  }
  if (why != nullptr) *why = o.error.empty() ? fmt::format("INFO server names process_id {}", seen) : o.error;
  return false;
}

}  // namespace orvanta::testing::detail
