/*
 * Runs a private redis-server child process for tests that kill it and bring it back with its
 * data. Construction picks a port and launches the server. Kill and Restart then reuse that port
 * and the same data directory, so Url stays valid and the next server reads back the append-only
 * file. Each Command opens its own connection, so none has to survive a restart, and Launch uses
 * the same path to probe readiness.
 */
#include "tests/chaos/durable_redis.h"

#include <hiredis/hiredis.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/child_process.h"

namespace orvanta::chaos {

using namespace std::chrono_literals;
namespace detail = orvanta::testing::detail;

namespace {

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Flattens nested arrays depth first into one list, so the reply [1, nil, ["a"]] becomes "1", "",
// "a". Nesting is lost, and a nil looks the same as an empty string.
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
  for (int attempt = 0;; ++attempt) {
    port_ = detail::PickFreePort();
    try {
      Launch();
      return;
    } catch (const std::exception&) {
      // Attempts 0 to 4 make five tries, each on a newly picked port; the fifth failure reaches
      // the caller.
      if (attempt == 4) throw;
    }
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
  // Marks that no child is running, so a second Kill or the destructor won't signal a process id
  // that may since have been reused.
  pid_ = -1;
}

void DurableRedis::Restart() {
  Kill();
  // The port was ours a moment ago; another process may take it meanwhile, so retry for a while.
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    try {
      Launch();
      return;
    } catch (const std::exception&) {
      // Checked only after a failed launch, so a slow last attempt can run past the 60 seconds.
      if (std::chrono::steady_clock::now() > giveUp) throw;
      std::this_thread::sleep_for(200ms);
    }
  }
}

void DurableRedis::Launch() {
  // One log per start, so the log of a killed server stays next to the ones after it.
  const std::string log = fmt::format("{}/redis-{}.log", dir_, ++starts_);
  // Syncing the append-only file on every write puts acknowledged writes on disk before a SIGKILL
  // can hit. Without daemonizing, the server stays the child that pid_ names.
  pid_ = detail::SpawnChild({"/usr/bin/redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                             "--protected-mode", "no", "--save", "", "--appendonly", "yes", "--appendfsync",
                             "always", "--maxclients", "10000", "--dir", dir_, "--daemonize", "no", "--logfile",
                             ""},
                            log, dir_);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Looking for an exit first makes a taken port fail at once instead of using up the deadline.
    if (auto status = detail::ExitStatusIfExited(pid_)) {
      pid_ = -1;
      throw std::runtime_error(fmt::format("redis-server {} at start (port {}):\n{}", detail::DescribeExit(*status),
                                           port_, detail::LogTail(log)));
    }
    try {
      // PING answers LOADING until the append-only file is read back.
      if (auto r = Command({"PING"}); !r.empty() && r[0] == "PONG") return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(20ms);
  }
  detail::StopChild(pid_, 5s);
  pid_ = -1;
  throw std::runtime_error(fmt::format("redis-server did not answer on port {}:\n{}", port_, detail::LogTail(log)));
}

std::vector<std::string> DurableRedis::Command(const std::vector<std::string>& args) const {
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  std::unique_ptr<redisContext, ContextFree> c(redisConnectWithTimeout("127.0.0.1", port_, tv));
  if (!c || c->err != 0) throw std::runtime_error(c ? c->errstr : "redis: out of memory");
  // The connect timeout doesn't cover later reads and writes, so a hung server needs this one too.
  redisSetTimeout(c.get(), tv);
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  std::unique_ptr<redisReply, ReplyFree> r(
      static_cast<redisReply*>(redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
  if (!r) throw std::runtime_error(c->errstr);
  // Error replies become exceptions, which is how LOADING keeps Launch polling.
  if (r->type == REDIS_REPLY_ERROR) throw std::runtime_error(std::string(r->str, r->len));
  std::vector<std::string> out;
  Render(r.get(), out);
  return out;
}

}  // namespace orvanta::chaos
