/*
 * Turns each layer of a vector file into one region of longitude and latitude polygons. Each
 * feature's geometry is made linear, flattened to two dimensions, taken to WGS 84, written as WKT
 * and parsed by core::ParseRegion, whose polygons are appended to the result. One feature that
 * fails at any of these steps fails the whole file, so a caller never gets part of a region. The
 * unique_ptr aliases free the GDAL handles on those throws too.
 */
#include "region/ogr_region.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace quilt::tool {
namespace {

struct CloseDataset {
  void operator()(GDALDatasetH d) const { GDALClose(d); }
};
struct DestroyFeature {
  void operator()(OGRFeatureH f) const { OGR_F_Destroy(f); }
};
struct DestroyGeometry {
  void operator()(OGRGeometryH g) const { OGR_G_DestroyGeometry(g); }
};
struct DestroySrs {
  void operator()(OGRSpatialReferenceH s) const { OSRDestroySpatialReference(s); }
};
struct DestroyTransform {
  void operator()(OGRCoordinateTransformationH t) const { OCTDestroyCoordinateTransformation(t); }
};
// OGR allocates the exported WKT with its own allocator, so it has to go back through CPLFree, not
// delete or free.
struct FreeText {
  void operator()(char* text) const { CPLFree(text); }
};

using Dataset = std::unique_ptr<std::remove_pointer_t<GDALDatasetH>, CloseDataset>;
using Feature = std::unique_ptr<std::remove_pointer_t<OGRFeatureH>, DestroyFeature>;
using Geometry = std::unique_ptr<std::remove_pointer_t<OGRGeometryH>, DestroyGeometry>;
using Srs = std::unique_ptr<std::remove_pointer_t<OGRSpatialReferenceH>, DestroySrs>;
using Transform =
    std::unique_ptr<std::remove_pointer_t<OGRCoordinateTransformationH>, DestroyTransform>;

// GDAL's own messages stay out of the command's output; failures are told.
class QuietErrors {
 public:
  QuietErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
  ~QuietErrors() { CPLPopErrorHandler(); }
  // A copy would pop the handler a second time and so remove one that belongs to somebody else.
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
};

}  // namespace

core::Region ReadOgrRegion(const std::string& path) {
  GDALAllRegister();
  // Declared before the dataset, so it is destroyed after it and messages from GDALClose are
  // silenced as well.
  const QuietErrors quiet;
  const Dataset dataset(
      GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
  if (!dataset)
    throw std::runtime_error(path + ": neither GeoJSON, WKT nor a vector file GDAL reads");
  const Srs wgs84(OSRNewSpatialReference(nullptr));
  OSRSetWellKnownGeogCS(wgs84.get(), "WGS84");
  // By its authority's definition WGS 84 puts latitude first. This order makes x the longitude on
  // both sides of the transform; without it the axes could come out swapped.
  OSRSetAxisMappingStrategy(wgs84.get(), OAMS_TRADITIONAL_GIS_ORDER);
  core::Region region;
  const int layers = GDALDatasetGetLayerCount(dataset.get());
  for (int l = 0; l < layers; ++l) {
    OGRLayerH layer = GDALDatasetGetLayer(dataset.get(), l);
    // Stays null for a layer that names no reference system, whose coordinates are then taken as
    // longitude and latitude already.
    Transform transform;
    if (OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer); srs != nullptr) {
      // The layer owns srs, so the axis order is set on a clone and the layer's own stays as it
      // was.
      const Srs source(OSRClone(srs));
      OSRSetAxisMappingStrategy(source.get(), OAMS_TRADITIONAL_GIS_ORDER);
      transform.reset(OCTNewCoordinateTransformation(source.get(), wgs84.get()));
      if (!transform)
        throw std::runtime_error(path + ": layer " + OGR_L_GetName(layer) +
                                 ": its coordinates cannot be taken to longitude and latitude");
    }
    OGR_L_ResetReading(layer);
    for (Feature feature(OGR_L_GetNextFeature(layer)); feature;
         feature.reset(OGR_L_GetNextFeature(layer))) {
      OGRGeometryH shape = OGR_F_GetGeometryRef(feature.get());
      // A feature may carry attributes only; it is skipped, not an error.
      if (shape == nullptr) continue;
      // Curves become line segments; the outline's own text then reads as WKT.
      const Geometry linear(OGR_G_GetLinearGeometry(shape, 0, nullptr));
      if (!linear) throw std::runtime_error(path + ": a geometry GDAL cannot read");
      OGR_G_FlattenTo2D(linear.get());
      if (transform && OGR_G_Transform(linear.get(), transform.get()) != OGRERR_NONE)
        throw std::runtime_error(path + ": a geometry cannot be taken to longitude and latitude");
      char* raw = nullptr;
      if (OGR_G_ExportToWkt(linear.get(), &raw) != OGRERR_NONE)
        throw std::runtime_error(path + ": a geometry GDAL cannot write as WKT");
      const std::unique_ptr<char, FreeText> text(raw);
      std::string why;
      // On failure why holds the parser's reason, which goes out with the layer's name and feature
      // id so the user can find the shape.
      std::optional<core::Region> part = core::ParseRegion(text.get(), why);
      if (!part)
        throw std::runtime_error(path + ": layer " + OGR_L_GetName(layer) + ", feature " +
                                 std::to_string(OGR_F_GetFID(feature.get())) + ": " + why);
      for (core::Polygon& polygon : part->polygons) region.polygons.push_back(std::move(polygon));
    }
  }
  return region;
}

}  // namespace quilt::tool
