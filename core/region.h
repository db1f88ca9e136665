// A region of the map given by its outline: polygons with holes in degrees,
// read from GeoJSON or WKT text. Pure: text in, polygons out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/web_geometry.h"

namespace quilt::core {

// A closed ring of points in degrees; its last point does not repeat the first.
using Ring = std::vector<LngLat>;

// The first ring is the outline, the others are its holes. Rings may run
// either way round.
struct Polygon {
  std::vector<Ring> rings;
};

// The union of its polygons.
struct Region {
  std::vector<Polygon> polygons;
};

enum class RegionSyntax { kNone, kGeoJson, kWkt };

// What the text looks like: GeoJSON when it opens with "{", WKT when it opens
// with POLYGON, MULTIPOLYGON or GEOMETRYCOLLECTION (any case), else neither.
RegionSyntax SyntaxOfRegion(std::string_view text);

// GeoJSON: a Polygon, a MultiPolygon, a GeometryCollection of them, a Feature
// of one (a null geometry adds nothing) or a FeatureCollection of those.
// WKT: POLYGON, MULTIPOLYGON or a GEOMETRYCOLLECTION of them, with Z, M or ZM
// (only x and y are read). Positions are longitude, latitude: latitudes in
// -90..90, longitudes in -360..360. A ring needs 3 points or more; an
// unclosed ring is closed. Nothing, with `why` set, for anything else (any
// other geometry has no area).
std::optional<Region> ParseRegion(std::string_view text, std::string& why);

}  // namespace quilt::core
