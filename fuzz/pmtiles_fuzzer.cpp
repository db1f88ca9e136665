// Opens a PMTiles archive made of arbitrary bytes, held in memory, and reads
// its metadata and tiles as import and a server would. Malformed input may
// only throw Failure; whatever reads must lie inside the input, every tile
// listed must be found again by its id with the same bytes, and a small
// archive written again from those tiles must read back the same. The raw
// bytes also go through the directory codec, which must round-trip what
// it accepts.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "pmtiles/archive.h"
#include "pmtiles/codec.h"
#include "pmtiles/writer.h"
#include "support/scratch.h"

namespace {

using quilt::tool::Failure;
namespace pm = quilt::tool::pmtiles;

// Enough tiles to cross a leaf, few enough that a run of billions stays
// quick; each look-up inflates a leaf again.
constexpr std::size_t kMaxTiles = 256;
constexpr std::size_t kMaxLookedUpByZxy = 32;
constexpr std::size_t kMaxRewritten = 200;

void CheckDirectoryCodec(std::span<const std::byte> bytes) {
  try {
    const std::vector<pm::Entry> entries = pm::DecodeDirectory(bytes);
    if (pm::DecodeDirectory(pm::EncodeDirectory(entries)) != entries) std::abort();
  } catch (const Failure&) {
  }
}

void CheckArchive(std::span<const std::byte> input) {
  std::size_t reads = 0;
  const pm::ReadAt read = [&](std::uint64_t offset, std::span<std::byte> out) {
    // The reader checks offsets before it asks: a read outside is a bug.
    if (offset > input.size() || out.size() > input.size() - offset) std::abort();
    std::memcpy(out.data(), input.data() + offset, out.size());
    ++reads;
    return true;
  };
  std::vector<std::pair<std::uint64_t, std::vector<std::byte>>> tiles;
  std::string metadata;
  try {
    const pm::Archive archive(read, input.size(), "input");
    try {
      metadata = archive.Metadata();
    } catch (const Failure&) {
    }
    archive.ForEachTile([&](std::uint64_t id, const pm::Entry& e) {
      std::vector<std::byte> bytes = archive.ReadTile(e);
      const pm::Header& h = archive.header();
      if (bytes.size() != e.length ||
          std::memcmp(bytes.data(), input.data() + h.data_offset + e.offset, bytes.size()) != 0) {
        std::abort();
      }
      if (archive.LookupId(id) != bytes) std::abort();
      const std::optional<pm::Zxy> tile = pm::TileOfId(id);
      if (tile && tiles.size() < kMaxLookedUpByZxy && archive.Lookup(*tile) != bytes) {
        std::abort();
      }
      tiles.emplace_back(id, std::move(bytes));
      return tiles.size() < kMaxTiles;
    });
  } catch (const Failure&) {
    return;
  }
  if (tiles.empty() || tiles.size() > kMaxRewritten) return;

  const quilt::testing::ScratchDir work("quilt-fuzz", quilt::testing::ScratchDir::Where::kMemory);
  const std::string path = work / "again.pmtiles";
  {
    pm::ArchiveWriter writer(path);
    for (const auto& [id, bytes] : tiles) writer.AddTile(id, bytes);
    writer.Commit(pm::Header{}, metadata);
  }
  const pm::Archive again = pm::Archive::OpenFile(path);
  std::size_t i = 0;
  again.ForEachTile([&](std::uint64_t id, const pm::Entry& e) {
    if (i >= tiles.size() || tiles[i].first != id || again.ReadTile(e) != tiles[i].second) {
      std::abort();
    }
    ++i;
    return true;
  });
  if (i != tiles.size() || again.Metadata() != metadata) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  CheckDirectoryCodec(input);
  CheckArchive(input);
  return 0;
}
