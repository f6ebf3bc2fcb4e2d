/*
 * Forks, watches and stops the server processes the tests use, and looks after their logs and temp
 * directories. A start runs from StartServer through SpawnChild to the one Spawner thread, where
 * ForkExec forks and the child goes on in ExecChild until exec replaces it. Waiting and stopping
 * both rest on ExitStatusIfExited, which reaps the child, so a pid must not be signalled once an
 * exit was reported: the kernel may reuse the number. The parent throws on errors, while a child
 * that fails before exec shows up as exit code 127.
 */
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace orvanta::testing::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTempPrefix = "orvanta-test-";
// Holds the pid that decides whether a later test binary may delete the directory.
constexpr const char* kOwnerFile = "owner.pid";

// The default argument reads errno at the call. Callers that clean up first save errno and pass
// it, because close() may overwrite it.
[[noreturn]] void ThrowErrno(const std::string& what, int err = errno) {
  throw std::system_error(err, std::generic_category(), what);
}

// Writes a C string from the forked child; only async-signal-safe calls are allowed there.
void ChildWrite(int fd, const char* s) {
  ssize_t ignored = ::write(fd, s, std::strlen(s));
  (void)ignored;
}

// Runs in the child between fork and exec. Everything it touches was prepared before the fork.
[[noreturn]] void ExecChild(pid_t parent, int null_fd, int log_fd, const char* workdir, char* const* argv) {
  // Die with the test binary. If it is already gone, the signal was armed too late: leave now.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Comparing with the pid taken before the fork also works where orphans are adopted by a
  // subreaper instead of pid 1.
  if (::getppid() != parent) ::_exit(127);

  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(log_fd, STDOUT_FILENO);
  ::dup2(log_fd, STDERR_FILENO);
  // Descriptors the test opened without O_CLOEXEC (listening sockets, ...) must not leak into a server.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    // Fallback where close_range fails, as on kernels without it; covers descriptors 3 to 1023.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  }

  // Ignored signals and the signal mask survive exec; the servers expect the defaults.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // The calls for SIGKILL and SIGSTOP fail, which is harmless: their action cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  // The log was opened before this, but a relative argv[0] would now be looked up under workdir.
  if (::chdir(workdir) != 0) {
    ChildWrite(STDERR_FILENO, "test harness: chdir failed\n");
    ::_exit(127);
  }
  ::execv(argv[0], argv);
  ChildWrite(STDERR_FILENO, "test harness: exec failed: ");
  ChildWrite(STDERR_FILENO, argv[0]);
  ChildWrite(STDERR_FILENO, "\n");
  ::_exit(127);
}

// The one thread that forks every server (see SpawnChild). It is detached and never exits, and its state
// is deliberately leaked so that nothing is destroyed under it while static destructors run.
class Spawner {
 public:
  static Spawner& Instance() {
    static Spawner* const instance = new Spawner();
    return *instance;
  }

  // Blocks until the job has run on the spawner thread, so the job may capture the caller's locals
  // by reference. A job must not call Run itself: the only thread would wait for its own queue.
  void Run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    done.get();  // rethrows whatever the job threw
  }

 private:
  // The thread starts in the constructor body, when the mutex, condition variable and queue
  // already exist.
  Spawner() { std::thread([this] { Loop(); }).detach(); }

  [[noreturn]] void Loop() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !queue_.empty(); });
      auto task = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked before the job runs, so other callers can queue theirs during a fork.
      lock.unlock();
      // The packaged_task keeps an exception for the waiting caller. If it escaped here, the whole
      // test binary would terminate.
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> queue_;
};

// Builds the argument array and opens both descriptors before forking, since the child of a
// multi-threaded process must not allocate: another thread may have held the heap lock at the
// fork.
pid_t ForkExec(const std::vector<std::string>& argv, const std::string& log_path, const std::string& workdir) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // O_CLOEXEC keeps the descriptor out of programs started elsewhere in the binary meanwhile. The
  // dup2 copies made in the child lack the flag, so they survive exec.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) ThrowErrno("open " + log_path);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    int err = errno;
    ::close(log_fd);
    ThrowErrno("open /dev/null", err);
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(parent, null_fd, log_fd, workdir.c_str(), args.data());
  const int fork_errno = errno;
  ::close(log_fd);
  ::close(null_fd);
  if (pid < 0) ThrowErrno("fork for " + argv.front(), fork_errno);
  return pid;
}

// Signal 0 only tests for existence, and EPERM means the process exists under another user. Zero
// and negative pids are refused because kill() would address process groups.
bool ProcessAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Removes /tmp/orvanta-test-* directories whose owning test binary no longer runs. Their servers died with
// the owner (PDEATHSIG); only the files stayed behind.
void SweepStaleTempDirs() {
  std::error_code ec;
  for (fs::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kTempPrefix)) continue;
    std::ifstream owner(it->path() / kOwnerFile);
    pid_t pid = 0;
    if (!(owner >> pid) || ProcessAlive(pid)) continue;  // no owner file yet, or still in use
    // Kept apart from `ec`, which ends the loop: one directory that cannot be removed must not
    // stop the sweep.
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

pid_t SpawnChild(const std::vector<std::string>& argv, const std::string& log_path,
                 const std::string& workdir) {
  if (argv.empty()) throw std::invalid_argument("SpawnChild: empty argv");
  pid_t pid = -1;
  // A returned pid means that the fork worked, not the exec; a bad binary path appears later as
  // exit code 127. Errors thrown by ForkExec reach the caller through Run.
  Spawner::Instance().Run([&] { pid = ForkExec(argv, log_path, workdir); });
  return pid;
}

std::optional<int> ExitStatusIfExited(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    return -1;  // ECHILD: reaped elsewhere (or SIGCHLD ignored); it is gone either way
  }
}

std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, so a quick exit is noticed early and a long wait
  // costs little. The status is looked at before the deadline, so even a zero timeout checks once.
  for (auto pause = 1ms;; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    if (auto status = ExitStatusIfExited(pid)) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
  }
}

void RunToCompletion(std::string_view what, const std::vector<std::string>& argv, const std::string& log_path,
                     const std::string& workdir, std::chrono::milliseconds timeout) {
  const pid_t pid = SpawnChild(argv, log_path, workdir);
  const auto status = WaitForExit(pid, timeout);
  if (!status) {
    // Stopped before the log is read, so the quoted tail includes what the tool wrote while
    // shutting down.
    StopChild(pid, 5s);
    throw std::runtime_error(fmt::format("{} did not finish within {} s. Last lines of {}:\n{}", what,
                                         std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), log_path,
                                         LogTail(log_path)));
  }
  if (*status != 0) {
    throw std::runtime_error(
        fmt::format("{} {}. Last lines of {}:\n{}", what, DescribeExit(*status), log_path, LogTail(log_path)));
  }
}

void StopChild(pid_t pid, std::chrono::milliseconds grace) {
  // Callers may hold -1 for "no process"; kill(-1) would signal every process this user may
  // signal, and kill(0) the test's own group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);  // a stopped process only acts on SIGTERM once continued
  if (WaitForExit(pid, grace)) return;
  ::kill(pid, SIGKILL);
  WaitForExit(pid, 10s);
}

std::string DescribeExit(int status) {
  // -1 is the marker from ExitStatusIfExited, not a wait status to decode.
  if (status == -1) return "exited (status unknown)";
  if (WIFEXITED(status)) return fmt::format("exited with code {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

std::string LogTail(const std::string& path, std::size_t max_lines) {
  constexpr std::size_t kMaxBytes = 6000;
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(no log at " + path + ")";
  std::deque<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::move(line));
    if (lines.size() > max_lines) lines.pop_front();
  }
  std::string tail;
  for (const auto& line : lines) tail += line + '\n';
  // Cuts from the front to keep the newest output; the first line shown may therefore be partial.
  if (tail.size() > kMaxBytes) tail.erase(0, tail.size() - kMaxBytes);
  return tail.empty() ? "(log " + path + " is empty)\n" : tail;
}

// A file that cannot be opened reads as empty text, so a non-empty needle is simply not found.
bool FileContains(const std::string& path, std::string_view needle) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str().find(needle) != std::string::npos;
}

uint16_t PickFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    ThrowErrno("picking a free loopback port", err);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string MakeTempDir(std::string_view kind) {
  static std::once_flag swept;
  // Runs once per process, before its first directory exists; parallel first callers wait for the
  // sweep to end.
  std::call_once(swept, SweepStaleTempDirs);

  std::string path = fmt::format("/tmp/{}{}-XXXXXX", kTempPrefix, kind);
  // mkdtemp replaces the X's in place, so `path` holds the real name from here on.
  if (::mkdtemp(path.data()) == nullptr) ThrowErrno("mkdtemp " + path);
  std::ofstream owner(path + "/" + kOwnerFile);
  owner << ::getpid() << '\n';
  // Flushed now so that other test binaries can read the pid, and so that a failed write is
  // noticed here.
  if (!owner.flush()) {
    RemoveTree(path);
    throw std::runtime_error("cannot write " + path + "/" + kOwnerFile);
  }
  return path;
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

std::string BinaryPath(const char* env, const char* fallback) {
  const char* value = std::getenv(env);
  return value != nullptr && *value != '\0' ? value : fallback;
}

void StartServer(const ServerStart& server, uint16_t& port) {
  using Clock = std::chrono::steady_clock;
  constexpr int kFreshPortStarts = 5;
  // Set once for all starts, whereas `deadline` below is renewed per start. With a timeout of 10
  // s, kKeep may begin its last start just before 10 s and still give it 10 s to answer.
  const auto give_up = Clock::now() + server.timeout;
  for (int attempt = 1;; ++attempt) {
    if (server.port == ServerStart::Port::kFresh) port = PickFreePort();
    const pid_t pid = SpawnChild(server.argv(port), server.log, server.workdir);
    // Tracked before anything below can throw, so the caller can stop the process.
    server.track(pid);
    const auto deadline = Clock::now() + server.timeout;
    std::string why;
    for (;;) {
      // Checked before `answers`, so a start that already died is reported at once instead of
      // polled until the deadline.
      if (auto status = ExitStatusIfExited(pid)) {
        server.track(-1);
        bool again = false;
        // The log is truncated at each start, so a match belongs to this attempt.
        if (FileContains(server.log, "Address already in use")) {
          switch (server.port) {
            // Attempts 1 to 4 lead to another start; the fifth failure throws.
            case ServerStart::Port::kFresh: again = attempt < kFreshPortStarts; break;
            case ServerStart::Port::kKeep: again = Clock::now() < give_up; break;
            case ServerStart::Port::kKeepOnce: break;
          }
        }
        if (!again) {
          throw std::runtime_error(fmt::format("{} {} during start-up (port {}). Last lines of {}:\n{}", server.what,
                                               DescribeExit(*status), port, server.log, LogTail(server.log)));
        }
        if (server.port == ServerStart::Port::kKeep) std::this_thread::sleep_for(200ms);
        // Leaves only the polling loop; the outer loop then makes the next start.
        break;
      }
      if (server.answers(port, pid, &why)) return;
      // Tested after a look, so a server gets at least one chance to answer however short the
      // timeout.
      if (Clock::now() > deadline) {
        throw std::runtime_error(fmt::format(
            "{} pid {} did not answer on 127.0.0.1:{} within {} s{}. Last lines of {}:\n{}", server.what, pid, port,
            std::chrono::duration_cast<std::chrono::seconds>(server.timeout).count(),
            why.empty() ? "" : " (last error: " + why + ")", server.log, LogTail(server.log)));
      }
      std::this_thread::sleep_for(server.poll);
    }
  }
}

}  // namespace orvanta::testing::detail
