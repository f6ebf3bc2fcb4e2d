#pragma once

#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace orvanta::platform {

/// Executors to spread connections over, and whether each one is run by exactly one thread (as an
/// IoPool's are): its handlers then already run one at a time, so nothing over it needs a strand.
/// Only the owner of the io_contexts can promise that, so it is said here, not guessed.
struct ExecutorSet {
  std::vector<boost::asio::any_io_executor> Executors;
  bool OneThreadEach = false;
};

}  // namespace orvanta::platform
