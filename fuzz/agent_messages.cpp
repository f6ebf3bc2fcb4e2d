// The messages between the server and a printer agent, read by both sides. The input is read as a
// message by the server (what its read task does with a text frame: the envelope, then the
// acknowledgement) and by the agent (the envelope, then the task), and where both read it they must
// read the same, and a task the server reads the agent must read too. The same bytes also make an acknowledgement for the agent to write and a
// task for the server to write, and each must reach the other side unchanged.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clients/agent/messages.h"
#include "fuzz/check.h"
#include "internal/platform/json.h"
#include "internal/types/types.h"

namespace {

using namespace orvanta;
using fuzz::Check;

bool SameData(const std::optional<boost::json::value>& server, const std::optional<boost::json::value>& agent) {
  // The server leaves a null "data" out; the agent keeps it as null.
  const bool serverNone = !server.has_value();
  const bool agentNone = !agent.has_value() || agent->is_null();
  if (serverNone || agentNone) return serverNone == agentNone;
  return *server == *agent;
}

void ReadBothSides(std::string_view text) {
  // The server's read task: anything but an acknowledgement of the expected shape is dropped.
  auto serverEnvelope = platform::DecodeJSON<types::AgentEnvelope>(text);
  if (serverEnvelope && serverEnvelope->Type == "job.ack" && serverEnvelope->Data) {
    types::AgentAck ack;
    (void)platform::DecodeValue(*serverEnvelope->Data, ack);
  }

  // Each side has limits of its own (the server refuses numbers beyond the double range and takes
  // text that is not UTF-8; the agent's parser does neither), so they are compared where both read.
  auto agentEnvelope = agent::DecodeEnvelope(text);
  if (!agentEnvelope || !serverEnvelope) return;
  Check(serverEnvelope->Type == agentEnvelope->Type, "the two sides read another type", serverEnvelope->Type,
        agentEnvelope->Type);
  Check(SameData(serverEnvelope->Data, agentEnvelope->Data), "the two sides read other data", text);

  // A delivery the server's reader accepts, the agent's accepts too, with the same fields.
  auto agentTask = agent::DecodeTask(agentEnvelope->Data);
  if (!serverEnvelope->Data) return;
  types::PrinterTask serverTask;
  if (!platform::DecodeValue(*serverEnvelope->Data, serverTask)) return;
  Check(agentTask.has_value(), "the agent rejects a task the server reads", text);
  Check(agentTask->TaskID == serverTask.TaskID && agentTask->JobID == serverTask.JobID &&
            agentTask->PrinterID == serverTask.PrinterID && agentTask->Payload.OrderRef == serverTask.Payload.OrderRef,
        "the two sides read other task fields", text);
  const std::size_t serverItems = serverTask.Payload.Items ? serverTask.Payload.Items->size() : 0;
  Check(agentTask->Payload.Items.size() == serverItems, "the two sides read another number of items", text);
  for (std::size_t i = 0; i < serverItems; ++i) {
    const auto& s = (*serverTask.Payload.Items)[i];
    const auto& a = agentTask->Payload.Items[i];
    Check(a.Name == s.Name && a.Quantity == s.Quantity && a.Category == s.Category, "the two sides read another item",
          text);
  }
}

// Strings for the written messages. Invalid UTF-8 is replaced when the server writes it and refused
// when the server reads it, so the round trips below hold for valid text only.
std::string Text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(64); }

void AgentWritesServerReads(FuzzedDataProvider& in) {
  agent::Ack ack{.TaskID = Text(in), .Status = Text(in), .Error = Text(in)};
  if (!fuzz::ValidUTF8(ack.TaskID) || !fuzz::ValidUTF8(ack.Status) || !fuzz::ValidUTF8(ack.Error)) return;
  const std::string message = agent::EncodeAck(ack);
  auto envelope = platform::DecodeJSON<types::AgentEnvelope>(message);
  Check(envelope.has_value(), "the server cannot read the agent's acknowledgement", message);
  Check(envelope->Type == "job.ack" && envelope->Data.has_value(), "the acknowledgement reads as another message",
        message);
  types::AgentAck read;
  Check(platform::DecodeValue(*envelope->Data, read).has_value(), "the acknowledgement's data does not decode",
        message);
  Check(read.TaskID == ack.TaskID && read.Status == ack.Status && read.Error == ack.Error,
        "the acknowledgement changed on the way", message);
  Check(message.find_first_of("<>&") == std::string::npos, "the agent wrote an unescaped <, > or &", message);
}

void ServerWritesAgentReads(FuzzedDataProvider& in) {
  types::PrinterTask task;
  task.TaskID = Text(in);
  task.JobID = Text(in);
  task.PrinterID = Text(in);
  task.Attempts = in.ConsumeIntegral<std::int64_t>();
  task.Payload.OrderRef = Text(in);
  if (in.ConsumeBool()) {
    task.Payload.Items.emplace();
    const int n = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < n; ++i) {
      task.Payload.Items->push_back(
          types::OrderItem{.Name = Text(in), .Quantity = in.ConsumeIntegral<std::int64_t>(), .Category = Text(in)});
    }
  }
  const std::string message =
      platform::EncodeJSONOf(types::AgentEnvelope{.Type = "job.deliver", .Data = types::ToJSON(task)});
  auto envelope = agent::DecodeEnvelope(message);
  Check(envelope.has_value() && envelope->Type == "job.deliver", "the agent cannot read the server's delivery",
        message);
  auto read = agent::DecodeTask(envelope->Data);
  Check(read.has_value(), "the agent cannot read the delivered task", message);
  auto valid = [](const std::string& s) { return fuzz::ValidUTF8(s); };
  if (valid(task.TaskID)) Check(read->TaskID == task.TaskID, "the task ID changed on the way", message);
  if (valid(task.JobID)) Check(read->JobID == task.JobID, "the job ID changed on the way", message);
  if (valid(task.PrinterID)) Check(read->PrinterID == task.PrinterID, "the printer ID changed on the way", message);
  if (valid(task.Payload.OrderRef)) {
    Check(read->Payload.OrderRef == task.Payload.OrderRef, "the order reference changed on the way", message);
  }
  const std::size_t sent = task.Payload.Items ? task.Payload.Items->size() : 0;
  Check(read->Payload.Items.size() == sent, "items were lost on the way", message);
  for (std::size_t i = 0; i < sent; ++i) {
    Check(read->Payload.Items[i].Quantity == (*task.Payload.Items)[i].Quantity, "a quantity changed on the way",
          message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReadBothSides(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  AgentWritesServerReads(in);
  ServerWritesAgentReads(in);
  return 0;
}
