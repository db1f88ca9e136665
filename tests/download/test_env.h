// Shared pieces of the download tests: a scratch tile store, short timeouts
// and the library pointed at loopback servers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "download/settings.h"
#include "platform/http.h"
#include "support/http_fixture.h"
#include "support/scratch.h"

namespace quilt::testing {

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    // A stalled server fails a download after a short silence.
    platform::http::testing::SetTimeouts(std::chrono::milliseconds(2000),
                                         std::chrono::milliseconds(300));
    PointAt({&server_, &server_, &server_, &server_});
  }
  void TearDown() override {
    download::for_testing::ResetServerAddresses();
    platform::http::testing::ResetTimeouts();
  }

  // Satellite and map server i both become servers[i].
  static void PointAt(const std::array<LoopbackServer*, 4>& servers) {
    std::array<std::string, 4> addresses;
    for (int i = 0; i < 4; ++i) addresses[i] = servers[i]->Address();
    download::for_testing::SetServerAddresses(addresses, addresses);
  }

  void Serve(Reply reply) {
    server_.SetHandler([reply](const Request&) { return reply; });
  }

  ScratchDir scratch_{"quilt-download"};
  std::filesystem::path root_;
  LoopbackServer server_;
};

}  // namespace quilt::testing
