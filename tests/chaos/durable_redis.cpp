/*
 * Runs a private redis-server child process that can be killed and relaunched over the same data
 * folder. Construction and Restart both go through Launch, which hands callbacks to StartServer:
 * one builds the arguments, one probes readiness through Command, one records the child in pid_. A
 * positive pid_ means there is a child to stop, and Kill and the destructor both test it.
 */
#include "tests/chaos/durable_redis.h"

#include <hiredis/hiredis.h>
#include <signal.h>

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/child_process.h"
#include "tests/support/redis_node.h"

namespace orvanta::chaos {

using namespace std::chrono_literals;
namespace detail = orvanta::testing::detail;

namespace {

// Flattens a reply depth first, so nesting is lost: [1, [nil, "a"]] gives "1", "", "a". A nil
// looks the same as an empty string, and an empty array adds nothing.
void Render(const redisReply* r, std::vector<std::string>& out) {
  switch (r->type) {
    case REDIS_REPLY_ARRAY:
      for (std::size_t i = 0; i < r->elements; ++i) Render(r->element[i], out);
      break;
    case REDIS_REPLY_INTEGER:
      out.push_back(std::to_string(r->integer));
      break;
    case REDIS_REPLY_NIL:
      out.emplace_back();
      break;
    default:
      out.emplace_back(r->str, r->len);
  }
}

}  // namespace

DurableRedis::DurableRedis() {
  dir_ = detail::MakeTempDir("chaos-redis");
  try {
    Launch(detail::ServerStart::Port::kFresh);
  } catch (...) {
    // The destructor does not run when the constructor throws, so a child already recorded in pid_
    // must be stopped here.
    if (pid_ > 0) detail::StopChild(pid_, 10s);
    throw;
  }
}

DurableRedis::~DurableRedis() {
  if (pid_ > 0) detail::StopChild(pid_, 10s);
  detail::RemoveTree(dir_);
}

std::string DurableRedis::Url() const { return fmt::format("redis://127.0.0.1:{}/0", port_); }

void DurableRedis::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  detail::WaitForExit(pid_, 10s);
  // Makes a second Kill a no-op and keeps the destructor from signalling a pid the system may have
  // reused.
  pid_ = -1;
}

void DurableRedis::Restart() {
  Kill();
  // The port was ours a moment ago; another process may take it meanwhile, so retry for a while.
  Launch(detail::ServerStart::Port::kKeep);
}

void DurableRedis::Launch(detail::ServerStart::Port port) {
  detail::StartServer(
      {.what = "redis-server",
       // One log per start, so the log of a killed server stays next to the ones after it.
       .log = fmt::format("{}/redis-{}.log", dir_, ++starts_),
       .workdir = dir_,
       .port = port,
       .timeout = 60s,
       .poll = 20ms,
       .argv =
           [&](uint16_t p) {
             auto argv = detail::RedisServerArgs(p, dir_);
             argv.insert(argv.end(), {"--appendonly", "yes", "--appendfsync", "always", "--maxclients", "10000"});
             return argv;
           },
       // PING answers LOADING until the append-only file is read back.
       .answers =
           [&](uint16_t, pid_t, std::string* why) {
             // The probe ignores its port argument; Command connects to port_, which must already
             // hold the port being tried.
             try {
               auto r = Command({"PING"});
               return !r.empty() && r[0] == "PONG";
             } catch (const std::exception& e) {
               *why = e.what();
               return false;
             }
           },
       .track = [&](pid_t pid) { pid_ = pid; }},
      port_);
}

std::vector<std::string> DurableRedis::Command(const std::vector<std::string>& args) const {
  // The views borrow from args, which outlives this call.
  detail::RedisOutcome o = detail::RunRedis(port_, std::vector<std::string_view>(args.begin(), args.end()), 5s);
  if (!o.error.empty()) throw std::runtime_error(o.error);
  std::vector<std::string> out;
  Render(o.reply.get(), out);
  return out;
}

}  // namespace orvanta::chaos
