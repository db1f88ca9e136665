// The /kh and /mt request forms, written and parsed back.
#include "core/tile_request.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quilt::core {
namespace {

using Query = std::multimap<std::string, std::string>;

// "a=1&b=2" as parameters, split here by hand.
Query ParseQuery(std::string_view text) {
  Query query;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const auto eq = pair.find('=');
    // Each parameter needs its '=': the name is what stands before the first one, the value all
    // that follows it, so "v=w2.52" gives v and w2.52.
    query.emplace(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    // The last pair has no '&' after it, so the text is emptied to end the loop; npos + 1 would
    // wrap to 0 and read the same text again forever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
  }
  return query;
}

TEST(TileRequestForm, WritesBothForms) {
  EXPECT_EQ(SatelliteRequestQuery(123, "trtqr"), "?n=404&v=123&t=trtqr");
  EXPECT_EQ(SatelliteRequestQuery(-7, "t"), "?n=404&v=-7&t=t");
  // The map zoom field is 18 - zoom level.
  EXPECT_EQ(MapRequestTarget(9, 4, 5), "/mt?n=404&v=w2.52&x=9&y=4&zoom=13");
  EXPECT_EQ(MapRequestTarget(5, 6, 18), "/mt?n=404&v=w2.52&x=5&y=6&zoom=0");
  // Past zoom level 18 the field goes below zero, 18 - 20 = -2, and a negative column keeps its
  // sign too.
  EXPECT_EQ(MapRequestTarget(-1, 7, 20), "/mt?n=404&v=w2.52&x=-1&y=7&zoom=-2");
  // The field is its own inverse, 18 - (18 - zoom) = zoom, so one function serves writing and
  // reading: -40 gives 58, and 58 gives -40.
  for (std::int64_t zoom = -40; zoom <= 40; ++zoom)
    EXPECT_EQ(MapZoomField(MapZoomField(zoom)), zoom);
}

TEST(TileRequestForm, WhatIsWrittenParsesBack) {
  // 134217727 is 2^27 - 1, the last column and row of level 27, the deepest level served.
  const struct {
    std::int32_t column, row, zoom;
  } maps[] = {{0, 0, 1}, {9, 4, 5}, {5, 6, 18}, {134217727, 134217727, 27}};
  for (const auto& m : maps) {
    const std::string target = MapRequestTarget(m.column, m.row, m.zoom);
    const auto question = target.find('?');
    const std::optional<RequestForm> form =
        ParseRequestForm(target.substr(0, question), ParseQuery(target.substr(question + 1)));
    // Stops the test here on a refusal, since the lines below dereference the form.
    ASSERT_TRUE(form) << target;
    EXPECT_EQ(form->kind, TileKind::kMap);
    EXPECT_EQ(form->column, m.column);
    EXPECT_EQ(form->row, m.row);
    EXPECT_EQ(form->zoom, m.zoom);
  }
  for (const char* name : {"t", "trtqr", "tqqqqqqqqqqqqqqqqqqqqqqqqqq"}) {
    // The query is written with its '?', which substr(1) drops; left in, the first parameter would
    // be named "?n".
    const std::optional<RequestForm> form = ParseRequestForm(
        kSatelliteRequestPath, ParseQuery(SatelliteRequestQuery(1, name).substr(1)));
    ASSERT_TRUE(form) << name;
    EXPECT_EQ(form->kind, TileKind::kSatellite);
    EXPECT_EQ(form->name, name);
  }
}

TEST(TileRequestForm, RefusesOtherForms) {
  // Paths must match exactly: "/kh/" is refused for its trailing slash although its t is the same
  // as a good request's.
  const std::pair<const char*, Query> bad[] = {
      {"/kh", Query{{"n", "404"}, {"v", "1"}}},  // no t
      {"/kx", Query{{"t", "tq"}}},
      {"/kh/", Query{{"t", "tq"}}},
      {"/mt", Query{{"x", "1"}, {"y", "1"}}},                   // no zoom
      {"/mt", Query{{"x", "9a"}, {"y", "4"}, {"zoom", "13"}}},  // not a number
      {"/mt", Query{{"x", "9"}, {"y", ""}, {"zoom", "13"}}},
      // zoom=18 is zoom level 0, zoom=-10 level 28: off the served levels 1..27.
      {"/mt", Query{{"x", "0"}, {"y", "0"}, {"zoom", "18"}}},
      {"/mt", Query{{"x", "0"}, {"y", "0"}, {"zoom", "-10"}}},
  };
  for (const auto& [path, query] : bad) EXPECT_FALSE(ParseRequestForm(path, query)) << path;
  // The last served levels: zoom=17 is level 1, zoom=-9 level 27.
  EXPECT_EQ(ParseRequestForm("/mt", Query{{"x", "0"}, {"y", "0"}, {"zoom", "17"}})->zoom, 1);
  EXPECT_EQ(ParseRequestForm("/mt", Query{{"x", "0"}, {"y", "0"}, {"zoom", "-9"}})->zoom, 27);
}

}  // namespace
}  // namespace quilt::core
