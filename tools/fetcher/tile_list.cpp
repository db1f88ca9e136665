/*
 * Numbers the chosen tiles as one sequence and hands out a slice of it. A plan starts from
 * rectangles, runs or an explicit list; Cut then narrows the half-open range begin_..end_, and
 * lookups and counts work inside that range without expanding rectangles into tiles. ParseShard
 * establishes the limits that Cut relies on. The list-file functions convert between the web's z
 * and zoom levels one higher.
 */
#include "fetcher/tile_list.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/web_numbering.h"

namespace quilt::tool {
namespace {

// The whole string must be digits: "12x", " 12", "+12" and "-1" fail, as do an empty string and a
// value beyond 64 bits.
bool ParseUnsigned(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

Shard ParseShard(const std::string& text, const char* completion_index) {
  const auto slash = text.find('/');
  Shard shard;
  if (slash == std::string::npos) {
    if (!ParseUnsigned(text, shard.count))
      throw std::invalid_argument("\"" + text + "\" is not I/N or N (whole numbers)");
    if (completion_index == nullptr)
      throw std::invalid_argument("\"" + text +
                                  "\" gives no I, and JOB_COMPLETION_INDEX (the 0-based index of "
                                  "a Kubernetes indexed job) is not set");
    uint64_t from_zero = 0;
    // The cap is tested before 1 is added, so the sum can't wrap to 0. Index "2" with N 4 becomes
    // part 3 of 4.
    if (!ParseUnsigned(completion_index, from_zero) || from_zero >= kMaxShards)
      throw std::invalid_argument("JOB_COMPLETION_INDEX \"" + std::string(completion_index) +
                                  "\" is not a whole number from 0");
    shard.index = from_zero + 1;
  } else if (!ParseUnsigned(std::string_view(text).substr(0, slash), shard.index) ||
             !ParseUnsigned(std::string_view(text).substr(slash + 1), shard.count)) {
    throw std::invalid_argument("\"" + text + "\" is not I/N (two whole numbers)");
  }
  if (shard.count == 0 || shard.count > kMaxShards)
    throw std::invalid_argument("N " + std::to_string(shard.count) + " is out of range 1.." +
                                std::to_string(kMaxShards));
  // Comes before the general test so that the message gives the 0-based index the job set. The
  // count is known to be at least 1 here, so count - 1 can't wrap.
  if (slash == std::string::npos && shard.index > shard.count)
    throw std::invalid_argument("JOB_COMPLETION_INDEX " + std::to_string(shard.index - 1) +
                                " is out of range 0.." + std::to_string(shard.count - 1));
  if (shard.index < 1 || shard.index > shard.count)
    throw std::invalid_argument("I " + std::to_string(shard.index) + " is out of range 1.." +
                                std::to_string(shard.count));
  return shard;
}

TilePlan TilePlan::OfRects(std::vector<std::pair<int32_t, TileRect>> rects) {
  TilePlan list;
  list.rects_ = std::move(rects);
  uint64_t total = 0;
  // starts_ collects running totals: rectangles of 6 and 4 tiles give starts 0 and 6 and an end_
  // of 10. At's binary search needs this ascending order.
  for (const auto& [zoom, rect] : list.rects_) {
    list.starts_.push_back(total);
    total += static_cast<uint64_t>(rect.Count());
  }
  list.end_ = total;
  return list;
}

TilePlan TilePlan::OfRuns(const std::vector<core::TileRun>& runs) {
  std::vector<std::pair<int32_t, TileRect>> rects;
  rects.reserve(runs.size());
  // A run becomes a rectangle one row high, its z raised by 1 to the zoom level.
  for (const core::TileRun& run : runs)
    rects.emplace_back(run.z + 1, TileRect{run.first_x, run.y, run.last_x, run.y});
  return OfRects(std::move(rects));
}

TilePlan TilePlan::OfTiles(std::vector<core::TileIndex> tiles) {
  TilePlan list;
  list.tiles_ = std::move(tiles);
  // rects_ and starts_ stay empty in a listed plan, so At and PerZoom test this flag first.
  list.listed_ = true;
  list.end_ = list.tiles_.size();
  return list;
}

// Needs 1 <= index <= count. A second call cuts what the first one left.
void TilePlan::Cut(const Shard& shard) {
  const uint64_t total = end_ - begin_;
  // total * i / count without overflow: count is below 2^31, so r * i fits.
  const uint64_t q = total / shard.count, r = total % shard.count;
  // Ten tiles in 3 parts: q = 3, r = 1, bounds 0, 3, 6, 10, so sizes 3, 3, 4. Each part ends where
  // the next begins; with more parts than tiles some are empty.
  const auto bound = [&](uint64_t i) { return begin_ + q * i + r * i / shard.count; };
  // bound reads begin_ by reference, so both ends must be computed before begin_ changes.
  const uint64_t first = bound(shard.index - 1), last = bound(shard.index);
  begin_ = first;
  end_ = last;
}

// `i` counts from the start of this part and must be below Size(); it isn't checked.
core::TileIndex TilePlan::At(uint64_t i) const {
  const uint64_t k = begin_ + i;
  if (listed_) return tiles_[k];
  // The last start not above k marks the rectangle holding tile k. With starts 0 and 6, k = 7
  // gives the second rectangle and offset 1.
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), k) - 1;
  const auto& [zoom, rect] = rects_[static_cast<std::size_t>(it - starts_.begin())];
  const uint64_t offset = k - *it;
  const uint64_t width = static_cast<uint64_t>(int64_t{rect.last_column} - rect.first_column + 1);
  // Row by row: at width 3, offset 7 is column +1, row +2.
  return core::TileIndex{
      static_cast<int32_t>(rect.first_column + static_cast<int64_t>(offset % width)),
      static_cast<int32_t>(rect.first_row + static_cast<int64_t>(offset / width)), zoom};
}

std::map<int32_t, uint64_t> TilePlan::PerZoom() const {
  std::map<int32_t, uint64_t> counts;
  if (listed_) {
    for (uint64_t k = begin_; k < end_; ++k) ++counts[tiles_[k].zoom];
    return counts;
  }
  for (std::size_t r = 0; r < rects_.size(); ++r) {
    const uint64_t first = starts_[r];
    const uint64_t last = first + static_cast<uint64_t>(rects_[r].second.Count());
    // Overlap of the rectangle's indexes with this part: for part 4..10, a rectangle at 0..6 adds
    // 2. Without the lo < hi test an absent rectangle would wrap the unsigned difference and leave
    // a zoom entry.
    const uint64_t lo = std::max(first, begin_), hi = std::min(last, end_);
    if (lo < hi) counts[rects_[r].first] += hi - lo;
  }
  return counts;
}

// Ascending and without repeats, as the map's keys are; zoom levels the cut left without tiles
// don't appear.
std::vector<int32_t> TilePlan::Zooms() const {
  std::vector<int32_t> zooms;
  for (const auto& [zoom, count] : PerZoom()) zooms.push_back(zoom);
  return zooms;
}

// Keeps file order and duplicates. The first bad line throws, so no partial list is returned.
std::vector<core::TileIndex> ReadTileList(const std::string& path, int32_t max_z) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot read the tile list");
  std::vector<core::TileIndex> tiles;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const auto where = [&] { return path + ":" + std::to_string(number) + ": "; };
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.empty()) continue;
    core::TileIndex tile;
    if (words.size() == 1) {
      const auto named = core::TileOfName(words[0]);
      if (!named) throw std::runtime_error(where() + "\"" + words[0] + "\" is no tile name");
      tile = *named;
    } else if (words.size() == 3) {
      uint64_t v[3];
      // The INT32_MAX limit keeps the narrowing casts below exact.
      for (int i = 0; i < 3; ++i)
        if (!ParseUnsigned(words[static_cast<std::size_t>(i)], v[i]) || v[i] > INT32_MAX)
          throw std::runtime_error(where() + "\"" + words[static_cast<std::size_t>(i)] +
                                   "\" is not a number");
      if (v[0] > static_cast<uint64_t>(max_z))
        throw std::runtime_error(where() + "z " + words[0] + " is out of range 0.." +
                                 std::to_string(max_z) + " (z counts from 0, as on the web)");
      tile = core::TileIndex{static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]),
                             static_cast<int32_t>(v[0]) + 1};
    } else {
      throw std::runtime_error(where() + "expected Z X Y or a tile name");
    }
    // A triple has already passed its z check, so only a tile name can fail here.
    if (tile.zoom > max_z + 1)
      throw std::runtime_error(where() + "\"" + words[0] + "\" is a tile name longer than " +
                               std::to_string(max_z + 1) + " letters");
    if (!core::IsOnMap(tile)) throw std::runtime_error(where() + "the tile lies off the map");
    tiles.push_back(tile);
  }
  return tiles;
}

// Undoes the reader's z + 1: zoom 4, column 5, row 2 is written "3 5 2".
std::string TileListLine(const core::TileIndex& tile, const std::string& comment) {
  std::string line = std::to_string(tile.zoom - 1) + " " + std::to_string(tile.column) + " " +
                     std::to_string(tile.row);
  if (!comment.empty()) line += "  # " + comment;
  return line;
}

}  // namespace quilt::tool
