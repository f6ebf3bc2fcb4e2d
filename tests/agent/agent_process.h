#pragma once
// Runs the real orvanta-agent binary for the agent's tests.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::testing {

/// A temporary folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  /// Writes `text` to the file `name` in the folder; its path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

/// The agent running with `args` and exactly the environment `env` (plus PATH); standard output and
/// error go to one log. Killed at the end of the test if it still runs.
class AgentProcess {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  /// Waits until a log line contains `needle`; false on time-out or when the agent exited first.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// When each of the first `n` lines containing `needle` appeared, as seen by polling every 5 ms;
  /// fewer than `n` on time-out.
  std::vector<Clock::time_point> LineTimes(const std::string& needle, std::size_t n, std::chrono::milliseconds timeout);
  /// Waits for the exit: its status, or nullopt on time-out or death by a signal.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig);
  /// Every log line so far without its date and time; a line without them is marked "<no time prefix> ".
  std::vector<std::string> LogLines() const;
  std::string RawLog() const;
  pid_t Pid() const { return pid_; }

 private:
  TempDir dir_;
  std::string log_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

/// Waits for the first `n` log lines containing `needle` and expects them 1 s, 2 s, 4 s, ... apart
/// (within 0.3 s), as the reconnect delay doubles from 1 s; a fatal failure when fewer come within
/// `timeout`. Call it under ASSERT_NO_FATAL_FAILURE.
void ExpectDelaysDoubling(AgentProcess& agent, const std::string& needle, std::size_t n,
                          std::chrono::milliseconds timeout);

/// The text of a golden message file in tests/golden.
std::string Golden(const std::string& name);

/// An agent run that ended by itself, with its standard output and error apart.
struct Finished {
  int status = -1;  // exit status; -1 when it had to be killed
  std::string out;
  std::string err;
};

/// Runs the agent with `args` until it exits (killed after `timeout`).
Finished RunToExit(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace orvanta::testing
