#include "internal/types/types.h"

namespace orvanta::types {

using platform::ObjectWriter;

// The field lists of the records written on hot paths serve both writers: the value (ToJSON) and
// the text (AppendJSON).

template <class W>
void Fields(W& w, const OrderItem& v) {
  w.Field("name", v.Name)
      .Field("quantity", v.Quantity)
      .Field("category", v.Category)
      .FieldIfPresent("modifiers", v.Modifiers)
      .FieldUnlessEmpty("notes", v.Notes);
}

template <class W>
void Fields(W& w, const PrinterTaskPayload& v) {
  w.Field("order_ref", v.OrderRef)
      .Field("printer_id", v.PrinterID)
      .Field("items", v.Items)
      .FieldUnlessEmpty("qr_code", v.QRCode);
}

template <class W>
void Fields(W& w, const PrinterTask& v) {
  w.Field("task_id", v.TaskID)
      .Field("job_id", v.JobID)
      .Field("restaurant_id", v.RestaurantID)
      .Field("branch_id", v.BranchID)
      .Field("printer_id", v.PrinterID)
      .Field("status", v.Status)
      .Field("attempts", v.Attempts)
      .Field("max_attempts", v.MaxAttempts)
      .FieldUnlessEmpty("last_error", v.LastError)
      .Field("created_at_utc", v.CreatedAtUTC)
      .Field("updated_at_utc", v.UpdatedAtUTC)
      .FieldIfPresent("leased_until_utc", v.LeasedUntilUTC)
      .FieldIfPresent("print_by_utc", v.PrintByUTC)
      .FieldIfPresent("not_before_utc", v.NotBeforeUTC)
      .FieldUnlessEmpty("routed_to_printer_id", v.RoutedToPrinterID)
      .FieldUnlessEmpty("backup_for", v.BackupFor)
      .FieldIfPresent("replays", v.Replays)
      .Field("payload", v.Payload)
      .FieldUnlessEmpty("source_payload", v.SourcePayload);
}

// The key "completed_tasks" is held by the member CompletedTask, in the singular. The three
// counters are copied as they stand and are not checked against each other here.
template <class W>
void Fields(W& w, const PrinterJob& v) {
  w.Field("job_id", v.JobID)
      .Field("restaurant_id", v.RestaurantID)
      .Field("branch_id", v.BranchID)
      .Field("order_ref", v.OrderRef)
      .Field("status", v.Status)
      .Field("created_at_utc", v.CreatedAtUTC)
      .Field("updated_at_utc", v.UpdatedAtUTC)
      .Field("total_tasks", v.TotalTasks)
      .Field("completed_tasks", v.CompletedTask)
      .Field("failed_tasks", v.FailedTasks);
}

// Both members are records themselves, so their keys come from the PrinterJob and PrinterTask
// lists and a change there shows up inside a job's details too.
template <class W>
void Fields(W& w, const JobDetails& v) {
  w.Field("job", v.Job).Field("tasks", v.Tasks);
}

// Runs the record's Fields overload on a value writer. The call depends on T, so the overload is
// picked by the record's type when the template is instantiated. The writer is a named variable
// because Fields takes it by non-const reference.
template <class T>
boost::json::value AsValue(const T& v) {
  ObjectWriter w;
  Fields(w, v);
  return w.Build();
}

// The text twin of AsValue: the same Fields list, but the output goes to the caller's string.
// Close is the counterpart of Build and must follow the last field.
template <class T>
void AsText(std::string& out, const T& v) {
  platform::TextObjectWriter w(out);
  Fields(w, v);
  w.Close();
}

// These plain overloads are what the header declares; the templates above are visible only in this
// source file. A new record with a Fields list needs its own line here to be usable elsewhere.
boost::json::value ToJSON(const OrderItem& v) { return AsValue(v); }
boost::json::value ToJSON(const PrinterTaskPayload& v) { return AsValue(v); }
boost::json::value ToJSON(const PrinterTask& v) { return AsValue(v); }
boost::json::value ToJSON(const PrinterJob& v) { return AsValue(v); }
boost::json::value ToJSON(const JobDetails& v) { return AsValue(v); }

// One overload for each record that has a Fields list. As both forms run that list, a key cannot
// appear in one and be missing from the other.
void AppendJSON(std::string& out, const OrderItem& v) { AsText(out, v); }
void AppendJSON(std::string& out, const PrinterTaskPayload& v) { AsText(out, v); }
void AppendJSON(std::string& out, const PrinterTask& v) { AsText(out, v); }
void AppendJSON(std::string& out, const PrinterJob& v) { AsText(out, v); }
void AppendJSON(std::string& out, const JobDetails& v) { AsText(out, v); }

// An empty backup means that the printer has none, so the key is dropped instead of being written
// as "".
boost::json::value ToJSON(const Printer& v) {
  return ObjectWriter()
      .Field("restaurant_id", v.RestaurantID)
      .Field("branch_id", v.BranchID)
      .Field("printer_id", v.PrinterID)
      .Field("name", v.Name)
      .Field("role", v.Role)
      .Field("updated_at_utc", v.UpdatedAtUTC)
      .FieldUnlessEmpty("backup_printer_id", v.BackupPrinterID)
      .Build();
}

// Unlike in Printer, an empty backup is kept here: "" asks for the backup to be removed, while an
// absent one leaves it alone. Writing this with FieldUnlessEmpty would turn a removal into no
// change.
boost::json::value ToJSON(const PrinterRegistration& v) {
  return ObjectWriter()
      .Field("restaurant_id", v.RestaurantID)
      .Field("branch_id", v.BranchID)
      .Field("printer_id", v.PrinterID)
      .Field("name", v.Name)
      .Field("role", v.Role)
      .FieldIfPresent("backup_printer_id", v.BackupPrinterID)
      .Build();
}

boost::json::value ToJSON(const CreatePrinterJobRequest& v) {
  return ObjectWriter()
      .Field("restaurant_id", v.RestaurantID)
      .Field("branch_id", v.BranchID)
      .Field("order_ref", v.OrderRef)
      .Field("items", v.Items)
      .Field("routing_by_category", v.RoutingByCategory)
      .Field("default_printer_id", v.DefaultPrinterID)
      .Field("max_attempts", v.MaxAttempts)
      .FieldIfPresent("print_by_utc", v.PrintByUTC)
      .FieldIfPresent("ttl_seconds", v.TTLSeconds)
      .FieldIfPresent("not_before_utc", v.NotBeforeUTC)
      .FieldUnlessEmpty("qr_code", v.QRCode)
      .Build();
}

boost::json::value ToJSON(const DLQEntry& v) {
  return ObjectWriter()
      .Field("stream_id", v.StreamID)
      .Field("task_id", v.TaskID)
      .Field("job_id", v.JobID)
      .Field("restaurant_id", v.RestaurantID)
      .Field("branch_id", v.BranchID)
      .Field("printer_id", v.PrinterID)
      .Field("attempts", v.Attempts)
      .Field("error_message", v.ErrorMessage)
      .Field("created_at_utc", v.CreatedAtUTC)
      .FieldUnlessEmpty("order_ref", v.OrderRef)
      .FieldIfPresent("replayed_at_utc", v.ReplayedAtUTC)
      .Build();
}

// The count is written from its own member, not taken from the length of the list, so whoever
// fills the record must keep the two in step.
boost::json::value ToJSON(const ReplayResult& v) {
  return ObjectWriter()
      .Field("job_id", v.JobID)
      .Field("replayed_task_ids", v.ReplayedTaskIDs)
      .Field("replayed_count", v.ReplayedCount)
      .Build();
}

boost::json::value ToJSON(const AgentEnvelope& v) {
  return ObjectWriter().Field("type", v.Type).FieldIfPresent("data", v.Data).Build();
}

boost::json::value ToJSON(const AgentAck& v) {
  return ObjectWriter().Field("task_id", v.TaskID).Field("status", v.Status).FieldUnlessEmpty("error", v.Error).Build();
}

void Decode(ObjectReader& r, OrderItem& v) {
  r.Field("name", v.Name)
      .Field("quantity", v.Quantity)
      .Field("category", v.Category)
      .Field("modifiers", v.Modifiers)
      .Field("notes", v.Notes);
}

void Decode(ObjectReader& r, PrinterTaskPayload& v) {
  r.Field("order_ref", v.OrderRef).Field("printer_id", v.PrinterID).Field("items", v.Items).Field("qr_code", v.QRCode);
}

void Decode(ObjectReader& r, PrinterTask& v) {
  r.Field("task_id", v.TaskID)
      .Field("job_id", v.JobID)
      .Field("restaurant_id", v.RestaurantID)
      .Field("branch_id", v.BranchID)
      .Field("printer_id", v.PrinterID)
      .Field("status", v.Status)
      .Field("attempts", v.Attempts)
      .Field("max_attempts", v.MaxAttempts)
      .Field("last_error", v.LastError)
      .Field("created_at_utc", v.CreatedAtUTC)
      .Field("updated_at_utc", v.UpdatedAtUTC)
      .Field("leased_until_utc", v.LeasedUntilUTC)
      .Field("print_by_utc", v.PrintByUTC)
      .Field("not_before_utc", v.NotBeforeUTC)
      .Field("routed_to_printer_id", v.RoutedToPrinterID)
      .Field("backup_for", v.BackupFor)
      .Field("payload", v.Payload)
      .Field("source_payload", v.SourcePayload);
}

void Decode(ObjectReader& r, PrinterJob& v) {
  r.Field("job_id", v.JobID)
      .Field("restaurant_id", v.RestaurantID)
      .Field("branch_id", v.BranchID)
      .Field("order_ref", v.OrderRef)
      .Field("status", v.Status)
      .Field("created_at_utc", v.CreatedAtUTC)
      .Field("updated_at_utc", v.UpdatedAtUTC)
      .Field("total_tasks", v.TotalTasks)
      .Field("completed_tasks", v.CompletedTask)
      .Field("failed_tasks", v.FailedTasks);
}

void Decode(ObjectReader& r, JobDetails& v) { r.Field("job", v.Job).Field("tasks", v.Tasks); }

void Decode(ObjectReader& r, Printer& v) {
  r.Field("restaurant_id", v.RestaurantID)
      .Field("branch_id", v.BranchID)
      .Field("printer_id", v.PrinterID)
      .Field("name", v.Name)
      .Field("role", v.Role)
      .Field("updated_at_utc", v.UpdatedAtUTC)
      .Field("backup_printer_id", v.BackupPrinterID);
}

// The target is an optional string, which lets the record tell a missing backup key from an empty
// one.
void Decode(ObjectReader& r, PrinterRegistration& v) {
  r.Field("restaurant_id", v.RestaurantID)
      .Field("branch_id", v.BranchID)
      .Field("printer_id", v.PrinterID)
      .Field("name", v.Name)
      .Field("role", v.Role)
      .Field("backup_printer_id", v.BackupPrinterID);
}

void Decode(ObjectReader& r, CreatePrinterJobRequest& v) {
  r.Field("restaurant_id", v.RestaurantID)
      .Field("branch_id", v.BranchID)
      .Field("order_ref", v.OrderRef)
      .Field("items", v.Items)
      .Field("routing_by_category", v.RoutingByCategory)
      .Field("default_printer_id", v.DefaultPrinterID)
      .Field("max_attempts", v.MaxAttempts)
      .Field("print_by_utc", v.PrintByUTC)
      .Field("ttl_seconds", v.TTLSeconds)
      .Field("not_before_utc", v.NotBeforeUTC)
      .Field("qr_code", v.QRCode);
}

void Decode(ObjectReader& r, DLQEntry& v) {
  r.Field("stream_id", v.StreamID)
      .Field("task_id", v.TaskID)
      .Field("job_id", v.JobID)
      .Field("restaurant_id", v.RestaurantID)
      .Field("branch_id", v.BranchID)
      .Field("printer_id", v.PrinterID)
      .Field("attempts", v.Attempts)
      .Field("error_message", v.ErrorMessage)
      .Field("created_at_utc", v.CreatedAtUTC)
      .Field("order_ref", v.OrderRef)
      .Field("replayed_at_utc", v.ReplayedAtUTC);
}

// The count is read as sent and is not compared with the number of IDs in the list.
void Decode(ObjectReader& r, ReplayResult& v) {
  r.Field("job_id", v.JobID).Field("replayed_task_ids", v.ReplayedTaskIDs).Field("replayed_count", v.ReplayedCount);
}

void Decode(ObjectReader& r, AgentEnvelope& v) { r.Field("type", v.Type).Field("data", v.Data); }

void Decode(ObjectReader& r, AgentAck& v) { r.Field("task_id", v.TaskID).Field("status", v.Status).Field("error", v.Error); }

}  // namespace orvanta::types
