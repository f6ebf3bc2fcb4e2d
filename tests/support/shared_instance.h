#pragma once
// Shared(): one server per test binary, started on first use and stopped at exit (servers.h, cluster.h).

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace orvanta::testing::detail {

// Holds the one instance of a server per test binary. A failed start is remembered, so that every test
// reports the original error quickly instead of each one waiting out the start-up timeout again.
template <typename T>
class SharedInstance {
 public:
  template <typename Make>
  T& Get(Make make) {
    std::lock_guard lock(mu_);
    if (instance_) return *instance_;
    if (!error_.empty()) throw std::runtime_error(error_);
    try {
      instance_ = make();
    } catch (const std::exception& e) {
      error_ = e.what();
      throw std::runtime_error(error_);
    }
    return *instance_;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<T> instance_;  // destroyed, and so stopped, at exit
  std::string error_;
};

}  // namespace orvanta::testing::detail
