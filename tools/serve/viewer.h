// The map viewer `quilt serve` answers at "/": one page on Leaflet, which the
// server reads from the system's Leaflet package (no network needed).
#pragma once

#include <string>

namespace quilt::serve {

// The page's HTML, and a strong entity tag that changes with it.
const std::string& ViewerPage();
const std::string& ViewerEtag();

}  // namespace quilt::serve
