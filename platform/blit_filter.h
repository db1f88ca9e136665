// The pixel copies of platform/blit.h in portable C++ (SSE2 where the
// compiler has it, AVX2 where the processor has it too), exactly as blit.h
// describes them. A platform layer that draws some copies with the system's
// own drawing calls keeps these for the rest; one without such calls makes
// these its BlockCopy and StretchCopy.
#pragma once

#include "platform/blit.h"

namespace quilt::platform {

void PortableBlockCopy(const Surface& destination, int x, int y, int width, int height,
                       const Surface& source, int source_x, int source_y);
void PortableStretchCopy(const Surface& destination, Rect to, const Surface& source, Rect from);

}  // namespace quilt::platform
