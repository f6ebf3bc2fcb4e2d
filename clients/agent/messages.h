#pragma once

// The agent's own copies of the three message records it uses, with their JSON reading and writing.
// Reading follows the server's rules: a key matches exactly or, failing that, ignoring letter case;
// a missing key or null leaves the field empty; a value of the wrong type fails the whole decode;
// unknown keys are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace orvanta::agent {

/// A message as read: its type and its still undecoded data.
struct Envelope {
  std::string Type;                        // "type"
  std::optional<boost::json::value> Data;  // "data"; absent when the key is missing
};

/// One line of an order.
struct Item {
  std::string Name;           // "name"
  std::int64_t Quantity = 0;  // "quantity"
  std::string Category;       // "category"
};

/// What to print for one task.
struct TaskPayload {
  std::string OrderRef;     // "order_ref"
  std::vector<Item> Items;  // "items"
};

/// The data of a "job.deliver" message, as far as the agent reads it.
struct Task {
  std::string TaskID;     // "task_id"
  std::string JobID;      // "job_id"
  std::string PrinterID;  // "printer_id"
  TaskPayload Payload;    // "payload"
  // "attempts": deliveries so far, this one included. Read only when it is an integer and never a
  // reason to drop the task: a delivery that decodes without it must still print.
  std::int64_t Attempts = 0;
  // "backup_for": the printer this task was meant for, when it comes to this one as that printer's
  // backup; empty otherwise. Like "attempts", it only marks the ticket: a value that is not a string
  // is passed over and never a reason to drop the task.
  std::string BackupFor;
  // "replays": how often the task was replayed after it had failed for good; absent or 0 when never.
  // Read like "attempts".
  std::int64_t Replays = 0;
  // "leased_until_utc": the end of the lease, as the server wrote it; empty when absent.
  std::string LeasedUntil;
  // The data as delivered, from which the ticket layout reads the ticket (modifiers, notes, the QR
  // code, an order-database row's own payload).
  boost::json::value Data{};
};

/// The acknowledgement of one task.
struct Ack {
  std::string TaskID;  // "task_id"
  std::string Status;  // "status"
  std::string Error;   // "error"; left out when empty
};

/// The envelope of one message; nullopt when the text is not a JSON object of that shape.
std::optional<Envelope> DecodeEnvelope(std::string_view text);

/// The task in a delivery's data; nullopt when the data is absent or does not decode. A null data
/// gives an empty task.
std::optional<Task> DecodeTask(const std::optional<boost::json::value>& data);

/// The "job.ack" message for `ack`: {"data":{...},"type":"job.ack"}, compact, with "<", ">", "&",
/// U+2028 and U+2029 escaped as the server escapes them.
std::string EncodeAck(const Ack& ack);

/// The "printer.status" message: {"type":"printer.status","data":{"condition":...,"detail":...}},
/// escaped as `EncodeAck` escapes.
std::string EncodePrinterStatus(std::string_view condition, std::string_view detail);

}  // namespace orvanta::agent
