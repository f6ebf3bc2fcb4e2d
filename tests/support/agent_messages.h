#pragma once
// The messages a test agent sends, built in one place (and JSON-encoded, so any task ID or error
// text is sent as it is).

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace orvanta::testing {

/// A "job.ack" message for the task; "error" only when `error` is not empty.
inline std::string AckMessage(std::string_view taskID, std::string_view status, std::string_view error = {}) {
  boost::json::object data{{"task_id", taskID}, {"status", status}};
  if (!error.empty()) data["error"] = error;
  return boost::json::serialize(boost::json::object{{"type", "job.ack"}, {"data", std::move(data)}});
}

}  // namespace orvanta::testing
