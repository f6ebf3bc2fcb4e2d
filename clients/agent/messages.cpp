/*
 * Turns the text of incoming messages into records and outgoing records into JSON text. Decoding
 * goes in two stages: DecodeEnvelope parses the text and keeps the data as raw JSON, then
 * DecodeTask reads that JSON through a Reader, which calls a Decode overload for each nested
 * record and gathers failures in one flag. Encoding builds the text by hand, with every variable
 * string passing through AppendString for quoting and escaping. Nothing is shared between calls.
 */
#include "clients/agent/messages.h"

#include <boost/json/parse.hpp>

namespace orvanta::agent {
namespace {

namespace bj = boost::json;

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value of `key`: the exact key wins over one that differs only in letter case.
const bj::value* Find(const bj::object& obj, std::string_view key) {
  if (const bj::value* exact = obj.if_contains(bj::string_view(key.data(), key.size()))) return exact;
  const bj::value* found = nullptr;
  for (const auto& kv : obj) {
    // No early exit, so among several keys that differ only in case the last one wins: with "TYPE"
    // then "Type" and no "type", the value of "Type" is returned.
    if (EqualFoldASCII(std::string_view(kv.key().data(), kv.key().size()), key)) found = &kv.value();
  }
  return found;
}

// Reads the fields of one JSON object; the first value of a wrong type spoils the whole record.
class Reader {
 public:
  // Keeps a reference, so the JSON object must outlive the Reader.
  explicit Reader(const bj::object& obj) : obj_(obj) {}

  bool ok() const { return ok_; }

  template <class T>
  void Field(std::string_view key, T& out) {
    const bj::value* v = Find(obj_, key);
    if (v == nullptr || v->is_null()) return;
    // The flag only ever goes from true to false. Later fields are still read after a failure, so
    // a record may be partly filled and its caller must check ok() before using it.
    if (!Read(*v, out)) ok_ = false;
  }

 private:
  static bool Read(const bj::value& v, std::string& out) {
    if (!v.is_string()) return false;
    out.assign(v.get_string().data(), v.get_string().size());
    return true;
  }
  // Only a number written without fraction or exponent that fits 64 bits is an integer.
  static bool Read(const bj::value& v, std::int64_t& out) {
    // Boost.JSON stores 9223372036854775808 as an unsigned number, so it fails here, as 2.0 does.
    if (!v.is_int64()) return false;
    out = v.get_int64();
    return true;
  }
  template <class T>
  static bool Read(const bj::value& v, std::vector<T>& out) {
    if (!v.is_array()) return false;
    out.clear();
    out.reserve(v.get_array().size());
    for (const bj::value& e : v.get_array()) {
      T item{};
      // A null element still takes its place as a default item: [null] gives a vector of one empty
      // element, not an empty vector.
      if (!e.is_null() && !Read(e, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }
  // Chosen for types that have a Decode overload. The nested Reader has its own flag, and
  // returning it makes the outer field fail, so a bad "quantity" inside "items" fails the whole
  // task.
  template <class T>
    requires requires(Reader& r, T& t) { Decode(r, t); }
  static bool Read(const bj::value& v, T& out) {
    if (!v.is_object()) return false;
    Reader r(v.get_object());
    Decode(r, out);
    return r.ok();
  }

  const bj::object& obj_;
  bool ok_ = true;
};

void Decode(Reader& r, Item& v) {
  r.Field("name", v.Name);
  r.Field("quantity", v.Quantity);
  r.Field("category", v.Category);
}

void Decode(Reader& r, TaskPayload& v) {
  r.Field("order_ref", v.OrderRef);
  r.Field("items", v.Items);
}

void Decode(Reader& r, Task& v) {
  r.Field("task_id", v.TaskID);
  r.Field("job_id", v.JobID);
  r.Field("printer_id", v.PrinterID);
  r.Field("payload", v.Payload);
}

// A JSON string with the escapes the server also writes.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative where char is signed and
    // pass for control characters below.
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";  // line and paragraph separators
      // Together with the loop's own step this passes all three bytes of the separator.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

std::optional<Envelope> DecodeEnvelope(std::string_view text) {
  boost::system::error_code ec;
  bj::value root = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec || !root.is_object()) return std::nullopt;
  const bj::object& obj = root.get_object();
  Envelope env;
  // A missing or null type leaves Type empty and the envelope valid; only another non-string value
  // rejects the message.
  if (const bj::value* type = Find(obj, "type"); type != nullptr && !type->is_null()) {
    if (!type->is_string()) return std::nullopt;
    env.Type.assign(type->get_string().data(), type->get_string().size());
  }
  // A null here is stored as a present value, which DecodeTask turns into an empty task, while a
  // missing key leaves Data unset and makes DecodeTask fail.
  if (const bj::value* data = Find(obj, "data")) env.Data = *data;
  return env;
}

std::optional<Task> DecodeTask(const std::optional<boost::json::value>& data) {
  if (!data) return std::nullopt;
  Task task;
  if (data->is_null()) return task;
  if (!data->is_object()) return std::nullopt;
  Reader r(data->get_object());
  Decode(r, task);
  if (!r.ok()) return std::nullopt;
  // This and the next three fields bypass the Reader, because a wrong type there would clear its
  // flag and drop the task. Here "attempts":"2" just leaves 0.
  if (const bj::value* attempts = Find(data->get_object(), "attempts"); attempts != nullptr && attempts->is_int64()) {
    task.Attempts = attempts->get_int64();
  }
  if (const bj::value* replays = Find(data->get_object(), "replays"); replays != nullptr && replays->is_int64()) {
    task.Replays = replays->get_int64();
  }
  if (const bj::value* lease = Find(data->get_object(), "leased_until_utc"); lease != nullptr && lease->is_string()) {
    task.LeasedUntil.assign(lease->get_string().data(), lease->get_string().size());
  }
  if (const bj::value* backup = Find(data->get_object(), "backup_for"); backup != nullptr && backup->is_string()) {
    task.BackupFor.assign(backup->get_string().data(), backup->get_string().size());
  }
  task.Data = *data;
  return task;
}

std::string EncodeAck(const Ack& ack) {
  std::string out = "{\"data\":{\"task_id\":";
  AppendString(out, ack.TaskID);
  out += ",\"status\":";
  AppendString(out, ack.Status);
  if (!ack.Error.empty()) {
    out += ",\"error\":";
    AppendString(out, ack.Error);
  }
  out += "},\"type\":\"job.ack\"}";
  return out;
}

std::string EncodePrinterStatus(std::string_view condition, std::string_view detail) {
  std::string out = "{\"type\":\"printer.status\",\"data\":{\"condition\":";
  // Unlike the error of an acknowledgement, the detail is written even when empty.
  AppendString(out, condition);
  out += ",\"detail\":";
  AppendString(out, detail);
  out += "}}";
  return out;
}

}  // namespace orvanta::agent
