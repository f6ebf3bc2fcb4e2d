/*
 * Sends each line to standard error through one logger that stamps it with local time and flushes
 * it at once.
 */
#include "internal/platform/log.h"

#include <cstdlib>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace orvanta::platform {

Logger::Logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  logger_ = std::make_shared<spdlog::logger>("orvanta", std::move(sink));
  logger_->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
  logger_->set_level(spdlog::level::trace);
  logger_->flush_on(spdlog::level::trace);
}

Logger::~Logger() = default;

void Logger::Line(std::string_view message) { logger_->info(message); }

void Logger::FatalLine(std::string_view message) {
  logger_->info(message);
  logger_->flush();
  // _Exit runs no destructors or atexit handlers, so the flush has to come first.
  std::_Exit(1);
}

}  // namespace orvanta::platform
