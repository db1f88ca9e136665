#include "cachefile/cache_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>

#include "cli/errors.h"
#include "core/cache_index.h"
#include "core/repeat_finder.h"
#include "platform/file.h"

namespace quilt::tool {

bool SameFile(const std::string& a, const std::string& b) {
  // Not stat's st_ino, which Windows leaves 0 for every file.
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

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
    const bool is_input = std::any_of(inputs.begin(), inputs.end(),
                                      [&](const CacheFile& in) { return SameFile(in.path, out); });
    if (!is_input) {
      held = platform::OpenExclusive(out, platform::Access::kRead);
      if (!held.IsOpen())
        throw Failure(out + ": cannot replace the file (held by another opener?)");
    }
    if (!platform::ResolveLink(out, target)) throw Failure(out + ": cannot resolve the link");
  }
  const std::string partial = target + ".partial";
  platform::File file = platform::CreateExclusive(partial);
  if (!file.IsOpen()) {
    const platform::PathKind kind = platform::KindAt(partial);
    if (kind != platform::PathKind::kNothing && kind != platform::PathKind::kPlainFile) {
      throw Failure(partial + ": " + platform::RefusedBecause(kind) + "; remove it");
    }
    throw Failure(partial + ": cannot create the file (held by another opener?)");
  }
  const auto fail = [&](const std::string& what) {
    file.Close();
    ::unlink(partial.c_str());
    return Failure(out + ": " + what);
  };
  const auto write_failed = [&](const core::CacheEntry& entry) {
    // The output, not the input, is at fault: a full disk, a quota.
    const int error = errno;
    return fail(std::string("cannot write ") + EntryLabel(entry) + ": " +
                (error == ENOSPC ? "no space left on device" : std::strerror(error)));
  };
  // Index offset 0 until the end: a write that stops part-way is refused by
  // every reader.
  std::array<std::byte, core::kCacheHeaderBytes> header;
  core::EncodeCacheHeader(header.data(), 0);
  if (!file.WriteAll(header)) throw fail("cannot write");

  WrittenCache written;
  std::vector<core::CacheEntry> index(tiles.size());
  // Where each input's copy went: (input, offset, size) to the output offset.
  std::map<std::tuple<std::size_t, std::int64_t, std::int32_t>, std::int64_t> copied;
  core::RepeatFinder stored;
  std::vector<std::byte> bytes, earlier;
  std::int64_t end = core::kCacheHeaderBytes;
  for (const std::size_t i : copy_order) {
    const CacheTile& t = tiles[i];
    CacheFile& input = inputs[t.input];
    const auto place = std::make_tuple(t.input, t.entry.Offset, t.entry.Size);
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
      const std::optional<std::uint64_t> same = stored.Find(bytes, [&](std::uint64_t offset) {
        earlier.resize(bytes.size());
        if (!file.ReadAt(earlier.data(), earlier.size(), static_cast<std::int64_t>(offset))) {
          throw fail("cannot read back a tile");
        }
        return earlier == bytes;
      });
      if (same) {
        at->second = static_cast<std::int64_t>(*same);
        index[i] = core::CacheEntry{t.entry.Key, at->second, t.entry.Size};
        written.bytes_saved += t.entry.Size;
        continue;
      }
      if (!file.WriteAll(bytes)) throw write_failed(t.entry);
      stored.Add(bytes, static_cast<std::uint64_t>(end));
    } else {
      const platform::Copied result =
          platform::CopyBytes(input.file, t.entry.Offset, file, t.entry.Size);
      if (result == platform::Copied::kWriteFailed) throw write_failed(t.entry);
      if (result != platform::Copied::kAll) {
        throw fail("cannot copy " + EntryLabel(t.entry) + " from " + input.path);
      }
    }
    index[i] = core::CacheEntry{t.entry.Key, end, t.entry.Size};
    end += t.entry.Size;
  }
  // Tiles and index reach the medium before the header points at the index.
  core::EncodeCacheHeader(header.data(), end);
  const bool index_written = core::WriteCacheIndex(
      [&file](const std::byte* data, std::size_t size) { return file.WriteAll(data, size); },
      static_cast<std::int32_t>(index.size()), [&index](std::size_t i) { return index[i]; });
  if (!index_written || !file.Sync() || !file.Seek(0) || !file.WriteAll(header) || !file.Sync()) {
    throw fail("cannot write");
  }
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

}  // namespace quilt::tool
