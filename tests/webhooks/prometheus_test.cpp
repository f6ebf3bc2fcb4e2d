// GET /metrics/prometheus of a real server after real dispatch: every line parses as the text format,
// every family is typed once before its samples, histograms are consistent, and the counters equal those
// of /metrics.

#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/server_fixture.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"
#include "tests/support/ws_client.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

// Starts one server process on the shared Redis, puts three jobs through a WebSocket agent, then
// compares the text exposition with the JSON metrics. Parse turns the text into samples and a
// family-to-type map and reports format errors as it goes, while Values keeps the label-free
// samples for lookup by name. Dispatch has to come before the two reads, because the exact counts
// expected at the end come from it.
struct Sample {
  std::string name;
  std::string labels;  // as written between the braces
  std::string le;      // a histogram bucket's bound
  double value = 0;
};

struct Exposition {
  std::map<std::string, std::string> types;  // family -> type
  std::vector<Sample> samples;
  // Labelled samples are left out, so buckets and the per-printer gauge have to be read from
  // samples instead.
  std::map<std::string, double> Values() const {
    std::map<std::string, double> v;
    for (const auto& s : samples) {
      if (s.labels.empty()) v[s.name] = s.value;
    }
    return v;
  }
};

// The family a sample belongs to: histogram samples carry a suffix.
std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    std::string s = suffix;
    if (name.ends_with(s)) {
      auto base = name.substr(0, name.size() - s.size());
      // The suffix comes off only when the base is a declared histogram: orvanta_ack_seconds_count
      // belongs to orvanta_ack_seconds, while a counter that merely ends in _count keeps its whole
      // name.
      if (types.contains(base) && types.at(base) == "histogram") return base;
    }
  }
  return name;
}

double ParseValue(const std::string& text) {
  if (text == "+Inf") return INFINITY;
  std::size_t used = 0;
  double v = std::stod(text, &used);
  // std::stod stops at the first character it cannot use, so "12abc" would pass as 12 with used at
  // 2; comparing lengths catches the rest. Text with no number at all throws.
  EXPECT_EQ(used, text.size()) << text;
  return v;
}

Exposition Parse(const std::string& text) {
  static const std::regex kHelp(R"re(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+$)re");
  static const std::regex kType(R"re(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)$)re");
  // Group 1 is the name, group 3 the labels without their braces and group 4 the value. Without
  // labels group 3 is unmatched and converts to an empty string, which Values relies on.
  static const std::regex kSample(
      R"re(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*")*)\})? (\S+)$)re");
  static const std::regex kBucket(R"re(^le="([^"]+)"$)re");
  Exposition e;
  // std::getline returns a last line whether or not a newline ends it, so the final newline needs
  // its own check.
  EXPECT_TRUE(text.ends_with("\n"));
  std::istringstream in(text);
  std::set<std::string> helped;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kHelp)) {
      EXPECT_TRUE(helped.insert(m[1]).second) << "second HELP: " << line;
    } else if (std::regex_match(line, m, kType)) {
      EXPECT_FALSE(e.types.contains(m[1])) << "second TYPE: " << line;
      e.types[m[1]] = m[2];
    } else if (std::regex_match(line, m, kSample)) {
      // FamilyOf sees just the TYPE lines read so far, so a histogram sample placed ahead of its
      // TYPE keeps its suffix and fails the next check.
      const std::string family = FamilyOf(m[1], e.types);
      EXPECT_TRUE(e.types.contains(family)) << "sample before its TYPE: " << line;
      const std::string labels = m[3];
      std::smatch le;
      // The match results hold iterators into labels, so labels must be a named string that
      // outlives le.
      const bool bucket = std::regex_match(labels, le, kBucket);
      // A bucket carries its bound alone; the per-printer gauge carries the printer's three IDs.
      EXPECT_EQ(bucket, std::string(m[1]).ends_with("_bucket")) << line;
      e.samples.push_back({m[1], labels, bucket ? std::string(le[1]) : std::string(), ParseValue(m[4])});
    } else {
      ADD_FAILURE() << "line does not parse: " << line;
    }
  }
  return e;
}

TEST(Prometheus, ExpositionParsesAndMatchesMetrics) {
  // Redis is shared between tests, and leftover tasks could upset the exact counts below.
  RedisServer::Shared().FlushAll();
  const uint16_t port = detail::PickFreePort();
  std::unique_ptr<ServerProcess> server;
  ASSERT_TRUE(StartServer(server, ORVANTA_SERVER_BIN,
                          {{"WS_TOKEN", "t"}, {"PORT", std::to_string(port)}, {"REDIS_URL", RedisServer::Shared().Url()}}));
  // Some dispatch first, so counters and both histograms hold something.
  auto agent = WsClient::MustDial(port, "/ws?restaurant_id=1&branch_id=2&printer_id=p&token=t");
  ASSERT_TRUE(agent->ReadUntil("session.ready"));
  for (int i = 0; i < 3; ++i) {
    auto created = HttpRequest(port, "POST", "/v1/jobs",
                               R"({"restaurant_id":"1","branch_id":"2","items":[{"name":"a","quantity":1}],"default_printer_id":"p"})",
                               {{"X-WS-TOKEN", "t"}});
    ASSERT_TRUE(created && created->status == 202);
    auto deliver = agent->ReadUntil("job.deliver");
    ASSERT_TRUE(deliver);
    auto task = boost::json::parse(*deliver).at("data").at("task_id").as_string();
    // Jobs 0 and 1 complete and job 2 asks for a retry, which makes three acknowledgements, two of
    // them completed, and a fourth delivery.
    ASSERT_TRUE(agent->Write(R"({"type":"job.ack","data":{"task_id":")" + std::string(task) +
                             R"(","status":")" + (i == 2 ? "failed_retry" : "completed") + R"("}})"));
  }
  (void)agent->ReadUntil("job.deliver");  // the retried one, so the retry is recorded before we look
  // The two endpoints are read one after the other, so the counters must be at rest; a change
  // between the reads would break the equality checks.
  std::this_thread::sleep_for(200ms);

  auto prom = HttpRequest(port, "GET", "/metrics/prometheus");
  auto json = HttpRequest(port, "GET", "/metrics");
  ASSERT_TRUE(prom && json);
  ASSERT_EQ(prom->status, 200);
  EXPECT_EQ(prom->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  Exposition e = Parse(prom->body);
  auto values = e.Values();

  // Every counter of /metrics, under its Prometheus name and type.
  const boost::json::value counters = boost::json::parse(json->body);
  for (const auto& [name, value] : counters.as_object()) {
    const std::string key(name);
    // completed_acks becomes orvanta_completed_acks_total, while connected_agents is a gauge and
    // gets no suffix.
    const std::string prom_name = key == "connected_agents" ? "orvanta_connected_agents" : "orvanta_" + key + "_total";
    ASSERT_TRUE(values.contains(prom_name)) << prom_name;
    EXPECT_EQ(e.types[prom_name], key == "connected_agents" ? "gauge" : "counter");
    const double want = static_cast<double>(value.as_int64());
    // Uptime can move on between the two requests, so it may differ by one.
    if (key == "uptime_seconds") {
      EXPECT_NEAR(values[prom_name], want, 1) << prom_name;
    } else {
      EXPECT_EQ(values[prom_name], want) << prom_name;
    }
  }
  EXPECT_EQ(values["orvanta_connected_agents"], 1);
  EXPECT_EQ(values["orvanta_completed_acks_total"], 2);
  for (const char* gauge : {"orvanta_printers_in_alert", "orvanta_webhook_backlog", "process_resident_memory_bytes",
                            "process_open_fds"}) {
    EXPECT_EQ(e.types[gauge], "gauge") << gauge;
  }
  // The retried task is out again, not yet acknowledged: its printer's queue depth.
  EXPECT_EQ(e.types["orvanta_printer_pending_tasks"], "gauge");
  // The checks in the loop run only for samples that exist; the count makes a missing series fail
  // too.
  int pendingSeries = 0;
  for (const auto& s : e.samples) {
    if (s.name != "orvanta_printer_pending_tasks") continue;
    ++pendingSeries;
    EXPECT_EQ(s.labels, R"(restaurant_id="1",branch_id="2",printer_id="p")");
    EXPECT_EQ(s.value, 1);
  }
  EXPECT_EQ(pendingSeries, 1);
  EXPECT_GT(values["process_resident_memory_bytes"], 1e6);
  EXPECT_GT(values["process_open_fds"], 3);

  // Histograms: buckets cumulative, +Inf equal to the count; four deliveries, three acknowledgements.
  const std::map<std::string, double> counts{{"orvanta_delivery_seconds", 4}, {"orvanta_ack_seconds", 3}};
  for (const auto& [family, count] : counts) {
    EXPECT_EQ(e.types[family], "histogram");
    // inf starts at a value no count can have, so a histogram without a +Inf bucket fails the
    // comparison below. lastBound starts below zero so that a first bound of 0 would still be
    // accepted.
    double last = 0, inf = -1, lastBound = -1;
    for (const auto& s : e.samples) {
      if (s.name != family + "_bucket") continue;
      const double bound = ParseValue(s.le);
      EXPECT_GT(bound, lastBound) << family;
      EXPECT_GE(s.value, last) << family;
      last = s.value, lastBound = bound;
      if (std::isinf(bound)) inf = s.value;
    }
    EXPECT_EQ(inf, values[family + "_count"]) << family;
    EXPECT_EQ(values[family + "_count"], count) << family;
    EXPECT_GE(values[family + "_sum"], 0) << family;
  }
}

}  // namespace
}  // namespace orvanta::testing
