#pragma once

// The records the service reads and writes as JSON. Keys are written in field order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace orvanta::types {

using platform::ObjectReader;
using platform::Time;

/// One line of an order.
struct OrderItem {
  std::string Name;       // "name"
  std::int64_t Quantity = 0;  // "quantity"
  std::string Category;   // "category"
  std::optional<std::vector<std::string>> Modifiers{};  // "modifiers"; printed under the item, omitted when absent
  std::string Notes{};                                  // "notes"; printed under the item, omitted when empty
};

/// What a printer is sent for one task.
struct PrinterTaskPayload {
  std::string OrderRef;                         // "order_ref"
  std::string PrinterID;                        // "printer_id"
  std::optional<std::vector<OrderItem>> Items;  // "items"; null when never set
  std::string QRCode{};                         // "qr_code"; printed as a QR code, omitted when empty
};

/// One printer's share of a job.
struct PrinterTask {
  std::string TaskID;                  // "task_id"
  std::string JobID;                   // "job_id"
  std::string RestaurantID;            // "restaurant_id"
  std::string BranchID;                // "branch_id"
  std::string PrinterID;               // "printer_id"
  std::string Status;                  // "status"
  std::int64_t Attempts = 0;           // "attempts"
  std::int64_t MaxAttempts = 0;        // "max_attempts"
  std::string LastError;               // "last_error"; omitted when empty
  Time CreatedAtUTC;                   // "created_at_utc"
  Time UpdatedAtUTC;                   // "updated_at_utc"
  std::optional<Time> LeasedUntilUTC;  // "leased_until_utc"; omitted when absent
  std::optional<Time> PrintByUTC;      // "print_by_utc"; the deadline, omitted when none
  std::optional<Time> NotBeforeUTC;    // "not_before_utc"; omitted when the task was queued at once
  std::string RoutedToPrinterID;       // "routed_to_printer_id"; the backup it went to, omitted when none
  std::string BackupFor;               // "backup_for"; the printer a backup prints it for, omitted when none
  std::optional<std::int64_t> Replays;  // "replays"; times the task was replayed, omitted when never
  PrinterTaskPayload Payload;          // "payload"
  std::string SourcePayload{};         // "source_payload"; an order-database row's payload as stored, omitted when empty
  std::string RawPayload;              // never written
  std::string StreamID;                // never written
  std::int64_t SourcePrintJobID = 0;   // never written
};

/// A print job: one order split into tasks.
struct PrinterJob {
  std::string JobID;             // "job_id"
  std::string RestaurantID;      // "restaurant_id"
  std::string BranchID;          // "branch_id"
  std::string OrderRef;          // "order_ref"
  std::string Status;            // "status"
  Time CreatedAtUTC;             // "created_at_utc"
  Time UpdatedAtUTC;             // "updated_at_utc"
  std::int64_t TotalTasks = 0;     // "total_tasks"
  std::int64_t CompletedTask = 0;  // "completed_tasks"
  std::int64_t FailedTasks = 0;    // "failed_tasks"
};

/// A job with its tasks.
struct JobDetails {
  PrinterJob Job;                  // "job"
  std::vector<PrinterTask> Tasks;  // "tasks"; [] when empty
};

/// A registered printer.
struct Printer {
  std::string RestaurantID;  // "restaurant_id"
  std::string BranchID;      // "branch_id"
  std::string PrinterID;     // "printer_id"
  std::string Name;          // "name"
  std::string Role;          // "role"
  Time UpdatedAtUTC;         // "updated_at_utc"
  std::string BackupPrinterID;  // "backup_printer_id"; omitted when none
};

/// A request to register a printer.
struct PrinterRegistration {
  std::string RestaurantID;  // "restaurant_id"
  std::string BranchID;      // "branch_id"
  std::string PrinterID;     // "printer_id"
  std::string Name;          // "name"
  std::string Role;          // "role"
  /// "backup_printer_id": absent leaves the registered backup as it is, "" removes it.
  std::optional<std::string> BackupPrinterID;
};

/// A request to create a print job.
struct CreatePrinterJobRequest {
  std::string RestaurantID;                                        // "restaurant_id"
  std::string BranchID;                                            // "branch_id"
  std::string OrderRef;                                            // "order_ref"
  std::optional<std::vector<OrderItem>> Items;                     // "items"; null when never set
  std::optional<std::map<std::string, std::string>> RoutingByCategory;  // "routing_by_category"; null when never set
  std::string DefaultPrinterID;                                    // "default_printer_id"
  std::int64_t MaxAttempts = 0;                                    // "max_attempts"
  std::optional<Time> PrintByUTC;                                  // "print_by_utc"; the deadline
  std::optional<std::int64_t> TTLSeconds;                          // "ttl_seconds"; the deadline from now
  std::optional<Time> NotBeforeUTC;                                // "not_before_utc"; delivered from then on
  std::string QRCode{};                                            // "qr_code"; printed at the bottom of every ticket
};

/// A task that ran out of attempts.
struct DLQEntry {
  std::string StreamID;      // "stream_id"
  std::string TaskID;        // "task_id"
  std::string JobID;         // "job_id"
  std::string RestaurantID;  // "restaurant_id"
  std::string BranchID;      // "branch_id"
  std::string PrinterID;     // "printer_id"
  std::int64_t Attempts = 0;  // "attempts"
  std::string ErrorMessage;  // "error_message"
  Time CreatedAtUTC;         // "created_at_utc"
  std::string OrderRef{};    // "order_ref"; the job's, omitted when empty (and on entries older than the field)
  std::optional<Time> ReplayedAtUTC{};  // "replayed_at_utc"; when the job was replayed after this entry, omitted when not
};

/// What replaying a job's dead tasks did.
struct ReplayResult {
  std::string JobID;                         // "job_id"
  std::vector<std::string> ReplayedTaskIDs;  // "replayed_task_ids"; [] when empty
  std::int64_t ReplayedCount = 0;            // "replayed_count"
};

/// A message between the server and a printer agent.
struct AgentEnvelope {
  std::string Type;                        // "type"
  std::optional<boost::json::value> Data;  // "data"; omitted when absent
};

/// An agent's report on a task.
struct AgentAck {
  std::string TaskID;  // "task_id"
  std::string Status;  // "status"
  std::string Error;   // "error"; omitted when empty
};

/// The JSON object of an OrderItem.
boost::json::value ToJSON(const OrderItem& v);
/// The JSON object of a PrinterTaskPayload.
boost::json::value ToJSON(const PrinterTaskPayload& v);
/// The JSON object of a PrinterTask (RawPayload, StreamID and SourcePrintJobID stay out).
boost::json::value ToJSON(const PrinterTask& v);
/// The JSON object of a PrinterJob.
boost::json::value ToJSON(const PrinterJob& v);
/// The JSON object of a JobDetails.
boost::json::value ToJSON(const JobDetails& v);
/// The same JSON as EncodeJSON(ToJSON(v)), written straight into `out` (the records of job replies).
void AppendJSON(std::string& out, const OrderItem& v);
void AppendJSON(std::string& out, const PrinterTaskPayload& v);
void AppendJSON(std::string& out, const PrinterTask& v);
void AppendJSON(std::string& out, const PrinterJob& v);
void AppendJSON(std::string& out, const JobDetails& v);
/// The JSON object of a Printer.
boost::json::value ToJSON(const Printer& v);
/// The JSON object of a PrinterRegistration.
boost::json::value ToJSON(const PrinterRegistration& v);
/// The JSON object of a CreatePrinterJobRequest.
boost::json::value ToJSON(const CreatePrinterJobRequest& v);
/// The JSON object of a DLQEntry.
boost::json::value ToJSON(const DLQEntry& v);
/// The JSON object of a ReplayResult.
boost::json::value ToJSON(const ReplayResult& v);
/// The JSON object of an AgentEnvelope.
boost::json::value ToJSON(const AgentEnvelope& v);
/// The JSON object of an AgentAck.
boost::json::value ToJSON(const AgentAck& v);

/// Reads an OrderItem's fields.
void Decode(ObjectReader& r, OrderItem& v);
/// Reads a PrinterTaskPayload's fields.
void Decode(ObjectReader& r, PrinterTaskPayload& v);
/// Reads a PrinterTask's written fields.
void Decode(ObjectReader& r, PrinterTask& v);
/// Reads a PrinterJob's fields.
void Decode(ObjectReader& r, PrinterJob& v);
/// Reads a JobDetails' fields.
void Decode(ObjectReader& r, JobDetails& v);
/// Reads a Printer's fields.
void Decode(ObjectReader& r, Printer& v);
/// Reads a PrinterRegistration's fields.
void Decode(ObjectReader& r, PrinterRegistration& v);
/// Reads a CreatePrinterJobRequest's fields.
void Decode(ObjectReader& r, CreatePrinterJobRequest& v);
/// Reads a DLQEntry's fields.
void Decode(ObjectReader& r, DLQEntry& v);
/// Reads a ReplayResult's fields.
void Decode(ObjectReader& r, ReplayResult& v);
/// Reads an AgentEnvelope's fields.
void Decode(ObjectReader& r, AgentEnvelope& v);
/// Reads an AgentAck's fields.
void Decode(ObjectReader& r, AgentAck& v);

}  // namespace orvanta::types
