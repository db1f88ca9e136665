/*
 * Writes compact caches so that the output's name only ever gets a whole file: tiles go to a
 * partial file behind an open header, the index follows, the header is rewritten to point at it,
 * and a rename puts the file in place. WriteCache does this in one call from open caches, while
 * FileCacheWriter is driven tile by tile, with ReadTile, then Keep if the tile is wanted, and
 * Finish once at the end. Both track the offset where the next tile lands and give entries with
 * equal bytes one copy when dedup is on. Their failure paths close and remove the partial file
 * before the Failure is thrown.
 */
#include "cachefile/cache_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>

#include "cli/errors.h"
#include "core/cache_index.h"
#include "core/repeat_finder.h"
#include "core/store_walk.h"
#include "platform/file.h"

namespace quilt::tool {

namespace {

// The partial file beside the output, held without sharing while written.
platform::File CreatePartial(const std::string& partial) {
  platform::File file = platform::CreateExclusive(partial);
  if (!file.IsOpen()) {
    // errno still belongs to CreateExclusive here; KindAt below may change it, so this test has to
    // come first.
    if (errno == ENOENT) throw Failure(partial + ": cannot create the file (no such folder)");
    const platform::PathKind kind = platform::KindAt(partial);
    if (kind != platform::PathKind::kNothing && kind != platform::PathKind::kPlainFile) {
      throw Failure(partial + ": " + platform::RefusedBecause(kind) + "; remove it");
    }
    throw Failure(partial + ": cannot create the file (held by another opener?)");
  }
  return file;
}

// Index offset 0 until the end: a write that stops part-way is refused by
// every reader.
bool WriteOpenHeader(platform::File& file) {
  std::array<std::byte, core::kCacheHeaderBytes> header;
  core::EncodeCacheHeader(header.data(), 0);
  return file.WriteAll(header);
}

// Tiles and index reach the medium before the header points at the index.
bool WriteIndexAndHeader(platform::File& file, std::int64_t end, std::size_t count,
                         const std::function<core::CacheEntry(std::size_t)>& entry_at) {
  std::array<std::byte, core::kCacheHeaderBytes> header;
  core::EncodeCacheHeader(header.data(), end);
  const bool index_written = core::WriteCacheIndex(
      [&file](const std::byte* data, std::size_t size) { return file.WriteAll(data, size); },
      static_cast<std::int32_t>(count), entry_at);
  // Each step runs only if the one before it succeeded. The first Sync keeps the header from
  // pointing at an index that isn't on the medium yet; the second makes the header last before the
  // caller renames the file.
  return index_written && file.Sync() && file.Seek(0) && file.WriteAll(header) && file.Sync();
}

// The output's words for a write that failed: the output, not an input, is
// at fault (a full disk, a quota).
std::string WriteFailure(const std::string& what) {
  // Saved first, as building the strings may change errno. Callers pass the result into their fail
  // function, so the text is made before closing and removing the file can overwrite the cause.
  const int error = errno;
  return "cannot write " + what + ": " +
         (error == ENOSPC ? "no space left on device" : std::strerror(error));
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  // Not stat's st_ino, which Windows leaves 0 for every file.
  std::error_code error;
  // A path that doesn't exist sets `error` or compares unequal, and gives false rather than an
  // exception.
  return std::filesystem::equivalent(a, b, error) && !error;
}

// Copies in one order and indexes in another: index[i] always belongs to tiles[i]. With key 9 at
// input offset 700 and key 5 at offset 100, the tile of key 5 is copied first, yet key 9 stays
// first in the index. The caller's order of `tiles` is thus the order of the index.
WrittenCache WriteCache(const std::string& out, std::vector<CacheFile>& inputs,
                        std::span<const CacheTile> tiles, bool dedup) {
  // Tiles are copied input by input in file order, so each input is read
  // front to back.
  std::vector<std::size_t> copy_order(tiles.size());
  std::iota(copy_order.begin(), copy_order.end(), std::size_t{0});
  std::sort(copy_order.begin(), copy_order.end(), [&](std::size_t x, std::size_t y) {
    return std::tie(tiles[x].input, tiles[x].entry.Offset) <
           std::tie(tiles[y].input, tiles[y].entry.Offset);
  });

  // An output that is there stays held, without sharing, until it is
  // replaced; through a symbolic link, the file it names is replaced.
  platform::File held;
  std::string target = out;
  if (platform::FileExists(out)) {
    // An input already holds its file without sharing, so a second exclusive open of the same file
    // would be refused by our own hold.
    const bool is_input = std::any_of(inputs.begin(), inputs.end(),
                                      [&](const CacheFile& in) { return SameFile(in.path, out); });
    if (!is_input) {
      held = platform::OpenExclusive(out, platform::Access::kRead);
      if (!held.IsOpen())
        throw Failure(out + ": cannot replace the file (held by another opener?)");
    }
    if (!platform::ResolveLink(out, target)) throw Failure(out + ": cannot resolve the link");
  }
  // Built from the resolved target, so the rename stays within one folder and replaces the file a
  // link names, not the link.
  const std::string partial = target + ".partial";
  platform::File file = CreatePartial(partial);
  // Returns the Failure for the caller to throw. Closing comes before unlink because Windows
  // doesn't delete a file held open without delete sharing.
  const auto fail = [&](const std::string& what) {
    file.Close();
    ::unlink(partial.c_str());
    return Failure(out + ": " + what);
  };
  const auto write_failed = [&](const core::CacheEntry& entry) {
    return fail(WriteFailure(EntryLabel(entry)));
  };
  if (!WriteOpenHeader(file)) throw fail("cannot write");

  WrittenCache written;
  std::vector<core::CacheEntry> index(tiles.size());
  // Where each input's copy went: (input, offset, size) to the output offset.
  std::map<std::tuple<std::size_t, std::int64_t, std::int32_t>, std::int64_t> copied;
  core::RepeatFinder stored;
  std::vector<std::byte> bytes, earlier;
  // The output offset of the next new tile; it moves only when bytes are written, and at the end
  // it is the index offset.
  std::int64_t end = core::kCacheHeaderBytes;
  for (const std::size_t i : copy_order) {
    const CacheTile& t = tiles[i];
    CacheFile& input = inputs[t.input];
    const auto place = std::make_tuple(t.input, t.entry.Offset, t.entry.Size);
    // Enters `end` as a provisional place for this tile. If the same offset and size of this input
    // came before, nothing is inserted and `at` is the earlier entry. Three entries sharing a
    // 500-byte tile write 500 bytes and count 1000 as saved.
    const auto [at, first] = copied.emplace(place, end);
    if (!first) {
      index[i] = core::CacheEntry{t.entry.Key, at->second, t.entry.Size};
      written.bytes_saved += t.entry.Size;
      continue;
    }
    if (dedup) {
      if (!ReadEntry(input, t.entry, bytes)) {
        throw fail("cannot read " + EntryLabel(t.entry) + " from " + input.path);
      }
      // A candidate counts only once its bytes, read back from the partial file, equal the tile's,
      // so equal hashes alone would never merge two tiles.
      const std::optional<std::uint64_t> same = stored.Find(bytes, [&](std::uint64_t offset) {
        earlier.resize(bytes.size());
        if (!file.ReadAt(earlier.data(), earlier.size(), static_cast<std::int64_t>(offset))) {
          throw fail("cannot read back a tile");
        }
        return earlier == bytes;
      });
      if (same) {
        // Corrects the provisional offset; otherwise later entries of this input with the same
        // place would point at `end`, where some other tile will lie.
        at->second = static_cast<std::int64_t>(*same);
        index[i] = core::CacheEntry{t.entry.Key, at->second, t.entry.Size};
        written.bytes_saved += t.entry.Size;
        continue;
      }
      if (!file.WriteAll(bytes)) throw write_failed(t.entry);
      stored.Add(bytes, static_cast<std::uint64_t>(end));
    } else {
      // Without dedup the tile needn't be looked at, so it goes from file to file. Only
      // kWriteFailed blames the output; any other shortfall blames the input.
      const platform::Copied result =
          platform::CopyBytes(input.file, t.entry.Offset, file, t.entry.Size);
      if (result == platform::Copied::kWriteFailed) throw write_failed(t.entry);
      if (result != platform::Copied::kAll) {
        throw fail("cannot copy " + EntryLabel(t.entry) + " from " + input.path);
      }
    }
    // With `end` at 1000 and a tile of 300 bytes, the entry gets offset 1000 and the next new tile
    // goes to 1300.
    index[i] = core::CacheEntry{t.entry.Key, end, t.entry.Size};
    end += t.entry.Size;
  }
  if (!WriteIndexAndHeader(file, end, index.size(), [&index](std::size_t i) { return index[i]; }))
    throw fail("cannot write");
  file.Close();
#if defined(_WIN32)
  // Windows replaces no file that is open without delete sharing.
  held.Close();
  for (CacheFile& input : inputs) input.file.Close();
#endif
  std::error_code renamed;
  std::filesystem::rename(partial, target, renamed);  // replaces the output, on Windows too
  if (renamed) throw fail("cannot rename the new cache into place");
  platform::SyncFolderOf(target);
  written.bytes = end + core::IndexBytes(static_cast<std::int64_t>(index.size()));
  return written;
}

namespace {
// Tiles gathered before a write: few writes, and little memory.
constexpr std::size_t kBufferBytes = std::size_t{4} << 20;
constexpr std::int64_t kOffsetLimit = std::int64_t{1} << 57;
// The size's 31 bits are split 24 and 7, filling both words: 40 + 24 and 57 + 7 bits. Pack and
// Unpack must agree on these widths.
constexpr std::uint64_t kKeyBits = 40, kLowSizeBits = 64 - kKeyBits, kOffsetBits = 57;
}  // namespace

// Needs a key in 0..2^40-1, an offset in 0..2^57-1 and a size that isn't negative, or the fields
// run into each other. The left shift drops the size's bits above the low 24, which go into the
// second word. Size 50331649 is 3 * 2^24 + 1: 1 goes above the key and 3 above the offset.
FileCacheWriter::PackedEntry FileCacheWriter::Pack(const core::CacheEntry& entry) {
  const auto size = static_cast<std::uint64_t>(entry.Size);
  return PackedEntry{static_cast<std::uint64_t>(entry.Key) | size << kKeyBits,
                     static_cast<std::uint64_t>(entry.Offset) | (size >> kLowSizeBits)
                                                                    << kOffsetBits};
}

// Joins the halves of the size again: 1 | 3 << 24 gives 50331649.
core::CacheEntry FileCacheWriter::Unpack(const PackedEntry& packed) {
  const std::uint64_t size = packed.key_size >> kKeyBits | (packed.offset_size >> kOffsetBits)
                                                               << kLowSizeBits;
  return core::CacheEntry{
      static_cast<std::int64_t>(packed.key_size & ((std::uint64_t{1} << kKeyBits) - 1)),
      static_cast<std::int64_t>(packed.offset_size & ((std::uint64_t{1} << kOffsetBits) - 1)),
      static_cast<std::int32_t>(size)};
}

// file_ is made from partial_, so partial_ must stay declared before it. If CreatePartial throws,
// the destructor doesn't run, and a partial file held by another writer is left alone.
FileCacheWriter::FileCacheWriter(const std::string& out, bool dedup)
    : out_(out),
      partial_(out + ".partial"),
      dedup_(dedup),
      file_(CreatePartial(partial_)),
      buffer_(new std::byte[kBufferBytes]),
      capacity_(kBufferBytes),
      buffer_start_(core::kCacheHeaderBytes) {
  // The destructor doesn't run for a constructor that throws, so Fail has to remove the partial
  // file here.
  if (!WriteOpenHeader(file_)) throw Fail("cannot write");
}

FileCacheWriter::~FileCacheWriter() {
  if (finished_) return;
  file_.Close();
  platform::RemoveFile(partial_);
}

// Only builds the Failure; the caller throws it. Setting finished_ keeps the destructor from
// removing the path a second time. The writer is of no use afterwards.
Failure FileCacheWriter::Fail(const std::string& what) {
  file_.Close();
  platform::RemoveFile(partial_);
  finished_ = true;
  return Failure(out_ + ": " + what);
}

// Writes the kept tiles only; a tile read but not kept lies beyond kept_ and is dropped.
// buffer_start_ + kept_ is the same before and after, so offsets already given out stay right.
void FileCacheWriter::Flush() {
  if (kept_ == 0) return;
  if (!file_.WriteAll(buffer_.get(), kept_)) throw Fail(WriteFailure("the tiles"));
  // The medium takes the tiles while later ones are read, instead of all of
  // them in the final flush.
  file_.StartWriteback();
  buffer_start_ += static_cast<std::int64_t>(kept_);
  kept_ = 0;
}

FileCacheWriter::Read FileCacheWriter::ReadTile(const std::string& path,
                                                std::span<const std::byte>& bytes,
                                                std::int64_t& size) {
  // No tile is ready for Keep until this read succeeds in full.
  last_size_ = -1;
  const platform::File tile = platform::OpenExclusiveRead(path, size);
  if (!tile.IsOpen()) return Read::kUnreadable;  // held by another opener, or gone
  if (!core::FitsEntrySize(size)) return Read::kTooLarge;
  const auto n = static_cast<std::size_t>(size);
  // Makes room before reading, as the new tile must lie in one piece behind the kept ones. With
  // 4000000 bytes kept, a tile of 300000 would pass the 4194304 of the buffer, so the kept tiles
  // go out first.
  if (kept_ + n > capacity_) Flush();
  // The Flush above has run in this case, so kept_ is 0 and replacing the buffer loses no tile.
  if (n > capacity_) {
    buffer_.reset(new std::byte[n]);  // a tile larger than any before, alone
    capacity_ = n;
  }
  if (!tile.ReadAt(buffer_.get() + kept_, n, 0)) return Read::kUnreadable;
  last_size_ = static_cast<std::int32_t>(n);
  bytes = std::span<const std::byte>(buffer_.get() + kept_, n);
  return Read::kRead;
}

// Call at most once after each ReadTile that returned kRead: it takes the tile to be the
// last_size_ bytes right behind the kept ones. A tile not kept, or found to be a repeat, leaves
// kept_ alone, and the next read overwrites it.
void FileCacheWriter::Keep(std::int64_t key) {
  const std::span<const std::byte> bytes(buffer_.get() + kept_,
                                         static_cast<std::size_t>(last_size_));
  const std::int64_t end = buffer_start_ + static_cast<std::int64_t>(kept_);
  if (dedup_) {
    const std::optional<std::uint64_t> same = stored_.Find(bytes, [&](std::uint64_t offset) {
      const auto at = static_cast<std::int64_t>(offset);
      // Flush writes whole tiles only, so an earlier tile is either all in the buffer or all in
      // the file. With buffer_start_ 1000, offset 1600 is buffer_[600], and offset 400 has to be
      // read back from the file.
      if (at >= buffer_start_) {
        const std::byte* earlier = buffer_.get() + (at - buffer_start_);
        return std::equal(bytes.begin(), bytes.end(), earlier);
      }
      earlier_.resize(bytes.size());
      if (!file_.ReadAt(earlier_.data(), earlier_.size(), at))
        throw Fail("cannot read back a tile");
      return std::equal(bytes.begin(), bytes.end(), earlier_.begin());
    });
    if (same) {
      index_.push_back(Pack(core::CacheEntry{key, static_cast<std::int64_t>(*same), last_size_}));
      written_.bytes_saved += last_size_;
      return;
    }
    stored_.Add(bytes, static_cast<std::uint64_t>(end));
  }
  if (end >= kOffsetLimit) throw Fail("cannot write: larger than an entry's offset holds here");
  index_.push_back(Pack(core::CacheEntry{key, end, last_size_}));
  kept_ += bytes.size();
}

WrittenCache FileCacheWriter::Finish() {
  // After this buffer_start_ is the end of the tiles, which is where the index goes.
  Flush();
  buffer_.reset();
  // Tiles may be kept in any order, but the index needs descending keys. Once sorted, KeyAt counts
  // in this order and no longer in the order of keeping.
  std::sort(index_.begin(), index_.end(), [](const PackedEntry& a, const PackedEntry& b) {
    return Unpack(a).Key > Unpack(b).Key;
  });
  if (!WriteIndexAndHeader(file_, buffer_start_, index_.size(),
                           [this](std::size_t i) { return Unpack(index_[i]); }))
    throw Fail("cannot write");
  file_.Close();
  std::error_code renamed;
  std::filesystem::rename(partial_, out_, renamed);
  if (renamed) throw Fail("cannot rename the new cache into place");
  // Set only after the rename, so that an earlier exception still has the destructor remove the
  // partial file.
  finished_ = true;
  platform::SyncFolderOf(out_);
  written_.bytes = buffer_start_ + core::IndexBytes(tiles());
  return written_;
}

}  // namespace quilt::tool
