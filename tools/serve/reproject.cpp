/*
 * Warps a picture from Mercator metres to degrees in memory: both pictures become four-band GDAL
 * datasets with their own projection and geotransform, the warper fills the target from the
 * source, and the result is copied back into the caller's pixels. GDAL's drivers and the two
 * projection texts are set up once, on first use, and shared by later calls. Each GDAL handle has
 * an owner that frees it on every return path.
 */
#include "serve/reproject.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdalwarper.h>
#include <ogr_srs_api.h>

#include <memory>
#include <mutex>
#include <string>

namespace quilt::serve {
namespace {

struct DatasetCloser {
  void operator()(void* dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

struct TransformerCloser {
  void operator()(void* transformer) const { GDALDestroyGenImgProjTransformer(transformer); }
};
struct OptionsCloser {
  void operator()(GDALWarpOptions* options) const { GDALDestroyWarpOptions(options); }
};
struct OperationCloser {
  void operator()(void* operation) const { GDALDestroyWarpOperation(operation); }
};

// Returns an empty string when GDAL can't import or export the system, which WarpToDegrees takes
// as failure.
std::string WktOf(int epsg) {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  std::string wkt;
  if (OSRImportFromEPSG(srs, epsg) == OGRERR_NONE) {
    char* text = nullptr;
    if (OSRExportToWkt(srs, &text) == OGRERR_NONE && text) wkt = text;
    CPLFree(text);
  }
  OSRDestroySpatialReference(srs);
  return wkt;
}

struct Systems {
  std::string mercator, degrees;
};

// The static is initialised once even when threads arrive together, and drivers are registered
// before any dataset is made. An empty text from a failed set-up stays for the life of the
// process.
const Systems& SystemsOnce() {
  static const Systems systems = [] {
    GDALAllRegister();
    return Systems{WktOf(3857), WktOf(4326)};
  }();
  return systems;
}

// The bands of 0xAARRGGBB pixels: R, G, B and A bytes at offsets 2, 1, 0, 3.
int kBands[4] = {3, 2, 1, 4};

Dataset Memory(int width, int height, const std::string& wkt, const double transform[6]) {
  GDALDriverH driver = GDALGetDriverByName("MEM");
  if (!driver) return nullptr;
  Dataset dataset(GDALCreate(driver, "", width, height, 4, GDT_Byte, nullptr));
  if (!dataset) return nullptr;
  GDALSetProjection(dataset.get(), wkt.c_str());
  double copy[6];
  for (int i = 0; i < 6; ++i) copy[i] = transform[i];
  GDALSetGeoTransform(dataset.get(), copy);
  GDALSetRasterColorInterpretation(GDALGetRasterBand(dataset.get(), 4), GCI_AlphaBand);
  return dataset;
}

// Copies the whole picture in or out as interleaved bytes: 4 from pixel to pixel, width * 4 from
// row to row (1024 for a width of 256) and 1 from band to band. GF_Write only reads the picture;
// GF_Read writes into it, so its pixels must already hold width * height values.
bool Pixels(GDALRWFlag flag, void* dataset, const platform::DecodedPicture& picture) {
  return GDALDatasetRasterIO(dataset, flag, 0, 0, picture.width, picture.height,
                             const_cast<std::uint32_t*>(picture.pixels.data()), picture.width,
                             picture.height, GDT_Byte, 4, kBands, 4, picture.width * 4,
                             1) == CE_None;
}

}  // namespace

bool WarpToDegrees(const platform::DecodedPicture& mercator, double mercator_x0, double mercator_y0,
                   double mercator_x1, double mercator_y1, const Degrees& degrees,
                   platform::DecodedPicture& out) {
  const Systems& systems = SystemsOnce();
  if (systems.mercator.empty() || systems.degrees.empty()) return false;
  // The origin is the north-west corner and the row step is negative, as rows run south. A
  // 256-pixel picture from y0 = 512 to y1 = 0 steps -2 metres, so row 1 starts at 510.
  const double from[6] = {mercator_x0, (mercator_x1 - mercator_x0) / mercator.width,
                          0,           mercator_y0,
                          0,           -(mercator_y0 - mercator_y1) / mercator.height};
  const double to[6] = {degrees.west,
                        (degrees.east - degrees.west) / out.width,
                        0,
                        degrees.north,
                        0,
                        -(degrees.north - degrees.south) / out.height};
  // Declared before the transformer, options and operation that refer to them, so that they are
  // closed last.
  Dataset source = Memory(mercator.width, mercator.height, systems.mercator, from);
  Dataset target = Memory(out.width, out.height, systems.degrees, to);
  if (!source || !target || !Pixels(GF_Write, source.get(), mercator)) return false;
  std::unique_ptr<void, TransformerCloser> transformer(
      GDALCreateGenImgProjTransformer2(source.get(), target.get(), nullptr));
  if (!transformer) return false;
  std::unique_ptr<GDALWarpOptions, OptionsCloser> options(GDALCreateWarpOptions());
  options->hSrcDS = source.get();
  options->hDstDS = target.get();
  options->nBandCount = 3;
  // Allocated with CPLMalloc because GDALDestroyWarpOptions frees these arrays with GDAL's own
  // allocator.
  options->panSrcBands = static_cast<int*>(CPLMalloc(3 * sizeof(int)));
  options->panDstBands = static_cast<int*>(CPLMalloc(3 * sizeof(int)));
  for (int i = 0; i < 3; ++i) options->panSrcBands[i] = options->panDstBands[i] = i + 1;
  // Alpha is named apart from the three colour bands, so the warper uses it as coverage and not as
  // a fourth colour.
  options->nSrcAlphaBand = 4;
  options->nDstAlphaBand = 4;
  options->eResampleAlg = GRA_Bilinear;
  // Starts the target at 0, which is what pixels the source doesn't reach keep.
  options->papszWarpOptions = CSLSetNameValue(options->papszWarpOptions, "INIT_DEST", "0");
  options->pTransformerArg = transformer.get();
  options->pfnTransformer = GDALGenImgProjTransform;
  std::unique_ptr<void, OperationCloser> operation(GDALCreateWarpOperation(options.get()));
  if (!operation) return false;
  if (GDALChunkAndWarpImage(operation.get(), 0, 0, out.width, out.height) != CE_None) return false;
  // The only write to the caller's pixels, so they are untouched when an earlier step fails.
  return Pixels(GF_Read, target.get(), out);
}

}  // namespace quilt::serve
