/*
 * Splits a URL template once into literal and placeholder pieces, then joins them anew for each
 * tile. The constructor rejects a malformed template up front, so Expand needs no error path of
 * its own. Expand changes no member: the caller supplies the turn that picks a subdomain.
 */
#include "fetcher/url_template.h"

#include <stdexcept>

#include "core/web_numbering.h"

namespace quilt::tool {

UrlTemplate::UrlTemplate(const std::string& text, std::vector<std::string> subdomains)
    : subdomains_(std::move(subdomains)) {
  // The session speaks nothing else; any other scheme would fail every tile.
  if (!text.starts_with("http://") && !text.starts_with("https://"))
    throw std::invalid_argument("\"" + text + "\" is no http:// or https:// URL");
  // Static, because `part` points into this table after the search loop ends. Names match exactly,
  // case included.
  static const std::pair<const char*, Part> kNames[] = {
      {"z", Part::kZ},       {"x", Part::kX},       {"y", Part::kY},       {"-y", Part::kFlippedY},
      {"q", Part::kQuadkey}, {"name", Part::kName}, {"zoom", Part::kZoom}, {"s", Part::kSubdomain}};
  std::string literal;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '{') {
      literal.push_back(text[i++]);
      continue;
    }
    // The name runs to the first "}", so "{}" and "{a{z}" are unknown placeholders. A "}" outside
    // a placeholder is plain text.
    const std::size_t close = text.find('}', i);
    if (close == std::string::npos)
      throw std::invalid_argument("unclosed \"{\" at " + text.substr(i));
    const std::string name = text.substr(i + 1, close - i - 1);
    const Part* part = nullptr;
    for (const auto& [known, value] : kNames)
      if (name == known) part = &value;
    if (part == nullptr)
      throw std::invalid_argument("unknown placeholder {" + name +
                                  "} (known: {z} {x} {y} {-y} {q} {name} {zoom} {s})");
    // Also guarantees that Expand's modulo never divides by zero.
    if (*part == Part::kSubdomain && subdomains_.empty())
      throw std::invalid_argument("{s} needs --subdomains");
    // Text is flushed before its placeholder to keep the order: "/{z}/{x}.png" gives "/", z, "/",
    // x, ".png". Adjacent placeholders get no empty piece between them.
    if (!literal.empty()) pieces_.push_back({Part::kText, std::move(literal)});
    // A moved-from string has unspecified contents, so it is cleared before reuse.
    literal.clear();
    pieces_.push_back({*part, {}});
    i = close + 1;
  }
  if (!literal.empty()) pieces_.push_back({Part::kText, std::move(literal)});
}

std::string UrlTemplate::Expand(const core::TileIndex& tile, std::uint64_t turn) const {
  const core::WebTile web = core::ToWeb(tile);
  std::string url;
  for (const Piece& piece : pieces_) {
    switch (piece.part) {
      case Part::kText:
        url += piece.text;
        break;
      case Part::kZ:
        url += std::to_string(web.z);
        break;
      case Part::kX:
        url += std::to_string(web.x);
        break;
      case Part::kY:
        url += std::to_string(web.y);
        break;
      case Part::kFlippedY:
        url += std::to_string(core::FlipRow(tile));
        break;
      case Part::kQuadkey:
        url += core::Quadkey(tile);
        break;
      case Part::kName:
        url += core::BlockName(tile.column, tile.row, tile.zoom);
        break;
      case Part::kZoom:
        url += std::to_string(tile.zoom);
        break;
      case Part::kSubdomain:
        // With three subdomains, turn 5 picks index 2, the last. Repeated {s} in one URL get the
        // same subdomain.
        url += subdomains_[turn % subdomains_.size()];
        break;
    }
  }
  return url;
}

}  // namespace quilt::tool
