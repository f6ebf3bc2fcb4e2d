// The agent's message records against the golden messages that the server's tests read too.

#include <string>

#include <gtest/gtest.h>

#include "clients/agent/messages.h"
#include "tests/agent/agent_process.h"

namespace orvanta::agent {
namespace {

using testing::Golden;

// A task in one line: "task job printer order | 2x Burger [grill] | ...".
std::string Describe(const Task& t) {
  std::string s = t.TaskID + " " + t.JobID + " " + t.PrinterID + " " + t.Payload.OrderRef;
  // A filled BackupFor adds its own words here, so a row whose expected line lacks them also
  // proves that the field stayed empty.
  if (!t.BackupFor.empty()) s += " (backup for " + t.BackupFor + ")";
  // Items are appended in the order they were decoded, so a swapped or missing item changes the
  // line. A task without items ends after the order reference.
  for (const Item& i : t.Payload.Items) s += " | " + std::to_string(i.Quantity) + "x " + i.Name + " [" + i.Category + "]";
  return s;
}

// Each file goes through both steps, the envelope first and then the task from its data. The whole
// task is compared as one string, so a failure shows its fields together.
TEST(AgentMessages, ReadsGoldenDeliveries) {
  struct Case {
    std::string file;
    std::string task;
  } cases[] = {
      {"job_deliver.json",
       "3f1c9a52-7b0e-4d8a-9c61-2e5b7f4a0d13 b6e2d8f0-1a3c-4e5b-8d7f-9a0b1c2d3e4f kitchen T1 <Fish & Chips>"
       " | 2x Burger [grill] | 1x Fish & Chips [fryer]"},
      {"job_deliver_redelivery.json",
       "3f1c9a52-7b0e-4d8a-9c61-2e5b7f4a0d13 b6e2d8f0-1a3c-4e5b-8d7f-9a0b1c2d3e4f kitchen T1 | 2x Burger [grill]"},
      {"job_deliver_reordered.json", "task-2 job-2 bar T2 | 2x Burger [grill]"},
      {"job_deliver_mixed_case.json", "task-3-exact job-3 kitchen T3 | 3x Soup [hot]"},
      {"job_deliver_extra_keys.json", "task-4 job-4 kitchen T4 | 1x Tea [drinks]"},
      {"job_deliver_backup.json", "task-6 job-6 kitchen T6 (backup for kitchen) | 2x Burger [grill]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto env = DecodeEnvelope(Golden(c.file));
    // Fatal on purpose: env is dereferenced on the next line, and a failed ASSERT leaves the test
    // before that.
    ASSERT_TRUE(env);
    EXPECT_EQ(env->Type, "job.deliver");
    auto task = DecodeTask(env->Data);
    ASSERT_TRUE(task);
    EXPECT_EQ(Describe(*task), c.task);
  }

  auto ready = DecodeEnvelope(Golden("session_ready.json"));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Type, "session.ready");

  // A quantity given as a string spoils the whole task, not just the item.
  auto wrong = DecodeEnvelope(Golden("job_deliver_wrong_type.json"));
  // The envelope itself must still decode. DecodeEnvelope does not look into the types inside the
  // data; that error comes out only in DecodeTask.
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(DecodeTask(wrong->Data));
}

TEST(AgentMessages, RefusesWhatIsNotAnEnvelopeOrATask) {
  // The quantity rows mark the edges of a signed 64-bit integer: 9223372036854775808 is one above
  // the largest value and is refused, while -9223372036854775808 is the smallest and passes. The
  // way a number is written counts too: 1e2 is refused although it equals 100. Null is accepted
  // for the type, the data, the payload and the task id, where a value of another type is not.
  struct Case {
    const char* text;
    bool envelope;  // decodes as an envelope
    // Looked at only when the envelope decodes, so in the rows with a false envelope this flag
    // checks nothing.
    bool task;      // and its data as a task
  } cases[] = {
      {"not json", false, false},
      {"[1,2]", false, false},
      {R"({"type":"job.deliver","data":{}} trailing)", false, false},
      {R"({"type":5,"data":{}})", false, false},
      {R"({"type":null,"data":{}})", true, true},
      {R"({"type":"job.deliver"})", true, false},  // no data at all: nothing to decode
      {R"({"type":"job.deliver","data":null})", true, true},  // null data: an empty task
      {R"({"type":"job.deliver","data":"task"})", true, false},
      {R"({"type":"job.deliver","data":{"task_id":7}})", true, false},
      {R"({"type":"job.deliver","data":{"payload":[]}})", true, false},
      {R"({"type":"job.deliver","data":{"payload":null,"task_id":null}})", true, true},
      {R"({"type":"job.deliver","data":{"payload":{"items":{}}}})", true, false},
      {R"({"type":"job.deliver","data":{"payload":{"items":[{"quantity":1.5}]}}})", true, false},
      {R"({"type":"job.deliver","data":{"payload":{"items":[{"quantity":1e2}]}}})", true, false},
      {R"({"type":"job.deliver","data":{"payload":{"items":[{"quantity":9223372036854775808}]}}})", true, false},
      {R"({"type":"job.deliver","data":{"payload":{"items":[{"quantity":-9223372036854775808}]}}})", true, true},
      {R"({"type":"job.deliver","data":{"payload":{"items":[{"name":true}]}}})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto env = DecodeEnvelope(c.text);
    ASSERT_EQ(env.has_value(), c.envelope);
    // The assertion above has already matched env to the row, so this skips just the rows that
    // expect no envelope. For the row without data, DecodeTask is handed the absent value and has
    // to answer with no task.
    if (env) {
      EXPECT_EQ(DecodeTask(env->Data).has_value(), c.task);
    }
  }
}

// "backup_for" only marks the ticket: whatever it holds, the task itself still decodes.
// "replays" and "leased_until_utc" only shape the ticket and the wait for its confirmation: a value
// of the wrong type reads as none and never keeps the task from printing.
TEST(AgentMessages, ReplaysAndLeaseAreReadWhenWellFormedAndNeverDropTheTask) {
  // Zero and the empty string stand both for a missing key and for a value of the wrong type.
  // Nothing is converted: "1" does not become 1, and 1.5 is not cut to 1.
  struct Case {
    const char* data;
    std::int64_t replays;
    const char* lease;
  } cases[] = {
      {R"({"task_id":"t","replays":2,"leased_until_utc":"2024-05-01T10:00:15Z"})", 2, "2024-05-01T10:00:15Z"},
      {R"({"task_id":"t"})", 0, ""},
      {R"({"task_id":"t","replays":0})", 0, ""},
      {R"({"task_id":"t","replays":"1","leased_until_utc":15})", 0, ""},
      {R"({"task_id":"t","replays":1.5,"leased_until_utc":null})", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // The row's text is spliced in as the envelope's data. The decoded envelope is a temporary
    // that lives until the end of this statement, long enough for DecodeTask to read from it.
    auto task = DecodeTask(DecodeEnvelope(std::string(R"({"type":"job.deliver","data":)") + c.data + "}")->Data);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Replays, c.replays);
    EXPECT_EQ(task->LeasedUntil, c.lease);
  }
}

TEST(AgentMessages, BackupForIsReadWhenItIsAStringAndNeverDropsTheTask) {
  // The key is also found in another letter case, as BACKUP_FOR shows. Where two spellings occur
  // together, the row expects the value under the exact one, "bar".
  struct Case {
    const char* data;
    const char* backup_for;
  } cases[] = {
      {R"({"task_id":"t","backup_for":"kitchen"})", "kitchen"},
      {R"({"task_id":"t","BACKUP_FOR":"grill 2"})", "grill 2"},
      {R"({"task_id":"t","Backup_For":"not-this-one","backup_for":"bar"})", "bar"},
      {R"({"task_id":"t"})", ""},
      {R"({"task_id":"t","backup_for":""})", ""},
      {R"({"task_id":"t","backup_for":null})", ""},
      {R"({"task_id":"t","backup_for":7})", ""},
      {R"({"task_id":"t","backup_for":true})", ""},
      {R"({"task_id":"t","backup_for":["kitchen"]})", ""},
      {R"({"task_id":"t","backup_for":{"printer_id":"kitchen"}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    auto env = DecodeEnvelope(std::string(R"({"type":"job.deliver","data":)") + c.data + "}");
    ASSERT_TRUE(env);
    auto task = DecodeTask(env->Data);
    ASSERT_TRUE(task);
    // Checked beside BackupFor so that an ignored value is seen to leave the rest of the task
    // intact.
    EXPECT_EQ(task->TaskID, "t");
    EXPECT_EQ(task->BackupFor, c.backup_for);
  }
}

TEST(AgentMessages, AcknowledgementsAreTheGoldenBytes) {
  // The same task id as in job_deliver.json, so these golden acknowledgements are also the answers
  // an agent gives to that delivery.
  const std::string id = "3f1c9a52-7b0e-4d8a-9c61-2e5b7f4a0d13";
  // Compared as text and not as parsed JSON, so key order, spacing and escapes are part of what is
  // checked.
  EXPECT_EQ(EncodeAck({.TaskID = id, .Status = "completed", .Error = ""}), Golden("job_ack_completed.json"));
  EXPECT_EQ(EncodeAck({.TaskID = id, .Status = "failed_retry", .Error = "simulated printer offline"}),
            Golden("job_ack_failed_retry.json"));
}

TEST(AgentMessages, AcknowledgementEscapesAsTheServerDoes) {
  // One sample of each kind of character that needs a decision. A \x escape swallows as many hex
  // digits as follow it, so \x01 must stay in front of something that is not one.
  const std::string odd = "<a>&\"b\"\\\n\t\x01\u2028\u2029é";
  const std::string text = EncodeAck({.TaskID = odd, .Status = "completed", .Error = "x"});
  EXPECT_EQ(text,
            R"({"data":{"task_id":"\u003ca\u003e\u0026\"b\"\\\n\t\u0001\u2028\u2029é","status":"completed","error":"x"},"type":"job.ack"})");
  // And it reads back as the same text.
  auto env = DecodeEnvelope(text);
  // The order matters: each part is tested before the next one reaches through it.
  ASSERT_TRUE(env && env->Data && env->Data->is_object());
  EXPECT_EQ(env->Data->as_object().at("task_id").as_string(), odd);
}

}  // namespace
}  // namespace orvanta::agent
