#include "internal/redis/keys.h"

#include <fmt/format.h>

namespace orvanta::redis {

std::string printerKey(std::string_view restaurantID, std::string_view branchID, std::string_view printerID) {
  return fmt::format("{}:printer:{}:{}:{}", kKeyPrefix, restaurantID, branchID, printerID);
}

std::string printersSetKey(std::string_view restaurantID, std::string_view branchID) {
  return fmt::format("{}:printers:{}:{}", kKeyPrefix, restaurantID, branchID);
}

std::string jobKey(std::string_view jobID) { return fmt::format("{}:job:{}", kKeyPrefix, jobID); }

std::string jobTasksSetKey(std::string_view jobID) { return fmt::format("{}:jobtasks:{}", kKeyPrefix, jobID); }

std::string taskKey(std::string_view taskID) { return fmt::format("{}:task:{}", kKeyPrefix, taskID); }

std::string streamKey(std::string_view restaurantID, std::string_view branchID, std::string_view printerID) {
  return fmt::format("{}:stream:{}:{}:{}", kKeyPrefix, restaurantID, branchID, printerID);
}

std::string dlqStreamKey(std::string_view restaurantID, std::string_view branchID) {
  return fmt::format("{}:dlq:{}:{}", kKeyPrefix, restaurantID, branchID);
}

}  // namespace orvanta::redis
