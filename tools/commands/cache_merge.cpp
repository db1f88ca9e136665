// quilt cache merge: several compact caches joined into a new one, without a
// tile store in between; for a tile in several, the last input wins.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cachefile/cache_file.h"
#include "cachefile/cache_writer.h"
#include "cli/errors.h"
#include "commands/commands.h"
#include "core/limits.h"
#include "platform/file.h"

namespace quilt::tool {
namespace {

struct MergeArgs {
  std::string out;
  std::vector<std::string> inputs;
  bool force = false;
  bool dedup = false;
};

// Gathers the visible tiles of all inputs in one list, sorts it so that the winner leads each key,
// drops the rest and hands the list to WriteCache. The inputs stay open to the end, as each
// CacheTile names its cache by index in that vector.
int RunMerge(const MergeArgs& a) {
  if (platform::DirectoryExists(a.out)) throw Failure(a.out + ": is a directory");
  if (!a.force && platform::FileExists(a.out)) {
    throw Failure(a.out + ": exists (merge writes a new cache; --force replaces it)");
  }
  std::vector<CacheFile> inputs;
  for (std::size_t i = 0; i < a.inputs.size(); ++i) {
    const std::string& path = a.inputs[i];
    // Holds even with --force, which allows replacing an output but not one that is being read.
    if (SameFile(path, a.out)) throw Failure(path + ": is the output too");
    // A file named twice is read once (it opens without sharing).
    if (std::any_of(a.inputs.begin(), a.inputs.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const std::string& earlier) { return SameFile(earlier, path); })) {
      // The first mention sets the rank: for inputs A B A the second A is skipped, so B wins a
      // tile that both hold.
      continue;
    }
    std::string why;
    std::optional<CacheFile> cache = ReadCacheFile(path, why);
    if (!cache) throw Failure(path + ": " + why);
    inputs.push_back(std::move(*cache));
  }

  // Every input's visible tile, the later input first among equal keys.
  std::vector<CacheTile> all;
  std::int64_t past_end = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (const std::size_t at : VisibleEntries(inputs[i])) {
      const core::CacheEntry& entry = inputs[i].entries[at];
      // Dropped before the sort, so a broken entry in a later input can't displace a whole copy of
      // the same tile from an earlier one.
      if (!core::TileInside(entry, inputs[i].file_size)) {
        ++past_end;
        std::printf("left out: %s in %s: reaches past the end of the file\n",
                    EntryLabel(entry).c_str(), inputs[i].path.c_str());
        continue;
      }
      all.push_back(CacheTile{i, entry});
    }
  }
  // Keys run from high to low, and within a key the later input leads. Key 9 in inputs 0 and 2
  // sorts as (9, 2), (9, 0), and std::unique keeps the first of each run, here input 2's.
  std::stable_sort(all.begin(), all.end(), [](const CacheTile& x, const CacheTile& y) {
    return x.entry.Key != y.entry.Key ? x.entry.Key > y.entry.Key : x.input > y.input;
  });
  all.erase(std::unique(
                all.begin(), all.end(),
                [](const CacheTile& x, const CacheTile& y) { return x.entry.Key == y.entry.Key; }),
            all.end());
  // Checked after the repeats are gone, so only tiles that would be written count.
  if (all.size() > static_cast<std::size_t>(INT32_MAX)) throw Failure(a.out + ": too many tiles");

  const WrittenCache written = WriteCache(a.out, inputs, all, a.dedup);
  std::printf("%s: %zu tiles from %zu caches, %lld bytes", a.out.c_str(), all.size(), inputs.size(),
              static_cast<long long>(written.bytes));
  if (written.bytes_saved > 0) {
    std::printf(", %lld bytes saved by storing repeats once",
                static_cast<long long>(written.bytes_saved));
  }
  std::printf("\n");
  // The new cache is written either way; 1 tells the caller that some entries were left out.
  return past_end == 0 ? 0 : 1;
}

}  // namespace

void AddCacheMerge(CLI::App& app, Action& action) {
  CLI::App* sub = CacheGroup(app).add_subcommand(
      "merge", "Join compact caches into a new one; a later input wins for a tile in several");
  auto args = std::make_shared<MergeArgs>();
  // Declared before inputs, so the first path on the command line is the output and the list takes
  // the rest.
  sub->add_option("out", args->out, "New compact cache file")->required();
  sub->add_option("inputs", args->inputs, "Compact cache files, earliest first")->required();
  sub->add_flag("--force", args->force, "Replace an existing output file");
  sub->add_flag("--dedup", args->dedup,
                "Store tiles equal byte for byte once, their entries sharing the copy");
  sub->callback([&action, args] { action = [args] { return RunMerge(*args); }; });
}

}  // namespace quilt::tool
