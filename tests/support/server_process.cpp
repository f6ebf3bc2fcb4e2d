/*
 * Runs a program as a child with a chosen environment and a log file in its own temporary
 * directory, and talks HTTP to a loopback port over raw sockets. A child can be reaped only once,
 * so WaitExit and PollExit share exited_ and exitStatus_: whichever sees the end first stores the
 * raw wait status for later calls and tells the destructor that nothing is left to stop.
 * HttpRequest builds on Connect and ParseReply, and gives nullopt when either fails.
 */
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/read_file.h"

namespace orvanta::testing {

ServerProcess::ServerProcess(const std::string& binary, std::map<std::string, std::string> env) {
  dir_ = detail::MakeTempDir("server");
  logPath_ = dir_ + "/server.log";
  // env -i gives the server exactly the variables the test names.
  std::vector<std::string> argv = {"/usr/bin/env", "-i"};
  // Placed before the test's variables, so a PATH in `env` wins: env applies assignments in order.
  argv.push_back("PATH=/usr/bin:/bin");
  for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
  argv.push_back(binary);
  pid_ = detail::SpawnChild(argv, logPath_, dir_);
}

ServerProcess::~ServerProcess() {
  // After reaping, the pid may belong to another process and must not be signalled.
  if (!exited_) detail::StopChild(pid_, std::chrono::seconds(12));
  detail::RemoveTree(dir_);
}

std::string ServerProcess::RawLog() const { return ReadFile(logPath_); }

std::vector<std::string> ServerProcess::LogLines() const {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(RawLog());
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, kPrefix)) {
      // The prefix is 20 characters: 10 for the date, a space, 8 for the time, a space.
      lines.push_back(line.substr(20));
    } else {
      // Marked rather than dropped, so that a test comparing lines notices it.
      lines.push_back("<no time prefix> " + line);
    }
  }
  return lines;
}

// Searches the whole log each round, so text written before the call counts too. A time-out of 0
// gives false without looking.
bool ServerProcess::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (RawLog().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto status = exited_ ? std::optional<int>(exitStatus_) : detail::WaitForExit(pid_, timeout);
  if (!status) return std::nullopt;
  exited_ = true;
  exitStatus_ = *status;
  // Death by a signal looks like a time-out here; PollExit still gives the stored status, which
  // tells them apart.
  if (!WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

// Never blocks. The status is raw, not an exit code: on Linux, an exit with 3 comes back as 768,
// for WEXITSTATUS to decode.
std::optional<int> ServerProcess::PollExit() {
  if (exited_) return exitStatus_;
  auto status = detail::ExitStatusIfExited(pid_);
  if (status) {
    exited_ = true;
    exitStatus_ = *status;
  }
  return status;
}

void ServerProcess::Signal(int sig) { ::kill(pid_, sig); }

// The caller owns the descriptor and must close it.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Limits each recv, not the whole reply, so a silent server cannot hang a test.
  timeval tv{.tv_sec = 15, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::optional<HttpReply> ParseReply(const std::string& raw) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  HttpReply r;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 " takes 9 characters and the status 3 more, hence at least 12.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return std::nullopt;
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline cuts at \n and leaves the \r; the last line has none, as the head ends before it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // A repeated header keeps its last value.
    r.headers[name] = value;
  }
  // Taken as received: chunked framing would stay in it.
  r.body = raw.substr(head_end + 4);
  return r;
}

std::optional<HttpReply> HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                                     const std::string& body, const std::map<std::string, std::string>& headers) {
  int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  // "Connection: close" makes the server end the connection after its reply, which is how the read
  // loop below finds the end.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // An empty POST still announces a length of 0, so the server does not have to guess whether a
  // body follows.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  // A server may answer (413, say) and stop reading before the whole request is sent: read its
  // reply all the same.
  for (std::size_t sent = 0; sent < req.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the test process.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Stops at the end, an error or the receive time-out alike; what arrived so far is still
    // parsed.
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ParseReply(raw);
}

}  // namespace orvanta::testing
