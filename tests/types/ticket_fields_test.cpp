// The ticket's fields beside the items' names: each item's modifiers and notes, the job's QR code, an
// order-database row's own payload on its task. Written when given, left out otherwise, and read back
// from the golden delivery that the agent's tests read too.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/json.h"
#include "internal/types/types.h"

namespace orvanta::types {
namespace {

using platform::EncodeJSONOf;

TEST(TicketFields, WrittenWhenGivenAndLeftOutOtherwise) {
  OrderItem item{"Soup", 2, "hot"};
  EXPECT_EQ(EncodeJSONOf(item), R"({"name":"Soup","quantity":2,"category":"hot"})");
  item.Modifiers = std::vector<std::string>{"no salt", "extra bread"};
  item.Notes = "allergy: nuts";
  EXPECT_EQ(EncodeJSONOf(item),
            R"({"name":"Soup","quantity":2,"category":"hot","modifiers":["no salt","extra bread"],"notes":"allergy: nuts"})");

  PrinterTaskPayload payload{"T1", "k", std::vector<OrderItem>{}};
  EXPECT_EQ(EncodeJSONOf(payload), R"({"order_ref":"T1","printer_id":"k","items":[]})");
  payload.QRCode = "https://orvanta.example/r/T1";
  EXPECT_EQ(EncodeJSONOf(payload), R"({"order_ref":"T1","printer_id":"k","items":[],"qr_code":"https://orvanta.example/r/T1"})");

  PrinterTask task;
  task.TaskID = "t";
  std::string plain = EncodeJSONOf(task);
  EXPECT_EQ(plain.find("source_payload"), std::string::npos);
  task.SourcePayload = "1x Soup\n";
  std::string text;
  AppendJSON(text, task);  // the writer of "job.deliver"
  EXPECT_TRUE(text.ends_with(R"(,"source_payload":"1x Soup\n"})")) << text;
}

TEST(TicketFields, ReadFromTheGoldenDelivery) {
  std::ifstream in(std::string(ORVANTA_GOLDEN_DIR) + "/job_deliver_ticket.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto envelope = platform::DecodeJSON<AgentEnvelope>(ss.str());
  ASSERT_TRUE(envelope.has_value());
  ASSERT_TRUE(envelope->Data.has_value());
  PrinterTask task;
  ASSERT_TRUE(platform::DecodeValue(*envelope->Data, task));
  ASSERT_TRUE(task.Payload.Items.has_value());
  ASSERT_EQ(task.Payload.Items->size(), 2u);
  const OrderItem& burger = task.Payload.Items->at(0);
  ASSERT_TRUE(burger.Modifiers.has_value());
  EXPECT_EQ(*burger.Modifiers, (std::vector<std::string>{"no onions", "extra cheese"}));
  EXPECT_EQ(burger.Notes, "allergy: nuts");
  EXPECT_FALSE(task.Payload.Items->at(1).Modifiers.has_value());
  EXPECT_EQ(task.Payload.QRCode, "https://orvanta.example/r/T9");
  // Written again, the payload is the delivery's payload byte for byte.
  const std::string golden = ss.str();
  const auto at = golden.find(R"("payload":)") + 10;
  EXPECT_EQ(EncodeJSONOf(task.Payload), golden.substr(at, golden.size() - at - 2));
}

}  // namespace
}  // namespace orvanta::types
