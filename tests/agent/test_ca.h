#pragma once
// A certificate authority made up by a test, and server certificates it signs, as PEM text.

#include <string>
#include <vector>

namespace orvanta::testing {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  /// A fresh self-signed CA (P-256, valid for a day) named `common_name`.
  explicit TestCA(const std::string& common_name);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& CertPEM() const { return ca_.cert_pem; }
  /// A server certificate for `names`, each "DNS:host" or "IP:address".
  KeyPair Issue(const std::vector<std::string>& names) const;

 private:
  struct State;
  State* state_;
  KeyPair ca_;
};


}  // namespace orvanta::testing
