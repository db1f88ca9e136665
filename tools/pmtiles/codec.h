// PMTiles v3, the single-file tile archive read over HTTP ranges: a 127-byte
// header, a root directory within the first 16 KiB, JSON metadata, leaf
// directories and the tile data. Tiles are numbered by tile id, the position
// on the series of Hilbert curves of zoom 0, 1, 2, ... (the web's z).
// Directories are lists of entries in tile-id order, stored as columns of
// varints and compressed by the header's internal compression.
//
// Everything here is pure: bytes in, values out. Malformed input throws
// Failure with the reason; nothing reads past the bytes it was given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quilt::tool::pmtiles {

inline constexpr std::size_t kHeaderBytes = 127;
// The header and the root directory lie within the first 16 KiB.
inline constexpr std::size_t kRootRegionBytes = 16384;
// Deepest z whose tile ids fit 64 bits.
inline constexpr std::uint32_t kMaxZ = 31;
// Largest directory or metadata once decompressed: far above what a
// directory of millions of entries takes, far below what would exhaust memory.
inline constexpr std::size_t kMaxInflatedBytes = std::size_t{64} << 20;

enum class Compression : std::uint8_t {
  kUnknown = 0,
  kNone = 1,
  kGzip = 2,
  kBrotli = 3,
  kZstd = 4
};
enum class TileType : std::uint8_t {
  kUnknown = 0,
  kMvt = 1,
  kPng = 2,
  kJpeg = 3,
  kWebp = 4,
  kAvif = 5
};

// Whether a path names a PMTiles archive: its extension is ".pmtiles", in any case.
bool IsPmtilesPath(std::string_view path);
// Whether a file's first bytes are a PMTiles v3 header's: the magic, then version 3.
bool StartsPmtiles(std::span<const std::byte> first_bytes);

std::string_view CompressionName(Compression compression);
std::string_view TileTypeName(TileType type);
// The metadata's "format" of a raster type: "png", "jpg", "webp"; else empty.
std::string_view FormatName(TileType type);
// The raster type the bytes' signature tells: PNG, JPEG or WebP; else unknown.
TileType TypeOfTile(std::span<const std::byte> bytes);

// ---- Tile ids ----

struct Zxy {
  std::uint32_t z = 0;
  std::uint64_t x = 0, y = 0;
  bool operator==(const Zxy&) const = default;
};

// The first tile id of zoom z: (4^z - 1) / 3, for z up to kMaxZ + 1.
std::uint64_t FirstIdOfZoom(std::uint32_t z);
// Nothing when z > kMaxZ or x or y lie off that zoom's map.
std::optional<std::uint64_t> TileId(const Zxy& tile);
// Nothing for an id past the last tile of kMaxZ.
std::optional<Zxy> TileOfId(std::uint64_t id);

// ---- Varints (7 bits a byte, least significant first, top bit = more) ----

void PutVarint(std::vector<std::byte>& out, std::uint64_t value);
// Reads one at `pos` and moves past it; throws at the end of the bytes or
// past 64 bits.
std::uint64_t GetVarint(std::span<const std::byte> bytes, std::size_t& pos);

// ---- Header ----

struct Header {
  std::uint64_t root_offset = 0, root_length = 0;
  std::uint64_t metadata_offset = 0, metadata_length = 0;
  std::uint64_t leaf_offset = 0, leaf_length = 0;
  std::uint64_t data_offset = 0, data_length = 0;
  std::uint64_t addressed_tiles = 0, tile_entries = 0, tile_contents = 0;
  bool clustered = false;
  Compression internal_compression = Compression::kUnknown;
  Compression tile_compression = Compression::kUnknown;
  TileType tile_type = TileType::kUnknown;
  std::uint8_t min_zoom = 0, max_zoom = 0;
  // Degrees times 10,000,000.
  std::int32_t min_lon_e7 = 0, min_lat_e7 = 0, max_lon_e7 = 0, max_lat_e7 = 0;
  std::uint8_t center_zoom = 0;
  std::int32_t center_lon_e7 = 0, center_lat_e7 = 0;
  bool operator==(const Header&) const = default;
};

// Degrees as the header stores them, rounded to the nearest 1e-7 degree.
std::int32_t E7(double degrees);

std::array<std::byte, kHeaderBytes> EncodeHeader(const Header& header);
// Throws unless the bytes start with the magic "PMTiles" and version 3; the
// enums keep whatever value the file holds.
Header DecodeHeader(std::span<const std::byte> bytes);

// ---- Directories ----

struct Entry {
  std::uint64_t tile_id = 0;
  std::uint64_t offset = 0;      // from the start of the tile data or the leaf section
  std::uint32_t length = 0;      // bytes, never 0
  std::uint32_t run_length = 0;  // tiles tile_id.. sharing these bytes; 0: a leaf directory
  bool operator==(const Entry&) const = default;
};

// A directory's bytes before compression.
std::vector<std::byte> EncodeDirectory(std::span<const Entry> entries);
// Throws on no entries, ids not strictly ascending, a run reaching the next
// entry's id, a length of 0, values past 32 bits or 64, or bytes left after
// the last entry.
std::vector<Entry> DecodeDirectory(std::span<const std::byte> bytes);

// gzip (RFC 1952) of the bytes, by zlib.
std::vector<std::byte> Gzip(std::span<const std::byte> bytes);
// The bytes of one gzip member; throws when corrupt, cut short, followed by
// other bytes or inflating past `limit` bytes.
std::vector<std::byte> Gunzip(std::span<const std::byte> bytes, std::size_t limit);

// Undoes the internal compression (none or gzip); throws for the others.
std::vector<std::byte> Decompress(Compression compression, std::span<const std::byte> bytes,
                                  std::size_t limit);

// The root directory and the leaf directories of a list of tile entries
// (ascending, run lengths > 0), gzip-compressed. Everything fits the root
// when its compressed size allows; otherwise the entries are cut into
// leaves of equal count, doubled until the root of leaf entries fits.
struct Directories {
  std::vector<std::byte> root;
  std::vector<std::byte> leaves;  // one after another, in tile-id order
  std::size_t leaf_count = 0;
};
Directories BuildDirectories(std::span<const Entry> entries,
                             std::size_t max_root_bytes = kRootRegionBytes - kHeaderBytes);

}  // namespace quilt::tool::pmtiles
