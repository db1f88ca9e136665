// The PMTiles codec against the format's published examples and rules:
// tile ids on the Hilbert curve, varints, directories and the header.
#include "pmtiles/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cli/errors.h"

namespace quilt::tool::pmtiles {
namespace {

// Takes ints so that the tables below can mix hex and character literals without a cast on each.
std::vector<std::byte> Bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (const int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// ---- Tile ids ----

TEST(PmtilesTileId, PublishedExamples) {
  // The format's table of z, x, y and tile id.
  const struct {
    Zxy tile;
    std::uint64_t id;
  } cases[] = {{{0, 0, 0}, 0},
               {{1, 0, 0}, 1},
               {{1, 0, 1}, 2},
               {{1, 1, 1}, 3},
               {{1, 1, 0}, 4},
               {{2, 0, 0}, 5},
               {{12, 3423, 1763}, 19078479}};
  // Each row is checked in both directions against the table, so a matching mistake in TileId and
  // TileOfId can't cancel out. In the last row, (4^12 - 1) / 3 = 5592405 tiles lie above zoom 12,
  // which leaves 13486074 steps along that zoom's own curve.
  for (const auto& c : cases) {
    EXPECT_EQ(TileId(c.tile), c.id) << c.tile.z << "/" << c.tile.x << "/" << c.tile.y;
    EXPECT_EQ(TileOfId(c.id), c.tile) << c.id;
  }
}

TEST(PmtilesTileId, EachZoomStartsAfterAllTilesAbove) {
  // 4^0 + ... + 4^(z-1) = (4^z - 1) / 3 tiles lie above zoom z; 4^31 still fits 64 bits.
  for (std::uint32_t z = 0; z <= kMaxZ; ++z) {
    // For z 2 this is (16 - 1) / 3 = 5, the id of 2/0/0 in the table above.
    const std::uint64_t first = ((std::uint64_t{1} << (2 * z)) - 1) / 3;
    EXPECT_EQ(FirstIdOfZoom(z), first) << z;
    EXPECT_EQ(TileId({z, 0, 0}), first) << z;
    // A zoom holds side * side tiles, so its last id is first + side * side - 1: for z 2, 5 + 16 -
    // 1 = 20 at (3, 0).
    const std::uint64_t side = std::uint64_t{1} << z;
    // The curve of each zoom starts at (0, 0) and ends at (side - 1, 0).
    EXPECT_EQ(TileId({z, side - 1, 0}), first + side * side - 1) << z;
  }
}

TEST(PmtilesTileId, ConsecutiveIdsAreNeighbours) {
  // The Hilbert curve steps to an edge neighbour each time, and visits
  // every tile of a zoom once.
  for (std::uint32_t z = 1; z <= 6; ++z) {
    const std::uint64_t side = std::uint64_t{1} << z;
    // Fresh for each zoom. The loop below runs over exactly side * side ids, so if none lands on a
    // tile already seen, every tile has been visited.
    std::vector<bool> seen(side * side);
    std::optional<Zxy> before;
    for (std::uint64_t id = FirstIdOfZoom(z); id < FirstIdOfZoom(z + 1); ++id) {
      const std::optional<Zxy> t = TileOfId(id);
      // An ASSERT, because the lines after it dereference t and use it to index seen.
      ASSERT_TRUE(t && t->z == z) << id;
      ASSERT_FALSE(seen[t->y * side + t->x]) << id;
      seen[t->y * side + t->x] = true;
      EXPECT_EQ(TileId(*t), id);
      // Empty at the first id of a zoom: the step from the last tile of one zoom to the first of
      // the next is not a neighbour step and isn't checked.
      if (before) {
        // The coordinates are unsigned, so a step left or up would wrap to a huge number unless
        // they are cast before subtracting.
        const auto dx = static_cast<std::int64_t>(t->x) - static_cast<std::int64_t>(before->x);
        const auto dy = static_cast<std::int64_t>(t->y) - static_cast<std::int64_t>(before->y);
        EXPECT_EQ(std::abs(dx) + std::abs(dy), 1) << id;
      }
      before = t;
    }
  }
}

TEST(PmtilesTileId, DeepTilesRoundTripAndOffMapOnesHaveNone) {
  // A fixed seed, so a failure repeats on the next run.
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    const auto z = static_cast<std::uint32_t>(random() % (kMaxZ + 1));
    // Keeps x and y on the map: z 3 gives mask 7 and columns 0 to 7, z 0 gives mask 0 and the
    // single tile (0, 0).
    const std::uint64_t mask = (std::uint64_t{1} << z) - 1;
    const Zxy tile{z, random() & mask, random() & mask};
    const std::optional<std::uint64_t> id = TileId(tile);
    ASSERT_TRUE(id);
    EXPECT_EQ(TileOfId(*id), tile);
  }
  // Zoom 1 is two tiles wide and high, so 2 is the first column, and below it the first row, off
  // the map.
  EXPECT_FALSE(TileId({1, 2, 0}));
  EXPECT_FALSE(TileId({1, 0, 2}));
  EXPECT_FALSE(TileId({kMaxZ + 1, 0, 0}));
  // The last id of z 31, and the one after it.
  EXPECT_EQ(TileOfId(FirstIdOfZoom(kMaxZ + 1) - 1),
            (Zxy{kMaxZ, (std::uint64_t{1} << kMaxZ) - 1, 0}));
  // Zoom 32 serves only as an end marker. Its first id, (4^32 - 1) / 3, fits 64 bits although 4^32
  // itself doesn't.
  EXPECT_FALSE(TileOfId(FirstIdOfZoom(kMaxZ + 1)));
  EXPECT_FALSE(TileOfId(std::numeric_limits<std::uint64_t>::max()));
}

// ---- Varints ----

TEST(PmtilesVarint, EncodingsAndRoundTrips) {
  // 7 bits a byte, least significant group first, the top bit set on all but the last.
  const struct {
    // The values sit on the edges where the encoding grows: 127 is the last in one byte, 128 the
    // first in two, 16384 = 2^14 the first in three. 300 shows the split: its low 7 bits are 0x2C,
    // written 0xAC with the top bit set, and 300 >> 7 = 2 follows.
    std::uint64_t value;
    std::vector<std::byte> bytes;
  } cases[] = {
      {0, Bytes({0x00})},
      {1, Bytes({0x01})},
      {127, Bytes({0x7F})},
      {128, Bytes({0x80, 0x01})},
      {300, Bytes({0xAC, 0x02})},
      {16384, Bytes({0x80, 0x80, 0x01})},
      {std::numeric_limits<std::uint64_t>::max(),
       Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> out;
    PutVarint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    // GetVarint starts at pos and leaves it just after the last byte it read, which lets a caller
    // read one varint after another.
    std::size_t pos = 0;
    EXPECT_EQ(GetVarint(c.bytes, pos), c.value);
    EXPECT_EQ(pos, c.bytes.size());
  }
}

TEST(PmtilesVarint, MalformedOnesThrow) {
  // Nine bytes carry 63 bits, so a tenth may add only one more. 0x02 there would be bit 64, and
  // 0x81 asks for an eleventh byte, which is refused even though that byte adds nothing.
  const std::vector<std::byte> cases[] = {
      {},                                                                         // nothing
      Bytes({0x80}),                                                              // cut short
      Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),        // 65 bits
      Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}),  // 11 bytes
  };
  for (const auto& bytes : cases) {
    std::size_t pos = 0;
    EXPECT_THROW(GetVarint(bytes, pos), Failure) << bytes.size();
  }
}

// ---- Directories ----

TEST(PmtilesDirectory, ColumnsOfDeltasRunsLengthsAndOffsets) {
  // The format's delta example (tile ids 5, 42, 69 as 5, 37, 27); the second
  // tile's bytes follow the first's (offset written 0), the third's don't
  // (offset 100 written 101).
  const std::vector<Entry> entries = {{5, 0, 10, 1}, {42, 10, 20, 1}, {69, 100, 5, 3}};
  // An offset is written plus one, because 0 is taken to mean "right after the previous entry".
  // The first entry has none before it, so its offset 0 becomes 1. The second starts at 0 + 10 =
  // 10 and becomes 0. The third would have to start at 10 + 20 = 30 for that, but starts at 100.
  const std::vector<std::byte> expected = Bytes({3,            // entries
                                                 5, 37, 27,    // tile id deltas
                                                 1, 1, 3,      // run lengths
                                                 10, 20, 5,    // lengths
                                                 1, 0, 101});  // offsets
  // Both directions are held against the fixed bytes; a round trip alone would miss an error
  // shared by encoder and decoder.
  EXPECT_EQ(EncodeDirectory(entries), expected);
  EXPECT_EQ(DecodeDirectory(expected), entries);
}

TEST(PmtilesDirectory, RoundTripsLargeValuesAndLeafEntries) {
  std::mt19937_64 random(11);
  std::vector<Entry> entries;
  std::uint64_t id = 0, offset = 0;
  for (int i = 0; i < 5000; ++i) {
    // Runs are at most 3 and gaps at least 3, so a run never reaches the next id, which
    // DecodeDirectory would refuse.
    id += 3 + random() % 1000;  // room for the run before
    const auto length = static_cast<std::uint32_t>(1 + random() % 100000);
    const auto run = static_cast<std::uint32_t>(random() % 4);  // 0: a leaf directory
    // Mostly contiguous, sometimes back to an earlier offset or far ahead.
    const int jump = static_cast<int>(random() % 4);
    // 0 goes back to half the offset, 1 skips 12345 bytes ahead, and 2 and 3 continue where the
    // previous entry ended.
    const std::uint64_t at = jump == 0 ? offset / 2 : jump == 1 ? offset + 12345 : offset;
    entries.push_back({id, at, length, run});
    offset = at + length;
  }
  // The extremes of each field. The offset stops one short of the maximum because it is written
  // plus one, and that sum must still fit 64 bits. The huge run is allowed since no entry follows
  // for it to reach.
  entries.push_back(
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() - 1,
       std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()});
  EXPECT_EQ(DecodeDirectory(EncodeDirectory(entries)), entries);
}

TEST(PmtilesDirectory, MalformedOnesThrow) {
  // The bytes are the count, then the columns of id deltas, runs, lengths and offsets. Two entries
  // need at least 8 bytes after the count, so 4 are too few. In the run case the ids are 5 and 6,
  // and a run of 2 from 5 covers both. The long run length is 0x10 << 28 = 2^32, one more than 32
  // bits hold. The last case lacks its offset.
  const struct {
    const char* what;
    std::vector<std::byte> bytes;
  } cases[] = {
      {"no entries", Bytes({0})},
      {"a count past the bytes", Bytes({2, 1, 1, 1, 1})},
      {"ids not ascending", Bytes({2, 5, 0, 1, 1, 1, 1, 1, 0})},
      {"a run reaching the next id", Bytes({2, 5, 1, 2, 1, 1, 1, 1, 0})},
      {"a length of 0", Bytes({1, 5, 1, 0, 1})},
      {"a first offset of 0 (no previous entry)", Bytes({1, 5, 1, 1, 0})},
      {"a byte after the last entry", Bytes({1, 5, 1, 1, 1, 0})},
      {"a run length past 32 bits", Bytes({1, 5, 0x80, 0x80, 0x80, 0x80, 0x10, 1, 1})},
      {"cut short", Bytes({1, 5, 1, 1})},
  };
  for (const auto& c : cases) EXPECT_THROW(DecodeDirectory(c.bytes), Failure) << c.what;
}

TEST(PmtilesGzip, RoundTripsWithTheGzipMagicAndRefusesDamage) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += std::to_string(i) + ",";
  const auto* data = reinterpret_cast<const std::byte*>(text.data());
  const std::vector<std::byte> plain(data, data + text.size());
  // A gzip member has a 10-byte header and an 8-byte trailer, hence the floor of 18 below.
  const std::vector<std::byte> packed = Gzip(plain);
  // RFC 1952: ID1 ID2 = 1f 8b, CM = 8 (deflate).
  ASSERT_GE(packed.size(), 18u);
  EXPECT_EQ(packed[0], std::byte{0x1F});
  EXPECT_EQ(packed[1], std::byte{0x8B});
  EXPECT_EQ(packed[2], std::byte{0x08});
  // The limit is inclusive: output of exactly that size passes, and one byte less of allowance
  // fails.
  EXPECT_EQ(Gunzip(packed, plain.size()), plain);
  EXPECT_THROW(Gunzip(packed, plain.size() - 1), Failure);  // past the limit
  // Only the 8-byte trailer is damaged here. The compressed data is still whole, so Gunzip must
  // notice the missing end rather than return the text it already has.
  std::vector<std::byte> cut(packed.begin(), packed.end() - 5);
  EXPECT_THROW(Gunzip(cut, kMaxInflatedBytes), Failure);
  std::vector<std::byte> longer = packed;
  longer.push_back(std::byte{0});
  EXPECT_THROW(Gunzip(longer, kMaxInflatedBytes), Failure);
  std::vector<std::byte> flipped = packed;
  // The trailer is the CRC-32 and then the length, 4 bytes each, so size - 6 is the third byte of
  // the CRC.
  flipped[packed.size() - 6] ^= std::byte{0x40};  // the CRC-32 no longer matches
  EXPECT_THROW(Gunzip(flipped, kMaxInflatedBytes), Failure);
  // The same bytes unpack as gzip above, so it is the compression named that decides, not the
  // content.
  EXPECT_THROW(Decompress(Compression::kBrotli, packed, kMaxInflatedBytes), Failure);
  EXPECT_EQ(Decompress(Compression::kNone, plain, plain.size()), plain);
}

// ---- Header ----

TEST(PmtilesHeader, ByteLayoutFieldByField) {
  // The eleven 64-bit values each have their own high digit and count up byte by byte, so a
  // swapped field or a reversed byte order shows in the comparison.
  Header h;
  h.root_offset = 0x0102030405060708;
  h.root_length = 0x1112131415161718;
  h.metadata_offset = 0x2122232425262728;
  h.metadata_length = 0x3132333435363738;
  h.leaf_offset = 0x4142434445464748;
  h.leaf_length = 0x5152535455565758;
  h.data_offset = 0x6162636465666768;
  h.data_length = 0x7172737475767778;
  h.addressed_tiles = 0x8182838485868788;
  h.tile_entries = 0x9192939495969798;
  h.tile_contents = 0xA1A2A3A4A5A6A7A8;
  h.clustered = true;
  h.internal_compression = Compression::kGzip;
  h.tile_compression = Compression::kNone;
  h.tile_type = TileType::kJpeg;
  h.min_zoom = 3;
  h.max_zoom = 14;
  h.min_lon_e7 = -1800000000;  // -180 degrees
  h.min_lat_e7 = -850511287;
  h.max_lon_e7 = 1800000000;
  h.max_lat_e7 = 850511287;
  h.center_zoom = 7;
  h.center_lon_e7 = 0x01020304;
  h.center_lat_e7 = -2;
  const auto bytes = EncodeHeader(h);
  // The readers below index up to byte 126, so a wrong size has to stop the test.
  ASSERT_EQ(bytes.size(), 127u);
  // Reads little-endian without help from the codec: it starts at the highest byte and shifts, so
  // bytes[at] ends up lowest.
  const auto u64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint64_t>(bytes[at + i]);
    return v;
  };
  // Assembled unsigned and cast at the end, so that a negative value comes back from its two's
  // complement: FE FF FF FF reads as -2.
  const auto i32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint32_t>(bytes[at + i]);
    return static_cast<std::int32_t>(v);
  };
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 7), "PMTiles");
  EXPECT_EQ(bytes[7], std::byte{3});
  // Little-endian: the least significant byte first.
  EXPECT_EQ(bytes[8], std::byte{0x08});
  EXPECT_EQ(bytes[15], std::byte{0x01});
  const std::uint64_t words[] = {h.root_offset,     h.root_length,  h.metadata_offset,
                                 h.metadata_length, h.leaf_offset,  h.leaf_length,
                                 h.data_offset,     h.data_length,  h.addressed_tiles,
                                 h.tile_entries,    h.tile_contents};
  // Eleven fields of 8 bytes from byte 8 on fill bytes 8 to 95, so the single-byte fields start at
  // 96.
  for (std::size_t i = 0; i < std::size(words); ++i) EXPECT_EQ(u64(8 + 8 * i), words[i]) << i;
  EXPECT_EQ(bytes[96], std::byte{1});
  EXPECT_EQ(bytes[97], std::byte{2});
  EXPECT_EQ(bytes[98], std::byte{1});
  EXPECT_EQ(bytes[99], std::byte{3});
  EXPECT_EQ(bytes[100], std::byte{3});
  EXPECT_EQ(bytes[101], std::byte{14});
  // The 4-byte positions start at 102, which isn't a multiple of 4. Four of them end at 117, the
  // centre zoom takes 118, and the last two fill 119 to 126.
  EXPECT_EQ(i32(102), -1800000000);
  EXPECT_EQ(i32(106), -850511287);
  EXPECT_EQ(i32(110), 1800000000);
  EXPECT_EQ(i32(114), 850511287);
  EXPECT_EQ(bytes[118], std::byte{7});
  EXPECT_EQ(bytes[119], std::byte{0x04});
  EXPECT_EQ(i32(119), 0x01020304);
  EXPECT_EQ(i32(123), -2);
  // Comes last: with the layout pinned byte by byte, the round trip shows that decoding agrees
  // with it.
  EXPECT_EQ(DecodeHeader(bytes), h);
}

TEST(PmtilesHeader, RefusesOtherMagicVersionsAndShortHeaders) {
  const auto good = EncodeHeader(Header{});
  std::vector<std::byte> bytes(good.begin(), good.end());
  // Shows that the unchanged header decodes, so each refusal below comes from the one thing
  // altered.
  EXPECT_NO_THROW(DecodeHeader(bytes));
  EXPECT_THROW(DecodeHeader(std::span(bytes).first(126)), Failure);
  bytes[7] = std::byte{2};
  EXPECT_THROW(DecodeHeader(bytes), Failure);
  // The version is put back first, leaving the magic as the only thing wrong.
  bytes[7] = std::byte{3};
  bytes[0] = std::byte{'p'};
  EXPECT_THROW(DecodeHeader(bytes), Failure);
}

// The values tell rounding to nearest from its lookalikes. 85.0511287798 scales to 850511287.798,
// which truncation would leave at 850511287, and -0.00000004 scales to -0.4, which rounding down
// would turn into -1.
TEST(PmtilesHeader, PositionsInTenMillionthsOfADegree) {
  EXPECT_EQ(E7(-180.0), -1800000000);
  EXPECT_EQ(E7(180.0), 1800000000);
  EXPECT_EQ(E7(85.0511287798), 850511288);
  EXPECT_EQ(E7(-0.00000004), 0);
  EXPECT_EQ(E7(12.34567891), 123456789);
}

// ---- Tile types ----

TEST(PmtilesTileType, FromTheSignature) {
  // RIFF is a container shared by other formats, so WebP is known only by the second tag at byte
  // 8; the 4 bytes between are a size and don't matter. A bare RIFF ends before that tag, and an
  // empty tile has no first byte: both must give kUnknown without reading past the end.
  const struct {
    std::vector<std::byte> bytes;
    TileType type;
  } cases[] = {
      {Bytes({0xFF, 0xD8, 0xFF, 0xE0}), TileType::kJpeg},
      {Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), TileType::kPng},
      {Bytes({'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '}),
       TileType::kWebp},
      {Bytes({'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'}), TileType::kUnknown},
      {Bytes({'R', 'I', 'F', 'F'}), TileType::kUnknown},
      {Bytes({0x1F, 0x8B}), TileType::kUnknown},
      {{}, TileType::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeOfTile(c.bytes), c.type) << c.bytes.size();
  EXPECT_EQ(FormatName(TileType::kJpeg), "jpg");
  EXPECT_EQ(FormatName(TileType::kPng), "png");
  EXPECT_EQ(FormatName(TileType::kWebp), "webp");
}

// The extension must end the path and have a name before it, so a bare ".pmtiles" and a partial
// file are both refused.
TEST(PmtilesPath, TheExtensionInAnyCase) {
  EXPECT_TRUE(IsPmtilesPath("a/b.pmtiles"));
  EXPECT_TRUE(IsPmtilesPath("B.PMTiles"));
  EXPECT_FALSE(IsPmtilesPath(".pmtiles"));
  EXPECT_FALSE(IsPmtilesPath("b.mbtiles"));
  EXPECT_FALSE(IsPmtilesPath("b.pmtiles.partial"));
}

// ---- The root and the leaves ----

std::vector<Entry> Unpacked(std::span<const std::byte> packed) {
  // Undoes the packing in BuildDirectories, where the root and each leaf are gzipped on their own.
  return DecodeDirectory(Gunzip(packed, kMaxInflatedBytes));
}

TEST(PmtilesDirectories, AFewEntriesAllInTheRoot) {
  // The run of 4 covers ids 1 to 4, and the last entry points back at the first one's bytes:
  // neither needs a leaf.
  const std::vector<Entry> entries = {{0, 0, 100, 1}, {1, 100, 50, 4}, {9, 0, 100, 1}};
  const Directories d = BuildDirectories(entries);
  EXPECT_EQ(Unpacked(d.root), entries);
  EXPECT_TRUE(d.leaves.empty());
  EXPECT_EQ(d.leaf_count, 0u);
}

TEST(PmtilesDirectories, ManyEntriesSplitIntoLeavesUnderARootThatFits) {
  // Random gaps and lengths, which compress poorly: far more than 16 KiB.
  std::mt19937_64 random(5);
  std::vector<Entry> entries;
  std::uint64_t id = 0, offset = 0;
  for (int i = 0; i < 60000; ++i) {
    // As above, gaps of at least 3 keep runs of at most 3 clear of the next id.
    id += 3 + random() % 50;  // room for the run before
    const auto length = static_cast<std::uint32_t>(50 + random() % 5000);
    entries.push_back({id, offset, length, static_cast<std::uint32_t>(1 + random() % 3)});
    offset += length;
  }
  // Checks the test's own premise: if the entries fitted in the root there would be no leaves to
  // examine.
  ASSERT_GT(Gzip(EncodeDirectory(entries)).size(), kRootRegionBytes);
  const Directories d = BuildDirectories(entries);
  // The header shares the 16 KiB with the root, so its 127 bytes count too.
  EXPECT_LE(kHeaderBytes + d.root.size(), kRootRegionBytes);
  const std::vector<Entry> root = Unpacked(d.root);
  EXPECT_EQ(root.size(), d.leaf_count);
  ASSERT_GT(root.size(), 1u);
  // The leaves lie one after another and hold all the entries, in order;
  // each root entry names its leaf's first tile id.
  std::vector<Entry> all;
  // The offset at which the next leaf must start. Comparing it with each root entry rules out gaps
  // and overlaps.
  std::uint64_t next = 0;
  for (const Entry& leaf : root) {
    EXPECT_EQ(leaf.run_length, 0u);
    EXPECT_EQ(leaf.offset, next);
    next = leaf.offset + leaf.length;
    // An ASSERT, as the subspan below would otherwise run past the end of the leaves.
    ASSERT_LE(next, d.leaves.size());
    const std::vector<Entry> part =
        Unpacked(std::span(d.leaves).subspan(static_cast<std::size_t>(leaf.offset), leaf.length));
    EXPECT_EQ(part.front().tile_id, leaf.tile_id);
    all.insert(all.end(), part.begin(), part.end());
  }
  // No bytes are left over that the root doesn't point at.
  EXPECT_EQ(next, d.leaves.size());
  EXPECT_EQ(all, entries);
  // A smaller root allowance asks for bigger leaves and fewer of them.
  const Directories fewer = BuildDirectories(entries, 40);
  // This limit applies to the gzipped root alone. Gzip's own header and trailer take 18 of the 40
  // bytes, so only a few root entries fit.
  EXPECT_LE(fewer.root.size(), 40u);
  EXPECT_LT(fewer.leaf_count, d.leaf_count);
}

// A directory without entries is malformed, as the decoder's cases above show, so none may be
// built.
TEST(PmtilesDirectories, NoEntriesIsNoArchive) { EXPECT_THROW(BuildDirectories({}), Failure); }

}  // namespace
}  // namespace quilt::tool::pmtiles
