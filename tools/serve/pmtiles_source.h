// A PMTiles v3 archive (tools/pmtiles) as a tile source: each request's
// tile looked up by its tile id, through the root directory and the leaf
// directories read before, and sent straight from the file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "serve/tile_source.h"

namespace quilt::serve {

// Whether the file at `path` starts as a PMTiles v3 archive does.
bool IsPmtilesFile(const std::string& path);

// The archive at `path`, read without locking it. Both kinds of request are
// looked up at the tile's id, which answers the kind of its bytes. A file
// replaced or rewritten under the server is noticed (at most every
// recheck_ms, and on any look-up that finds the open file changed) and read
// anew; while the path holds no readable archive, the old one goes on
// serving when its file is intact, else requests are 503. Throws
// std::runtime_error naming the file when it is no readable archive.
std::unique_ptr<TileSource> MakePmtilesSource(const std::string& path, CacheOptions options = {},
                                              std::function<void()> reloaded = {});

}  // namespace quilt::serve
