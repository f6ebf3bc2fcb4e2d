#pragma once
// What a webhook carries and how it is signed, as pure functions: the event's body and stable ID, the
// signature header, the endpoints' URLs and the retry schedule.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace orvanta::webhooks {

/// One endpoint: where to connect and what to ask for.
struct Target {
  std::string URL;  // as configured, for log lines
  bool TLS = false;
  std::string Host;
  std::string Port;
  std::string Path;  // path and query, at least "/"
};

/// Parses WEBHOOK_URLS: comma-separated http:// or https:// URLs, blanks around each ignored; an
/// entry of another scheme, without a host, or with user information fails the whole list.
platform::Result<std::vector<Target>> ParseTargets(std::string_view list);

/// The event's ID, the same on every delivery of one outbox entry: "evt_" and 32 hex digits of the
/// SHA-256 of the stream key and the entry ID.
std::string EventID(std::string_view streamKey, std::string_view entryID);

/// The body `{"id","type","created_at_utc","data":{...}}`; `data` is the JSON object text stored with the
/// entry (an object that does not parse is sent as an empty object).
std::string EventBody(std::string_view id, std::string_view type, std::string_view createdAtUTC,
                      std::string_view data);

/// The hex HMAC-SHA256 of `message` under `key`.
std::string HexHMACSHA256(std::string_view key, std::string_view message);

/// The X-Orvanta-Signature header value: "t=<unix seconds>,v1=<hex HMAC-SHA256 of "<t>.<body>">".
std::string Signature(std::string_view secret, std::int64_t unixSeconds, std::string_view body);

/// How a failed event is retried: after `Base`, doubling to `Cap`, and given up once `GiveUpAfter` has
/// passed since its first failure.
struct RetrySchedule {
  std::chrono::milliseconds Base{1000};
  std::chrono::milliseconds Cap{std::chrono::minutes(10)};
  std::chrono::milliseconds GiveUpAfter{std::chrono::hours(24)};

  /// 1 s doubling to 10 min for 24 h, every figure scaled by `base` / 1 s.
  static RetrySchedule FromBase(std::chrono::milliseconds base);
  /// The wait before the attempt that follows the `failures`-th failure (failures >= 1).
  std::chrono::milliseconds Delay(int failures) const;
};

}  // namespace orvanta::webhooks
