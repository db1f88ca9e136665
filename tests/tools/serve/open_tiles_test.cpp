// The store's open tiles (serve/open_tiles.h): a tile kept open is served
// only while its name still names the same file, whatever happens to the
// name between two requests; and the set stays within its bound.
#include "serve/open_tiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serve/tile_request.h"
#include "serve/tile_source.h"
#include "support/http_client.h"
#include "support/scratch.h"
#include "tools/serve/server_fixture.h"

namespace quilt::serve {
namespace {

using testing::ScratchDir;
using testing::WriteFile;

// Whole-file JPEG and PNG signatures, then a label: the source judges a
// tile's kind by its first bytes alone.
std::string Jpeg(const std::string& label) { return std::string("\xFF\xD8\xFF\xE0", 4) + label; }
std::string Png(const std::string& label) { return std::string("\x89PNG\r\n\x1a\n", 8) + label; }

// The level-2 tile "tr" (column 1, row 0), as the store names it: 2/tr.jpg.
TileRequest TrRequest() {
  TileRequest request;
  request.kind = TileKind::kSatellite;
  request.tile = *TileFromName("tr");
  return request;
}

// The bytes of a body as the server would send them: from its mapping when
// it has one (checked against the descriptor's own bytes), else read from
// the descriptor.
std::optional<std::string> BytesOf(const std::optional<TileBody>& body) {
  if (!body) return std::nullopt;
  if (!body->file) return body->bytes;
  std::string read(body->size, '\0');
  const ssize_t n =
      ::pread(body->file->fd(), read.data(), read.size(), static_cast<off_t>(body->offset));
  EXPECT_EQ(n, static_cast<ssize_t>(read.size()));
  if (body->mapped != nullptr) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body->mapped), body->size), read);
  }
  return read;
}

// Each change is made to the name of a tile served (and so kept open) just
// before; the next answer must be what the name holds now: the new bytes,
// or no tile when the name holds no plain file of the store.
struct Change {
  const char* what;
  std::function<void(const std::string& store, const std::string& outside)> make;
  std::optional<std::string> expected;  // nothing: no tile
};

TEST(OpenTilesTest, AChangedNameIsNeverServedFromTheFileKept) {
  const std::string tile = "/2/tr.jpg";
  const std::vector<Change> changes = {
      {"replaced by rename, same size",
       [&](const std::string& s, const std::string&) {
         WriteFile(s + "/2/new", Jpeg("AAAA-two"));
         std::filesystem::rename(s + "/2/new", s + tile);
       },
       Jpeg("AAAA-two")},
      {"replaced by rename, same size and times as the old file",
       [&](const std::string& s, const std::string&) {
         struct stat old;
         ASSERT_EQ(::stat((s + tile).c_str(), &old), 0);
         WriteFile(s + "/2/new", Jpeg("AAAA-two"));
         const timespec times[2] = {old.st_atim, old.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (s + "/2/new").c_str(), times, 0), 0);
         std::filesystem::rename(s + "/2/new", s + tile);
       },
       Jpeg("AAAA-two")},
      {"rewritten in place, longer",
       [&](const std::string& s, const std::string&) { WriteFile(s + tile, Jpeg("AAAA-longer")); },
       Jpeg("AAAA-longer")},
      {"removed",
       [&](const std::string& s, const std::string&) { std::filesystem::remove(s + tile); },
       std::nullopt},
      {"turned into a link out of the store",
       [&](const std::string& s, const std::string& o) {
         std::filesystem::remove(s + tile);
         std::filesystem::create_symlink(o + "/secret.jpg", s + tile);
       },
       std::nullopt},
      {"turned into a link within the store",
       [&](const std::string& s, const std::string&) {
         std::filesystem::remove(s + tile);
         std::filesystem::create_symlink("other.jpg", s + tile);
       },
       Jpeg("other")},
      {"turned into a directory",
       [&](const std::string& s, const std::string&) {
         std::filesystem::remove(s + tile);
         std::filesystem::create_directory(s + tile);
       },
       std::nullopt},
      {"turned into a FIFO",
       [&](const std::string& s, const std::string&) {
         std::filesystem::remove(s + tile);
         ASSERT_EQ(::mkfifo((s + tile).c_str(), 0644), 0);
       },
       std::nullopt},
      {"given bytes of the other kind",
       [&](const std::string& s, const std::string&) {
         WriteFile(s + "/2/new", Png("AAAA"));
         std::filesystem::rename(s + "/2/new", s + tile);
       },
       std::nullopt},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    ScratchDir dir;
    const std::string store = dir.path() + "/store", outside = dir.path() + "/outside";
    WriteFile(store + tile, Jpeg("AAAA-one"));
    WriteFile(store + "/2/other.jpg", Jpeg("other"));
    WriteFile(outside + "/secret.jpg", Jpeg("secret"));
    const auto source = MakeStoreSource(store);
    // Twice, so the second answer comes from the file kept open.
    EXPECT_EQ(BytesOf(source->Get(TrRequest())), Jpeg("AAAA-one"));
    EXPECT_EQ(BytesOf(source->Get(TrRequest())), Jpeg("AAAA-one"));
    change.make(store, outside);
    EXPECT_EQ(BytesOf(source->Get(TrRequest())), change.expected);
    EXPECT_EQ(BytesOf(source->Get(TrRequest())), change.expected);
  }
}

// A tile reached through a link within the store is not kept by the link's
// name: the link's own status doesn't change when its target is replaced.
TEST(OpenTilesTest, ALinksTargetReplacedIsServedAnew) {
  ScratchDir dir;
  const std::string store = dir.path() + "/store";
  WriteFile(store + "/2/target", Jpeg("first"));
  std::filesystem::create_symlink("target", store + "/2/tr.jpg");
  const auto source = MakeStoreSource(store);
  EXPECT_EQ(BytesOf(source->Get(TrRequest())), Jpeg("first"));
  EXPECT_EQ(BytesOf(source->Get(TrRequest())), Jpeg("first"));
  WriteFile(store + "/2/new", Jpeg("second"));
  std::filesystem::rename(store + "/2/new", store + "/2/target");
  EXPECT_EQ(BytesOf(source->Get(TrRequest())), Jpeg("second"));
}

// A kept tile is found only when every part of the status it was opened
// with is the name's now.
TEST(OpenTilesTest, FindsOnlyTheSameFile) {
  const platform::FileStatus kept{100, 2000, 3000, 44, 5};
  struct Case {
    const char* what;
    void (*change)(platform::FileStatus&);
  };
  const Case cases[] = {
      {"size", [](platform::FileStatus& s) { s.size += 1; }},
      {"modified", [](platform::FileStatus& s) { s.modified_ns += 1; }},
      {"changed", [](platform::FileStatus& s) { s.changed_ns += 1; }},
      {"inode", [](platform::FileStatus& s) { s.inode += 1; }},
      {"device", [](platform::FileStatus& s) { s.device += 1; }},
  };
  OpenTiles tiles(64);
  auto tile = std::make_shared<OpenTile>();
  tile->status = kept;
  tiles.Keep("./2/tr.jpg", tile);
  EXPECT_EQ(tiles.Find("./2/tr.jpg", kept), tile);
  EXPECT_EQ(tiles.Find("./2/tq.jpg", kept), nullptr);
  for (const Case& c : cases) {
    platform::FileStatus now = kept;
    c.change(now);
    EXPECT_EQ(tiles.Find("./2/tr.jpg", now), nullptr) << c.what;
  }
  tiles.Forget("./2/tr.jpg");
  EXPECT_EQ(tiles.Find("./2/tr.jpg", kept), nullptr);
}

// Past its bound the set lets tiles go (so their descriptors close), and a
// tile in use by a request stays open until the request lets go of it.
TEST(OpenTilesTest, KeepsNoMoreThanItsBound) {
  constexpr size_t kBound = 32;  // two per shard
  OpenTiles tiles(kBound);
  std::weak_ptr<const OpenTile> first;
  std::shared_ptr<const OpenTile> held;
  for (int i = 0; i < 1000; ++i) {
    auto tile = std::make_shared<OpenTile>();
    if (i == 0) {
      first = tile;
      held = tile;
    }
    tiles.Keep("./9/" + std::to_string(i), tile);
    EXPECT_LE(tiles.Size(), kBound);
  }
  EXPECT_GT(tiles.Size(), kBound / 2);
  EXPECT_FALSE(first.expired());  // still held here
  held.reset();
  EXPECT_TRUE(first.expired()) << "let go of by the set long since";
  EXPECT_EQ(OpenTiles(0).Size(), 0u);
}

// Over HTTP: the answer after a replacement carries the new file's bytes
// and entity tag, for a tile sent from its mapping and for one too large
// to be mapped.
using StoreServerTest = ServerFixture;

TEST_F(StoreServerTest, AReplacedTileIsServedNewOverOneConnection) {
  ScratchDir dir;
  const std::string store = dir.path() + "/store";
  const std::string small = Jpeg(std::string(100, 'a'));
  const std::string large = Jpeg(std::string(kMappedTileBytes + 1000, 'b'));
  WriteFile(store + "/2/tr.jpg", small);
  Start(MakeStoreSource(store));
  testing::HttpClient client(port_);
  const auto first = client.Get("/satellite/1/1/0.jpg");
  EXPECT_EQ(first.body, small);
  EXPECT_EQ(client.Get("/satellite/1/1/0.jpg").body, small);
  for (const std::string& next : {large, small + "c", large + "d"}) {
    WriteFile(store + "/2/new", next);
    std::filesystem::rename(store + "/2/new", store + "/2/tr.jpg");
    const auto reply = client.Get("/satellite/1/1/0.jpg");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), next.size());
    EXPECT_TRUE(reply.body == next);
    EXPECT_NE(reply.Header("etag"), first.Header("etag"));
  }
  std::filesystem::remove(store + "/2/tr.jpg");
  EXPECT_EQ(client.Get("/satellite/1/1/0.jpg").status, 404);
}

}  // namespace
}  // namespace quilt::serve
