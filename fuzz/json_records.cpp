// The JSON reading rules through every record the service reads: a document either fails to decode,
// or decodes into a record whose written form reads back into the same record. The records written
// on hot paths also have a text writer, which must give exactly what the value writer gives.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "fuzz/check.h"
#include "internal/platform/json.h"
#include "internal/types/types.h"

namespace {

using namespace orvanta;
using fuzz::Check;

// Equal JSON values, except that numbers with a fraction or an exponent need only agree to within
// rounding: Boost.JSON reads those to the nearest double or the one next to it, so the shortest text
// that writes a double back can read as its neighbour.
bool Equivalent(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!Equivalent(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      const boost::json::value* other = y.if_contains(kv.key());
      if (other == nullptr || !Equivalent(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

template <class T>
void RoundTrip(std::string_view text, bool firstValueOnly) {
  auto first = firstValueOnly ? platform::DecodeFirstJSON<T>(text) : platform::DecodeJSON<T>(text);
  if (!first) return;
  const std::string once = platform::EncodeJSONOf(*first);
  auto second = platform::DecodeJSON<T>(once);
  Check(second.has_value(), "a written record does not read back", once,
        second ? std::string_view() : std::string_view(second.error().Message()));
  // Compared as JSON values: bytes that are not UTF-8 are written as the escape \ufffd, and the
  // character read back from it is then written as itself.
  const std::string twice = platform::EncodeJSONOf(*second);
  Check(Equivalent(*platform::ParseJSON(once), *platform::ParseJSON(twice)), "a record changes when written and read again",
        once, twice);
  if constexpr (requires(std::string& out, const T& v) { types::AppendJSON(out, v); }) {
    std::string text_form;
    types::AppendJSON(text_form, *first);
    Check(text_form == once, "the text writer and the value writer disagree", text_form, once);
  }
}

template <class... T>
void RoundTripAll(std::string_view text, bool firstValueOnly) {
  (RoundTrip<T>(text, firstValueOnly), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTripAll<types::OrderItem, types::PrinterTaskPayload, types::PrinterTask, types::PrinterJob, types::JobDetails,
               types::Printer, types::PrinterRegistration, types::CreatePrinterJobRequest, types::DLQEntry,
               types::ReplayResult, types::AgentEnvelope, types::AgentAck>(text, false);
  // Request bodies are read up to the end of their first value.
  RoundTripAll<types::CreatePrinterJobRequest, types::PrinterRegistration>(text, true);

  // Whatever parses, compact writing keeps: the written text parses to an equal value (for text that
  // is not UTF-8, to the value with replacement characters, which then stays as it is).
  if (auto v = platform::ParseJSON(text)) {
    const std::string once = platform::EncodeJSON(*v);
    auto again = platform::ParseJSON(once);
    Check(again.has_value(), "written JSON does not parse", once);
    if (fuzz::ValidUTF8(text)) {
      Check(Equivalent(*again, *v), "written JSON parses to another value", text, once);
    } else {
      Check(Equivalent(*platform::ParseJSON(platform::EncodeJSON(*again)), *again), "written JSON changes when written again",
            text, once);
    }
    Check(once.find_first_of("<>&") == std::string::npos, "written JSON holds an unescaped <, > or &", once);
  }
  return 0;
}
