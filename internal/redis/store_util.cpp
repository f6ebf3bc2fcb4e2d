/*
 * Hashes a script's text once, on construction, into 40 lowercase hex digits, zero-padding each
 * digest word; Body only views the text, which must outlive the Script.
 */
#include "internal/redis/store_util.h"

#include <boost/uuid/detail/sha1.hpp>
#include <fmt/format.h>

namespace orvanta::redis::detail {

Script::Script(std::string_view text) : Body(text) {
  boost::uuids::detail::sha1 hash;
  hash.process_bytes(text.data(), text.size());
  boost::uuids::detail::sha1::digest_type digest;
  hash.get_digest(digest);
  Sha = fmt::format("{:08x}{:08x}{:08x}{:08x}{:08x}", digest[0], digest[1], digest[2], digest[3], digest[4]);
}

}  // namespace orvanta::redis::detail
