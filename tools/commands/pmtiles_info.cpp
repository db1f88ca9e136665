// quilt cache info and quilt cache verify of a PMTiles archive: its header,
// its tiles per z (the web's zoom numbering, as the archive has it) and
// what storing repeats once saved; every directory and tile checked.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cli/errors.h"
#include "cli/json.h"
#include "commands/commands.h"
#include "pmtiles/archive.h"
#include "remote/range_file.h"

namespace quilt::tool {
namespace {

// The totals Summarize adds up in one walk over the entries. An entry whose run covers 5 tiles
// adds 1 to entries and 5 to addressed, and adds to contents only if its offset wasn't met before.
struct ArchiveSummary {
  // Ordered by z, so both outputs list the levels upwards; a z without tiles has no key and gets
  // no row.
  std::map<std::uint32_t, std::uint64_t> tiles_per_z;
  std::uint64_t addressed = 0, entries = 0, contents = 0;
  std::uint64_t content_bytes = 0;  // the distinct contents' bytes
  std::uint64_t tile_bytes = 0;     // the bytes of every tile, each repeat counted
  std::size_t leaf_directories = 0;
};

// The tile id after an entry's run, saturating at the last id 64 bits hold.
std::uint64_t RunEnd(const pmtiles::Entry& e) {
  const std::uint64_t last = std::uint64_t(-1);
  // Compares before adding, as the unsigned sum would wrap. With tile_id at last - 2 and a run of
  // 5, last - 5 is below the id and the result is last; the plain sum would give 2.
  return e.tile_id > last - e.run_length ? last : e.tile_id + e.run_length;
}

ArchiveSummary Summarize(const pmtiles::Archive& archive) {
  ArchiveSummary s;
  // A run length of 0 marks an entry that points to a leaf directory instead of tiles; the
  // comparison adds 1 for each one in the root.
  for (const pmtiles::Entry& e : archive.root()) s.leaf_directories += e.run_length == 0;
  // Contents are told apart by offset alone: entries that share an offset count as one content,
  // with the length of the first one met.
  std::unordered_set<std::uint64_t> offsets;
  archive.ForEachEntry([&](const pmtiles::Entry& e) {
    ++s.entries;
    s.addressed += e.run_length;
    // Widened before the multiplication, so that the product is taken in 64 bits. A run of 4 over
    // 1000 bytes adds 4000 here and at most 1000 to content_bytes.
    s.tile_bytes += std::uint64_t{e.run_length} * e.length;
    if (offsets.insert(e.offset).second) {
      ++s.contents;
      s.content_bytes += e.length;
    }
    // A run may cross from one z into the next.
    std::uint64_t id = e.tile_id;
    // Each turn counts the part of the run within one z. Ids 1 to 4 are z 1 and z 2 starts at 5,
    // so a run of 4 from id 3 ends at 7 and adds 2 tiles to z 1 (3, 4), then 2 to z 2 (5, 6).
    const std::uint64_t end = RunEnd(e);
    while (id < end) {
      const std::optional<pmtiles::Zxy> tile = pmtiles::TileOfId(id);
      // An id beyond the deepest z has no tile; the rest of such a run is missing from
      // tiles_per_z, though addressed has counted it.
      if (!tile) break;
      // The deepest z has no next level whose first id could end it, so the largest id stands in.
      const std::uint64_t z_end =
          tile->z < pmtiles::kMaxZ ? pmtiles::FirstIdOfZoom(tile->z + 1) : std::uint64_t(-1);
      // Lies above id in every turn, so the loop gets on and ends.
      const std::uint64_t stop = std::min(end, z_end);
      s.tiles_per_z[tile->z] += stop - id;
      id = stop;
    }
    return true;
  });
  return s;
}

// A file read by offset, or a URL by ranges.
pmtiles::Archive OpenArchive(const std::string& path) {
  // A local path needs no reader of its own; only a URL goes through the callback below.
  if (!remote::IsUrl(path)) return pmtiles::Archive::OpenFile(path);
  // Shared with the lambda, which keeps the RangeFile alive after this function returns, for as
  // long as the archive holds its reader.
  const auto file = std::make_shared<const remote::RangeFile>(path);
  return pmtiles::Archive(
      [file](std::uint64_t offset, std::span<std::byte> out) {
        try {
          file->Read(offset, out);
          // A failed read leaves by an exception, so this reader never returns false.
          return true;
        } catch (const Failure& e) {
          // The archive's failure names the URL once, with the reader's reason.
          const std::string what = e.what();
          // Cuts off as many characters as the URL and a two-character separator take. The min
          // keeps substr from throwing std::out_of_range on a shorter message, which then becomes
          // empty.
          throw Failure(what.substr(std::min(what.size(), file->url().size() + 2)));
        }
      },
      file->size(), path);
}

// The header keeps degrees as whole ten-millionths: 135000000 is 13.5. The seven decimals printed
// therefore show every digit stored.
double Degrees(std::int32_t e7) { return e7 / 1e7; }

// Only numbers go in, so nothing needs escaping: 127 and 500 give {"offset": 127, "length": 500}.
std::string SectionJson(std::uint64_t offset, std::uint64_t length) {
  return "{\"offset\": " + std::to_string(offset) + ", \"length\": " + std::to_string(length) + "}";
}

}  // namespace

bool NamesPmtiles(const std::string& path) {
  if (!remote::IsUrl(path)) return pmtiles::IsPmtilesPath(path);
  // A URL by its first bytes; one that can't be read goes on as a compact
  // cache, whose open says why.
  try {
    // Asks for eight bytes only, so telling the format doesn't fetch the archive.
    return pmtiles::StartsPmtiles(remote::RangeFile::Head(path, 8));
  } catch (const Failure&) {
    return false;
  }
}

// Reads everything it reports, the entries and the metadata included, before it prints, so that a
// Failure on the way can't leave half a JSON object on stdout. Just the opening turns a Failure
// into JSON and status 1; a later one goes on to the caller.
int PmtilesInfo(const std::string& path, bool json) {
  // An optional, because the archive has to be built inside the try and used after it.
  std::optional<pmtiles::Archive> opened;
  try {
    opened.emplace(OpenArchive(path));
  } catch (const Failure& e) {
    if (!json) throw;
    std::printf("{\"path\": %s, \"error\": %s}\n", JsonString(path).c_str(),
                JsonString(e.what()).c_str());
    return 1;
  }
  const pmtiles::Archive& archive = *opened;
  const pmtiles::Header& h = archive.header();
  const ArchiveSummary s = Summarize(archive);
  const std::string metadata = archive.Metadata();
  // Ten tiles of 500 bytes that share one content give 5000 - 500 = 4500. It can't fall below zero
  // while each entry covers at least one tile, since tile_bytes then takes in every length that
  // content_bytes does.
  const std::uint64_t saved = s.tile_bytes - s.content_bytes;
  const std::string type(pmtiles::TileTypeName(h.tile_type));
  const std::string internal(pmtiles::CompressionName(h.internal_compression));
  const std::string tiles(pmtiles::CompressionName(h.tile_compression));
  if (json) {
    // "header_counts" repeats what the header claims, while "tiles", "entries" and "contents" are
    // what the walk found; the two may differ. The casts fit the 64-bit values to %llu, whatever
    // type std::uint64_t is on the platform.
    std::printf(
        "{\"path\": %s, \"format\": \"pmtiles\", \"version\": 3, \"file_size\": %llu, "
        "\"tile_type\": %s, \"tile_compression\": %s, \"internal_compression\": %s, "
        "\"clustered\": %s, \"root_directory\": %s, \"metadata\": %s, \"leaf_directories\": %s, "
        "\"tile_data\": %s, \"leaf_directory_count\": %zu, "
        "\"header_counts\": {\"addressed_tiles\": %llu, \"tile_entries\": %llu, "
        "\"tile_contents\": %llu}, \"tiles\": %llu, \"entries\": %llu, \"contents\": %llu, "
        "\"bytes_saved\": %llu, \"min_zoom\": %u, \"max_zoom\": %u, "
        "\"bounds\": [%.7f, %.7f, %.7f, %.7f], \"center\": [%.7f, %.7f, %u], \"zooms\": [",
        JsonString(path).c_str(), static_cast<unsigned long long>(archive.size()),
        JsonString(type).c_str(), JsonString(tiles).c_str(), JsonString(internal).c_str(),
        h.clustered ? "true" : "false", SectionJson(h.root_offset, h.root_length).c_str(),
        SectionJson(h.metadata_offset, h.metadata_length).c_str(),
        SectionJson(h.leaf_offset, h.leaf_length).c_str(),
        SectionJson(h.data_offset, h.data_length).c_str(), s.leaf_directories,
        static_cast<unsigned long long>(h.addressed_tiles),
        static_cast<unsigned long long>(h.tile_entries),
        static_cast<unsigned long long>(h.tile_contents),
        static_cast<unsigned long long>(s.addressed), static_cast<unsigned long long>(s.entries),
        static_cast<unsigned long long>(s.contents), static_cast<unsigned long long>(saved),
        h.min_zoom, h.max_zoom, Degrees(h.min_lon_e7), Degrees(h.min_lat_e7), Degrees(h.max_lon_e7),
        Degrees(h.max_lat_e7), Degrees(h.center_lon_e7), Degrees(h.center_lat_e7), h.center_zoom);
    // Empty before the first object only, so an archive without tiles still prints a valid empty
    // list.
    const char* separator = "";
    for (const auto& [z, n] : s.tiles_per_z) {
      std::printf("%s{\"z\": %u, \"tiles\": %llu}", separator, z,
                  static_cast<unsigned long long>(n));
      separator = ", ";
    }
    // The metadata goes in as an escaped string rather than as nested JSON, so text that doesn't
    // parse can't break the object around it.
    std::printf("], \"metadata_text\": %s}\n", JsonString(metadata).c_str());
    return 0;
  }
  std::printf("%s: %llu bytes, PMTiles v3, %s tiles (compression %s), directories %s, %s\n",
              path.c_str(), static_cast<unsigned long long>(archive.size()), type.c_str(),
              tiles.c_str(), internal.c_str(), h.clustered ? "clustered" : "not clustered");
  std::printf(
      "sections (offset, bytes): root directory %llu, %llu; metadata %llu, %llu; "
      "leaf directories %llu, %llu; tile data %llu, %llu\n",
      static_cast<unsigned long long>(h.root_offset),
      static_cast<unsigned long long>(h.root_length),
      static_cast<unsigned long long>(h.metadata_offset),
      static_cast<unsigned long long>(h.metadata_length),
      static_cast<unsigned long long>(h.leaf_offset),
      static_cast<unsigned long long>(h.leaf_length),
      static_cast<unsigned long long>(h.data_offset),
      static_cast<unsigned long long>(h.data_length));
  std::printf("tiles: %llu, in %llu entries, %llu distinct contents, %zu leaf directories\n",
              static_cast<unsigned long long>(s.addressed),
              static_cast<unsigned long long>(s.entries),
              static_cast<unsigned long long>(s.contents), s.leaf_directories);
  std::printf("header counts: %llu tiles, %llu entries, %llu contents\n",
              static_cast<unsigned long long>(h.addressed_tiles),
              static_cast<unsigned long long>(h.tile_entries),
              static_cast<unsigned long long>(h.tile_contents));
  std::printf("storing repeats once saved %llu bytes (%llu bytes of tiles in %llu)\n",
              static_cast<unsigned long long>(saved), static_cast<unsigned long long>(s.tile_bytes),
              static_cast<unsigned long long>(s.content_bytes));
  std::printf(
      "z %u-%u; bounds (west, south, east, north) %.7f, %.7f, %.7f, %.7f; center %.7f, %.7f at "
      "z %u\n",
      h.min_zoom, h.max_zoom, Degrees(h.min_lon_e7), Degrees(h.min_lat_e7), Degrees(h.max_lon_e7),
      Degrees(h.max_lat_e7), Degrees(h.center_lon_e7), Degrees(h.center_lat_e7), h.center_zoom);
  std::printf("%-5s %12s\n", "z", "tiles");
  for (const auto& [z, n] : s.tiles_per_z) {
    std::printf("%-5u %12llu\n", z, static_cast<unsigned long long>(n));
  }
  std::printf("metadata: %s\n", metadata.c_str());
  return 0;
}

namespace {

// The checks of quilt cache verify, each fault one line.
class Verifier {
 public:
  explicit Verifier(const pmtiles::Archive& archive) : archive_(archive) {}

  // To be called once, before Report, as the totals only grow. The walk must come before the
  // counts, which compare the header with the tiles_, entries_ and offsets_ it fills. A fault is
  // printed and counted, and the checks go on.
  void Run() {
    const pmtiles::Header& h = archive_.header();
    if (h.root_offset + h.root_length > pmtiles::kRootRegionBytes) {
      Bad("the root directory ends past the first " + std::to_string(pmtiles::kRootRegionBytes) +
          " bytes");
    }
    try {
      // The text is dropped: what counts is whether it can be read.
      archive_.Metadata();
    } catch (const Failure& e) {
      Bad(e.what());
    }
    // The root is a directory too, so an archive without leaves reports 1.
    ++directories_;
    // Nothing follows the root, so its last entry is bounded by the largest id alone.
    Directory(archive_.root(), std::uint64_t(-1), 0);
    const auto count = [&](const char* what, std::uint64_t header, std::uint64_t found) {
      // A header count of 0 means unknown in PMTiles, so it is not compared.
      if (header != 0 && header != found) {
        Bad(std::string("the header counts ") + std::to_string(header) + " " + what +
            ", the directories " + std::to_string(found));
      }
    };
    count("tiles", h.addressed_tiles, tiles_);
    count("tile entries", h.tile_entries, entries_);
    count("tile contents", h.tile_contents, offsets_.size());
  }

  int Report() const {
    std::printf("%s: %llu directories, %llu tiles in %llu entries, %llu bad\n",
                archive_.name().c_str(), static_cast<unsigned long long>(directories_),
                static_cast<unsigned long long>(tiles_), static_cast<unsigned long long>(entries_),
                static_cast<unsigned long long>(bad_));
    return bad_ == 0 ? 0 : 1;
  }

 private:
  void Bad(std::string what) {
    // The reader's messages start with the archive's name, which the last line gives.
    const std::string prefix = archive_.name() + ": ";
    // Removes every occurrence, as nested messages may repeat the name. Each erase shortens the
    // text and the prefix holds at least ": ", so the loop ends.
    for (std::size_t at; (at = what.find(prefix)) != std::string::npos;)
      what.erase(at, prefix.size());
    ++bad_;
    std::printf("bad: %s\n", what.c_str());
  }

  // Goes depth first, in the order of the entries, which the clustered check in Tile relies on.
  // end_id is the first id after this directory's range and depth is 0 for the root.
  void Directory(const std::vector<pmtiles::Entry>& entries, std::uint64_t end_id, int depth) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const pmtiles::Entry& e = entries[i];
      // Where this entry's range must end: with entries at ids 0 and 100 and an end_id of 500, the
      // first gets 100 and the second 500.
      const std::uint64_t next = i + 1 < entries.size() ? entries[i + 1].tile_id : end_id;
      if (e.run_length == 0) {
        ++directories_;
        // Also ends the recursion when a leaf points back to itself or to one above it.
        if (depth == pmtiles::kMaxLeafDepth) {
          Bad("leaf directory at " + std::to_string(e.offset) + ": nested deeper than " +
              std::to_string(pmtiles::kMaxLeafDepth));
          continue;
        }
        try {
          // Faults further down are caught at their own level, so a Failure here concerns this
          // leaf alone; its neighbours are still checked.
          Directory(archive_.ReadLeaf(e, next), next, depth + 1);
        } catch (const Failure& fault) {
          Bad(fault.what());
        }
        continue;
      }
      Tile(e);
    }
  }

  void Tile(const pmtiles::Entry& e) {
    ++entries_;
    tiles_ += e.run_length;
    const std::string where = "tile id " + std::to_string(e.tile_id);
    // RunEnd is one past the run, so this looks at its last tile. Ids grow with z, so if that one
    // exists the whole run does.
    if (!pmtiles::TileOfId(RunEnd(e) - 1)) Bad(where + ": its run reaches past z 31");
    const pmtiles::Header& h = archive_.header();
    // Clustered: each new content right after the ones before, a repeat before them.
    if (h.clustered && e.offset > data_end_) Bad(where + ": out of tile-id order");
    // The furthest end met so far. Contents at 0 (100 bytes) and 100 (50 bytes) make it 150: a
    // repeat at 0 then passes, while an offset of 200 leaves a gap and is reported. The max keeps
    // a repeat from moving it back.
    data_end_ = std::max(data_end_, e.offset + e.length);
    if (!offsets_.insert(e.offset).second) return;  // a repeat, read the first time
    std::vector<std::byte> bytes;
    try {
      bytes = archive_.ReadTile(e);
    } catch (const Failure& fault) {
      Bad(where + ": " + fault.what());
      return;
    }
    // The signature shows only in bytes stored as they are, and only these three raster types are
    // compared; other tiles just have to be readable.
    const bool plain = h.tile_compression == pmtiles::Compression::kNone ||
                       h.tile_compression == pmtiles::Compression::kUnknown;
    const bool raster = h.tile_type == pmtiles::TileType::kPng ||
                        h.tile_type == pmtiles::TileType::kJpeg ||
                        h.tile_type == pmtiles::TileType::kWebp;
    if (plain && raster && pmtiles::TypeOfTile(bytes) != h.tile_type) {
      Bad(where + " at " + std::to_string(e.offset) + ", " + std::to_string(e.length) +
          " bytes: starts with no " + std::string(pmtiles::TileTypeName(h.tile_type)) +
          " signature");
    }
  }

  // Not owned: the archive must outlive the Verifier.
  const pmtiles::Archive& archive_;
  // Filled before the content is read, so one that fails to read still counts as a content and is
  // reported once.
  std::unordered_set<std::uint64_t> offsets_;
  std::uint64_t data_end_ = 0;
  std::uint64_t directories_ = 0, entries_ = 0, tiles_ = 0, bad_ = 0;
};

}  // namespace

// An archive that can't be opened leaves as a Failure, without a report; faults found after that
// make the result 1.
int PmtilesVerify(const std::string& path) {
  const pmtiles::Archive archive = OpenArchive(path);
  Verifier verifier(archive);
  verifier.Run();
  return verifier.Report();
}

}  // namespace quilt::tool
