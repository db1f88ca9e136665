#include "pmtiles/writer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "cli/errors.h"
#include "core/temporary_name.h"

namespace quilt::tool::pmtiles {
namespace {

// A hidden name of the platform's temporaries beside `path`, so that one a
// dead process left is known for what it is.
std::string TemporaryBeside(const std::string& path) {
  static std::atomic<std::uint32_t> serial{0};
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  return folder + core::TemporaryFileName(static_cast<std::uint32_t>(::getpid()), serial++);
}

}  // namespace

ArchiveWriter::ArchiveWriter(std::string path)
    : path_(std::move(path)), data_path_(TemporaryBeside(path_)), partial_(TemporaryBeside(path_)) {
  data_ = platform::CreateExclusive(data_path_);
  if (!data_.IsOpen()) {
    throw Failure(data_path_ + ": cannot create the temporary file: " + std::strerror(errno));
  }
}

ArchiveWriter::~ArchiveWriter() {
  data_.Close();
  platform::RemoveFile(data_path_);
  if (!committed_) platform::RemoveFile(partial_);
}

bool ArchiveWriter::SameBytes(std::uint64_t offset, std::span<const std::byte> bytes) {
  scratch_.resize(bytes.size());
  if (!data_.ReadAt(scratch_.data(), scratch_.size(), static_cast<std::int64_t>(offset))) {
    throw Failure(data_path_ + ": cannot read back a tile");
  }
  return std::memcmp(scratch_.data(), bytes.data(), bytes.size()) == 0;
}

void ArchiveWriter::AddTile(std::uint64_t id, std::span<const std::byte> bytes) {
  if (!entries_.empty() && id <= entries_.back().tile_id + entries_.back().run_length - 1) {
    throw Failure(path_ + ": tiles out of tile-id order");
  }
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw Failure(path_ + ": a tile of " + std::to_string(bytes.size()) + " bytes");
  }
  const auto length = static_cast<std::uint32_t>(bytes.size());
  ++totals_.addressed;
  totals_.bytes_saved += length;
  if (!entries_.empty()) {
    Entry& last = entries_.back();
    if (id == last.tile_id + last.run_length &&
        last.run_length < std::numeric_limits<std::uint32_t>::max() &&
        previous_.size() == bytes.size() &&
        std::memcmp(previous_.data(), bytes.data(), bytes.size()) == 0) {
      ++last.run_length;
      return;
    }
  }
  previous_.assign(bytes.begin(), bytes.end());
  if (const std::optional<std::uint64_t> earlier =
          stored_.Find(bytes, [&](std::uint64_t offset) { return SameBytes(offset, bytes); })) {
    entries_.push_back(Entry{id, *earlier, length, 1});
    return;
  }
  if (!data_.WriteAll(bytes)) {
    throw Failure(data_path_ + ": cannot write: " + std::strerror(errno));
  }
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
  h.metadata_offset = h.root_offset + h.root_length;
  h.metadata_length = metadata.size();
  h.leaf_offset = h.metadata_offset + h.metadata_length;
  h.leaf_length = directories.leaves.size();
  h.data_offset = h.leaf_offset + h.leaf_length;
  h.data_length = data_size_;
  h.addressed_tiles = totals_.addressed;
  h.tile_entries = entries_.size();
  h.tile_contents = totals_.contents;
  h.clustered = true;
  h.internal_compression = Compression::kGzip;
  h.tile_compression = Compression::kNone;

  platform::File out = platform::CreateExclusive(partial_);
  if (!out.IsOpen()) {
    throw Failure(partial_ + ": cannot create the temporary file: " + std::strerror(errno));
  }
  const auto header = EncodeHeader(h);
  const auto fail = [&] { throw Failure(partial_ + ": cannot write: " + std::strerror(errno)); };
  if (!out.WriteAll(header.data(), header.size()) || !out.WriteAll(directories.root) ||
      !out.WriteAll(metadata) || !out.WriteAll(directories.leaves)) {
    fail();
  }
  if (data_size_ > 0 && platform::CopyBytes(data_, 0, out, static_cast<std::int64_t>(data_size_)) !=
                            platform::Copied::kAll) {
    fail();
  }
  if (!out.Sync()) fail();
  out.Close();
  if (std::rename(partial_.c_str(), path_.c_str()) != 0) {
    throw Failure(path_ + ": cannot rename the finished file into place: " + std::strerror(errno));
  }
  committed_ = true;
  platform::SyncFolderOf(path_);

  totals_.entries = entries_.size();
  totals_.data_bytes = data_size_;
  totals_.bytes_saved -= data_size_;
  totals_.leaf_directories = directories.leaf_count;
  return totals_;
}

}  // namespace quilt::tool::pmtiles
