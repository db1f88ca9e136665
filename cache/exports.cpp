// Compact cache exports: open and close a cache, pack a tile store into one.
#include <memory>

#include "cache/builder.h"
#include "cache/cache_dir.h"
#include "frame/guard.h"
#include "quilt/quilt.h"

using namespace quilt;

// The path goes through OrEmpty before Open sees it. The returned handle owns the cache until
// _DisconnectCashe deletes it.
QUILT_EXPORT quilt_cache* _ConnectToCashe(const char* path) {
  return frame::Guard(static_cast<quilt_cache*>(nullptr), [&]() -> quilt_cache* {
    auto cache = std::make_unique<cache::TCasheDir>();
    // On failure the unique_ptr still owns the object and frees it, so a null result leaves
    // nothing to disconnect.
    if (!cache->Open(frame::OrEmpty(path))) return nullptr;
    return frame::ToHandle<quilt_cache>(cache.release());
  });
}

QUILT_EXPORT void _DisconnectCashe(quilt_cache* cache) {
  // FromHandle must name the same type that _ConnectToCashe allocated, since delete runs that
  // type's destructor.
  frame::Guard([&] { delete frame::FromHandle<cache::TCasheDir>(cache); });
}

QUILT_EXPORT int32_t _CreateCompactCashe(const char* root, const char* cache_path) {
  return frame::Guard(int32_t{-1}, [&] {
    return cache::CreateCompactCashe(frame::OrEmpty(root), frame::OrEmpty(cache_path)) ? 0 : -1;
  });
}
