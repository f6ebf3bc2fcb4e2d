// Finding a branch's jobs by their order reference, through the index the job creation script keeps.

#include <algorithm>
#include <string>
#include <vector>

#include "internal/redis/commands.h"
#include "internal/redis/conn.h"
#include "internal/redis/decode.h"
#include "internal/redis/keys.h"
#include "internal/redis/store.h"

namespace orvanta::redis {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;

boost::asio::awaitable<Result<std::vector<types::PrinterJob>>> Client::SearchJobsByOrderRef(
    const Context& ctx, std::string restaurantID, std::string branchID, std::string orderRef, std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, 50);
  const BranchKeys branch = keysOf(restaurantID, branchID);
  Command newest{"ZREVRANGE", branch.JobsByOrderRef(orderRef), "0", std::to_string(limit - 1)};
  Result<Reply> ids = co_await pool_->Do(ctx, std::move(newest));
  if (!ids) co_return Fail(std::move(ids).error());
  if (ids->IsError()) co_return Fail(Error(ids->Str));
  std::vector<types::PrinterJob> jobs;
  if (ids->Elements.empty()) co_return jobs;
  std::vector<Command> reads;
  reads.reserve(ids->Elements.size());
  for (const Reply& id : ids->Elements) reads.push_back({"HGETALL", branch.Job(id.Str)});
  Result<std::vector<Reply>> hashes = co_await pool_->DoPipeline(ctx, std::move(reads));
  if (!hashes) co_return Fail(std::move(hashes).error());
  jobs.reserve(hashes->size());
  for (const Reply& hash : *hashes) {
    if (hash.IsError()) continue;
    Fields fields = fieldsFromReply(hash);
    if (fields.empty()) continue;
    types::PrinterJob job = decodeJob(fields);
    // The index is the branch's own; a job of another branch under the ID would be a stray write.
    if (job.RestaurantID != restaurantID || job.BranchID != branchID) continue;
    jobs.push_back(std::move(job));
  }
  co_return jobs;
}

}  // namespace orvanta::redis
