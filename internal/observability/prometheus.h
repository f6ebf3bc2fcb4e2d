#pragma once
// The counters, gauges and histograms of `Metrics` in Prometheus's text exposition format 0.0.4.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/observability/metrics.h"

namespace orvanta::observability {

/// The content type of the exposition.
inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

/// What the process itself uses, read from /proc; -1 where it could not be read.
struct ProcessStats {
  std::int64_t ResidentBytes = -1;
  std::int64_t OpenFDs = -1;
};

/// One printer with tasks not yet acknowledged (waiting or delivered).
struct PrinterPending {
  std::string RestaurantID;
  std::string BranchID;
  std::string PrinterID;
  std::int64_t Tasks = 0;
};

/// This process's resident memory and open descriptors.
ProcessStats ReadProcessStats();

/// Every counter of /metrics as orvanta_<name>_total (connected agents as a gauge), the gauges, the
/// latency histograms and the process's figures; one HELP and TYPE line per family. `pending`: the
/// printers with tasks pending, one series each (none for an idle printer); null leaves the family out
/// (the figures could not be read).
std::string PrometheusText(const Metrics& metrics, const ProcessStats& process,
                           const std::vector<PrinterPending>* pending = nullptr);

}  // namespace orvanta::observability
