#pragma once
// A whole file as a string, for tests that compare against golden files or read a log.

#include <fstream>
#include <sstream>
#include <string>

namespace orvanta::testing {

/// The bytes of the file at `path` as they are; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvanta::testing
