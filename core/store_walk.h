// The walk over a tile store that packs it into a compact cache: zoom
// folders kMinZoom to kMaxCacheZoom in turn, each file in listing order, and
// per file either its key or why it is left out. The builder and `quilt
// pack`'s plan both judge files here, so they agree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/cache_format.h"
#include "core/limits.h"

namespace quilt::core {

inline constexpr std::int32_t kFirstPackedZoom = kMinZoom;
inline constexpr std::int32_t kLastPackedZoom = kMaxCacheZoom;

// A tile's size fits an entry's signed 32-bit size field: below 2 GiB.
bool FitsEntrySize(std::int64_t size);

// A file of a zoom folder as the listing gives it.
struct StoreFile {
  std::string_view name;
  bool is_directory = false;
  bool is_regular = false;  // a plain file (after links)
  std::int64_t size = 0;
};

enum class StoreFileFate {
  kTile,          // packed under `key`, unless a file listed before it took the key
  kFolder,        // a folder, "." or "..": not a file, passed over without a word
  kNotPlainFile,  // a pipe, socket or device (opening a pipe would block)
  kNotTileName,   // the name without its extension isn't "t" then q r s t
  kNameTooLong,   // a tile name of more letters than a key holds
  kTooLarge,      // 2 GiB or more: no entry size holds it
};

struct StoreFileVerdict {
  StoreFileFate fate = StoreFileFate::kTile;
  std::int64_t key = kNoKey;   // the tile key for kTile
  std::string_view tile_name;  // the name without its extension
};

// What the walk does with a file. Only a file named as a tile takes a key:
// a desktop.ini or Thumbs.db would otherwise take the key of a real tile.
StoreFileVerdict JudgeStoreFile(const StoreFile& file);

// Why a file is left out, in words; empty for kTile and kFolder.
std::string LeftOutReason(const StoreFileVerdict& verdict, std::int64_t size);

}  // namespace quilt::core
