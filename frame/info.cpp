// The information export.
#include <cstring>

#include "frame/guard.h"
#include "quilt/quilt_config.h"

namespace {
// 26 characters and the NUL: exactly what _quiltdllinfo copies.
constexpr char kBanner[] = QUILT_BANNER;
static_assert(sizeof kBanner == 27);
}  // namespace

QUILT_EXPORT char* _quiltdllinfo(char* buffer) {
  std::memcpy(buffer, kBanner, sizeof kBanner);
  return buffer;
}
