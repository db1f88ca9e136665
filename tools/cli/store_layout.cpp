/*
 * Settles which layout a store has and supplies the directory listings that the core's store code
 * works on, turning the platform's entries into the core's. An explicit option wins over what the
 * folders show. FilesMet gathers the verdicts of a walk and is asked at its end whether files were
 * met but no tile. FormatOfFile judges a single file by its first bytes.
 */
#include "cli/store_layout.h"

#include <algorithm>
#include <array>

#include "cli/errors.h"
#include "platform/file.h"

namespace quilt::tool {

void AddLayoutOption(CLI::App& sub, std::string& layout, const std::string& what) {
  sub.add_option("--layout", layout, what + ": quilt (ZOOM/NAME), xyz or tms (Z/X/Y)")
      ->type_name("LAYOUT")
      ->check(CLI::IsMember({"quilt", "xyz", "tms"}));
}

core::StoreLayout NamedLayout(const std::string& option) {
  return core::LayoutOfName(option).value_or(core::StoreLayout::kQuilt);
}

core::StoreLayout ReadLayout(const std::string& store, const std::string& option,
                             core::StoreLayout empty) {
  // A named layout is taken without a look at the store, so a store that doesn't match it isn't
  // noticed here.
  if (!option.empty()) return NamedLayout(option);
  // The layout is told by names and kinds alone: no entry's size is read.
  const core::LayoutDetection found = core::DetectLayout(store, StoreEntries());
  if (found.layout) return *found.layout;
  // Only a store with neither a layout nor a problem found falls through to `empty`.
  if (!found.problem.empty()) throw Failure(store + ": " + found.problem);
  return empty;
}

core::ListFolder StoreListing(bool sorted) {
  const core::ListFolder list = core::ListingOf(&platform::ListDirectory);
  if (!sorted) return list;
  // `list` is captured by value because the returned function outlives this call.
  return [list](const std::string& path) {
    std::vector<core::FolderEntry> entries = list(path);
    std::sort(entries.begin(), entries.end(),
              [](const auto& x, const auto& y) { return x.name < y.name; });
    return entries;
  };
}

core::EachInFolder StoreEntries() {
  return [](const std::string& path, const std::function<bool(const core::FolderEntry&)>& take) {
    // One entry is refilled for each item, so `take` must copy whatever it wants to keep after it
    // returns.
    core::FolderEntry entry;
    platform::EachDirectoryEntry(path, [&](const platform::DirectoryEntry& item) {
      entry.name = item.name;
      entry.size = item.size;
      entry.is_directory = item.is_directory;
      entry.is_regular = item.is_regular;
      return take(entry);
    });
  };
}

void FilesMet::Add(const core::WalkedFile& file) {
  // Folders count as neither files nor examples, so a store of nothing but folders isn't refused
  // below.
  if (file.verdict.fate == core::StoreFileFate::kFolder) return;
  ++files_;
  if (file.verdict.fate == core::StoreFileFate::kTile) {
    ++tiles_;
  } else if (examples_.size() < 3) {
    // Three examples at most keep the message short, while files_ goes on counting.
    examples_.push_back(file.path + " (" + core::LeftOutReason(file.verdict, file.size) + ")");
  }
}

void FilesMet::RefuseWithoutTiles(const std::string& store, core::StoreLayout layout) const {
  // One tile is enough to pass: 5 files without a tile throw, 5 files with 1 tile don't, nor does
  // an empty store.
  if (files_ > 0 && tiles_ == 0)
    throw Failure(store + ": " + core::NoTileProblem(files_, layout, examples_));
}

core::TileFormat FormatOfFile(const std::string& path) {
  const platform::File file = platform::OpenPlainRead(path);
  const std::optional<std::int64_t> size = file.IsOpen() ? file.Size() : std::nullopt;
  if (!size) return core::TileFormat::kOther;
  std::array<std::byte, core::kFormatSignatureBytes> head{};
  // A file shorter than the signature is read only as far as it goes and judged by those bytes.
  const auto n = static_cast<std::size_t>(
      std::min<std::int64_t>(*size, static_cast<std::int64_t>(head.size())));
  if (!file.ReadAt(head.data(), n, 0)) return core::TileFormat::kOther;
  return core::FormatOfTile(std::span<const std::byte>(head.data(), n));
}

}  // namespace quilt::tool
