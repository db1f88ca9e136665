// Shared pieces of the composition tests: a scratch tile store, a compact
// cache built from it, four loopback tile servers, and a bitmap painted with
// a marker colour so that untouched squares show.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tile_name.h"
#include "download/settings.h"
#include "quilt/host.hpp"
#include "quilt/quilt.h"
#include "support/http_fixture.h"
#include "support/jpeg_fixture.h"
#include "support/scratch.h"

namespace quilt::testing {

inline constexpr std::uint32_t kMarker = 0xFF123456;  // what the host had drawn before
inline constexpr std::uint32_t kWhite = 0xFFFFFFFF;

// Paints every pixel of the bitmap, sized width x height, with `colour`.
inline void Paint(Bitmap& bitmap, int width, int height, std::uint32_t colour = kMarker) {
  ASSERT_TRUE(bitmap.SetWidth(width));
  ASSERT_TRUE(bitmap.SetHeight(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) bitmap.Row(y)[x] = colour;
}

class MosaicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = scratch_.path();
    root_ = (base_ / "store").string();
    std::filesystem::create_directory(root_);
  }
  void TearDown() override {
    if (cache_ != nullptr) _DisconnectCashe(cache_);
    download::for_testing::ResetServerAddresses();
  }

  std::filesystem::path TilePath(std::int32_t column, std::int32_t row, std::int32_t zoom) const {
    return std::filesystem::path(root_) / std::to_string(zoom) /
           (core::BlockName(column, row, zoom) + ".jpg");
  }

  // Writes a tile file into the store.
  void PutTile(std::int32_t column, std::int32_t row, std::int32_t zoom, const std::string& bytes) {
    ASSERT_TRUE(WriteFile(TilePath(column, row, zoom), bytes));
  }

  // Packs the store into a compact cache and opens it.
  quilt_cache* BuildCache() {
    const std::string path = (base_ / "tiles.qcf").string();
    EXPECT_EQ(_CreateCompactCashe(root_.c_str(), path.c_str()), 0);
    cache_ = _ConnectToCashe(path.c_str());
    EXPECT_NE(cache_, nullptr);
    return cache_;
  }

  // Composes from `cache`, or from the store with downloading as given.
  void Compose(Bitmap& bitmap, std::int32_t first_column, std::int32_t first_row,
               std::int32_t last_column, std::int32_t last_row, std::int32_t zoom,
               quilt_cache* cache, bool download = false) {
    EXPECT_EQ(_CreateRectangleBitmap(first_column, first_row, last_column, last_row, zoom, cache,
                                     root_.c_str(), 42, bitmap, 0, download ? 1 : 0, ""),
              0);
  }

  // Satellite server i becomes servers_[i]; each answers with the tile of
  // the requested name from `tiles`, or 404.
  void ServeTiles(std::map<std::string, std::string> tiles) {
    std::array<std::string, 4> addresses;
    for (int i = 0; i < 4; ++i) {
      servers_[i] = std::make_unique<LoopbackServer>([tiles](const Request& request) {
        const auto it = tiles.find(QueryValue(request.path, "t"));
        Reply reply;
        if (it == tiles.end()) {
          reply.status = 404;
        } else {
          reply.body = it->second;
          reply.headers.push_back({"Content-Type", "image/jpeg"});
        }
        return reply;
      });
      addresses[i] = servers_[i]->Address();
    }
    download::for_testing::SetServerAddresses(addresses, addresses);
  }

  // The tile names server i was asked for, in order.
  std::vector<std::string> Asked(int server) const {
    std::vector<std::string> names;
    for (const Request& request : servers_[server]->Requests()) {
      names.push_back(QueryValue(request.path, "t"));
    }
    return names;
  }

  ScratchDir scratch_{"quilt-mosaic"};
  std::filesystem::path base_;
  std::string root_;
  quilt_cache* cache_ = nullptr;
  std::array<std::unique_ptr<LoopbackServer>, 4> servers_;
};

}  // namespace quilt::testing
