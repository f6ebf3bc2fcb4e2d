#pragma once
// The statements the order source sends. Values are always bound ("?"), never written into the text.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvanta::source {

/// The fetch limit used when the caller asks for no rows or fewer.
inline constexpr std::int64_t kDefaultFetchBatch = 50;

/// The LIMIT the fetch binds for `batch`.
inline std::int64_t fetchLimit(std::int64_t batch) { return batch >= 1 ? batch : kDefaultFetchBatch; }

/// The pending-rows query, with one placeholder per allow-list entry and one for the limit.
inline std::string fetchPendingQuery(std::size_t allowListSize) {
  std::string q =
      "SELECT id, restaurant_id, branch_id, printer_id, COALESCE(order_number, ''), payload, "
      "COALESCE(max_retries, 3)\n"
      "FROM print_jobs\n"
      "WHERE status = 'pending'\n"
      "  AND restaurant_id IS NOT NULL\n"
      "  AND branch_id IS NOT NULL\n"
      "  AND printer_id IS NOT NULL";
  if (allowListSize > 0) {
    q += "\n AND branch_id IN (";
    for (std::size_t i = 0; i < allowListSize; ++i) q += i == 0 ? "?" : ",?";
    q += ")";
  }
  q += "\n ORDER BY id ASC LIMIT ?";
  return q;
}

inline constexpr const char* kClaimActiveStmt =
    "UPDATE print_jobs\n"
    "SET status = 'printing',\n"
    "    updated_at = NOW(),\n"
    "    response_printer = CONCAT(IFNULL(response_printer, ''), '')\n"
    "WHERE id = ?\n"
    "  AND status = 'pending'";

// Gives a claim back: only a row still "printing" returns to "pending", so a row that has been marked
// completed or failed in the meantime keeps its outcome.
inline constexpr const char* kReleaseClaimStmt =
    "UPDATE print_jobs\n"
    "SET status = 'pending',\n"
    "    updated_at = NOW()\n"
    "WHERE id = ?\n"
    "  AND status = 'printing'";

// Whether a row is still "pending" (no row: not pending).
inline constexpr const char* kRowStatusStmt =
    "SELECT status\n"
    "FROM print_jobs\n"
    "WHERE id = ?";

inline constexpr const char* kMarkDoneStmt =
    "UPDATE print_jobs\n"
    "SET status = 'completed',\n"
    "    printed_at = NOW(),\n"
    "    updated_at = NOW()\n"
    "WHERE id = ?";

inline constexpr const char* kMarkFailedStmt =
    "UPDATE print_jobs\n"
    "SET status = 'failed',\n"
    "    updated_at = NOW(),\n"
    "    response_printer = CONCAT(IFNULL(response_printer, ''), ?)\n"
    "WHERE id = ?";

/// What MarkFailed appends to response_printer; the reason goes in unchanged.
inline std::string failedSuffix(const std::string& reason) { return " | ws-failed:" + reason; }

inline constexpr const char* kResolveBranchStmt =
    "SELECT restaurant_id, id\n"
    "FROM branches\n"
    "WHERE unique_hash = ?\n"
    "LIMIT 1";

inline constexpr const char* kListPrintersStmt =
    "SELECT id, restaurant_id, branch_id, name, IFNULL(type, 'general')\n"
    "FROM printers\n"
    "WHERE restaurant_id = ?\n"
    "  AND branch_id = ?\n"
    "  AND is_active = 1\n"
    "ORDER BY id ASC";

}  // namespace orvanta::source
