/*
 * Answers WMS queries with a capabilities document or a composed map picture, and bad input with
 * an XML exception report. GetMap reads and checks the parameters into a MapRequest before it
 * draws anything. An EPSG:3857 map is composed straight into the output picture; a map in degrees
 * is composed in a temporary Mercator plane and then warped, because evenly spaced latitudes are
 * not evenly spaced there. Extents and windows count y from the north downwards, box coordinates
 * upwards, so the upper and lower edges swap between the two.
 */
#include "serve/wms.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "serve/compose.h"
#include "serve/ogc_common.h"
#include "serve/picture.h"
#include "serve/reproject.h"

// GCC 12 misreads chains of string concatenation as overlapping copies.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace quilt::serve {
namespace {

// A null code leaves the attribute out. The text is escaped here, so callers can pass on names
// from the query as they came.
OgcAnswer Exception(const char* code, const std::string& text, int status = 400) {
  OgcAnswer answer;
  answer.status = status;
  answer.body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ServiceExceptionReport xmlns=\"http://www.opengis.net/ogc\" version=\"1.3.0\">\n"
      "  <ServiceException";
  if (code) answer.body += " code=\"" + std::string(code) + "\"";
  answer.body += ">" + XmlEscape(text) + "</ServiceException>\n</ServiceExceptionReport>\n";
  return answer;
}

// Empty items are kept: "a,,b" gives three and an empty text gives one, so the result has at least
// one item. GetMap's counts of styles and box numbers rely on this.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // At the last item comma is npos, and substr cuts the oversized count to the end of the text.
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

std::optional<double> Real(const std::string& text) {
  // strtod would read an empty text as 0 with nothing left over, which the check below lets
  // through. That check refuses trailing text, as in "10px", and overflow to infinity, as in
  // "1e999".
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// kLatLon and kLonLat are the same degrees and differ only in the order in which BBOX gives the
// axes.
enum class Crs { kMercator, kLatLon, kLonLat };

// EPSG:4326 has latitude first in version 1.3.0, so its minx is the south edge and its miny the
// west one, the reverse of CRS:84.
std::string BoundingBoxes(const Extent& e) {
  const std::string w = Decimal(Longitude(e.west)), east = Decimal(Longitude(e.east));
  const std::string s = Decimal(Latitude(e.south)), n = Decimal(Latitude(e.north));
  return "      <EX_GeographicBoundingBox><westBoundLongitude>" + w +
         "</westBoundLongitude><eastBoundLongitude>" + east +
         "</eastBoundLongitude><southBoundLatitude>" + s +
         "</southBoundLatitude><northBoundLatitude>" + n +
         "</northBoundLatitude></EX_GeographicBoundingBox>\n"
         "      <BoundingBox CRS=\"CRS:84\" minx=\"" +
         w + "\" miny=\"" + s + "\" maxx=\"" + east + "\" maxy=\"" + n +
         "\"/>\n      <BoundingBox CRS=\"EPSG:4326\" minx=\"" + s + "\" miny=\"" + w +
         "\" maxx=\"" + n + "\" maxy=\"" + east +
         "\"/>\n      <BoundingBox CRS=\"EPSG:3857\" minx=\"" + Decimal(MercatorX(e.west)) +
         "\" miny=\"" + Decimal(MercatorY(e.south)) + "\" maxx=\"" + Decimal(MercatorX(e.east)) +
         "\" maxy=\"" + Decimal(MercatorY(e.north)) + "\"/>\n";
}

std::string Capabilities(const TileSource& source, const std::string& base) {
  const std::string online = XmlEscape(base) + "/wms?";
  const std::string dcp =
      "<DCPType><HTTP><Get><OnlineResource xlink:type=\"simple\" xlink:href=\"" + online +
      "\"/></Get></HTTP></DCPType>";
  std::string layers;
  Extent all;
  bool any = false;
  for (TileKind kind : {TileKind::kSatellite, TileKind::kMap}) {
    const std::optional<Extent> e = source.Coverage(kind);
    if (!e) continue;
    // The first kind with coverage starts the union, since the edges of a default Extent would
    // otherwise stay in it. North takes the minimum and south the maximum because y counts
    // downwards.
    if (!any) {
      all = *e;
      any = true;
    } else {
      all.west = std::min(all.west, e->west);
      all.north = std::min(all.north, e->north);
      all.east = std::max(all.east, e->east);
      all.south = std::max(all.south, e->south);
    }
    layers += "    <Layer queryable=\"0\" opaque=\"1\">\n      <Name>" +
              std::string(KindName(kind)) + "</Name>\n      <Title>Quilt " + KindName(kind) +
              "</Title>\n" + BoundingBoxes(*e) + "    </Layer>\n";
  }
  const std::string side = std::to_string(kMaxMapSide);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<WMS_Capabilities xmlns=\"http://www.opengis.net/wms\" "
         "xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:schemaLocation=\"http://www.opengis.net/wms "
         "http://schemas.opengis.net/wms/1.3.0/capabilities_1_3_0.xsd\" version=\"1.3.0\">\n"
         "  <Service>\n    <Name>WMS</Name>\n    <Title>Quilt</Title>\n"
         "    <OnlineResource xlink:type=\"simple\" xlink:href=\"" +
         online +
         "\"/>\n    <Fees>none</Fees>\n    <AccessConstraints>none</AccessConstraints>\n"
         "    <MaxWidth>" +
         side + "</MaxWidth>\n    <MaxHeight>" + side +
         "</MaxHeight>\n  </Service>\n  <Capability>\n    <Request>\n"
         "      <GetCapabilities><Format>text/xml</Format>" +
         dcp +
         "</GetCapabilities>\n"
         "      <GetMap><Format>image/png</Format><Format>image/jpeg</Format>" +
         dcp +
         "</GetMap>\n    </Request>\n    <Exception><Format>XML</Format></Exception>\n"
         "    <Layer>\n      <Title>Quilt</Title>\n"
         "      <CRS>EPSG:3857</CRS>\n      <CRS>EPSG:4326</CRS>\n      <CRS>CRS:84</CRS>\n" +
         (any ? BoundingBoxes(all) : std::string()) + layers +
         "    </Layer>\n  </Capability>\n</WMS_Capabilities>\n";
}

// The layers of one map request, drawn in order over the background.
struct MapRequest {
  std::vector<TileKind> layers;
  Crs crs = Crs::kMercator;
  // In x and y terms whichever order BBOX used: metres for kMercator, degrees for the other two.
  double minx = 0, miny = 0, maxx = 0, maxy = 0;
  int width = 0, height = 0;
  MapFormat format = MapFormat::kPng;
  bool transparent = false;
  // 0xRRGGBB with the alpha bits clear; GetMap sets them where the ground must be opaque.
  std::uint32_t background = 0xFFFFFF;
};

// Composes the request's layers over `picture` in EPSG:3857.
void ComposeLayers(const TileSource& source, const MapRequest& request, const MapWindow& window,
                   platform::DecodedPicture& picture) {
  for (TileKind kind : request.layers)
    ComposeLayer(source, kind, window, request.background, picture);
}

OgcAnswer GetMap(const KvpParams& query, const TileSource& source) {
  const std::string* version = query.Find("VERSION");
  // A missing VERSION is read as 1.3.0. The older versions call the parameter SRS and put
  // longitude first in EPSG:4326.
  const bool old = version && (*version == "1.1.1" || *version == "1.1.0");
  if (version && !old && *version != "1.3.0") return Exception(nullptr, "the version is 1.3.0");
  // The later lookups of these names are dereferenced without a check and depend on this loop.
  for (const char* name : {"LAYERS", old ? "SRS" : "CRS", "BBOX", "WIDTH", "HEIGHT", "FORMAT"})
    if (!query.Find(name)) return Exception(nullptr, std::string(name) + " is missing");
  MapRequest request;
  for (const std::string& name : SplitList(*query.Find("LAYERS"))) {
    const auto kind = KindNamed(name);
    if (!kind) return Exception("LayerNotDefined", "no layer " + name);
    request.layers.push_back(*kind);
  }
  // An empty STYLES means the default for all layers. Otherwise there must be one item per layer,
  // which may be empty: two layers can take "default,".
  if (const std::string* styles = query.Find("STYLES")) {
    const std::vector<std::string> list = SplitList(*styles);
    for (const std::string& style : list)
      if (!style.empty() && style != "default")
        return Exception("StyleNotDefined", "the style is default");
    if (!styles->empty() && list.size() != request.layers.size())
      return Exception("StyleNotDefined", "one style per layer");
  }
  const std::string& crs = *query.Find(old ? "SRS" : "CRS");
  if (SameWord(crs, "EPSG:3857")) {
    request.crs = Crs::kMercator;
  } else if (SameWord(crs, "EPSG:4326")) {
    request.crs = old ? Crs::kLonLat : Crs::kLatLon;
  } else if (SameWord(crs, "CRS:84")) {
    request.crs = Crs::kLonLat;
  } else {
    return Exception(old ? "InvalidSRS" : "InvalidCRS",
                     "the systems are EPSG:3857, EPSG:4326 and CRS:84");
  }
  const std::vector<std::string> box = SplitList(*query.Find("BBOX"));
  // Items that are not numbers are dropped, so "1,2,x,4" leaves three and fails the count below.
  // Comparing item 0 with 2 and 1 with 3 holds for either axis order, and equal edges are refused
  // because the window would have no area.
  std::vector<double> numbers;
  for (const std::string& item : box)
    if (auto value = Real(item)) numbers.push_back(*value);
  if (box.size() != 4 || numbers.size() != 4 || numbers[0] >= numbers[2] ||
      numbers[1] >= numbers[3])
    return Exception(nullptr, "BBOX is minx,miny,maxx,maxy with minx < maxx and miny < maxy");
  // For example 40,-10,50,20 becomes minx -10, miny 40, maxx 20 and maxy 50.
  if (request.crs == Crs::kLatLon) {
    // Latitude first: miny,minx,maxy,maxx in the plane's terms.
    request.minx = numbers[1], request.miny = numbers[0];
    request.maxx = numbers[3], request.maxy = numbers[2];
  } else {
    request.minx = numbers[0], request.miny = numbers[1];
    request.maxx = numbers[2], request.maxy = numbers[3];
  }
  const double limit = request.crs == Crs::kMercator ? 4 * kMercatorHalf : 720;
  for (double v : {request.minx, request.miny, request.maxx, request.maxy})
    if (std::abs(v) > limit) return Exception(nullptr, "BBOX lies too far off the map");
  const auto width = UnsignedNumber(*query.Find("WIDTH"));
  const auto height = UnsignedNumber(*query.Find("HEIGHT"));
  // Tested before the casts to int, which a larger value might not fit. A height of 0 would also
  // be a divisor further down.
  if (!width || !height || *width < 1 || *height < 1 || *width > kMaxMapSide ||
      *height > kMaxMapSide)
    return Exception(nullptr, "WIDTH and HEIGHT are 1 to " + std::to_string(kMaxMapSide));
  request.width = static_cast<int>(*width);
  request.height = static_cast<int>(*height);
  const std::string& format = *query.Find("FORMAT");
  if (format == "image/png") {
    request.format = MapFormat::kPng;
  } else if (format == "image/jpeg") {
    request.format = MapFormat::kJpeg;
  } else {
    return Exception("InvalidFormat", "the formats are image/png and image/jpeg");
  }
  if (const std::string* transparent = query.Find("TRANSPARENT")) {
    if (SameWord(*transparent, "TRUE")) {
      // JPEG has no alpha channel, so TRUE is accepted with it but changes nothing.
      request.transparent = request.format == MapFormat::kPng;
    } else if (!SameWord(*transparent, "FALSE")) {
      return Exception(nullptr, "TRANSPARENT is TRUE or FALSE");
    }
  }
  if (const std::string* color = query.Find("BGCOLOR")) {
    // The digits are checked first because strtoul would stop at a bad one without an error.
    const bool hex = color->size() == 8 && (*color)[0] == '0' &&
                     ((*color)[1] == 'x' || (*color)[1] == 'X') &&
                     color->find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
    if (!hex) return Exception(nullptr, "BGCOLOR is 0xRRGGBB");
    request.background = static_cast<std::uint32_t>(std::strtoul(color->c_str() + 2, nullptr, 16));
  }

  platform::DecodedPicture picture;
  picture.width = request.width;
  picture.height = request.height;
  // White becomes 0xFFFFFFFF on an opaque map and 0x00FFFFFF, the same colour with alpha 0, on a
  // transparent one.
  const std::uint32_t ground = request.background | (request.transparent ? 0u : 0xFF000000u);
  picture.pixels.assign(static_cast<size_t>(request.width) * request.height, ground);
  if (request.crs == Crs::kMercator) {
    const MapWindow window{FractionX(request.minx), FractionY(request.maxy),
                           FractionX(request.maxx), FractionY(request.miny),
                           request.width,           request.height};
    ComposeLayers(source, request, window, picture);
  } else {
    // Composed in the plane at about the output's resolution, then warped.
    MapWindow window{FractionOfLongitude(request.minx),
                     FractionOfLatitude(request.maxy),
                     FractionOfLongitude(request.maxx),
                     FractionOfLatitude(request.miny),
                     request.width,
                     1};
    // If both latitudes fall on the same fraction there is nothing to compose, and the picture
    // stays plain ground.
    if (window.y1 > window.y0) {
      // The finest rows are those nearest the equator.
      const double nearest = std::clamp(0.0, request.miny, request.maxy) * M_PI / 180;
      // The height of one output row, in radians after the conversion. The latitude nearest the
      // equator is 40 for a box from 40 to 50 and 0 for one from -10 to 20.
      const double row_degrees = (request.maxy - request.miny) / request.height * M_PI / 180;
      // Mercator stretches a small step of latitude by 1/cos, and the map's full side is 2 pi in
      // these units. For latitudes 0 to 60 in 600 rows, one row is 0.1 degrees, or 1/3600 of the
      // side. The window spans about 0.2096 of the side, which gives 755 rows.
      const double row_fraction = row_degrees / std::cos(nearest) / (2 * M_PI);
      const double rows = std::ceil((window.y1 - window.y0) / row_fraction);
      // Clamped as a double before the cast, so a very tall window neither overflows int nor asks
      // for a plane of unlimited size.
      window.height = static_cast<int>(std::clamp(rows, 1.0, 2.0 * kMaxMapSide));
      platform::DecodedPicture plane;
      plane.width = window.width;
      plane.height = window.height;
      // The plane starts with alpha 0 even for an opaque map, because the ground is put under the
      // picture after the warp.
      plane.pixels.assign(static_cast<size_t>(plane.width) * plane.height, request.background);
      ComposeLayers(source, request, window, plane);
      platform::DecodedPicture warped;
      warped.width = request.width;
      warped.height = request.height;
      // Starts fully transparent, so an output pixel the warp leaves alone shows the ground.
      warped.pixels.assign(picture.pixels.size(), 0);
      // The plane's edges are turned back from the window's own fractions, so the warp works from
      // the same window that was composed.
      if (!WarpToDegrees(plane, MercatorX(window.x0), MercatorY(window.y0), MercatorX(window.x1),
                         MercatorY(window.y1),
                         Degrees{request.minx, request.miny, request.maxx, request.maxy}, warped))
        return Exception(nullptr, "the map could not be warped", 500);
      std::vector<std::uint32_t> under = std::move(picture.pixels);
      picture.pixels = std::move(warped.pixels);
      // The warped map over the background.
      for (size_t i = 0; i < under.size(); ++i)
        picture.pixels[i] = Over(picture.pixels[i], under[i]);
    }
  }
  OgcAnswer answer;
  answer.content_type = request.format == MapFormat::kPng ? "image/png" : "image/jpeg";
  // On failure the answer is dropped with anything already written to its body, and a report with
  // status 500 takes its place.
  if (!EncodePicture(picture, request.format, request.transparent, answer.body))
    return Exception(nullptr, "the map could not be encoded", 500);
  return answer;
}

}  // namespace

// SERVICE may be left out but must be WMS when given. Only the capabilities document uses base, to
// build the address it advertises.
OgcAnswer AnswerWms(const KvpParams& query, const TileSource& source, const std::string& base) {
  const std::string* request = query.Find("REQUEST");
  if (!request) return Exception(nullptr, "REQUEST is missing");
  if (const std::string* service = query.Find("SERVICE"); service && !SameWord(*service, "WMS"))
    return Exception(nullptr, "the service is WMS");
  if (SameWord(*request, "GetCapabilities")) {
    OgcAnswer answer;
    answer.body = Capabilities(source, base);
    return answer;
  }
  if (SameWord(*request, "GetMap")) return GetMap(query, source);
  return Exception("OperationNotSupported", "the operations are GetCapabilities and GetMap");
}

}  // namespace quilt::serve
