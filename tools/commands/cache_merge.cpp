// quilt cache merge: several compact caches joined into a new one, without a
// tile store in between; for a tile in several, the last input wins.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cachefile/cache_file.h"
#include "cli/errors.h"
#include "commands/commands.h"
#include "core/cache_index.h"
#include "core/limits.h"
#include "core/text.h"
#include "platform/file.h"

namespace quilt::tool {
namespace {

struct MergeArgs {
  std::string out;
  std::vector<std::string> inputs;
  bool force = false;
};

struct Chosen {
  std::size_t input;
  core::CacheEntry entry;  // in the input
};

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

int RunMerge(const MergeArgs& a) {
  if (platform::DirectoryExists(a.out)) throw Failure(a.out + ": is a directory");
  if (!a.force && platform::FileExists(a.out)) {
    throw Failure(a.out + ": exists (merge writes a new cache; --force replaces it)");
  }
  std::vector<CacheFile> inputs;
  for (std::size_t i = 0; i < a.inputs.size(); ++i) {
    const std::string& path = a.inputs[i];
    if (SameFile(path, a.out)) throw Failure(path + ": is the output too");
    // A file named twice is read once (it opens without sharing).
    if (std::any_of(a.inputs.begin(), a.inputs.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const std::string& earlier) { return SameFile(earlier, path); })) {
      continue;
    }
    std::string why;
    std::optional<CacheFile> cache = ReadCacheFile(path, why);
    if (!cache) throw Failure(path + ": " + why);
    inputs.push_back(std::move(*cache));
  }

  // Every input's visible tile, the later input first among equal keys.
  std::vector<Chosen> all;
  std::int64_t past_end = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (const std::size_t at : VisibleEntries(inputs[i])) {
      const core::CacheEntry& entry = inputs[i].entries[at];
      if (!core::TileInside(entry, inputs[i].file_size)) {
        ++past_end;
        std::printf("left out: %s in %s: reaches past the end of the file\n",
                    EntryLabel(entry).c_str(), inputs[i].path.c_str());
        continue;
      }
      all.push_back(Chosen{i, entry});
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const Chosen& x, const Chosen& y) {
    return x.entry.Key != y.entry.Key ? x.entry.Key > y.entry.Key : x.input > y.input;
  });
  all.erase(
      std::unique(all.begin(), all.end(),
                  [](const Chosen& x, const Chosen& y) { return x.entry.Key == y.entry.Key; }),
      all.end());
  if (all.size() > static_cast<std::size_t>(INT32_MAX)) throw Failure(a.out + ": too many tiles");

  // Tiles are copied input by input in file order, so each input is read
  // front to back.
  std::vector<std::size_t> copy_order(all.size());
  for (std::size_t i = 0; i < copy_order.size(); ++i) copy_order[i] = i;
  std::sort(copy_order.begin(), copy_order.end(), [&](std::size_t x, std::size_t y) {
    return all[x].input != all[y].input ? all[x].input < all[y].input
                                        : all[x].entry.Offset < all[y].entry.Offset;
  });

  // The merge goes to a new file beside the output, renamed over it only when
  // whole; an output that is there stays held, without sharing, until then.
  // So a merge that fails or is killed part-way leaves it as it was.
  platform::File held;
  std::string target = a.out;
  if (platform::FileExists(a.out)) {
    held = platform::OpenExclusive(a.out, platform::Access::kRead);
    if (!held.IsOpen())
      throw Failure(a.out + ": cannot replace the file (held by another opener?)");
    // Through a symbolic link, the file it names is replaced.
    if (!platform::ResolveLink(a.out, target)) throw Failure(a.out + ": cannot resolve the link");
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
    return Failure(a.out + ": " + what);
  };
  // Index offset 0 until the end: a merge that stops part-way is refused by
  // every reader.
  std::array<std::byte, core::kCacheHeaderBytes> header;
  core::EncodeCacheHeader(header.data(), 0);
  if (!out.WriteAll(header)) throw fail("cannot write");
  std::vector<core::CacheEntry> index(all.size());
  std::int64_t end = core::kCacheHeaderBytes;
  for (const std::size_t i : copy_order) {
    const Chosen& c = all[i];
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
#endif
  std::error_code renamed;
  std::filesystem::rename(partial, target, renamed);  // replaces the output, on Windows too
  if (renamed) throw fail("cannot rename the merge into place");
  platform::SyncFolderOf(target);
  std::printf(
      "%s: %zu tiles from %zu caches, %lld bytes\n", a.out.c_str(), index.size(), inputs.size(),
      static_cast<long long>(end + core::IndexBytes(static_cast<std::int64_t>(index.size()))));
  return past_end == 0 ? 0 : 1;
}

}  // namespace

void AddCacheMerge(CLI::App& app, Action& action) {
  CLI::App* sub = CacheGroup(app).add_subcommand(
      "merge", "Join compact caches into a new one; a later input wins for a tile in several");
  auto args = std::make_shared<MergeArgs>();
  sub->add_option("out", args->out, "New compact cache file")->required();
  sub->add_option("inputs", args->inputs, "Compact cache files, earliest first")->required();
  sub->add_flag("--force", args->force, "Replace an existing output file");
  sub->callback([&action, args] { action = [args] { return RunMerge(*args); }; });
}

}  // namespace quilt::tool
