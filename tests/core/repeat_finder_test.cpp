// Repeats found by their bytes: a hash shared by different contents, or a
// length shared by different contents, never makes them one.
#include "core/repeat_finder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilt::core {
namespace {

std::span<const std::byte> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

std::size_t EveryContentCollides(std::span<const std::byte>) { return 7; }

// Stores each content not seen before at the next place; gives the place
// each one ends up at.
std::vector<std::uint64_t> PlacesOf(RepeatFinder& finder, const std::vector<std::string>& tiles) {
  std::vector<std::string> stored;
  std::vector<std::uint64_t> places;
  for (const std::string& tile : tiles) {
    const auto earlier = finder.Find(Bytes(tile), [&](std::uint64_t place) {
      return stored.at(static_cast<std::size_t>(place)) == tile;
    });
    if (earlier) {
      places.push_back(*earlier);
      continue;
    }
    finder.Add(Bytes(tile), stored.size());
    places.push_back(stored.size());
    stored.push_back(tile);
  }
  return places;
}

TEST(RepeatFinder, EqualBytesShareAPlaceAndNothingElseDoes) {
  // Same length, different bytes (abc, abd); a prefix (ab); the empty tile.
  const std::vector<std::string> tiles = {"abc", "abd", "abc", "ab", "", "abd", "", "abc"};
  const std::vector<std::uint64_t> expected = {0, 1, 0, 2, 3, 1, 3, 0};
  RepeatFinder by_hash;
  EXPECT_EQ(PlacesOf(by_hash, tiles), expected);
  // With one hash for everything, only the comparison of the bytes tells
  // them apart, and the places are the same.
  RepeatFinder colliding(&EveryContentCollides);
  EXPECT_EQ(PlacesOf(colliding, tiles), expected);
}

TEST(RepeatFinder, TheComparisonIsAskedOnlyAboutCandidatesOfTheSameLength) {
  RepeatFinder finder(&EveryContentCollides);
  finder.Add(Bytes("xyz"), 10);
  finder.Add(Bytes("xy"), 20);
  std::vector<std::uint64_t> asked;
  const auto found = finder.Find(Bytes("ab"), [&](std::uint64_t place) {
    asked.push_back(place);
    return false;
  });
  EXPECT_FALSE(found);
  EXPECT_EQ(asked, std::vector<std::uint64_t>{20});
}

}  // namespace
}  // namespace quilt::core
