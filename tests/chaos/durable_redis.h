#pragma once
// A redis-server of the fault run's own: unlike the tests' shared one it persists every write (append-only
// file, fsync on every write) in a data folder that outlives the process, so it can be killed with
// SIGKILL and started again on the same port and folder, as a crashed production Redis would be.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace orvanta::chaos {

class DurableRedis {
 public:
  /// Starts the server on a free loopback port in a fresh folder; throws std::runtime_error on failure.
  DurableRedis();
  ~DurableRedis();
  DurableRedis(const DurableRedis&) = delete;
  DurableRedis& operator=(const DurableRedis&) = delete;

  uint16_t Port() const { return port_; }
  std::string Url() const;
  const std::string& Dir() const { return dir_; }

  /// SIGKILL: every connection drops, no shutdown work is done.
  void Kill();
  /// Starts the server again on the same port and folder and waits until it has loaded its data and
  /// answers PING; throws std::runtime_error when it does not within a minute.
  void Restart();

  /// Runs one command and gives the reply as text lines (arrays one element a line); throws on error.
  std::vector<std::string> Command(const std::vector<std::string>& args) const;

 private:
  void Launch(testing::detail::ServerStart::Port port);

  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int starts_ = 0;
};

}  // namespace orvanta::chaos
