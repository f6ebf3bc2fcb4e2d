/*
 * Turns a Metrics object and the process's own figures into one page of text for Prometheus to
 * scrape. PrometheusText appends to a single string from top to bottom, through single for
 * families with one value and histogram for latencies; both call family first, so the HELP and
 * TYPE lines come before the samples. Printer ids go through labelValue, since their text is not
 * fixed in the code. ReadProcessStats runs apart from this: the caller passes its result in, and a
 * negative figure leaves that family out.
 */
#include "internal/observability/prometheus.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace orvanta::observability {

namespace {

// Call this once per family, before its first sample; help is written unescaped, so it must hold
// no newline or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::int64_t value) {
  family(out, name, type, help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

// Bounds and sums as Prometheus reads them: the shortest text that gives the value back.
std::string number(double v) { return fmt::format("{}", v); }

// Cumulative is read by the index of Bounds, so it needs at least as many entries. Its counts are
// written as they stand, already summed: a 0.03 s observation belongs in le="0.05" and in each
// larger bound.
void histogram(std::string& out, std::string_view name, std::string_view help, const HistogramSnapshot& h) {
  family(out, name, "histogram", help);
  for (std::size_t i = 0; i < h.Bounds.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name, number(h.Bounds[i]), h.Cumulative[i]);
  }
  // The +Inf bucket and _count both print Count, because the format requires the two to be equal.
  fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n{}_sum {}\n{}_count {}\n", name, h.Count,
                 name, number(h.SumSeconds), name, h.Count);
}

// A label value as the exposition format writes it: backslash, double quote and newline escaped.
std::string labelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // The backslash must be escaped as well as the quote, or a value ending in one would swallow
    // the closing quote. For example, a"b becomes a\"b.
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats s;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    long size = 0, resident = 0;
    // statm counts in pages, so 2500 resident pages of 4096 bytes give 10240000. If either number
    // fails to parse, ResidentBytes stays -1.
    if (std::fscanf(f, "%ld %ld", &size, &resident) == 2) s.ResidentBytes = std::int64_t{resident} * sysconf(_SC_PAGESIZE);
    std::fclose(f);
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    std::int64_t n = 0;
    while (dirent* e = readdir(d)) {
      // Skips "." and "..", which are not descriptors.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    // With entries 0, 1, 2 and 3, where 3 is this directory, n is 4 and the result 3.
    s.OpenFDs = n - 1;  // the directory being read is open too
  }
  return s;
}

std::string PrometheusText(const Metrics& metrics, const ProcessStats& process,
                           const std::vector<PrinterPending>* pending) {
  const Snapshot s = metrics.GetSnapshot();
  std::string out;
  out.reserve(4096);
  single(out, "orvanta_uptime_seconds_total", "counter", "Seconds since the server started.", s.UptimeSeconds);
  single(out, "orvanta_connected_agents", "gauge", "Agents connected to this server.", s.ConnectedAgents);
  single(out, "orvanta_dispatched_tasks_total", "counter", "Tasks delivered to agents.", s.DispatchedTasks);
  single(out, "orvanta_completed_acks_total", "counter", "Acknowledgements recorded as completed.", s.CompletedAcks);
  single(out, "orvanta_retry_acks_total", "counter", "Acknowledgements asking for a retry.", s.RetryAcks);
  single(out, "orvanta_final_failed_acks_total", "counter", "Acknowledgements failing a task for good.",
         s.FinalFailedAcks);
  single(out, "orvanta_ack_timeouts_total", "counter", "Leases that ran out without an acknowledgement.",
         s.AckTimeouts);
  single(out, "orvanta_claim_errors_total", "counter", "Claims that failed.", s.ClaimErrors);
  single(out, "orvanta_requeued_tasks_total", "counter", "Tasks put back on their stream.", s.RequeuedTasks);
  single(out, "orvanta_dead_lettered_tasks_total", "counter", "Tasks failed for good into a dead-letter stream.",
         metrics.DeadLetteredTasks());
  single(out, "orvanta_store_write_failures_total", "counter", "Outcomes and write-backs that failed.",
         s.StoreWriteFailures);
  single(out, "orvanta_ingest_reclaimed_rows_total", "counter", "Order-database rows given back to pending.",
         s.IngestReclaimedRows);
  single(out, "orvanta_webhooks_delivered_total", "counter", "Webhook events delivered to every endpoint.",
         metrics.WebhooksDelivered());
  single(out, "orvanta_webhooks_dropped_total", "counter", "Webhook events given up on after 24 hours of retries.",
         metrics.WebhooksDropped());
  single(out, "orvanta_printers_in_alert", "gauge", "Printers in alert.", metrics.PrintersInAlert());
  single(out, "orvanta_webhook_backlog", "gauge", "Webhook events waiting in the outbox.", metrics.WebhookBacklog());
  histogram(out, "orvanta_delivery_seconds", "Time from a task's creation to its delivery to an agent.",
            metrics.DeliverySeconds());
  histogram(out, "orvanta_ack_seconds", "Time from a task's delivery to its acknowledgement.", metrics.AckSeconds());
  // An empty list still writes the HELP and TYPE lines, with no series under them; only null drops
  // the family.
  if (pending != nullptr) {
    family(out, "orvanta_printer_pending_tasks", "gauge",
           "Tasks not yet acknowledged (waiting or delivered), per printer with any.");
    for (const PrinterPending& p : *pending) {
      // Doubled braces are fmt's escape for the literal braces around the labels.
      fmt::format_to(std::back_inserter(out),
                     "orvanta_printer_pending_tasks{{restaurant_id=\"{}\",branch_id=\"{}\",printer_id=\"{}\"}} {}\n",
                     labelValue(p.RestaurantID), labelValue(p.BranchID), labelValue(p.PrinterID), p.Tasks);
    }
  }
  if (process.ResidentBytes >= 0) {
    single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", process.ResidentBytes);
  }
  if (process.OpenFDs >= 0) {
    single(out, "process_open_fds", "gauge", "Number of open file descriptors.", process.OpenFDs);
  }
  return out;
}

}  // namespace orvanta::observability
