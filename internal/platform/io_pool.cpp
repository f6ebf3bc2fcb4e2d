#include "internal/platform/io_pool.h"

#include <boost/asio/detail/scheduler.hpp>

namespace orvanta::platform {

namespace asio = boost::asio;

bool RunByOneThread(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  if (io == nullptr) return false;
  // The hint is the io_context's own promise, given when it was made, that a single thread runs it.
  return asio::use_service<asio::detail::io_context_impl>(io->context()).concurrency_hint() == 1;
}

IoPool::IoPool(std::size_t n) {
  if (n == 0) n = 1;
  for (std::size_t i = 0; i < n; ++i) {
    // Concurrency hint 1: each io_context is run by exactly one thread (other threads may still post).
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

IoPool::~IoPool() { Stop(); }

std::vector<asio::any_io_executor> IoPool::Executors() const {
  std::vector<asio::any_io_executor> out;
  out.reserve(contexts_.size());
  for (const auto& c : contexts_) out.emplace_back(c->get_executor());
  return out;
}

void IoPool::Start() {
  for (auto& c : contexts_) threads_.emplace_back([io = c.get()] { io->run(); });
}

void IoPool::Stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  threads_.clear();  // joins
}

}  // namespace orvanta::platform
