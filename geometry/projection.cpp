#include "geometry/projection.h"

#include <cmath>
#include <cstdint>

namespace quilt::geometry {

std::int32_t Discret(float latitude, std::int32_t zoom) {
  using namespace detail;
  if (!core::IsMapZoom(zoom)) return 0;
  const Scale& s = kScales[static_cast<std::size_t>(zoom)];
  const double phi = static_cast<double>(latitude) * kPi * kInv180;
  const double cosine = std::cos(phi);
  const float ground = Single(cosine * kEarthRadiusCm);
  // The quotient is truncated as a double, not rounded to single first.
  const double resolution = static_cast<double>(ground) / s.ky;
  if (std::isnan(resolution)) return 0;
  return static_cast<std::int32_t>(resolution);
}

}  // namespace quilt::geometry
