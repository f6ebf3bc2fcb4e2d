#pragma once
// Runs the real server binary for process-level tests, and speaks plain HTTP/1.1 to it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::testing {

class ServerProcess {
 public:
  /// Starts `binary` with exactly these environment variables (plus PATH).
  ServerProcess(const std::string& binary, std::map<std::string, std::string> env);
  ~ServerProcess();

  /// Waits until a log line contains `needle`; false on time-out or when the process exited first.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits for exit; the exit code, or nullopt on time-out (or death by signal).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  /// The raw wait status once the process has ended (it is then reaped), nullopt while it runs.
  std::optional<int> PollExit();
  void Signal(int sig);
  /// Every log line so far, with the date and time prefix removed; checks each has the prefix.
  std::vector<std::string> LogLines() const;
  std::string RawLog() const;
  pid_t Pid() const { return pid_; }

 private:
  std::string dir_;
  std::string logPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitStatus_ = 0;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

/// One request over a fresh connection ("Connection: close"); nullopt when nothing came back.
std::optional<HttpReply> HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                                     const std::string& body = "", const std::map<std::string, std::string>& headers = {});
/// Parses a complete HTTP/1.1 reply.
std::optional<HttpReply> ParseReply(const std::string& raw);
/// A connected loopback socket, or -1.
int Connect(uint16_t port);

}  // namespace orvanta::testing
