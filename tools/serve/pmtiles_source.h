// A PMTiles v3 archive (tools/pmtiles) as a tile source: each request's
// tile looked up by its tile id, through the root directory and the leaf
// directories read before, and sent straight from the file (a small one
// from the file's mapping, in one send with the response head).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "remote/range_file.h"
#include "serve/tile_source.h"

namespace quilt::serve {

// Whether the file at `path`, or at an http:// or https:// URL, starts as a
// PMTiles v3 archive does. Throws std::runtime_error with the reason when
// the URL can't be read by ranges.
bool IsPmtilesFile(const std::string& path);

// The archive at `path`, read without locking it. Both kinds of request are
// looked up at the tile's id, which answers the kind of its bytes. A file
// replaced or rewritten under the server is noticed (at the kernel's notice
// of it, serve/file_watch.h, or at most every recheck_ms, and where no watch
// can be set on any look-up that finds the open file changed) and read
// anew; while the path holds no readable archive, the old one goes on
// serving when its file is intact, else requests are 503. Throws
// std::runtime_error naming the file when it is no readable archive.
std::unique_ptr<TileSource> MakePmtilesSource(const std::string& path, CacheOptions options = {},
                                              std::function<void()> reloaded = {});

// The archive at an http:// or https:// URL, as serve/remote_source.h
// reads a file there.
std::unique_ptr<TileSource> MakeRemotePmtilesSource(const std::string& url,
                                                    tool::remote::RangeOptions options = {},
                                                    CacheOptions checks = {},
                                                    std::function<void()> reloaded = {});

}  // namespace quilt::serve
