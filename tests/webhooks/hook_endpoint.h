#pragma once
// A webhook endpoint on a loopback port for the tests: records every request it reads and answers each
// with the status set at that moment. Stop() closes the port (connections are refused) and Start()
// opens it again on the same port.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvanta::testing {

class HookEndpoint {
 public:
  struct Request {
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int answered = 0;  // the status it got
  };

  HookEndpoint();
  ~HookEndpoint();
  void Start();
  void Stop();
  /// The status of the next replies (200 unless set).
  void SetStatus(int status) { status_ = status; }
  /// How long each reply waits (none unless set): a slow endpoint.
  void SetDelay(std::chrono::milliseconds delay) { delayMs_ = static_cast<int>(delay.count()); }
  uint16_t Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  std::vector<Request> Requests();

 private:
  void serve(int listener);

  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<int> status_{200};
  std::atomic<int> delayMs_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace orvanta::testing
