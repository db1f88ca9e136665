// WMTS 1.0.0: the capabilities document and GetTile, in key-value and
// RESTful form, over the WebMercatorQuad tile matrix set and its 512-pixel
// twin WebMercatorQuadx2 (the @2x tiles).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/limits.h"
#include "serve/ogc.h"
#include "serve/ogc_common.h"

// GCC 12 misreads chains of string concatenation as overlapping copies.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace quilt::serve {
namespace {

// The deepest matrix a tile can be asked of: Quilt's deepest zoom level served.
constexpr int kMaxMatrix = core::kMaxTileZoom - 1;

// Builds the OWS exception report that every refusal in this file goes through. The code is
// written into its attribute unescaped, so it must be a plain literal, while locator and text are
// escaped because they may hold any characters.
OgcAnswer Exception(int status, const char* code, std::string_view locator,
                    const std::string& text) {
  OgcAnswer answer;
  answer.status = status;
  answer.body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ExceptionReport xmlns=\"http://www.opengis.net/ows/1.1\" version=\"1.1.0\" "
      "xml:lang=\"en\">\n  <Exception exceptionCode=\"" +
      std::string(code) + "\"";
  // An empty locator leaves the attribute out altogether, for errors that no single parameter
  // caused.
  if (!locator.empty()) answer.body += " locator=\"" + XmlEscape(locator) + "\"";
  answer.body += ">\n    <ExceptionText>" + XmlEscape(text) +
                 "</ExceptionText>\n  </Exception>\n</ExceptionReport>\n";
  return answer;
}

// The name serves as both locator and text: Missing("LAYER") answers status 400 with "LAYER is
// missing".
OgcAnswer Missing(const char* name) {
  return Exception(400, "MissingParameterValue", name, std::string(name) + " is missing");
}

// The status is 400 here in both request forms; a refusal that must be a 404 in RESTful form calls
// Exception directly.
OgcAnswer Invalid(const char* name, const std::string& text) {
  return Exception(400, "InvalidParameterValue", name, text);
}

// Anything other than exactly "image/png" gives "jpg". The result ends the tile URL template, so
// it has to stay among the extensions that AnswerWmts accepts.
const char* Extension(const char* type) {
  return std::string_view(type) == "image/png" ? "png" : "jpg";
}

// What the capabilities need to know of one kind of tile. The format is a borrowed pointer, not a
// copy.
struct Layer {
  TileKind kind;
  Extent extent;
  const char* format;
};

// A kind for which the source reports no coverage is left out, so the list may be empty. The order
// of the kinds here is the order of the layers in the document.
std::vector<Layer> Layers(const TileSource& source) {
  std::vector<Layer> layers;
  for (TileKind kind : {TileKind::kSatellite, TileKind::kMap})
    if (auto extent = source.Coverage(kind))
      layers.push_back(Layer{kind, *extent, FormatOf(source, kind, *extent)});
  return layers;
}

// Both operations advertise the same two endpoints, one for each encoding. Paths starting with "/"
// are appended to base, so base should not end in one; the "?" at the end of the second lets a
// client add its key-value pairs directly.
void AppendOperation(std::string& xml, const char* name, const std::string& base) {
  xml += "    <ows:Operation name=\"" + std::string(name) +
         "\">\n      <ows:DCP>\n        <ows:HTTP>\n"
         "          <ows:Get xlink:href=\"" +
         XmlEscape(base) +
         "/wmts/1.0.0/\">\n            <ows:Constraint name=\"GetEncoding\">\n"
         "              <ows:AllowedValues><ows:Value>RESTful</ows:Value></ows:AllowedValues>\n"
         "            </ows:Constraint>\n          </ows:Get>\n"
         "          <ows:Get xlink:href=\"" +
         XmlEscape(base) +
         "/wmts?\">\n            <ows:Constraint name=\"GetEncoding\">\n"
         "              <ows:AllowedValues><ows:Value>KVP</ows:Value></ows:AllowedValues>\n"
         "            </ows:Constraint>\n          </ows:Get>\n"
         "        </ows:HTTP>\n      </ows:DCP>\n    </ows:Operation>\n";
}

// Writes the layers first and the tile matrix sets after them, because the sets go only as deep as
// the deepest layer found on the way. Quilt's zoom levels start at 1 and matrices at 0, so each
// zoom level is lowered by one here, and Tile adds the one back.
std::string Capabilities(const TileSource& source, const std::string& base) {
  const std::vector<Layer> layers = Layers(source);
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Capabilities xmlns=\"http://www.opengis.net/wmts/1.0\" "
      "xmlns:ows=\"http://www.opengis.net/ows/1.1\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:gml=\"http://www.opengis.net/gml\" "
      "xsi:schemaLocation=\"http://www.opengis.net/wmts/1.0 "
      "http://schemas.opengis.net/wmts/1.0/wmtsGetCapabilities_response.xsd\" "
      "version=\"1.0.0\">\n"
      "  <ows:ServiceIdentification>\n"
      "    <ows:Title>Quilt</ows:Title>\n"
      "    <ows:ServiceType>OGC WMTS</ows:ServiceType>\n"
      "    <ows:ServiceTypeVersion>1.0.0</ows:ServiceTypeVersion>\n"
      "  </ows:ServiceIdentification>\n"
      "  <ows:OperationsMetadata>\n";
  AppendOperation(xml, "GetCapabilities", base);
  AppendOperation(xml, "GetTile", base);
  xml += "  </ows:OperationsMetadata>\n  <Contents>\n";
  // Starting at 0 means that matrix 0 is still described when there are no layers.
  int deepest = 0;
  for (const Layer& layer : layers) {
    const char* name = KindName(layer.kind);
    deepest = std::max(deepest, layer.extent.max_zoom - 1);
    // CRS84 puts longitude first, so each corner is written as longitude, then latitude.
    xml += "    <Layer>\n      <ows:Title>Quilt " + std::string(name) +
           "</ows:Title>\n      <ows:WGS84BoundingBox crs=\"urn:ogc:def:crs:OGC:2:84\">\n"
           "        <ows:LowerCorner>" +
           Decimal(Longitude(layer.extent.west)) + " " + Decimal(Latitude(layer.extent.south)) +
           "</ows:LowerCorner>\n        <ows:UpperCorner>" + Decimal(Longitude(layer.extent.east)) +
           " " + Decimal(Latitude(layer.extent.north)) +
           "</ows:UpperCorner>\n      </ows:WGS84BoundingBox>\n"
           "      <ows:Identifier>" +
           name +
           "</ows:Identifier>\n"
           "      <Style isDefault=\"true\"><ows:Identifier>default</ows:Identifier></Style>\n"
           "      <Format>" +
           layer.format + "</Format>\n";
    // Both sets have the same matrices and limits.
    for (const char* set : {kTileMatrixSet, kTileMatrixSetX2}) {
      xml += "      <TileMatrixSetLink>\n        <TileMatrixSet>" + std::string(set) +
             "</TileMatrixSet>\n        <TileMatrixSetLimits>\n";
      // An extent of zoom levels 3 to 5 lists the limits of matrices 2, 3 and 4. LimitsOf is given
      // the matrix number, not the zoom level.
      for (int z = layer.extent.min_zoom - 1; z <= layer.extent.max_zoom - 1; ++z) {
        const MatrixLimits limits = LimitsOf(layer.extent, z);
        xml += "          <TileMatrixLimits><TileMatrix>" + std::to_string(z) +
               "</TileMatrix><MinTileRow>" + std::to_string(limits.min_row) +
               "</MinTileRow><MaxTileRow>" + std::to_string(limits.max_row) +
               "</MaxTileRow><MinTileCol>" + std::to_string(limits.min_col) +
               "</MinTileCol><MaxTileCol>" + std::to_string(limits.max_col) +
               "</MaxTileCol></TileMatrixLimits>\n";
      }
      xml += "        </TileMatrixSetLimits>\n      </TileMatrixSetLink>\n";
    }
    // The names in braces are written literally for the client to fill in. Their order, row before
    // column, must match the parts that AnswerWmts takes from a RESTful path.
    xml += "      <ResourceURL format=\"" + std::string(layer.format) +
           "\" resourceType=\"tile\" template=\"" + XmlEscape(base) + "/wmts/1.0.0/" + name +
           "/{Style}/{TileMatrixSet}/{TileMatrix}/{TileRow}/{TileCol}." + Extension(layer.format) +
           "\"/>\n    </Layer>\n";
  }
  // The second pass closes the set that the first one opened, and the text after the loop closes
  // the last. Changing the list of scales means keeping these tags in balance.
  for (const int scale : {1, 2}) {
    const std::string tile = std::to_string(256 * scale);
    xml += scale == 1 ? "    <TileMatrixSet>\n      <ows:Title>Google Maps Compatible for the "
                        "World</ows:Title>\n"
                      : "    </TileMatrixSet>\n    <TileMatrixSet>\n      <ows:Title>Google Maps "
                        "Compatible for the World, 512-pixel tiles</ows:Title>\n";
    xml += "      <ows:Identifier>" + std::string(scale == 1 ? kTileMatrixSet : kTileMatrixSetX2) +
           "</ows:Identifier>\n"
           "      <ows:BoundingBox crs=\"urn:ogc:def:crs:EPSG::3857\">\n"
           "        <ows:LowerCorner>-20037508.3427892 -20037508.3427892</ows:LowerCorner>\n"
           "        <ows:UpperCorner>20037508.3427892 20037508.3427892</ows:UpperCorner>\n"
           "      </ows:BoundingBox>\n"
           "      <ows:SupportedCRS>urn:ogc:def:crs:EPSG::3857</ows:SupportedCRS>\n";
    // The well-known scale set has 256-pixel tiles only.
    if (scale == 1)
      xml +=
          "      <WellKnownScaleSet>urn:ogc:def:wkss:OGC:1.0:GoogleMapsCompatible</"
          "WellKnownScaleSet>\n";
    // Matrices are described from 0 even if every layer starts deeper; the limits in each layer's
    // link say which of them hold its tiles.
    for (int z = 0; z <= deepest; ++z) {
      const std::string side = std::to_string(int64_t{1} << z);
      // A 512-pixel tile covers the same ground as a 256-pixel one with twice the pixels a side,
      // so its scale denominator is half as large, while the matrix still has 2^z tiles a side.
      xml += "      <TileMatrix>\n        <ows:Identifier>" + std::to_string(z) +
             "</ows:Identifier>\n        <ScaleDenominator>" +
             Decimal(ScaleDenominator(z) / scale) +
             "</ScaleDenominator>\n"
             "        <TopLeftCorner>-20037508.3427892 20037508.3427892</TopLeftCorner>\n"
             "        <TileWidth>" +
             tile + "</TileWidth>\n        <TileHeight>" + tile +
             "</TileHeight>\n"
             "        <MatrixWidth>" +
             side + "</MatrixWidth>\n        <MatrixHeight>" + side +
             "</MatrixHeight>\n      </TileMatrix>\n";
    }
  }
  xml += "    </TileMatrixSet>\n  </Contents>\n  <ServiceMetadataURL xlink:href=\"" +
         XmlEscape(base) + "/wmts/1.0.0/WMTSCapabilities.xml\"/>\n</Capabilities>\n";
  return xml;
}

// The tile of (layer, matrix set, matrix, row, column) as given; rest says
// whether the request came in RESTful form (a wrong name is then a missing
// resource).
OgcAnswer Tile(std::string_view layer, std::string_view matrix_set, std::string_view matrix,
               std::string_view row_text, std::string_view col_text, bool rest) {
  const int bad_name = rest ? 404 : 400;
  const auto kind = KindNamed(layer);
  if (!kind) return Exception(bad_name, "InvalidParameterValue", "LAYER", "no such layer");
  const int scale = MatrixSetScale(matrix_set);
  // A scale of 0 stands for an unknown set name; any other value goes into the tile request.
  if (scale == 0)
    return Exception(bad_name, "InvalidParameterValue", "TILEMATRIXSET",
                     "the tile matrix sets are WebMercatorQuad and WebMercatorQuadx2");
  const auto z = UnsignedNumber(matrix);
  // This check has to come before the shift by *z and the narrowing to int below, since it is what
  // bounds them. Unlike a wrong layer or set name, a wrong matrix answers 400 in RESTful form too.
  if (!z || *z > kMaxMatrix) return Invalid("TILEMATRIX", "no such tile matrix");
  const auto row = UnsignedNumber(row_text), col = UnsignedNumber(col_text);
  if (!row) return Invalid("TILEROW", "TILEROW must be an unsigned integer");
  if (!col) return Invalid("TILECOL", "TILECOL must be an unsigned integer");
  const int64_t side = int64_t{1} << *z;
  // Matrix 3 has 8 rows, so rows 0 to 7 pass and row 8 is told "at most 7".
  if (*row >= side)
    return Exception(400, "TileOutOfRange", "TILEROW",
                     "TILEROW is out of range, at most " + std::to_string(side - 1));
  if (*col >= side)
    return Exception(400, "TileOutOfRange", "TILECOL",
                     "TILECOL is out of range, at most " + std::to_string(side - 1));
  // The column goes first here, the reverse of this function's own parameters, and matrix 0 is
  // zoom level 1.
  auto tile = TileFromIndex(*col, *row, static_cast<int>(*z) + 1);
  if (!tile) return Exception(400, "TileOutOfRange", "TILEMATRIX", "no such tile");
  // Static because the answer carries only a pointer to it, which must stay valid after this
  // function returns. It is built once and shared by all tile answers.
  static const OgcAnswer kNoTile =
      Exception(404, "NoApplicableCode", "", "the source holds no such tile");
  OgcAnswer answer;
  // Nothing is read from the source here: the answer names the tile wanted, and the report set as
  // missing covers the case that the source lacks it.
  answer.tile = TileRequest{*kind, std::move(*tile), scale};
  answer.missing = &kNoTile;
  return answer;
}

}  // namespace

// Tells three kinds of request apart by path: the capabilities document, a RESTful tile, and the
// key-value form at /wmts. The query is read only for the last. The path must not be empty, as its
// first character is dropped below.
OgcAnswer AnswerWmts(std::string_view path, const KvpParams& query, const TileSource& source,
                     const std::string& base) {
  // Tested before the RESTful split, which would refuse this path for having too few parts.
  if (path == "/wmts/1.0.0/WMTSCapabilities.xml") {
    OgcAnswer answer;
    answer.body = Capabilities(source, base);
    return answer;
  }
  if (path != "/wmts" && path != "/wmts/") {
    // RESTful: /wmts/1.0.0/{layer}/{style}/{set}/{z}/{y}/{x}.{ext}
    std::vector<std::string_view> parts;
    // Without the leading slash the first part is "wmts" rather than an empty one. The parts are
    // views into path, not copies.
    std::string_view rest = path.substr(1);
    while (true) {
      const size_t slash = rest.find('/');
      // With no slash left, find gives npos and substr takes all the remaining text as the last
      // part. A doubled or trailing slash yields an empty part, which counts too.
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // The eight parts are wmts, 1.0.0, layer, style, set, matrix, row, and column with extension.
    // The count is tested first so that the indexing here and below stays in range.
    if (parts.size() != 8 || parts[1] != "1.0.0")
      return Exception(404, "InvalidParameterValue", "", "no such resource");
    if (parts[3] != "default")
      return Exception(404, "InvalidParameterValue", "STYLE", "the style is default");
    std::string_view last = parts[7];
    const size_t dot = last.rfind('.');
    // A name without a dot gets an empty extension and is refused next, so the last substr always
    // cuts at a real dot.
    const std::string_view ext = dot == std::string_view::npos ? "" : last.substr(dot + 1);
    if (ext != "jpg" && ext != "jpeg" && ext != "png")
      return Exception(404, "InvalidParameterValue", "FORMAT", "a tile ends in .jpg or .png");
    return Tile(parts[2], parts[4], parts[5], parts[6], last.substr(0, dot), true);
  }
  const std::string* service = query.Find("SERVICE");
  if (!service) return Missing("SERVICE");
  if (!SameWord(*service, "WMTS")) return Invalid("SERVICE", "the service is WMTS");
  const std::string* request = query.Find("REQUEST");
  if (!request) return Missing("REQUEST");
  // REQUEST is read before this because GetCapabilities is let through with any version. A request
  // without VERSION is accepted.
  if (const std::string* version = query.Find("VERSION");
      version && *version != "1.0.0" && !SameWord(*request, "GetCapabilities"))
    return Invalid("VERSION", "the version is 1.0.0");
  if (SameWord(*request, "GetCapabilities")) {
    OgcAnswer answer;
    answer.body = Capabilities(source, base);
    return answer;
  }
  if (!SameWord(*request, "GetTile"))
    return Exception(501, "OperationNotSupported", "REQUEST",
                     "the operations are GetCapabilities and GetTile");
  // The first one absent in this order is reported. The loop also guarantees that the Find results
  // dereferenced below are not null.
  for (const char* name : {"LAYER", "TILEMATRIXSET", "TILEMATRIX", "TILEROW", "TILECOL", "FORMAT"})
    if (!query.Find(name)) return Missing(name);
  // STYLE may be absent or empty here, whereas the RESTful path has to spell out "default".
  if (const std::string* style = query.Find("STYLE");
      style && !style->empty() && *style != "default")
    return Invalid("STYLE", "the style is default");
  const std::string& format = *query.Find("FORMAT");
  if (format != "image/jpeg" && format != "image/png")
    return Invalid("FORMAT", "the formats are image/jpeg and image/png");
  return Tile(*query.Find("LAYER"), *query.Find("TILEMATRIXSET"), *query.Find("TILEMATRIX"),
              *query.Find("TILEROW"), *query.Find("TILECOL"), false);
}

}  // namespace quilt::serve
