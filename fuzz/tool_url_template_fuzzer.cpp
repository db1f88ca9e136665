// Arbitrary bytes as a fetch's URL template (up to the first NUL) and
// subdomains (the rest, split at commas), expanded for tiles of the first,
// a middle and the deepest zoom level: a template either is refused with
// std::invalid_argument or expands, and its text outside placeholders comes
// through unchanged.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/limits.h"
#include "fetcher/url_template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string text = input.substr(0, nul);
  std::vector<std::string> subdomains;
  if (nul != std::string::npos) {
    std::string rest = input.substr(nul + 1);
    for (std::size_t start = 0;;) {
      const std::size_t comma = rest.find(',', start);
      subdomains.push_back(rest.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::optional<quilt::tool::UrlTemplate> url;
  try {
    url.emplace(text, subdomains);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const std::int32_t deepest = quilt::core::kMaxTileZoom;
  const std::int32_t last = quilt::core::TilesPerSide(deepest) - 1;
  for (const quilt::core::TileIndex tile :
       {quilt::core::TileIndex{0, 0, 1}, quilt::core::TileIndex{5, 9, 5},
        quilt::core::TileIndex{last, last, deepest}}) {
    for (const std::uint64_t turn : {std::uint64_t{0}, std::uint64_t{7}, UINT64_MAX}) {
      const std::string expanded = url->Expand(tile, turn);
      // Placeholders come only after the scheme.
      if (!expanded.starts_with("http://") && !expanded.starts_with("https://")) std::abort();
      if (text.find('{') == std::string::npos && expanded != text) std::abort();
    }
  }
  return 0;
}
