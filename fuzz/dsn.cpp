// The order database's data-source name and its durations. Whatever parses gives a usable address;
// a duration keeps the sign it was written with; and a name written from its parts (a password may
// hold any byte) reads back into the same parts.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/source/dsn.h"

namespace {

using namespace orvanta;
using fuzz::Check;

void CheckParsed(std::string_view text) {
  auto dsn = source::ParseDSN(text);
  if (!dsn) return;
  if (dsn->Net == "unix") {
    Check(!dsn->Socket.empty(), "a unix DSN without a socket path", text);
  } else {
    Check(!dsn->Host.empty() && dsn->Port > 0 && dsn->Port <= 65535, "a TCP DSN without a usable address", text,
          dsn->Host);
  }
}

void CheckDuration(std::string_view text) {
  auto d = source::ParseDuration(text);
  if (!d) return;
  if (text.starts_with("-")) {
    Check(d->count() <= 0, "a negative duration reads as positive", text);
  } else {
    Check(d->count() >= 0, "a positive duration reads as negative", text);
  }
}

// Bytes of `s` without any of `banned`.
std::string Without(std::string s, std::string_view banned) {
  std::erase_if(s, [&](char c) { return banned.find(c) != std::string_view::npos; });
  return s;
}

void CheckWritten(FuzzedDataProvider& in) {
  const std::string user = Without(in.ConsumeRandomLengthString(32), ":@/");
  const std::string password = in.ConsumeRandomLengthString(32);
  const std::string dbName = Without(in.ConsumeRandomLengthString(32), "/?");
  const unsigned port = in.ConsumeIntegralInRange(1u, 65535u);
  std::string text = user;
  if (!password.empty()) text += ":" + password;
  text += "@tcp(db.example:" + std::to_string(port) + ")/" + dbName;
  auto dsn = source::ParseDSN(text);
  Check(dsn.has_value(), "a DSN written from its parts does not parse", text,
        dsn ? std::string_view() : std::string_view(dsn.error().Message()));
  Check(dsn->User == user && dsn->Password == password && dsn->DBName == dbName, "a DSN reads back other credentials",
        text, dsn->User + " / " + dsn->Password + " / " + dsn->DBName);
  Check(dsn->Host == "db.example" && dsn->Port == port, "a DSN reads back another address", text, dsn->Host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckParsed(text);
  CheckDuration(text);
  FuzzedDataProvider in(data, size);
  CheckWritten(in);
  return 0;
}
