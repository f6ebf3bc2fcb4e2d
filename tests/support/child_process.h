#pragma once

// Process and temp-dir plumbing shared by the test servers in servers.h. Not meant for tests directly.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::testing::detail {

// Starts argv[0] (an absolute path) with stdin from /dev/null, stdout and stderr written to log_path
// (truncated first) and workdir as its working directory. No other descriptors are inherited.
//
// The child is armed with PR_SET_PDEATHSIG(SIGKILL), so it dies with the test binary even when the binary
// crashes or is killed by ctest. The kernel ties that signal to the *thread* that forked, not to the
// process, so every child is forked by one dedicated thread that lives until the process exits; callers
// may be on any thread.
pid_t SpawnChild(const std::vector<std::string>& argv, const std::string& log_path,
                 const std::string& workdir);

// Non-blocking check: the child's wait status if it has exited (and is now reaped), nullopt if it still
// runs. A child already reaped by somebody else counts as exited with status -1.
std::optional<int> ExitStatusIfExited(pid_t pid);

// Waits up to `timeout` for the child to exit; its wait status, or nullopt on timeout.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds timeout);

// Runs a tool to its end: SpawnChild, then up to `timeout` for it to exit (it is stopped after that).
// Not finishing in time, or an exit other than with status 0, throws std::runtime_error naming `what`
// with the tail of the log.
void RunToCompletion(std::string_view what, const std::vector<std::string>& argv, const std::string& log_path,
                     const std::string& workdir, std::chrono::milliseconds timeout);

// SIGTERM (plus SIGCONT, in case it is stopped), up to `grace` to exit, then SIGKILL; always reaps.
void StopChild(pid_t pid, std::chrono::milliseconds grace);

// "exited with code 1", "killed by signal 9", ...
std::string DescribeExit(int status);

// The last `max_lines` lines of a log file (at most a few KiB), for error messages.
std::string LogTail(const std::string& path, std::size_t max_lines = 40);
bool FileContains(const std::string& path, std::string_view needle);

// A loopback TCP port that was free a moment ago: binds 127.0.0.1:0 and reads the port back. Another
// process may still grab it before our server binds it, so servers retry with a fresh port on EADDRINUSE.
uint16_t PickFreePort();

// mkdtemp("/tmp/orvanta-test-<kind>-XXXXXX"), recording this process as its owner. The first call also
// removes directories of earlier test binaries that died without cleaning up (owner no longer alive).
std::string MakeTempDir(std::string_view kind);
void RemoveTree(const std::string& path);

// The value of the environment variable `env` when it is set and not empty, else `fallback`.
std::string BinaryPath(const char* env, const char* fallback);

// One server that listens on a loopback port, for StartServer.
struct ServerStart {
  // Which port each start listens on, and what becomes of a start whose port another process took
  // first ("Address already in use" in the log):
  //   kFresh     a fresh port each start, up to five starts;
  //   kKeep      the port the server had (clients know it), started again 200 ms apart while `timeout`
  //              allows (counted from the first start);
  //   kKeepOnce  the port the server had, one start.
  enum class Port { kFresh, kKeep, kKeepOnce };

  std::string what;  // names the server in errors: "redis-server", "mariadbd", "sentinel 2"
  std::string log;   // its stdout and stderr (truncated at each start)
  std::string workdir;
  Port port = Port::kFresh;
  std::chrono::milliseconds timeout{10000};  // for one start to answer
  std::chrono::milliseconds poll{10};        // between two looks
  // The command line of a start on `port` (called once per start, after the port is picked).
  std::function<std::vector<std::string>(uint16_t port)> argv;
  // True once the server answers as the process `pid`; may say in *why what the last look met.
  std::function<bool(uint16_t port, pid_t pid, std::string* why)> answers;
  // Told the pid of each start, and -1 once that process has exited and is reaped.
  std::function<void(pid_t)> track;
};

// Starts the server on `port` (picked by StartServer for Port::kFresh) and waits until it answers. A
// start that exits otherwise, or does not answer within `timeout`, throws std::runtime_error with the
// tail of the log; a server that does not answer is left running (tracked) for the caller to stop.
void StartServer(const ServerStart& server, uint16_t& port);

}  // namespace orvanta::testing::detail
