// POSIX systems have no drawing calls of their own to use here: every copy
// is the portable filter's.
#include "platform/blit.h"

#include "platform/blit_filter.h"

namespace quilt::platform {

void BlockCopy(const Surface& destination, int x, int y, int width, int height,
               const Surface& source, int source_x, int source_y) {
  PortableBlockCopy(destination, x, y, width, height, source, source_x, source_y);
}

void StretchCopy(const Surface& destination, Rect to, const Surface& source, Rect from) {
  PortableStretchCopy(destination, to, source, from);
}

}  // namespace quilt::platform
