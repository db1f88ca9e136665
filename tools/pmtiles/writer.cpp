/*
 * Streams tiles into a temporary file and turns it into a finished archive by a rename. The
 * constructor fills the first 16 KiB, so AddTile can append content before the directory sizes are
 * known. AddTile gathers the entries, and Commit builds the directories from them, goes back to
 * fill the front and renames. Offsets in entries and in the repeat finder count from the start of
 * the tile data, not of the file. Unless Commit gets past its rename, the destructor removes the
 * temporary.
 */
#include "pmtiles/writer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "cli/errors.h"
#include "core/temporary_name.h"

namespace quilt::tool::pmtiles {
namespace {

// A hidden name of the platform's temporaries beside `path`, so that one a
// dead process left is known for what it is.
std::string TemporaryBeside(const std::string& path) {
  static std::atomic<std::uint32_t> serial{0};
  const std::size_t slash = path.find_last_of('/');
  // Staying in the archive's own folder keeps the final rename within one file system:
  // "a/b.pmtiles" gives "a/", a bare name "./".
  const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  return folder + core::TemporaryFileName(static_cast<std::uint32_t>(::getpid()), serial++);
}

}  // namespace

ArchiveWriter::ArchiveWriter(std::string path)
    : path_(std::move(path)), partial_(TemporaryBeside(path_)) {
  out_ = platform::CreateExclusive(partial_);
  if (!out_.IsOpen()) {
    throw Failure(partial_ + ": cannot create the temporary file: " + std::strerror(errno));
  }
  // Zeros, not a hole, so that every system reads the unused rest the same.
  const std::vector<std::byte> reserved(kRootRegionBytes);
  if (!out_.WriteAll(reserved)) {
    throw Failure(partial_ + ": cannot write: " + std::strerror(errno));
  }
}

ArchiveWriter::~ArchiveWriter() {
  out_.Close();
  if (!committed_) platform::RemoveFile(partial_);
}

// AddTile goes on appending after this read, so ReadAt must leave the write position at the end of
// the data.
bool ArchiveWriter::SameBytes(std::uint64_t offset, std::span<const std::byte> bytes) {
  scratch_.resize(bytes.size());
  if (!out_.ReadAt(scratch_.data(), scratch_.size(),
                   static_cast<std::int64_t>(kRootRegionBytes + offset))) {
    throw Failure(partial_ + ": cannot read back a tile");
  }
  return std::memcmp(scratch_.data(), bytes.data(), bytes.size()) == 0;
}

void ArchiveWriter::AddTile(std::uint64_t id, std::span<const std::byte> bytes) {
  // An entry with id 5 and run length 3 covers 5 to 7, so 7 is refused and 8 accepted.
  if (!entries_.empty() && id <= entries_.back().tile_id + entries_.back().run_length - 1) {
    throw Failure(path_ + ": tiles out of tile-id order");
  }
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw Failure(path_ + ": a tile of " + std::to_string(bytes.size()) + " bytes");
  }
  const auto length = static_cast<std::uint32_t>(bytes.size());
  ++totals_.addressed;
  // Until Commit subtracts the stored size, this sums the bytes of all tiles, repeats included.
  totals_.bytes_saved += length;
  if (!entries_.empty()) {
    Entry& last = entries_.back();
    // A run needs the very next id as well as equal bytes. The cap keeps the 32-bit run length
    // from wrapping to 0, which would mark a leaf directory.
    if (id == last.tile_id + last.run_length &&
        last.run_length < std::numeric_limits<std::uint32_t>::max() &&
        previous_.size() == bytes.size() &&
        std::memcmp(previous_.data(), bytes.data(), bytes.size()) == 0) {
      ++last.run_length;
      return;
    }
  }
  // Kept for repeats of older tiles too, so that an equal tile right after one extends its new
  // entry.
  previous_.assign(bytes.begin(), bytes.end());
  if (const std::optional<std::uint64_t> earlier =
          stored_.Find(bytes, [&](std::uint64_t offset) { return SameBytes(offset, bytes); })) {
    entries_.push_back(Entry{id, *earlier, length, 1});
    return;
  }
  if (!out_.WriteAll(bytes)) {
    throw Failure(partial_ + ": cannot write: " + std::strerror(errno));
  }
  // Added only once written, since a later match is confirmed by reading the file at this offset.
  stored_.Add(bytes, data_size_);
  entries_.push_back(Entry{id, data_size_, length, 1});
  data_size_ += length;
  ++totals_.contents;
}

ArchiveWriter::Totals ArchiveWriter::Commit(const Header& fields, std::string_view metadata_json) {
  if (entries_.empty()) throw Failure(path_ + ": no tiles to write");
  const Directories directories = BuildDirectories(entries_);
  const std::vector<std::byte> metadata = Gzip(std::span<const std::byte>(
      reinterpret_cast<const std::byte*>(metadata_json.data()), metadata_json.size()));

  Header h = fields;
  h.root_offset = kHeaderBytes;
  h.root_length = directories.root.size();
  h.data_offset = kRootRegionBytes;
  h.data_length = data_size_;
  h.leaf_offset = h.data_offset + h.data_length;
  h.leaf_length = directories.leaves.size();
  // Header, root and metadata may fill the region exactly: with a root of 10,000 bytes, 6,257
  // bytes of metadata still fit and 6,258 go after the leaves.
  const bool metadata_in_front =
      h.root_offset + h.root_length + metadata.size() <= kRootRegionBytes;
  h.metadata_offset =
      metadata_in_front ? h.root_offset + h.root_length : h.leaf_offset + h.leaf_length;
  h.metadata_length = metadata.size();
  h.addressed_tiles = totals_.addressed;
  h.tile_entries = entries_.size();
  h.tile_contents = totals_.contents;
  // Clustered: the tile data lie in tile-id order, each content first
  // written where it is first used; where the sections lie doesn't matter.
  h.clustered = true;
  h.internal_compression = Compression::kGzip;
  h.tile_compression = Compression::kNone;

  const auto header = EncodeHeader(h);
  const auto fail = [&] { throw Failure(partial_ + ": cannot write: " + std::strerror(errno)); };
  // The write order has to match the offsets set above: the file still stands at the end of the
  // tile data, so leaves come first, and the seek follows whatever goes behind them.
  if (!out_.WriteAll(directories.leaves) || (!metadata_in_front && !out_.WriteAll(metadata)) ||
      !out_.Seek(0) || !out_.WriteAll(header.data(), header.size()) ||
      !out_.WriteAll(directories.root) || (metadata_in_front && !out_.WriteAll(metadata))) {
    fail();
  }
  // Synced before the rename, so the archive's name doesn't come to stand for data that haven't
  // reached the disk.
  if (!out_.Sync()) fail();
  out_.Close();
  if (std::rename(partial_.c_str(), path_.c_str()) != 0) {
    throw Failure(path_ + ": cannot rename the finished file into place: " + std::strerror(errno));
  }
  committed_ = true;
  platform::SyncFolderOf(path_);

  totals_.entries = entries_.size();
  totals_.data_bytes = data_size_;
  // Three equal tiles of 100 bytes make 300 less the 100 stored, so 200 saved.
  totals_.bytes_saved -= data_size_;
  totals_.leaf_directories = directories.leaf_count;
  return totals_;
}

}  // namespace quilt::tool::pmtiles
