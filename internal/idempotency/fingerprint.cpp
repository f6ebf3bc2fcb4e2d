#include "internal/idempotency/fingerprint.h"

#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include "internal/platform/json.h"

namespace orvanta::idempotency {

namespace bj = boost::json;

namespace {

// Written without recursion: a body may nest as deep as the parser allows.
void AppendCanonical(std::string& out, const bj::value& root) {
  struct Frame {
    const bj::value* value;
    std::vector<const bj::key_value_pair*> members;  // objects only, sorted by name
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](const bj::value& v) {
    if (v.is_object()) {
      Frame f{&v, {}};
      f.members.reserve(v.get_object().size());
      for (const auto& kv : v.get_object()) f.members.push_back(&kv);
      std::sort(f.members.begin(), f.members.end(),
                [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
      out.push_back('{');
      stack.push_back(std::move(f));
    } else if (v.is_array()) {
      out.push_back('[');
      stack.push_back(Frame{&v, {}});
    } else {
      out += bj::serialize(v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::size_t at = f.next++;
    if (f.value->is_object()) {
      if (at == f.members.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (at > 0) out.push_back(',');
      const bj::key_value_pair* member = f.members[at];
      out += bj::serialize(bj::string(member->key()));
      out.push_back(':');
      open(member->value());  // may grow the stack: `f` is not used after this
    } else {
      const bj::array& items = f.value->get_array();
      if (at == items.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (at > 0) out.push_back(',');
      open(items[at]);
    }
  }
}

}  // namespace

std::string HexSHA256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string CanonicalBody(std::string_view body) {
  auto parsed = platform::ParseFirstJSON(body);
  // A tag apart from every JSON text, so that a body that is not JSON never matches one that is.
  if (!parsed) return "raw:" + std::string(body);
  std::string out = "json:";
  AppendCanonical(out, *parsed);
  return out;
}

std::string RequestHash(std::string_view body) { return HexSHA256(CanonicalBody(body)); }

}  // namespace orvanta::idempotency
