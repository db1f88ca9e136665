// Shared pieces of the download tests: a scratch tile store, short timeouts
// and the library pointed at loopback servers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "platform/http.h"
#include "support/http_fixture.h"

namespace quilt::testing {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Names of the entries of a folder.
inline std::vector<std::string> Entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quilt-download-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // A stalled server fails a download after a short silence.
    platform::http::testing::SetTimeouts(std::chrono::milliseconds(2000),
                                         std::chrono::milliseconds(300));
    PointAt({&server_, &server_, &server_, &server_});
  }
  void TearDown() override {
    frame::testing::ResetServerAddresses();
    platform::http::testing::ResetTimeouts();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Satellite and map server i both become servers[i].
  static void PointAt(const std::array<LoopbackServer*, 4>& servers) {
    std::array<std::string, 4> addresses;
    for (int i = 0; i < 4; ++i) addresses[i] = servers[i]->Address();
    frame::testing::SetServerAddresses(addresses, addresses);
  }

  void Serve(Reply reply) {
    server_.SetHandler([reply](const Request&) { return reply; });
  }

  std::filesystem::path root_;
  LoopbackServer server_;
};

}  // namespace quilt::testing
