#include "core/store_walk.h"

#include <limits>

#include "core/cache_format.h"
#include "core/text.h"
#include "core/tile_name.h"
#include "core/tile_store.h"

namespace quilt::core {

bool FitsEntrySize(std::int64_t size) {
  return size >= 0 && size <= std::numeric_limits<std::int32_t>::max();
}

StoreFileVerdict JudgeStoreFile(const StoreFile& file) {
  StoreFileVerdict verdict;
  verdict.tile_name = TileNameOfFile(file.name);
  if (file.name == "." || file.name == ".." || file.is_directory) {
    verdict.fate = StoreFileFate::kFolder;
  } else if (!file.is_regular) {
    verdict.fate = StoreFileFate::kNotPlainFile;
  } else if (!IsTileName(verdict.tile_name)) {
    verdict.fate = StoreFileFate::kNotTileName;
  } else if ((verdict.key = TileKey(verdict.tile_name)) == kNoKey) {
    verdict.fate = StoreFileFate::kNameTooLong;
  } else if (!FitsEntrySize(file.size)) {
    verdict.fate = StoreFileFate::kTooLarge;
  }
  if (verdict.fate != StoreFileFate::kTile) verdict.key = kNoKey;
  return verdict;
}

std::string LeftOutReason(const StoreFileVerdict& verdict, std::int64_t size) {
  switch (verdict.fate) {
    case StoreFileFate::kTile:
    case StoreFileFate::kFolder:
      break;
    case StoreFileFate::kNotPlainFile:
      return "not a plain file";
    case StoreFileFate::kNotTileName:
      return "not a tile name (\"t\" and then q, r, s, t)";
    case StoreFileFate::kNameTooLong:
      return "longer than the key holds (" +
             Decimal(static_cast<std::int64_t>(verdict.tile_name.size())) + " letters, at most " +
             Decimal(static_cast<std::int64_t>(kMaxKeyedNameLength)) + ")";
    case StoreFileFate::kTooLarge:
      return "too large for a cache entry (" + Decimal(size) + " bytes, at most " +
             Decimal(std::numeric_limits<std::int32_t>::max()) + ")";
  }
  return {};
}

}  // namespace quilt::core
