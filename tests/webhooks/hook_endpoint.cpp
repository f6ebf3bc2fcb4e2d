/*
 * Runs a small blocking HTTP server on one background thread. Start binds the port and launches
 * the thread, which reads a request, records it under the mutex and then replies; Stop raises a
 * flag, joins the thread and closes the listener. The port is picked once, at construction, and
 * the recorded requests stay across a stop and restart.
 */
#include "tests/webhooks/hook_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"

namespace orvanta::testing {

HookEndpoint::HookEndpoint() : port_(detail::PickFreePort()) { Start(); }

HookEndpoint::~HookEndpoint() { Stop(); }

void HookEndpoint::Start() {
  // A second Start does nothing; assigning to a thread that is still joinable would terminate the
  // process.
  if (listener_ >= 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // While the endpoint was stopped its port was free: another process's outgoing connection may hold it
  // for a moment (the sender's own retries too, when the kernel gives a dial the port it dials). Such a
  // holder goes away; wait for it a little.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 64) == 0) break;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("hook endpoint: cannot listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  listener_ = fd;
  // Cleared before the thread starts, or a restarted loop could see the flag left by Stop and end
  // at once.
  stopping_ = false;
  thread_ = std::thread([this, fd] { serve(fd); });
}

void HookEndpoint::Stop() {
  if (listener_ < 0) return;
  stopping_ = true;
  // Joined before the close because the thread still polls this descriptor; a request in progress
  // is finished first, its delay included.
  thread_.join();
  ::close(listener_);
  listener_ = -1;
}

std::vector<HookEndpoint::Request> HookEndpoint::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

// One connection at a time, one request per connection: the sender closes after each reply.
void HookEndpoint::serve(int listener) {
  while (!stopping_) {
    pollfd p{listener, POLLIN, 0};
    // The 50 ms limit lets an idle loop notice the stop flag.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string raw;
    char buf[4096];
    std::size_t headEnd = std::string::npos, length = 0;
    while (true) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos && (headEnd = raw.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = raw.substr(0, headEnd);
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        auto at = lower.find("content-length:");
        if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
      }
      // With the blank line found at offset 100 and a content length of 20, the request is
      // complete at 124 bytes.
      if (headEnd != std::string::npos && raw.size() >= headEnd + 4 + length) break;
    }
    if (headEnd == std::string::npos) {
      ::close(c);
      continue;
    }
    Request r;
    std::size_t lineStart = raw.find("\r\n") + 2;
    while (lineStart < headEnd) {
      std::size_t end = raw.find("\r\n", lineStart);
      std::string line = raw.substr(lineStart, end - lineStart);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      lineStart = end + 2;
    }
    r.body = raw.substr(headEnd + 4, length);
    // Read before the delay, so a status set during the wait applies only to later requests.
    r.answered = status_;
    {
      // Recorded before the wait and the reply, so a test can see a request whose sender is still
      // waiting.
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
    std::string reply = "HTTP/1.1 " + std::to_string(r.answered) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

}  // namespace orvanta::testing
