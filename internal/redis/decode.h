#pragma once
// Reading the store's hashes and stream entries back into records. Decoding is lenient: a missing or
// malformed field gives empty text, 0, the zero time or no lease; only a task whose payload_json is
// not valid JSON for its payload is unreadable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/error.h"
#include "internal/platform/time.h"
#include "internal/redis/reply.h"
#include "internal/types/types.h"

namespace orvanta::redis {

/// The field map of one hash as HGETALL gives it (or the fields of one stream entry).
using Fields = std::unordered_map<std::string, std::string>;

/// One stream entry: its ID and its fields.
struct StreamMessage {
  std::string ID;
  Fields Values;
};

/// The text of a field, or empty text when the field is missing.
std::string_view fieldText(const Fields& fields, std::string_view name);

/// The integer rule of counters: a signed decimal with an optional sign and no surrounding space;
/// anything else reads as 0, and a number beyond 64 bits as the nearest 64-bit limit.
std::int64_t lenientInt64(std::string_view text);
/// 0 for text that is blank; otherwise the text as a strict signed 64-bit decimal, 0 on any failure
/// (surrounding white space and overflow included).
std::int64_t mustInt64(std::string_view text);
/// An RFC 3339 time ("Z" or a numeric offset, fraction optional); the zero time on any failure.
platform::Time mustTime(std::string_view text);

/// A printer from its hash. Cannot fail.
types::Printer decodePrinter(const Fields& fields);
/// A job from its hash. Cannot fail.
types::PrinterJob decodeJob(const Fields& fields);
/// A task from its hash; fails only with the JSON error of a malformed payload_json.
platform::Result<types::PrinterTask> decodeTask(const Fields& fields);
/// A dead letter from its stream entry.
types::DLQEntry decodeDLQEntry(const StreamMessage& message);

/// The field map of an HGETALL reply (a flat array of names and values); empty for anything else.
Fields fieldsFromReply(const Reply& reply);
/// A stream entry from its reply form [id, [name, value, ...]]; none when the reply has another shape
/// (a deleted entry shows as nil).
std::optional<StreamMessage> streamMessageFromReply(const Reply& reply);
/// The value of a stream entry's field trimmed of white space; found only when that is not empty.
std::optional<std::string> messageField(const StreamMessage& message, std::string_view field);

}  // namespace orvanta::redis
