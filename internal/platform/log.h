#pragma once

#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace orvanta::platform {

/// The process's one logger: lines on standard error as "2024/05/01 10:00:00 message", local time,
/// no levels. The start-up code makes it and hands it to the components that log.
class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// Writes one line.
  void Line(std::string_view message);
  /// Writes one line and ends the process with exit status 1, releasing nothing.
  [[noreturn]] void FatalLine(std::string_view message);

  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Line(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
    FatalLine(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace orvanta::platform
