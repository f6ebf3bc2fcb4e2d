// The Redis URL, redis://[user[:password]@]host[:port][/db]: whatever parses gives a usable address
// and database, and a URL written from its parts (credentials percent-encoded) reads back into them.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/redis/conn.h"

namespace {

using namespace orvanta;
using fuzz::Check;

// Only ASCII letters, digits and - . _ ~ pass through; any other byte becomes % and two uppercase
// hex digits, so ':' (0x3A) is written as %3A and cannot be taken for the separator between user
// and password.
std::string PercentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that 0x80 and above shift to an index of 8 to 15 in kHex; a
  // negative char would index before the table.
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A text that ParseURL refuses passes; the conditions bind only what it accepts.
void CheckParsed(std::string_view text) {
  auto options = redis::ParseURL(text);
  if (!options) return;
  Check(!options->Host.empty() && options->Port > 0 && options->DB >= 0, "a parsed URL without a usable address",
        text, options->Host);
}

void CheckWritten(FuzzedDataProvider& in) {
  const std::string user = in.ConsumeRandomLengthString(24);
  const std::string password = in.ConsumeRandomLengthString(24);
  const auto port = in.ConsumeIntegralInRange<std::uint16_t>(1, 65535);
  const int db = in.ConsumeIntegralInRange(0, 1 << 20);
  std::string url = "redis://";
  // With both parts empty the userinfo is left out. With one empty the colon stays, giving
  // "user:@" or ":password@", and the empty part must read back as empty.
  if (!user.empty() || !password.empty()) url += PercentEncoded(user) + ":" + PercentEncoded(password) + "@";
  url += "cache.example:" + std::to_string(port) + "/" + std::to_string(db);
  auto options = redis::ParseURL(url);
  // Check aborts on failure, so options holds a value in the comparisons that follow.
  Check(options.has_value(), "a URL written from its parts does not parse", url,
        options ? std::string_view() : std::string_view(options.error().Message()));
  Check(options->Username == user && options->Password == password, "a URL reads back other credentials", url,
        options->Username + " / " + options->Password);
  Check(options->Host == "cache.example" && options->Port == port && options->DB == db,
        "a URL reads back another address", url, options->Host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckParsed(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  CheckWritten(in);
  return 0;
}
