/*
 * Turns the parts of a PMTiles version 3 archive into bytes and back: the fixed header, the
 * directories of entries, and the ids that put tiles in Hilbert-curve order, zoom by zoom. On
 * writing, BuildDirectories takes sorted entries through EncodeDirectory and Gzip, splitting them
 * into leaves when the root grows too big. On reading, Decompress and then DecodeDirectory undo
 * that and throw Failure for bytes that break the layout. The two directions each spell out the
 * layout, so a change to one needs the same change in the other.
 */
#include "pmtiles/codec.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "cli/errors.h"
#include "core/tile_format.h"

namespace quilt::tool::pmtiles {
namespace {

// Seven bytes without a terminator, so the version is the byte at index 7.
constexpr std::string_view kMagic = "PMTiles";
constexpr std::uint8_t kVersion = 3;

[[noreturn]] void Malformed(const std::string& why) { throw Failure(why); }

template <typename T>
void PutLittle(std::byte* at, T value) {
  using U = std::make_unsigned_t<T>;
  // Shifting is done on the unsigned type, so a negative value keeps its two's complement bits: an
  // int32 of -1 becomes four bytes of FF.
  auto u = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    at[i] = static_cast<std::byte>(u & 0xFF);
    u = static_cast<U>(u >> 8);
  }
}

template <typename T>
T GetLittle(const std::byte* at) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  // Runs from the last byte down, as the highest byte is stored last; the test before the
  // decrement ends the loop at 0 without wrapping.
  for (std::size_t i = sizeof(T); i-- > 0;) {
    u = static_cast<U>((u << 8) | std::to_integer<U>(at[i]));
  }
  return static_cast<T>(u);
}

// One turn of the Hilbert curve's quadrant: the sub-square's frame.
void Rotate(std::uint64_t side, std::uint64_t& x, std::uint64_t& y, std::uint64_t rx,
            std::uint64_t ry) {
  // The curve runs through the two quadrants with ry 1 in the parent's direction; the two with ry
  // 0 are mirrored across a diagonal, by the swap alone or with both axes flipped first.
  if (ry == 0) {
    if (rx == 1) {
      x = side - 1 - x;
      y = side - 1 - y;
    }
    std::swap(x, y);
  }
}

}  // namespace

bool IsPmtilesPath(std::string_view path) {
  constexpr std::string_view kExtension = ".pmtiles";
  // A name that is nothing but the extension does not count.
  if (path.size() <= kExtension.size()) return false;
  // Only the path's character is lowered, so kExtension must stay in lower case; "A.PMTILES"
  // matches.
  return std::equal(
      kExtension.begin(), kExtension.end(), path.end() - kExtension.size(),
      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

bool StartsPmtiles(std::span<const std::byte> first_bytes) {
  // Strictly more than the magic's size, because the version byte after it is read too.
  return first_bytes.size() > kMagic.size() &&
         std::memcmp(first_bytes.data(), kMagic.data(), kMagic.size()) == 0 &&
         first_bytes[kMagic.size()] == std::byte{kVersion};
}

std::string_view CompressionName(Compression compression) {
  switch (compression) {
    case Compression::kUnknown:
      return "unknown";
    case Compression::kNone:
      return "none";
    case Compression::kGzip:
      return "gzip";
    case Compression::kBrotli:
      return "brotli";
    case Compression::kZstd:
      return "zstd";
  }
  // Reached for a value that names no enumerator, which DecodeHeader can produce since it casts
  // the header's byte unchecked.
  return "unknown";
}

std::string_view TileTypeName(TileType type) {
  switch (type) {
    case TileType::kUnknown:
      return "unknown";
    case TileType::kMvt:
      return "MVT";
    case TileType::kPng:
      return "PNG";
    case TileType::kJpeg:
      return "JPEG";
    case TileType::kWebp:
      return "WebP";
    case TileType::kAvif:
      return "AVIF";
  }
  return "unknown";
}

// Empty for a type with no name here, such as MVT or AVIF, so callers must allow for that.
std::string_view FormatName(TileType type) {
  switch (type) {
    case TileType::kPng:
      return "png";
    case TileType::kJpeg:
      return "jpg";
    case TileType::kWebp:
      return "webp";
    default:
      return {};
  }
}

TileType TypeOfTile(std::span<const std::byte> bytes) {
  switch (core::FormatOfTile(bytes)) {
    case core::TileFormat::kJpeg:
      return TileType::kJpeg;
    case core::TileFormat::kPng:
      return TileType::kPng;
    case core::TileFormat::kWebp:
      return TileType::kWebp;
    case core::TileFormat::kOther:
      break;
  }
  return TileType::kUnknown;
}

// ---- Tile ids ----

std::uint64_t FirstIdOfZoom(std::uint32_t z) {
  // 4^0 + 4^1 + ... + 4^(z-1), which is (4^z - 1) / 3 without the overflow of 4^32.
  std::uint64_t first = 0;
  // For z = 3 this adds 1 + 4 + 16 = 21: the ids 0 to 20 belong to zooms 0 to 2.
  for (std::uint32_t level = 0; level < z; ++level) first += std::uint64_t{1} << (2 * level);
  return first;
}

// Walks from the largest quadrant to the smallest, adding the tiles the curve passes before each.
// For 2/3/0: s = 2 gives rx 1, ry 0 and d = 4 * 3 = 12; the turn leaves x 3, y 0; s = 1 adds 3, so
// d = 15 and the id is 5 + 15 = 20.
std::optional<std::uint64_t> TileId(const Zxy& tile) {
  if (tile.z > kMaxZ) return std::nullopt;
  const std::uint64_t side = std::uint64_t{1} << tile.z;
  if (tile.x >= side || tile.y >= side) return std::nullopt;
  std::uint64_t x = tile.x, y = tile.y, d = 0;
  for (std::uint64_t s = side / 2; s > 0; s /= 2) {
    const std::uint64_t rx = (x & s) != 0 ? 1 : 0;
    const std::uint64_t ry = (y & s) != 0 ? 1 : 0;
    // A quadrant holds s * s tiles, and the curve visits them as (0,0), (0,1), (1,1), (1,0) in rx,
    // ry: the expression gives 0, 1, 2, 3.
    d += s * s * ((3 * rx) ^ ry);
    // Takes the full side, not s: side - 1 is all ones, so the flip inverts every bit. The bits
    // from s up change too, but the later turns test only lower ones.
    Rotate(side, x, y, rx, ry);
  }
  return FirstIdOfZoom(tile.z) + d;
}

// The inverse of TileId, building x and y from the smallest quadrant up. Id 20: zoom 2 starts at
// 5, so t = 15; s = 1 gives x 1, y 0; s = 2 turns that to itself and adds 2 to x, giving 2/3/0.
std::optional<Zxy> TileOfId(std::uint64_t id) {
  std::uint32_t z = 0;
  while (z <= kMaxZ && id >= FirstIdOfZoom(z + 1)) ++z;
  if (z > kMaxZ) return std::nullopt;
  std::uint64_t t = id - FirstIdOfZoom(z), x = 0, y = 0;
  const std::uint64_t side = std::uint64_t{1} << z;
  for (std::uint64_t s = 1; s < side; s *= 2) {
    // The two low bits of t are the quadrant's place on the curve, 0 to 3; these lines undo (3 *
    // rx) ^ ry. Place 2 gives rx 1 and ry 1.
    const std::uint64_t rx = 1 & (t / 2);
    const std::uint64_t ry = 1 & (t ^ rx);
    // Here the frame is s, not the full side: x and y are still below s and must stay so before
    // the quadrant's offset is added.
    Rotate(s, x, y, rx, ry);
    x += s * rx;
    y += s * ry;
    t /= 4;
  }
  return Zxy{z, x, y};
}

// ---- Varints ----

void PutVarint(std::vector<std::byte>& out, std::uint64_t value) {
  // Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
  while (value >= 0x80) {
    out.push_back(static_cast<std::byte>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::byte>(value));
}

// Leaves `pos` just after the number, so that calls in a row read a sequence. Ten bytes at most:
// nine carry 63 bits and the tenth the last one.
std::uint64_t GetVarint(std::span<const std::byte> bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (pos >= bytes.size()) Malformed("a directory ends inside a number");
    const auto b = std::to_integer<std::uint64_t>(bytes[pos++]);
    // The tenth byte holds only the 64th bit.
    if (shift == 63 && b > 1) Malformed("a directory number is wider than 64 bits");
    value |= (b & 0x7F) << shift;
    if ((b & 0x80) == 0) return value;
  }
  Malformed("a directory number is wider than 64 bits");
}

// ---- Header ----

std::int32_t E7(double degrees) { return static_cast<std::int32_t>(std::lround(degrees * 1e7)); }

std::array<std::byte, kHeaderBytes> EncodeHeader(const Header& h) {
  std::array<std::byte, kHeaderBytes> out{};
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  out[7] = std::byte{kVersion};
  // In the order of the file, eight bytes each from byte 8; eleven of them end at byte 96, where
  // the single-byte fields start. DecodeHeader lists them in the same order.
  const std::uint64_t words[] = {h.root_offset,     h.root_length,  h.metadata_offset,
                                 h.metadata_length, h.leaf_offset,  h.leaf_length,
                                 h.data_offset,     h.data_length,  h.addressed_tiles,
                                 h.tile_entries,    h.tile_contents};
  for (std::size_t i = 0; i < std::size(words); ++i) PutLittle(out.data() + 8 + 8 * i, words[i]);
  out[96] = std::byte{h.clustered ? std::uint8_t{1} : std::uint8_t{0}};
  out[97] = static_cast<std::byte>(h.internal_compression);
  out[98] = static_cast<std::byte>(h.tile_compression);
  out[99] = static_cast<std::byte>(h.tile_type);
  out[100] = std::byte{h.min_zoom};
  out[101] = std::byte{h.max_zoom};
  // Degrees times 10^7 in a signed 32-bit number: 180 becomes 1800000000, below the maximum of
  // 2147483647.
  PutLittle(out.data() + 102, h.min_lon_e7);
  PutLittle(out.data() + 106, h.min_lat_e7);
  PutLittle(out.data() + 110, h.max_lon_e7);
  PutLittle(out.data() + 114, h.max_lat_e7);
  out[118] = std::byte{h.center_zoom};
  PutLittle(out.data() + 119, h.center_lon_e7);
  PutLittle(out.data() + 123, h.center_lat_e7);
  return out;
}

// Checks the length, the magic and the version only; whether the sections lie inside the file is
// for the caller, as Archive's constructor does.
Header DecodeHeader(std::span<const std::byte> bytes) {
  if (bytes.size() < kHeaderBytes) Malformed("shorter than a PMTiles header");
  if (std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    Malformed("not a PMTiles archive (no \"PMTiles\" at the start)");
  }
  if (bytes[7] != std::byte{kVersion}) {
    Malformed("PMTiles version " + std::to_string(std::to_integer<int>(bytes[7])) + ", not 3");
  }
  Header h;
  std::uint64_t* words[] = {&h.root_offset,     &h.root_length,  &h.metadata_offset,
                            &h.metadata_length, &h.leaf_offset,  &h.leaf_length,
                            &h.data_offset,     &h.data_length,  &h.addressed_tiles,
                            &h.tile_entries,    &h.tile_contents};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    *words[i] = GetLittle<std::uint64_t>(bytes.data() + 8 + 8 * i);
  }
  // Any byte but 1 reads as not clustered.
  h.clustered = bytes[96] == std::byte{1};
  h.internal_compression = static_cast<Compression>(bytes[97]);
  h.tile_compression = static_cast<Compression>(bytes[98]);
  h.tile_type = static_cast<TileType>(bytes[99]);
  h.min_zoom = std::to_integer<std::uint8_t>(bytes[100]);
  h.max_zoom = std::to_integer<std::uint8_t>(bytes[101]);
  h.min_lon_e7 = GetLittle<std::int32_t>(bytes.data() + 102);
  h.min_lat_e7 = GetLittle<std::int32_t>(bytes.data() + 106);
  h.max_lon_e7 = GetLittle<std::int32_t>(bytes.data() + 110);
  h.max_lat_e7 = GetLittle<std::int32_t>(bytes.data() + 114);
  h.center_zoom = std::to_integer<std::uint8_t>(bytes[118]);
  h.center_lon_e7 = GetLittle<std::int32_t>(bytes.data() + 119);
  h.center_lat_e7 = GetLittle<std::int32_t>(bytes.data() + 123);
  return h;
}

// ---- Directories ----

std::vector<std::byte> EncodeDirectory(std::span<const Entry> entries) {
  std::vector<std::byte> out;
  out.reserve(entries.size() * 5 + 10);
  PutVarint(out, entries.size());
  std::uint64_t last_id = 0;
  for (const Entry& e : entries) {
    // Ids 5, 6 and 10 are written as 5, 1 and 4; the first is the id itself.
    PutVarint(out, e.tile_id - last_id);
    last_id = e.tile_id;
  }
  for (const Entry& e : entries) PutVarint(out, e.run_length);
  for (const Entry& e : entries) PutVarint(out, e.length);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // 0: right after the previous entry's bytes; else the offset + 1.
    const bool follows =
        i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length;
    PutVarint(out, follows ? 0 : entries[i].offset + 1);
  }
  return out;
}

std::vector<Entry> DecodeDirectory(std::span<const std::byte> bytes) {
  std::size_t pos = 0;
  const std::uint64_t count = GetVarint(bytes, pos);
  if (count == 0) Malformed("a directory of no entries");
  // Each entry takes at least four bytes, one a number.
  if (count > (bytes.size() - pos) / 4) Malformed("a directory shorter than its count of entries");
  // Allocated only after the count was held against the bytes that remain, so a damaged count
  // cannot ask for a huge vector.
  std::vector<Entry> entries(static_cast<std::size_t>(count));
  std::uint64_t last_id = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t delta = GetVarint(bytes, pos);
    // The first step may be 0, since 0 is a valid tile id; later a 0 would repeat an id.
    if (i > 0 && delta == 0) Malformed("a directory's tile ids are not ascending");
    if (delta > std::numeric_limits<std::uint64_t>::max() - last_id) {
      Malformed("a directory's tile id is past 64 bits");
    }
    last_id += delta;
    entries[i].tile_id = last_id;
  }
  const auto get32 = [&](const char* what) {
    const std::uint64_t value = GetVarint(bytes, pos);
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      Malformed(std::string("a directory's ") + what + " is past 32 bits");
    }
    return static_cast<std::uint32_t>(value);
  };
  // A run length of 0 is let through: it marks a pointer to a leaf directory.
  for (Entry& e : entries) e.run_length = get32("run length");
  for (Entry& e : entries) {
    e.length = get32("length");
    if (e.length == 0) Malformed("a directory entry of length 0");
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t value = GetVarint(bytes, pos);
    if (value != 0) {
      entries[i].offset = value - 1;
    } else if (i > 0) {
      // Entries are resolved in order, so the previous offset is already final here. An entry at
      // offset 100 with length 20 puts this one at 120.
      const Entry& previous = entries[i - 1];
      if (previous.offset > std::numeric_limits<std::uint64_t>::max() - previous.length) {
        Malformed("a directory's offset is past 64 bits");
      }
      entries[i].offset = previous.offset + previous.length;
    } else {
      Malformed("a directory's first offset follows no entry");
    }
  }
  if (pos != bytes.size()) Malformed("bytes after a directory's last entry");
  // A run covers ids up to the next entry's, no further.
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    // Equal is allowed, as the run then ends just before the next id. The last entry has no
    // neighbour; ReadDirectory holds its run to the directory's span.
    if (entries[i].run_length > entries[i + 1].tile_id - entries[i].tile_id) {
      Malformed("a run of tile id " + std::to_string(entries[i].tile_id) +
                " reaches the next entry's");
    }
  }
  return entries;
}

std::vector<std::byte> Gzip(std::span<const std::byte> bytes) {
  z_stream z{};
  // 15 window bits, + 16 for a gzip wrapper.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Failure("zlib cannot start compressing");
  }
  // deflateBound covers the worst case, so the one deflate call with Z_FINISH has room to end the
  // stream.
  std::vector<std::byte> out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  // Counted and released before the result is looked at, so that the throw leaves no zlib state
  // behind.
  const std::size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (result != Z_STREAM_END) throw Failure("zlib cannot compress a directory");
  out.resize(written);
  return out;
}

std::vector<std::byte> Gunzip(std::span<const std::byte> bytes, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw Failure("zlib cannot start inflating");
  // Frees zlib's state on every way out, including the throws below; declared only once
  // inflateInit2 has succeeded.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  if (bytes.size() > std::numeric_limits<uInt>::max()) Malformed("a compressed part is too long");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::vector<std::byte> out;
  int result = Z_OK;
  // Room for one byte past the limit tells a part that ends at it from one that goes on.
  const std::size_t room = limit < std::numeric_limits<std::size_t>::max() ? limit + 1 : limit;
  while (result != Z_STREAM_END) {
    const std::size_t have = out.size();
    // With a limit of 100 the room is 101: a part that ends at 100 bytes passes, one that fills
    // the last byte stops here or at the check after the loop.
    if (have > limit || have >= room) Malformed("a compressed part inflates past its limit");
    // Doubling, from 4 KiB, to the room, at most what one inflate call takes.
    const std::size_t grow = std::min<std::size_t>(
        {room - have, std::max<std::size_t>(4096, have), std::numeric_limits<uInt>::max()});
    out.resize(have + grow);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(grow);
    result = inflate(&z, Z_NO_FLUSH);
    // Cuts off what inflate did not fill, so out.size() is the count of real bytes when the next
    // turn starts.
    out.resize(have + (grow - std::min<std::size_t>(z.avail_out, grow)));
    // There was room for output, so no progress with no input left means the stream's end is
    // missing.
    if (result == Z_BUF_ERROR && z.avail_in == 0) Malformed("a compressed part is cut short");
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      Malformed("a compressed part is corrupt");
    }
  }
  if (out.size() > limit) Malformed("a compressed part inflates past its limit");
  // inflate stops at the end of the first gzip member, so a second one after it is refused too.
  if (z.avail_in != 0) Malformed("bytes after a compressed part");
  return out;
}

std::vector<std::byte> Decompress(Compression compression, std::span<const std::byte> bytes,
                                  std::size_t limit) {
  switch (compression) {
    case Compression::kNone:
      if (bytes.size() > limit) Malformed("a directory or metadata past its limit");
      return {bytes.begin(), bytes.end()};
    case Compression::kGzip:
      return Gunzip(bytes, limit);
    // Covers kUnknown and bytes that name no enumerator as well as Brotli and Zstandard.
    default:
      Malformed("directories compressed with " + std::string(CompressionName(compression)) +
                ", which Quilt does not read");
  }
}

Directories BuildDirectories(std::span<const Entry> entries, std::size_t max_root_bytes) {
  if (entries.empty()) throw Failure("an archive needs at least one tile");
  Directories out;
  // First tries without leaves: a small archive then needs a single directory read for a lookup.
  out.root = Gzip(EncodeDirectory(entries));
  if (out.root.size() <= max_root_bytes) return out;
  // Each turn doubles the leaves' size and so about halves the root. 10000 entries give 3 leaves
  // at 4096, 2 at 8192 and 1 at 16384, so the loop ends.
  for (std::size_t per_leaf = 4096;; per_leaf *= 2) {
    std::vector<Entry> root;
    // Drops the leaves of the attempt before, whose root was too big.
    out.leaves.clear();
    for (std::size_t first = 0; first < entries.size(); first += per_leaf) {
      const std::size_t n = std::min(per_leaf, entries.size() - first);
      const std::vector<std::byte> leaf = Gzip(EncodeDirectory(entries.subspan(first, n)));
      // The offset is the leaves' size before this one is appended, so it counts from the start of
      // the leaf section. The id is the leaf's first, as ReadLeaf expects, and the run length of 0
      // marks a pointer.
      root.push_back(Entry{entries[first].tile_id, out.leaves.size(),
                           static_cast<std::uint32_t>(leaf.size()), 0});
      out.leaves.insert(out.leaves.end(), leaf.begin(), leaf.end());
    }
    out.root = Gzip(EncodeDirectory(root));
    out.leaf_count = root.size();
    // A root of one entry cannot shrink by doubling, so it is returned whatever its size.
    if (out.root.size() <= max_root_bytes || root.size() == 1) return out;
  }
}

}  // namespace quilt::tool::pmtiles
