#include "cachefile/cache_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/errors.h"
#include "core/cache_index.h"
#include "platform/file.h"

namespace quilt::tool {

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::int64_t WriteCache(const std::string& out_name, std::vector<CacheFile>& inputs,
                        const std::vector<CacheTile>& tiles, bool out_is_input) {
  // Tiles are copied input by input in file order, so each input is read
  // front to back.
  std::vector<std::size_t> copy_order(tiles.size());
  for (std::size_t i = 0; i < copy_order.size(); ++i) copy_order[i] = i;
  std::sort(copy_order.begin(), copy_order.end(), [&](std::size_t x, std::size_t y) {
    return tiles[x].input != tiles[y].input ? tiles[x].input < tiles[y].input
                                            : tiles[x].entry.Offset < tiles[y].entry.Offset;
  });

  // The merge goes to a new file beside the output, renamed over it only when
  // whole; an output that is there stays held, without sharing, until then.
  // So a merge that fails or is killed part-way leaves it as it was.
  platform::File held;
  std::string target = out_name;
  if (platform::FileExists(out_name)) {
    if (!out_is_input) held = platform::OpenExclusive(out_name, platform::Access::kRead);
    if (!out_is_input && !held.IsOpen())
      throw Failure(out_name + ": cannot replace the file (held by another opener?)");
    // Through a symbolic link, the file it names is replaced.
    if (!platform::ResolveLink(out_name, target))
      throw Failure(out_name + ": cannot resolve the link");
  }
  const std::string partial = target + ".partial";
  platform::File out = platform::CreateExclusive(partial);
  if (!out.IsOpen()) {
    const platform::PathKind kind = platform::KindAt(partial);
    if (kind != platform::PathKind::kNothing && kind != platform::PathKind::kPlainFile) {
      throw Failure(partial + ": " + platform::RefusedBecause(kind) + "; remove it");
    }
    throw Failure(partial + ": cannot create the file (held by another opener?)");
  }
  const auto fail = [&](const std::string& what) {
    ::unlink(partial.c_str());
    return Failure(out_name + ": " + what);
  };
  // Index offset 0 until the end: a merge that stops part-way is refused by
  // every reader.
  std::array<std::byte, core::kCacheHeaderBytes> header;
  core::EncodeCacheHeader(header.data(), 0);
  if (!out.WriteAll(header)) throw fail("cannot write");
  std::vector<core::CacheEntry> index(tiles.size());
  std::int64_t end = core::kCacheHeaderBytes;
  for (const std::size_t i : copy_order) {
    const CacheTile& c = tiles[i];
    const platform::Copied copied =
        platform::CopyBytes(inputs[c.input].file, c.entry.Offset, out, c.entry.Size);
    if (copied == platform::Copied::kWriteFailed) {
      // The output, not the input, is at fault: a full disk, a quota.
      const int error = errno;
      throw fail(std::string("cannot write ") + EntryLabel(c.entry) + ": " +
                 (error == ENOSPC ? "no space left on device" : std::strerror(error)));
    }
    if (copied != platform::Copied::kAll) {
      throw fail("cannot copy " + EntryLabel(c.entry) + " from " + inputs[c.input].path);
    }
    index[i] = core::CacheEntry{c.entry.Key, end, c.entry.Size};
    end += c.entry.Size;
  }
  // The index in descending key order, as the library writes it; tiles and
  // index reach the medium before the header points at the index.
  core::EncodeCacheHeader(header.data(), end);
  const bool index_written = core::WriteCacheIndex(
      [&out](const std::byte* bytes, std::size_t size) { return out.WriteAll(bytes, size); },
      static_cast<std::int32_t>(index.size()), [&index](std::size_t i) { return index[i]; });
  if (!index_written || !out.Sync() || !out.Seek(0) || !out.WriteAll(header) || !out.Sync()) {
    throw fail("cannot write");
  }
  out.Close();
#if defined(_WIN32)
  held.Close();  // Windows replaces no file that is open without delete sharing
  for (CacheFile& input : inputs) input.file.Close();
#endif
  std::error_code renamed;
  std::filesystem::rename(partial, target, renamed);  // replaces the output, on Windows too
  if (renamed) throw fail("cannot rename the new cache into place");
  platform::SyncFolderOf(target);
  return end + core::IndexBytes(static_cast<std::int64_t>(index.size()));
}

}  // namespace quilt::tool
