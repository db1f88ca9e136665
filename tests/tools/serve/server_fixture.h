// A tile server on an ephemeral loopback port for the length of one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "serve/server.h"
#include "serve/tile_source.h"

namespace quilt::serve {

class ServerFixture : public ::testing::Test {
 protected:
  // Serves `source` on 127.0.0.1 at a free port unless `options` names
  // endpoints of its own.
  void Start(std::shared_ptr<const TileSource> source, ServeOptions options = {}) {
    if (options.endpoints.empty()) options.endpoints = {Endpoint{"127.0.0.1", 0}};
    server_ = std::make_unique<TileServer>(std::move(source), options);
    server_->Start();
    port_ = server_->Bound().at(0).port;
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  std::unique_ptr<TileServer> server_;
  int port_ = 0;
};

}  // namespace quilt::serve
