#pragma once

// Process and temp-dir plumbing shared by the test servers in servers.h. Not meant for tests directly.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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

}  // namespace orvanta::testing::detail
