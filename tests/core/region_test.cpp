// GeoJSON and WKT outlines read into polygons, and what each refuses.
#include "core/region.h"

#include <gtest/gtest.h>

#include <string>

namespace quilt::core {
namespace {

struct Case {
  const char* text;
  // 0 is an accepted region without area, such as an empty MultiPolygon, and is not the same as a
  // refusal.
  int polygons;      // -1: refused
  // This and the point count are compared only when there is at least one polygon.
  int rings_first;   // rings of the first polygon
  int points_first;  // points of its outline
  // Must not be empty in a refused row, as an empty text is found in every message and would check
  // nothing.
  const char* why;   // a part of the refusal's message
};

// The closing point is dropped, so a square has 4 points.
const Case kCases[] = {
    {R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]]})", 1, 1, 4,
     ""},
    // Members in any order, a position's third number passed over, a ring left open.
    {R"({"coordinates": [[[0, 0, 5], [1, 0, 5], [1, 1, 5]]], "bbox": [0, 0, 1, 1],
        "type": "Polygon"})",
     1, 1, 3, ""},
    {R"({"type": "Polygon", "coordinates": [[[0,0],[4,0],[4,4],[0,4]], [[1,1],[2,1],[2,2]]]})", 1,
     2, 4, ""},
    {R"({"type": "Feature", "properties": {"name": "x\"y\u00e9"}, "geometry": null})", 0, 0, 0, ""},
    {R"({"type": "FeatureCollection", "features": [
        {"type": "Feature", "geometry": {"type": "Polygon", "coordinates": [[[0,0],[1,0],[1,1]]]}},
        {"type": "Feature", "geometry": {"type": "MultiPolygon", "coordinates": [
          [[[5,5],[6,5],[6,6]]], [[[7,7],[8,7],[8,8]]]]}}]})",
     3, 1, 3, ""},
    {R"({"type": "GeometryCollection", "geometries": [
        {"type": "Polygon", "coordinates": [[[0,0],[1,0],[1,1]]]}]})",
     1, 1, 3, ""},
    {"\xEF\xBB\xBF {\"type\": \"MultiPolygon\", \"coordinates\": []}", 0, 0, 0, ""},
    {R"({"type": "LineString", "coordinates": [[0, 0], [1, 1]]})", -1, 0, 0, "has no area"},
    {R"({"type": "Circle", "coordinates": []})", -1, 0, 0, "no GeoJSON type"},
    {R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 91], [1, 1]]]})", -1, 0, 0, "latitude"},
    {R"({"type": "Polygon", "coordinates": [[[0, 0], [400, 0], [1, 1]]]})", -1, 0, 0, "longitude"},
    {R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [0, 0]]]})", -1, 0, 0, "3 points"},
    {R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1]]]})", -1, 0, 0, "2 numbers"},
    {R"({"type": "Polygon"})", -1, 0, 0, "without \"coordinates\""},
    {R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1]]]} x)", -1, 0, 0, "text after"},
    {R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 01]]]})", -1, 0, 0, "number"},
    {R"({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1e999]]]})", -1, 0, 0,
     "out of range"},
    {R"({"type": "Feature", "geometry": {"type": "Feature", "geometry": null}, "x": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
     -1, 0, 0, "too deep"},
    {"POLYGON ((0 0, 1 0, 1 1, 0 1, 0 0))", 1, 1, 4, ""},
    {"polygon z ((0 0 1, 1 0 1, 1 1 1, 0 0 1), (0.1 0.1 1, 0.2 0.1 1, 0.2 0.2 1))", 1, 2, 3, ""},
    {"MULTIPOLYGON (((0 0, 1 0, 1 1)), ((5 5, 6 5, 6 6, 5 5)))", 2, 1, 3, ""},
    {"SRID=4326;MULTIPOLYGON EMPTY", 0, 0, 0, ""},
    {"GEOMETRYCOLLECTION (POLYGON ((0 0, 1e0 0, +1 1)), POLYGON EMPTY)", 1, 1, 3, ""},
    {"POLYGON ((0 0, 1 0, 1 1)", -1, 0, 0, "expected ')'"},
    {"POLYGON ((0 0, 1 0, 1 1))x", -1, 0, 0, "text after"},
    {"LINESTRING (0 0, 1 1)", -1, 0, 0, "neither GeoJSON nor WKT"},
    {"GEOMETRYCOLLECTION (LINESTRING (0 0, 1 1))", -1, 0, 0, "has no area"},
    {"POLYGON ((0 0, 1 0, 1 1-2))", -1, 0, 0, "no number"},
    {"", -1, 0, 0, "neither GeoJSON nor WKT"},
};

// Runs each row through ParseRegion, which returns no region and fills why when it refuses the
// text.
TEST(RegionTest, ReadsPolygonsAndRefusesTheRest) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string why;
    const std::optional<Region> region = ParseRegion(c.text, why);
    // Refused rows end here: there is no region to look into, and -1 cast to std::size_t below
    // would become a huge count.
    if (c.polygons < 0) {
      EXPECT_FALSE(region);
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      continue;
    }
    // An ASSERT leaves the whole test, so rows after a failing one don't run; going on would read
    // an empty optional.
    ASSERT_TRUE(region) << why;
    // Polygons are counted over all members: the FeatureCollection row has one Polygon and a
    // MultiPolygon of two, so 3.
    ASSERT_EQ(region->polygons.size(), static_cast<std::size_t>(c.polygons));
    // Without polygons there is no polygons[0] to index.
    if (c.polygons == 0) continue;
    EXPECT_EQ(region->polygons[0].rings.size(), static_cast<std::size_t>(c.rings_first));
    // rings[0] is the outline, and any further rings are holes. An outline written with 5
    // positions, the last equal to the first, counts 4 points here; one left open with 3 keeps all
    // 3.
    EXPECT_EQ(region->polygons[0].rings[0].size(), static_cast<std::size_t>(c.points_first));
  }
}

// Both 10.5 and -20.25 would be valid as a latitude or a longitude, so swapped axes would pass the
// range checks and show only in these comparisons.
TEST(RegionTest, KeepsLongitudeThenLatitude) {
  std::string why;
  const auto geojson =
      ParseRegion(R"({"type":"Polygon","coordinates":[[[10.5,-20.25],[11,-20],[11,-21]]]})", why);
  const auto wkt = ParseRegion("POLYGON((10.5 -20.25, 11 -20, 11 -21))", why);
  // Goes over pointers so that neither result is copied; both syntaxes have to give the same first
  // point.
  for (const auto* region : {&geojson, &wkt}) {
    ASSERT_TRUE(*region);
    const LngLat p = (*region)->polygons[0].rings[0][0];
    // Exact comparison is fine for these doubles, since 10.5 and 20.25 are sums of powers of two
    // and have no rounding.
    EXPECT_EQ(p.lng, 10.5);
    EXPECT_EQ(p.lat, -20.25);
  }
}

TEST(RegionTest, TellsTheSyntaxByTheOpening) {
  // The text is cut off after its first member name and still counts as GeoJSON: the opening
  // decides, and whether the rest parses is left to ParseRegion.
  EXPECT_EQ(SyntaxOfRegion("  {\"type\""), RegionSyntax::kGeoJson);
  // Leading white space is skipped and the keyword's case doesn't matter.
  EXPECT_EQ(SyntaxOfRegion("\nMultiPolygon((("), RegionSyntax::kWkt);
  // The SRID prefix is accepted ahead of the keyword, as it is in the parsed rows above.
  EXPECT_EQ(SyntaxOfRegion("SRID=4326;POLYGON"), RegionSyntax::kWkt);
  EXPECT_EQ(SyntaxOfRegion("PK\x03\x04"), RegionSyntax::kNone);
  // The keyword has to end where the word ends; a mere prefix match would take this for POLYGON.
  EXPECT_EQ(SyntaxOfRegion("POLYGONAL"), RegionSyntax::kNone);
}

}  // namespace
}  // namespace quilt::core
