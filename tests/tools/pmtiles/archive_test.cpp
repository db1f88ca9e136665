// The PMTiles writer and reader: repeats stored once, the sections where
// the format puts them, every tile found again, and hostile archives
// refused with Failure rather than read out of bounds.
#include "pmtiles/archive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "pmtiles/codec.h"
#include "pmtiles/writer.h"
#include "support/scratch.h"

namespace quilt::tool::pmtiles {
namespace {

using testing::ScratchDir;

std::vector<std::byte> Tile(const std::string& text) {
  const auto* data = reinterpret_cast<const std::byte*>(text.data());
  return {data, data + text.size()};
}

// An archive held in memory.
Archive InMemory(const std::vector<std::byte>& bytes) {
  return Archive(
      [&bytes](std::uint64_t offset, std::span<std::byte> out) {
        if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
        std::memcpy(out.data(), bytes.data() + offset, out.size());
        return true;
      },
      bytes.size(), "memory");
}

TEST(PmtilesArchive, RepeatsAreStoredOnceAndEveryTileReadsBack) {
  const ScratchDir dir("quilt-pmtiles");
  const std::string path = dir / "a.pmtiles";
  const auto a = Tile("AAAA"), b = Tile("BBBBBB"), c = Tile("CC");
  // Ids 1-3 repeat one tile (one entry, run 3); 4 and 7 repeat 0's bytes
  // out of sequence (entries of their own at 0's offset); 5 is absent.
  const std::vector<std::pair<std::uint64_t, std::vector<std::byte>>> tiles = {
      {0, a}, {1, b}, {2, b}, {3, b}, {4, a}, {6, c}, {7, a}};
  ArchiveWriter::Totals totals;
  {
    ArchiveWriter writer(path);
    for (const auto& [id, bytes] : tiles) writer.AddTile(id, bytes);
    Header fields;
    fields.tile_type = TileType::kPng;
    fields.max_zoom = 1;
    totals = writer.Commit(fields, R"({"name": "a"})");
  }
  EXPECT_EQ(totals.addressed, 7u);
  EXPECT_EQ(totals.entries, 5u);
  EXPECT_EQ(totals.contents, 3u);
  EXPECT_EQ(totals.data_bytes, 12u);
  // Stored one per tile: 3 * 4 (a) + 3 * 6 (b) + 2 (c) = 32; stored: 12.
  EXPECT_EQ(totals.bytes_saved, 20u);
  EXPECT_EQ(testing::Entries(dir.path()).size(), 1u);  // no temporaries left

  const Archive archive = Archive::OpenFile(path);
  const Header& h = archive.header();
  // Header, root and the small metadata in the first 16 KiB, the tile data
  // right after them, then the (no) leaves at the end.
  EXPECT_EQ(h.root_offset, 127u);
  EXPECT_EQ(h.metadata_offset, h.root_offset + h.root_length);
  EXPECT_LE(h.metadata_offset + h.metadata_length, kRootRegionBytes);
  EXPECT_EQ(h.data_offset, kRootRegionBytes);
  EXPECT_EQ(h.data_length, 12u);
  EXPECT_EQ(h.leaf_offset, h.data_offset + h.data_length);
  EXPECT_EQ(h.leaf_length, 0u);
  EXPECT_EQ(archive.size(), h.leaf_offset);
  EXPECT_EQ(h.addressed_tiles, 7u);
  EXPECT_EQ(h.tile_entries, 5u);
  EXPECT_EQ(h.tile_contents, 3u);
  EXPECT_TRUE(h.clustered);
  EXPECT_EQ(h.internal_compression, Compression::kGzip);
  EXPECT_EQ(h.tile_compression, Compression::kNone);
  EXPECT_EQ(h.tile_type, TileType::kPng);
  EXPECT_EQ(h.max_zoom, 1);
  EXPECT_EQ(archive.Metadata(), R"({"name": "a"})");
  const std::vector<Entry> expected = {
      {0, 0, 4, 1}, {1, 4, 6, 3}, {4, 0, 4, 1}, {6, 10, 2, 1}, {7, 0, 4, 1}};
  EXPECT_EQ(archive.root(), expected);

  for (const auto& [id, bytes] : tiles) EXPECT_EQ(archive.LookupId(id), bytes) << id;
  EXPECT_FALSE(archive.LookupId(5));
  EXPECT_FALSE(archive.LookupId(8));
  EXPECT_EQ(archive.Lookup({1, 0, 1}), b);  // tile id 2
  EXPECT_FALSE(archive.Lookup({1, 2, 0}));  // off the map
  std::vector<std::uint64_t> ids;
  archive.ForEachTile([&](std::uint64_t id, const Entry&) {
    ids.push_back(id);
    return true;
  });
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 6, 7}));
}

TEST(PmtilesArchive, ManyTilesGoToLeafDirectoriesAndAllAreFound) {
  const ScratchDir dir("quilt-pmtiles");
  const std::string path = dir / "many.pmtiles";
  std::mt19937 random(3);
  std::vector<std::pair<std::uint64_t, std::vector<std::byte>>> tiles;
  std::uint64_t id = 0;
  for (int i = 0; i < 30000; ++i) {
    id += 1 + random() % 5;
    std::string text = std::to_string(i) + ":";
    text.resize(text.size() + random() % 300, static_cast<char>('a' + i % 26));
    tiles.emplace_back(id, Tile(text));
  }
  {
    ArchiveWriter writer(path);
    for (const auto& [tile_id, bytes] : tiles) writer.AddTile(tile_id, bytes);
    const ArchiveWriter::Totals totals = writer.Commit(Header{}, "{}");
    EXPECT_GT(totals.leaf_directories, 1u);
  }
  const Archive archive = Archive::OpenFile(path);
  const Header& h = archive.header();
  EXPECT_LE(h.root_offset + h.root_length, kRootRegionBytes);
  EXPECT_GT(h.leaf_length, 0u);
  EXPECT_EQ(h.data_offset, kRootRegionBytes);
  EXPECT_EQ(h.leaf_offset, h.data_offset + h.data_length);

  for (const Entry& e : archive.root()) EXPECT_EQ(e.run_length, 0u);
  for (const auto& [tile_id, bytes] : tiles) ASSERT_EQ(archive.LookupId(tile_id), bytes);
  std::size_t i = 0;
  archive.ForEachTile([&](std::uint64_t tile_id, const Entry& e) {
    EXPECT_EQ(tile_id, tiles[i].first);
    EXPECT_EQ(archive.ReadTile(e), tiles[i].second);
    ++i;
    return true;
  });
  EXPECT_EQ(i, tiles.size());
}

TEST(PmtilesArchive, MetadataLiesInTheFirst16KiBOnlyWhenItFits) {
  // Random letters carry 4.7 bits each: 40,000 of them gzip to about 23 KB,
  // past the 16 KiB; a short name gzips to a few dozen bytes.
  std::mt19937 random(5);
  std::string big = R"({"name": ")";
  for (int i = 0; i < 40000; ++i) big += static_cast<char>('a' + random() % 26);
  big += R"("})";
  const struct {
    std::string json;
    bool in_front;
  } cases[] = {{R"({"name": "a"})", true}, {big, false}};
  for (const auto& c : cases) {
    const ScratchDir dir("quilt-pmtiles");
    const std::string path = dir / "m.pmtiles";
    {
      ArchiveWriter writer(path);
      writer.AddTile(0, Tile("AAAA"));
      writer.Commit(Header{}, c.json);
    }
    const Archive archive = Archive::OpenFile(path);
    const Header& h = archive.header();
    EXPECT_EQ(h.data_offset, kRootRegionBytes);
    EXPECT_EQ(h.leaf_offset, h.data_offset + 4);
    EXPECT_EQ(h.leaf_length, 0u);
    if (c.in_front) {
      EXPECT_EQ(h.metadata_offset, h.root_offset + h.root_length);
      EXPECT_LE(h.metadata_offset + h.metadata_length, kRootRegionBytes);
      EXPECT_EQ(archive.size(), h.leaf_offset);
    } else {
      EXPECT_GT(h.metadata_length, kRootRegionBytes);
      EXPECT_EQ(h.metadata_offset, h.leaf_offset);
      EXPECT_EQ(archive.size(), h.metadata_offset + h.metadata_length);
    }
    EXPECT_EQ(archive.Metadata(), c.json);
    EXPECT_EQ(archive.LookupId(0), Tile("AAAA"));
  }
}

TEST(PmtilesArchive, AWriterNotCommittedLeavesNothing) {
  const ScratchDir dir("quilt-pmtiles");
  {
    ArchiveWriter writer(dir / "a.pmtiles");
    writer.AddTile(3, Tile("x"));
    EXPECT_THROW(writer.AddTile(3, Tile("y")), Failure);  // not ascending
    EXPECT_THROW(writer.AddTile(9, {}), Failure);         // no bytes
  }
  EXPECT_TRUE(testing::Entries(dir.path()).empty());
  ArchiveWriter empty(dir / "b.pmtiles");
  EXPECT_THROW(empty.Commit(Header{}, "{}"), Failure);
}

// ---- Hostile archives, made by hand ----

struct Parts {
  std::vector<Entry> root;
  std::vector<std::vector<Entry>> leaves;  // laid one after another
  std::string data = "tile";
};

// Gzip-compressed directories, the header pointing at each part.
std::vector<std::byte> Assemble(const Parts& parts) {
  const std::vector<std::byte> root = Gzip(EncodeDirectory(parts.root));
  std::vector<std::byte> leaves;
  for (const auto& leaf : parts.leaves) {
    const std::vector<std::byte> packed = Gzip(EncodeDirectory(leaf));
    leaves.insert(leaves.end(), packed.begin(), packed.end());
  }
  const std::vector<std::byte> metadata = Gzip(Tile("{}"));
  Header h;
  h.internal_compression = Compression::kGzip;
  h.root_offset = kHeaderBytes;
  h.root_length = root.size();
  h.metadata_offset = h.root_offset + h.root_length;
  h.metadata_length = metadata.size();
  h.leaf_offset = h.metadata_offset + h.metadata_length;
  h.leaf_length = leaves.size();
  h.data_offset = h.leaf_offset + h.leaf_length;
  h.data_length = parts.data.size();
  const auto header = EncodeHeader(h);
  std::vector<std::byte> out(header.begin(), header.end());
  for (const std::vector<std::byte>* part :
       std::initializer_list<const std::vector<std::byte>*>{&root, &metadata, &leaves})
    out.insert(out.end(), part->begin(), part->end());
  const std::vector<std::byte> data = Tile(parts.data);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(PmtilesArchive, AHandMadeArchiveWithALeafReads) {
  Parts parts;
  parts.leaves = {{{10, 0, 4, 2}}};
  const std::vector<std::byte> leaf = Gzip(EncodeDirectory(parts.leaves[0]));
  parts.root = {{10, 0, static_cast<std::uint32_t>(leaf.size()), 0}};
  const std::vector<std::byte> bytes = Assemble(parts);
  const Archive archive = InMemory(bytes);
  EXPECT_EQ(archive.LookupId(11), Tile("tile"));
  EXPECT_FALSE(archive.LookupId(9));
  EXPECT_FALSE(archive.LookupId(12));
}

TEST(PmtilesArchive, HostileArchivesFailCleanly) {
  const auto leaf_bytes = [](const std::vector<Entry>& leaf) {
    return static_cast<std::uint32_t>(Gzip(EncodeDirectory(leaf)).size());
  };
  // Each archive opens; looking up the tile id given, or reading all tiles, fails.
  struct Case {
    const char* what;
    Parts parts;
    std::uint64_t id;
  };
  std::vector<Case> cases;
  {
    Parts p;  // a tile past the end of the tile data
    p.root = {{0, 2, 4, 1}};
    cases.push_back({"tile past its section", p, 0});
  }
  {
    Parts p;  // a leaf past the end of the leaf section
    p.leaves = {{{0, 0, 4, 1}}};
    p.root = {{0, 1, leaf_bytes(p.leaves[0]), 0}};
    cases.push_back({"leaf past its section", p, 0});
  }
  {
    Parts p;  // a leaf whose ids lie before its root entry's
    p.leaves = {{{5, 0, 4, 1}}};
    p.root = {{10, 0, leaf_bytes(p.leaves[0]), 0}};
    cases.push_back({"leaf outside its span", p, 11});
  }
  {
    Parts p;  // a leaf whose ids reach the next root entry's
    p.leaves = {{{10, 0, 4, 1}, {20, 0, 4, 1}}};
    p.root = {{10, 0, leaf_bytes(p.leaves[0]), 0}, {15, 0, 4, 1}};
    cases.push_back({"leaf past its span", p, 11});
  }
  {
    Parts p;  // a leaf's last run reaching the next root entry's id
    p.leaves = {{{10, 0, 4, 10}}};
    p.root = {{10, 0, leaf_bytes(p.leaves[0]), 0}, {15, 0, 4, 1}};
    cases.push_back({"run past its leaf's span", p, 11});
  }
  {
    Parts p;  // a leaf pointing at itself: followed only so deep
    std::uint32_t n = 1;
    while (leaf_bytes({{0, 0, n, 0}}) != n) n = leaf_bytes({{0, 0, n, 0}});
    p.leaves = {{{0, 0, n, 0}}};
    p.root = {{0, 0, n, 0}};
    cases.push_back({"a cycle of leaves", p, 0});
  }
  for (const auto& [what, parts, id] : cases) {
    const std::vector<std::byte> bytes = Assemble(parts);
    const Archive archive = InMemory(bytes);
    EXPECT_THROW(archive.LookupId(id), Failure) << what;
    EXPECT_THROW(archive.ForEachEntry([&](const Entry& e) {
      archive.ReadTile(e);
      return true;
    }),
                 Failure)
        << what;
  }
}

TEST(PmtilesArchive, HeadersPointingOutsideTheFileDoNotOpen) {
  Parts parts;
  parts.root = {{0, 0, 4, 1}};
  const std::vector<std::byte> good = Assemble(parts);
  EXPECT_NO_THROW(InMemory(good));
  const auto with = [&](std::size_t at, std::uint64_t value) {
    std::vector<std::byte> bytes = good;
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    return bytes;
  };
  const std::uint64_t huge = ~std::uint64_t{0};
  const std::vector<std::byte> cases[] = {
      std::vector<std::byte>(good.begin(), good.begin() + 100),  // no whole header
      std::vector<std::byte>(good.begin(), good.end() - 1),      // tile data cut short
      with(8, good.size()),                                      // root offset at the end
      with(16, huge),                                            // root length
      with(8, huge - 2),                                         // offset + length wraps
      with(16, 0),                                               // no root
      with(40, huge),                                            // leaf offset
      with(64, huge),                                            // tile data length
      with(24, 1),                                               // metadata not gzip
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_THROW(
        {
          const Archive archive = InMemory(cases[i]);
          archive.Metadata();
        },
        Failure)
        << i;
  }
}

}  // namespace
}  // namespace quilt::tool::pmtiles
