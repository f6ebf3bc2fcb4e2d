/*
 * Starts the agent as a child process and lets tests observe it from outside, through its output
 * files and its exit. A long-running agent writes one log in its own temporary folder; waiting and
 * log queries re-read that file from the start, so they need no thread or pipe. The polling and
 * the exit wait both set exited_, which the destructor consults before stopping the child.
 * One-shot runs go through posix_spawn directly and keep the two output streams in separate files.
 */
#include "tests/agent/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/read_file.h"

extern char** environ;

namespace orvanta::testing {
namespace {

// Counts lines, not occurrences: a line holding the needle twice adds one. A last line still
// without its newline counts too, since getline returns it.
std::size_t CountLines(const std::string& log, const std::string& needle) {
  std::size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

}  // namespace

TempDir::TempDir() : path_(detail::MakeTempDir("agent")) {}
TempDir::~TempDir() { detail::RemoveTree(path_); }

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  const std::string path = path_ + "/" + name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the caller can hand the path to an agent.
  std::ofstream(path) << text;
  return path;
}

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  log_path_ = dir_.Path() + "/agent.log";
  // env -i drops the test runner's own variables, then replaces itself with the agent, so no extra
  // process stays between them.
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin"};
  // The assignments must come before the binary: env takes the first operand without "=" as the
  // program and passes the rest on as its arguments.
  for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
  argv.push_back(ORVANTA_AGENT_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = detail::SpawnChild(argv, log_path_, dir_.Path());
}

// An exit already seen skips the stop, as the pid may by then belong to another process. The body
// runs before dir_ is destroyed, so the child is stopped before its folder goes.
AgentProcess::~AgentProcess() {
  // A test that is done does not wait for the agent to stop.
  if (!exited_) detail::StopChild(pid_, std::chrono::milliseconds(0));
}

std::string AgentProcess::RawLog() const { return ReadFile(log_path_); }

namespace {

// "2024/05/01 10:00:00 ": the date and time every log line starts with.
bool HasTimePrefix(const std::string& line) {
  // A "d" stands for one digit and other characters must match themselves. Only the shape is
  // checked, so month 99 passes.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    // The cast matters for bytes above 127: isdigit is undefined for a negative char.
    const bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> AgentProcess::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(RawLog());
  for (std::string line; std::getline(in, line);) {
    // 20 is the length of kShape, and the two must change together. "2024/05/01 10:00:00 ready"
    // becomes "ready".
    lines.push_back(HasTimePrefix(line) ? line.substr(20) : "<no time prefix> " + line);
  }
  return lines;
}

// Lines logged before the call count as well, so an old match returns at once. A zero timeout
// gives false without reading the log.
bool AgentProcess::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) {
  return LineTimes(needle, 1, timeout).size() == 1;
}

std::vector<AgentProcess::Clock::time_point> AgentProcess::LineTimes(const std::string& needle, std::size_t n,
                                                                      std::chrono::milliseconds timeout) {
  std::vector<Clock::time_point> times;
  const auto until = Clock::now() + timeout;
  while (times.size() < n && Clock::now() < until) {
    // The count covers the whole log, and times already holds the lines seen earlier. With n = 3,
    // one time stored and three matches now, two more are added, almost equal because one poll
    // found both.
    const std::size_t seen = CountLines(RawLog(), needle);
    while (times.size() < std::min(seen, n)) times.push_back(Clock::now());
    if (times.size() < n) {
      if (!exited_ && detail::ExitStatusIfExited(pid_)) exited_ = true;
      // The log is read again after the exit is noticed, because the agent may have written its
      // last lines since the read above. If they suffice, another pass records them.
      if (exited_ && CountLines(RawLog(), needle) < n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return times;
}

std::optional<int> AgentProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto status = detail::WaitForExit(pid_, timeout);
  // A time-out leaves exited_ false, so the destructor still stops the child; death by a signal
  // sets it, though both return nullopt.
  if (!status) return std::nullopt;
  exited_ = true;
  if (!WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

void AgentProcess::Signal(int sig) { ::kill(pid_, sig); }

void ExpectDelaysDoubling(AgentProcess& agent, const std::string& needle, std::size_t n,
                          std::chrono::milliseconds timeout) {
  const auto times = agent.LineTimes(needle, n, timeout);
  ASSERT_EQ(times.size(), n) << agent.RawLog();
  double delay = 1.0;
  // n lines have n - 1 gaps: four lines are expected 1, 2 and 4 s apart, so the timeout must allow
  // for about 7 s after the first.
  for (std::size_t i = 1; i < n; ++i, delay *= 2) {
    EXPECT_NEAR(std::chrono::duration<double>(times[i] - times[i - 1]).count(), delay, 0.3) << "delay " << i;
  }
}

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(ORVANTA_GOLDEN_DIR) + "/" + name);
  // Throwing keeps a missing file from being compared as an empty text.
  if (!in) throw std::runtime_error("no golden file " + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Finished RunToExit(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  TempDir dir;
  const std::string out_path = dir.Path() + "/out", err_path = dir.Path() + "/err";
  std::vector<std::string> argv = {ORVANTA_AGENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // posix_spawn wants mutable pointers ended by a null. They point into the strings of argv, which
  // must stay unchanged until the spawn.
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as standard input, an agent that reads it meets end of file instead of waiting
  // on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // Unlike AgentProcess, this run inherits the test's whole environment. The result is an error
  // number; errno is not the place to look.
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");

  Finished f;
  // Death by a signal matches neither branch: status stays -1 and there is nothing left to stop.
  if (auto status = detail::WaitForExit(pid, timeout); status && WIFEXITED(*status)) {
    f.status = WEXITSTATUS(*status);
  } else if (!status) {
    detail::StopChild(pid, std::chrono::milliseconds(0));
  }
  // Read before returning, since dir removes both files when it goes out of scope.
  f.out = ReadFile(out_path);
  f.err = ReadFile(err_path);
  return f;
}

}  // namespace orvanta::testing
