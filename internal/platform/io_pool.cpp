#include "internal/platform/io_pool.h"

namespace orvanta::platform {

namespace asio = boost::asio;

IoPool::IoPool(std::size_t n) {
  if (n == 0) n = 1;
  for (std::size_t i = 0; i < n; ++i) {
    // Concurrency hint 1: each io_context is run by exactly one thread (other threads may still post).
    contexts_.push_back(std::make_unique<OwnedContext>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

IoPool::~IoPool() {
  Shutdown();
  contexts_.clear();
}

void IoPool::Shutdown() {
  Stop();
  if (shutDown_) return;
  shutDown_ = true;
  // Handlers still queued on one io_context may own I/O objects of another (a connection's last
  // reference in a handler of the thread that accepted it, say). Every context's services are shut
  // down first, which destroys those handlers while all contexts still exist.
  for (auto& c : contexts_) c->shutdown();
}

ExecutorSet IoPool::Executors() const {
  ExecutorSet out;
  out.OneThreadEach = true;
  out.Executors.reserve(contexts_.size());
  for (const auto& c : contexts_) out.Executors.emplace_back(c->get_executor());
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
