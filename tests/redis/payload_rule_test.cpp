// One table of task payloads, each read by the service's decoder (decodeTask) and judged by the
// scripts' payload check (the claim, which leases a task whose payload decodes and writes nothing for
// one that does not): the two must give the same answer for every payload.

#include "tests/redis/store_fixture.h"

namespace orvanta::redis {
namespace {

struct PayloadCase {
  const char* what;
  std::string payload;
  bool decodes;
};

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::vector<PayloadCase>& Cases() {
  static const std::vector<PayloadCase> cases = {
      {"as the server writes it", R"({"order_ref":"A","printer_id":"P","items":[{"name":"x","quantity":2,"category":"k"}]})", true},
      {"no payload", "", true},
      {"null", "null", true},
      {"an empty object", "{}", true},
      {"spaces and keys in another case", " {\n \"ORDER_REF\" : \"a\" , \"Items\" : [ ] } ", true},
      {"items null, null items", R"({"items":null})", true},
      {"a null item", R"({"items":[null,{"name":"a"}]})", true},
      {"unknown members of any kind", R"({"x":[1,{"y":null},true,false,-0.5e-3],"z":"q"})", true},
      {"the 64-bit limits", R"({"items":[{"quantity":9223372036854775807},{"quantity":-9223372036854775808}]})", true},
      {"just below the limit", R"({"items":[{"quantity":9223372036854775806}]})", true},
      {"a large number where no integer is read", R"({"x":123456789012345678901234567890})", true},
      {"escapes in strings", R"({"order_ref":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", true},
      {"bytes that are not UTF-8", "{\"order_ref\":\"\xff\xfe\"}", true},
      {"a DEL byte", "{\"order_ref\":\"a\x7f\"}", true},
      {"nesting deeper than cjson follows", "{\"x\":" + Nested(2000) + "}", true},
      // The member that counts: the exact name, else the last that differs only in case.
      {"case duplicates, the last one right", R"({"ORDER_REF":1,"Order_Ref":"x"})", true},
      {"case duplicates, the last one wrong", R"({"Order_Ref":"x","ORDER_REF":1})", false},
      {"the exact name wins over a case duplicate", R"({"ORDER_REF":1,"order_ref":"x","Order_ref":2})", true},
      {"the exact name wrong", R"({"order_ref":1,"ORDER_REF":"x"})", false},
      {"exact duplicates, the last one right", R"({"order_ref":1,"order_ref":"x"})", true},
      {"exact duplicates, the last one wrong", R"({"order_ref":"x","order_ref":1})", false},
      {"an escaped name", R"({"order\u005fref":1})", false},
      {"case duplicates in an item", R"({"items":[{"QUANTITY":"2","quantity":2}]})", true},
      {"case duplicates in an item, the last wrong", R"({"items":[{"Quantity":2,"QUANTITY":"2"}]})", false},
      // Wrong types and malformed text.
      {"unterminated", "[1,2", false},
      {"a list", "[]", false},
      {"a string", "\"x\"", false},
      {"a number", "1", false},
      {"true", "true", false},
      {"items an object", R"({"items":{}})", false},
      {"an item a list", R"({"items":[[]]})", false},
      {"an item a string", R"({"items":["x"]})", false},
      {"text a number", R"({"order_ref":5})", false},
      {"text an object", R"({"printer_id":{}})", false},
      {"a quantity with a fraction", R"({"items":[{"quantity":1.0}]})", false},
      {"a quantity with an exponent", R"({"items":[{"quantity":1e2}]})", false},
      {"a quantity as a string", R"({"items":[{"quantity":"2"}]})", false},
      {"a quantity past the limit", R"({"items":[{"quantity":9223372036854775808}]})", false},
      {"a quantity below the limit", R"({"items":[{"quantity":-9223372036854775809}]})", false},
      {"a number too large for a double", R"({"x":1e400})", false},
      {"text after the value", "{} x", false},
      {"two values", "{}{}", false},
      {"a control byte in a string", "{\"order_ref\":\"a\x01\"}", false},
      {"a lone surrogate", R"({"order_ref":"\ud800"})", false},
      {"a hexadecimal number", R"({"x":0x10})", false},
      {"NaN", R"({"x":NaN})", false},
      {"a leading zero", R"({"x":01})", false},
      {"a trailing comma", R"({"x":1,})", false},
      {"a bad escape", R"({"x":"\q"})", false},
      {"single quotes", "{'x':1}", false},
      {"nan", R"({"x":nan})", false},
      {"inf", R"({"x":-inf})", false},
      {"a number of 400 digits", "{\"x\":" + std::string(400, '9') + "}", false},
      {"a quantity of minus zero", R"({"items":[{"quantity":-0}]})", true},
      {"a quantity of 17 digits", R"({"items":[{"quantity":12345678901234567}]})", true},
      {"a word in a string", R"({"order_ref":"x: nan, 0x1, 01, 1.5e3","items":[{"name":"a","quantity":3}]})", true},
  };
  return cases;
}

TEST_F(StoreTest, PayloadsDecodeAlikeInTheScriptsAndTheDecoder) {
  const auto& cases = Cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const PayloadCase& c = cases[i];
    const std::string task = "payload-" + std::to_string(i);
    const std::string printer = "P" + std::to_string(i);
    Raw({"HSET", taskKey(task), "task_id", task, "job_id", "j", "restaurant_id", "1", "branch_id", "101",
         "printer_id", printer, "status", "pending", "attempts", "0", "max_attempts", "3", "payload_json", c.payload});
    Raw({"XADD", streamKey("1", "101", printer), "*", "task_id", task, "job_id", "j"});

    auto decoded = decodeTask(Hash(taskKey(task)));
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.what << ": the decoder says "
                                              << (decoded ? "it decodes" : decoded.error().Message());

    // The claim leases only a task whose payload the script finds decodable.
    auto claimed = Run(client_->ClaimNextTask(ctx_, "1", "101", printer, "c", std::chrono::seconds(30)));
    const bool scriptAccepts = Hash(taskKey(task))["attempts"] == "1";
    EXPECT_EQ(scriptAccepts, c.decodes) << c.what << ": the script " << (scriptAccepts ? "accepts" : "refuses") << " it";
    EXPECT_EQ(claimed.has_value(), c.decodes) << c.what;
  }
}

}  // namespace
}  // namespace orvanta::redis
