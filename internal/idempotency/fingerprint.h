#pragma once
// The fingerprints that name a key's record and tell whether a repeated request is the same one.

#include <string>
#include <string_view>

namespace orvanta::idempotency {

/// The hex SHA-256 of `text`.
std::string HexSHA256(std::string_view text);

/// The body as one canonical text: the first JSON value of it (what follows is ignored, as the body is
/// read) written compactly with every object's members sorted by name and numbers as they were parsed,
/// so key order and blanks make no difference. A body that is not JSON is taken byte for byte.
std::string CanonicalBody(std::string_view body);

/// The hex SHA-256 of CanonicalBody(body).
std::string RequestHash(std::string_view body);

}  // namespace orvanta::idempotency
