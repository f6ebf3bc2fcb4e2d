#pragma once
// The HTTP API served in-process on a free loopback port, over the real Redis of the test harness (with
// ORVANTA_TEST_LAYOUT=cluster: over its Redis Cluster, in the cluster layout).

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "cmd/server/api_adapter.h"
#include "cmd/server/idempotency_adapter.h"
#include "internal/api/server.h"
#include "internal/idempotency/store.h"
#include "internal/platform/http_server.h"
#include "internal/redis/commands.h"
#include "internal/redis/conn.h"
#include "internal/redis/store.h"
#include "tests/support/cluster.h"
#include "tests/support/eventually.h"
#include "tests/support/server_process.h"
#include "tests/support/servers.h"

namespace orvanta::api {

inline constexpr const char* kToken = "test-token";

class ApiFixture : public ::testing::Test {
 protected:
  /// Serves the API; the resolvers may be null (a server without the order database).
  void Serve(BranchResolver* branches = nullptr, PrinterResolver* printers = nullptr, bool allowManualJobs = true,
             const std::string& redisURL = "") {
    const bool cluster = testing::OnClusterLayout() && redisURL.empty();
    std::string url = redisURL;
    if (cluster) {
      testing::RedisCluster::Shared().Reset();
      url = testing::RedisCluster::Shared().Url();
    } else {
      testing::RedisServer::Shared().FlushAll();
      if (url.empty()) url = testing::RedisServer::Shared().Url();
    }
    const platform::ExecutorSet executors{.Executors = {io_.get_executor()}, .OneThreadEach = false};
    auto store = redis::Client::New(executors, url, cluster);
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
    apiStore_ = std::make_unique<wiring::APIStore>(*store_);
    api_ = std::make_unique<Server>(*apiStore_, kToken, &metrics_, branches, printers, allowManualJobs);
    auto sideOptions = redis::ParseURL(url);
    ASSERT_TRUE(sideOptions.has_value());
    auto side = redis::Connect(executors, *sideOptions, cluster);
    ASSERT_TRUE(side.has_value());
    sideCommands_ = std::move(*side);
    idempotency_ = std::make_unique<idempotency::RedisStore>(*sideCommands_, idempotencyOptions_);
    idempotencyStore_ = std::make_unique<wiring::IdempotencyAdapter>(*idempotency_);
    api_->AttachIdempotency(*idempotencyStore_);
    api_->Register(mux_);
    listener_ = std::make_unique<platform::http::Server>(
        io_.get_executor(), platform::http::ServerOptions{.Port = "0"},
        [this](platform::http::Request& r) { return mux_.Serve(r); });
    served_ = boost::asio::co_spawn(io_, listener_->ListenAndServe(), boost::asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    ASSERT_TRUE(testing::Eventually([&] { return listener_->BoundPort() != 0; }, std::chrono::seconds(10),
                                    std::chrono::milliseconds(5)));
  }

  void TearDown() override {
    testing::RedisServer::Shared().Resume();
    guard_.reset();
    io_.stop();
    threads_.clear();
    if (store_) store_->Close();
    if (sideCommands_) sideCommands_->Close();
  }

  testing::HttpReply Do(const std::string& method, const std::string& target, const std::string& body = "",
                        std::map<std::string, std::string> headers = {}) {
    auto r = testing::HttpRequest(listener_->BoundPort(), method, target, body, headers);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(testing::HttpReply{});
  }
  testing::HttpReply WithToken(const std::string& method, const std::string& target, const std::string& body = "") {
    return Do(method, target, body, {{"X-WS-TOKEN", kToken}});
  }

  boost::asio::io_context io_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  std::vector<std::jthread> threads_;
  std::unique_ptr<redis::Client> store_;
  std::unique_ptr<wiring::APIStore> apiStore_;
  observability::Metrics metrics_ = observability::Metrics::New();
  /// The Idempotency-Key records; a test may change their options before Serve.
  idempotency::Options idempotencyOptions_;
  std::unique_ptr<redis::Commands> sideCommands_;
  std::unique_ptr<idempotency::RedisStore> idempotency_;
  std::unique_ptr<wiring::IdempotencyAdapter> idempotencyStore_;
  std::unique_ptr<Server> api_;
  platform::http::Mux mux_;
  std::unique_ptr<platform::http::Server> listener_;
  std::future<platform::Status> served_;
};

}  // namespace orvanta::api
