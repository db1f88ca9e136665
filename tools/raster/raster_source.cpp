#include "raster/raster_source.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <gdal_utils.h>
#include <gdalwarper.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/limits.h"
#include "core/web_geometry.h"
#include "platform/jpeg.h"
#include "platform/png.h"
#include "platform/webp.h"

namespace quilt::raster {
namespace {

constexpr std::array<uint8_t, 3> kWhite = {255, 255, 255};
// Half the width of the spherical Mercator map in metres.
constexpr double kHalfWorld = 20037508.342789244;
// The latitude of the map's top and bottom edges.
constexpr double kMaxLatitude = 85.05112877980659;
constexpr double kPi = 3.14159265358979323846;
// Warping error allowed where the transform is approximated, in pixels.
constexpr double kApproxError = 0.125;
// Points along each side when the raster's footprint is sampled.
constexpr int kFootprintSamples = 32;

// GDAL reports errors to a handler that prints them; ours go into the
// exceptions instead, so each entry point silences it for its thread.
class QuietErrors {
 public:
  // The reset drops any message left by earlier GDAL work on the thread, so LastError can't blame
  // an old failure for a new one.
  QuietErrors() {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
  }
  ~QuietErrors() { CPLPopErrorHandler(); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
};

// GDAL's last message on this thread, on one line, for the end of ours.
std::string LastError() {
  // Copied at once, because GDAL reuses its message buffer. The result is ready to append: "a\nb"
  // becomes ": a b", and no message becomes an empty string.
  std::string message = CPLGetLastErrorMsg();
  std::replace(message.begin(), message.end(), '\n', ' ');
  return message.empty() ? std::string() : ": " + message;
}

struct DatasetCloser {
  void operator()(void* dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

// GDALDestroyTransformer finds the matching clean-up from the transformer itself, so this serves
// both the exact and the approximating kind.
struct TransformerDestroyer {
  void operator()(void* transformer) const { GDALDestroyTransformer(transformer); }
};
using Transformer = std::unique_ptr<void, TransformerDestroyer>;

// Destroying the operation leaves its datasets and transformer alone; those have their own owners
// in Reader.
struct WarpDestroyer {
  void operator()(void* operation) const { GDALDestroyWarpOperation(operation); }
};
using WarpOperation = std::unique_ptr<void, WarpDestroyer>;

struct TranslateOptionsFree {
  void operator()(GDALTranslateOptions* options) const { GDALTranslateOptionsFree(options); }
};

void RegisterDrivers() {
  // Sources may be opened from several threads, and call_once makes the later ones wait until
  // registration is finished.
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

GDALResampleAlg WarpAlgorithm(Resampling resampling) {
  switch (resampling) {
    case Resampling::kNearest:
      return GRA_NearestNeighbour;
    case Resampling::kBilinear:
      return GRA_Bilinear;
    case Resampling::kCubic:
      return GRA_Cubic;
    case Resampling::kAverage:
      return GRA_Average;
  }
  return GRA_Bilinear;
}

// Takes degrees and gives metres north of the equator: 0 gives 0, 60 gives about 8,399,738, and
// kMaxLatitude gives kHalfWorld. The value runs to infinity at the poles, so callers clamp the
// latitude first.
double MercatorY(double latitude) {
  const double phi = latitude * kPi / 180;
  return kHalfWorld / kPi * std::log(std::tan(kPi / 4 + phi / 2));
}

// The raster as opened and checked once; what every reader opens again.
struct Description {
  std::string path;       // for messages
  std::string open_name;  // the file, or the text of an in-memory VRT over it
  int width = 0;
  int height = 0;
  int colour_bands = 0;                  // 1 (grey) or 3 (RGB)
  int alpha_band = 0;                    // 0 for none
  std::vector<double> overview_factors;  // raster width / overview width, finest first
  // The footprint on the map in Mercator metres.
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  double metres_per_pixel = 0;  // the finer of the two axes, in Mercator metres
  Options options;
};

// Side of a square tile in Mercator metres; with four tiles per side that is 40,075,016.69 / 4, or
// about 10,018,754.
double TileMetres(int zoom) { return 2 * kHalfWorld / core::TilesPerSide(zoom); }

// A reader of its own for one caller at a time: the raster and each overview
// opened once, with their transformers and warp operations.
class Reader {
 public:
  explicit Reader(const Description& description) : d_(description) {
    levels_.resize(d_.overview_factors.size() + 1);
  }

  // Warps the tile, `size` pixels a side, into its pixels; false when no
  // raster pixel lands in it.
  bool Warp(int zoom, int64_t column, int64_t row, int size) {
    const double metres = TileMetres(zoom);
    const double left = -kHalfWorld + static_cast<double>(column) * metres;
    const double top = kHalfWorld - static_cast<double>(row) * metres;
    if (left >= d_.max_x || left + metres <= d_.min_x || top <= d_.min_y ||
        top - metres >= d_.max_y)
      return false;
    if (size != size_) Resize(size);
    Level& level = LevelFor(metres / size);
    // A warp operation keeps what it worked out for the tiles before (the
    // same destination window each time), so a reused one cuts a tile
    // differently depending on them: a new one per tile keeps a tile a
    // function of the raster and the tile alone.
    MakeWarp(level);
    const double transform[6] = {left, metres / size, 0, top, 0, -metres / size};
    GDALSetGenImgProjTransformerDstGeoTransform(level.projection, transform);
    for (int b = 1; b <= d_.colour_bands + 1; ++b) {
      if (GDALFillRaster(GDALGetRasterBand(target_.get(), b), 0, 0) != CE_None)
        throw std::runtime_error(d_.path + ": cannot clear the tile buffer" + LastError());
    }
    if (GDALChunkAndWarpImage(level.warp.get(), 0, 0, size, size) != CE_None)
      throw std::runtime_error(d_.path + ": cannot read the raster" + LastError());
    const int bands = d_.colour_bands + 1;
    if (GDALDatasetRasterIO(target_.get(), GF_Read, 0, 0, size, size, pixels_.data(), size, size,
                            GDT_Byte, bands, nullptr, bands, size * bands, 1) != CE_None)
      throw std::runtime_error(d_.path + ": cannot read the tile buffer" + LastError());
    return Any();
  }

  // The warped pixels as RGB over `background`.
  const std::vector<uint8_t>& Rgb(const std::array<uint8_t, 3>& background) {
    const int bands = d_.colour_bands + 1;
    rgb_.resize(Pixels() * 3);
    for (std::size_t i = 0; i < Pixels(); ++i) {
      const uint8_t* in = &pixels_[i * bands];
      const unsigned alpha = in[bands - 1];
      for (int c = 0; c < 3; ++c) {
        const unsigned value = in[d_.colour_bands == 3 ? c : 0];
        rgb_[i * 3 + c] =
            static_cast<uint8_t>((value * alpha + background[c] * (255 - alpha) + 127) / 255);
      }
    }
    return rgb_;
  }

  // The warped pixels as RGBA, a transparent pixel black so that every
  // one looks the same to the encoder; nothing when all are opaque.
  const std::vector<uint8_t>* Rgba() {
    const int bands = d_.colour_bands + 1;
    bool transparent = false;
    for (std::size_t i = 0; i < Pixels() && !transparent; ++i)
      transparent = pixels_[i * bands + bands - 1] != 255;
    if (!transparent) return nullptr;
    rgba_.resize(Pixels() * 4);
    for (std::size_t i = 0; i < Pixels(); ++i) {
      const uint8_t* in = &pixels_[i * bands];
      uint8_t* out = &rgba_[i * 4];
      const uint8_t alpha = in[bands - 1];
      for (int c = 0; c < 3; ++c) out[c] = alpha == 0 ? 0 : in[d_.colour_bands == 3 ? c : 0];
      out[3] = alpha;
    }
    return &rgba_;
  }

 private:
  std::size_t Pixels() const { return std::size_t(size_) * size_; }

  // A tile buffer of the new size.
  void Resize(int size) {
    GDALDriverH memory = GDALGetDriverByName("MEM");
    if (memory == nullptr) throw std::runtime_error("GDAL has no in-memory driver");
    target_.reset(GDALCreate(memory, "", size, size, d_.colour_bands + 1, GDT_Byte, nullptr));
    if (!target_) throw std::runtime_error("cannot make a tile buffer" + LastError());
    size_ = size;
    pixels_.resize(Pixels() * (d_.colour_bands + 1));
  }

  // Whether any pixel is not transparent.
  bool Any() const {
    const int bands = d_.colour_bands + 1;
    for (std::size_t i = 0; i < Pixels(); ++i)
      if (pixels_[i * bands + bands - 1] != 0) return true;
    return false;
  }

  // Member order matters: destruction runs backwards, so the warp goes before the transformer it
  // uses, and the dataset they both read from closes last.
  struct Level {
    Dataset dataset;
    Transformer transformer;     // the approximation, owning `projection`
    void* projection = nullptr;  // the exact transformer under it
    WarpOperation warp;
  };

  // The coarsest level still at least as fine as the tile's pixels, so that
  // no detail is lost and no more is read than needed.
  Level& LevelFor(double metres_per_tile_pixel) {
    // With raster pixels of 10 m and tile pixels of 50 m the factor is 5. Of overviews 2, 4 and 8
    // the loop settles on 4, and below 2 it stays at the full raster.
    const double factor = metres_per_tile_pixel / d_.metres_per_pixel;
    std::size_t index = 0;
    for (std::size_t k = 0; k < d_.overview_factors.size(); ++k) {
      // The small slack lets an overview that fits exactly be chosen even when rounding puts the
      // factor a hair below it. The last match is the coarsest because the list ascends.
      if (d_.overview_factors[k] <= factor * (1 + 1e-9)) index = k + 1;
    }
    Level& level = levels_[index];
    // Prepare sets `warp` last, so a non-null one means the level is complete; after a failed
    // attempt the next call tries again.
    if (!level.warp) Prepare(level, static_cast<int>(index) - 1);
    return level;
  }

  void Prepare(Level& level, int overview) {
    CPLStringList open_options;
    if (overview >= 0)
      open_options.SetNameValue("OVERVIEW_LEVEL", std::to_string(overview).c_str());
    level.dataset.reset(GDALOpenEx(d_.open_name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr,
                                   open_options.List(), nullptr));
    if (!level.dataset) throw std::runtime_error(d_.path + ": cannot open it again" + LastError());
    CPLStringList transform_options;
    transform_options.SetNameValue("DST_SRS", "EPSG:3857");
    level.projection =
        GDALCreateGenImgProjTransformer2(level.dataset.get(), nullptr, transform_options.List());
    if (level.projection == nullptr)
      throw std::runtime_error(d_.path + ": cannot project it onto the map" + LastError());
    level.transformer.reset(
        GDALCreateApproxTransformer(GDALGenImgProjTransform, level.projection, kApproxError));
    if (!level.transformer) {
      GDALDestroyGenImgProjTransformer(level.projection);
      throw std::runtime_error(d_.path + ": cannot project it onto the map" + LastError());
    }
    GDALApproxTransformerOwnsSubtransformer(level.transformer.get(), TRUE);
    MakeWarp(level);
  }

  void MakeWarp(Level& level) {
    GDALWarpOptions* options = GDALCreateWarpOptions();
    options->hSrcDS = level.dataset.get();
    options->hDstDS = target_.get();
    options->eResampleAlg = WarpAlgorithm(d_.options.resampling);
    options->eWorkingDataType = GDT_Byte;
    options->nBandCount = d_.colour_bands;
    options->panSrcBands = static_cast<int*>(CPLMalloc(sizeof(int) * d_.colour_bands));
    options->panDstBands = static_cast<int*>(CPLMalloc(sizeof(int) * d_.colour_bands));
    bool no_data = false;
    for (int b = 0; b < d_.colour_bands; ++b) {
      options->panSrcBands[b] = b + 1;
      options->panDstBands[b] = b + 1;
      int has = 0;
      GDALGetRasterNoDataValue(GDALGetRasterBand(level.dataset.get(), b + 1), &has);
      no_data = no_data || has;
    }
    if (no_data) {
      options->padfSrcNoDataReal =
          static_cast<double*>(CPLMalloc(sizeof(double) * d_.colour_bands));
      for (int b = 0; b < d_.colour_bands; ++b) {
        int has = 0;
        const double value =
            GDALGetRasterNoDataValue(GDALGetRasterBand(level.dataset.get(), b + 1), &has);
        // A band without a no-data value takes one it can't hold.
        options->padfSrcNoDataReal[b] = has ? value : -1;
      }
    }
    options->nSrcAlphaBand = d_.alpha_band;
    options->nDstAlphaBand = d_.colour_bands + 1;
    options->pfnTransformer = GDALApproxTransform;
    options->pTransformerArg = level.transformer.get();
    level.warp.reset(GDALCreateWarpOperation(options));
    GDALDestroyWarpOptions(options);
    if (!level.warp) throw std::runtime_error(d_.path + ": cannot set up the warp" + LastError());
  }

  const Description& d_;
  Dataset target_;
  int size_ = 0;
  std::vector<Level> levels_;
  std::vector<uint8_t> pixels_;
  std::vector<uint8_t> rgb_;
  std::vector<uint8_t> rgba_;
};

// RGBA rows (4 bytes a pixel) as a picture of 0xAARRGGBB pixels.
platform::DecodedPicture PictureOfRgba(const std::vector<uint8_t>& rgba, int side) {
  platform::DecodedPicture picture;
  picture.width = picture.height = side;
  picture.pixels.resize(static_cast<size_t>(side) * side);
  for (size_t i = 0; i < picture.pixels.size(); ++i)
    picture.pixels[i] = uint32_t{rgba[4 * i + 3]} << 24 | uint32_t{rgba[4 * i]} << 16 |
                        uint32_t{rgba[4 * i + 1]} << 8 | rgba[4 * i + 2];
  return picture;
}

class GdalRasterSource final : public RasterSource {
 public:
  explicit GdalRasterSource(Description description) : d_(std::move(description)) {}

  TileRange Tiles(int zoom) const override {
    TileRange range;
    if (zoom < 1 || zoom > core::kMaxTileZoom) return range;
    const Footprint f = OnMap();
    const core::TileRect r = core::TilesOfWorld(f.west, f.north, f.east, f.south, zoom - 1);
    return TileRange{r.first_column, r.first_row, r.last_column, r.last_row};
  }

  int NativeZoom() const override {
    // How many tiles side by side would span the world at the raster's own resolution. The nearest
    // power of two decides: 8 or 11 tiles give zoom 4, and 12 give zoom 5.
    const double tiles = 2 * kHalfWorld / (kTileSize * d_.metres_per_pixel);
    return std::clamp(1 + static_cast<int>(std::lround(std::log2(tiles))), 1, core::kMaxTileZoom);
  }

  Footprint OnMap() const override {
    // Fractions of the map's side from its top left corner, in the order left, top, right, bottom.
    // A raster filling the north-east quarter gives 0.5, 0, 1, 0.5.
    return {(d_.min_x + kHalfWorld) / (2 * kHalfWorld), (kHalfWorld - d_.max_y) / (2 * kHalfWorld),
            (d_.max_x + kHalfWorld) / (2 * kHalfWorld), (kHalfWorld - d_.min_y) / (2 * kHalfWorld)};
  }

  std::optional<std::string> Tile(int zoom, int64_t column, int64_t row, Format format,
                                  int size) const override {
    if (zoom < 1 || zoom > core::kMaxTileZoom) return std::nullopt;
    if (size != kTileSize && size != kLargeTileSize) return std::nullopt;
    const int64_t side = core::TilesPerSide(zoom);
    if (column < 0 || row < 0 || column >= side || row >= side) return std::nullopt;
    QuietErrors quiet;
    Borrowed reader(*this);
    if (!reader->Warp(zoom, column, row, size)) return std::nullopt;
    // Without a background a tile keeps its transparent pixels where the
    // format can; one without any needs no alpha.
    const std::vector<uint8_t>* rgba =
        HasAlpha(format) && !d_.options.background ? reader->Rgba() : nullptr;
    const std::array<uint8_t, 3> background = d_.options.background.value_or(kWhite);
    std::string bytes;
    if (format == Format::kPng) {
      // Raster tiles are mostly imagery, which run-length deflating packs
      // as small as the default in well under half the time.
      constexpr platform::Deflate kDeflate = platform::Deflate::kRunLength;
      const bool encoded =
          rgba != nullptr
              ? platform::EncodePngWithAlpha(*rgba, size, size, bytes, kDeflate)
              : platform::EncodePng(reader->Rgb(background), size, size, bytes, kDeflate);
      if (!encoded) throw std::runtime_error("PNG encoding failed");
    } else if (format == Format::kWebp) {
      platform::WebpOptions webp;
      webp.lossless = d_.options.webp_lossless;
      webp.quality = d_.options.webp_quality;
      const bool encoded =
          rgba != nullptr ? platform::EncodeWebp(PictureOfRgba(*rgba, size), webp, bytes)
                          : platform::EncodeWebp(reader->Rgb(background), size, size, webp, bytes);
      if (!encoded) throw std::runtime_error("WebP encoding failed");
    } else if (!platform::EncodeJpeg(reader->Rgb(background), size, size, d_.options.jpeg_quality,
                                     platform::Chroma::kHalf, bytes)) {
      throw std::runtime_error("JPEG encoding failed");
    }
    return bytes;
  }

 private:
  // A reader taken from the idle ones, or a new one, for the caller's turn.
  class Borrowed {
   public:
    explicit Borrowed(const GdalRasterSource& source) : source_(source) {
      {
        std::lock_guard lock(source_.mutex_);
        if (!source_.idle_.empty()) {
          reader_ = std::move(source_.idle_.back());
          source_.idle_.pop_back();
        }
      }
      // Built outside the lock, so other threads can go on borrowing meanwhile. A new Reader is
      // made only when none is idle, so their number follows the most tiles cut at one time.
      if (!reader_) reader_ = std::make_unique<Reader>(source_.d_);
    }
    // Runs on exceptions as well, so a failed tile doesn't lose its Reader; Warp clears the target
    // before the next use.
    ~Borrowed() {
      std::lock_guard lock(source_.mutex_);
      source_.idle_.push_back(std::move(reader_));
    }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    Reader* operator->() const { return reader_.get(); }

   private:
    const GdalRasterSource& source_;
    std::unique_ptr<Reader> reader_;
  };

  // Declared before idle_, so the Readers that refer to it are destroyed first.
  Description d_;
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<Reader>> idle_;
};

// Coordinates alone aren't enough: a geotransform or a set of ground control points counts only
// together with its coordinate system.
bool HasGeoreferencing(GDALDatasetH dataset) {
  double transform[6];
  if (GDALGetGeoTransform(dataset, transform) == CE_None && GDALGetSpatialRef(dataset) != nullptr)
    return true;
  return GDALGetGCPCount(dataset) > 0 && GDALGetGCPSpatialRef(dataset) != nullptr;
}

// to_chars ignores the locale, so the decimal sign is always a point, and it writes the shortest
// text that reads back as the same double; 32 characters are enough for that.
std::string Number(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// Samples the raster's outline and inside on the map, in degrees first.
void PlaceOnMap(GDALDatasetH dataset, Description& d) {
  CPLStringList options;
  // Degrees, because the poles have finite values there and can be clamped before MercatorY is
  // applied.
  options.SetNameValue("DST_SRS", "EPSG:4326");
  Transformer transformer(GDALCreateGenImgProjTransformer2(dataset, nullptr, options.List()));
  if (!transformer) throw std::runtime_error(d.path + ": cannot place it on the map" + LastError());
  std::vector<double> x, y, z;
  // Both ends are included, which makes 33 by 33 points. Inner points matter because a raster may
  // reach furthest north inside its outline, as when it contains the pole.
  for (int i = 0; i <= kFootprintSamples; ++i) {
    for (int j = 0; j <= kFootprintSamples; ++j) {
      x.push_back(d.width * static_cast<double>(i) / kFootprintSamples);
      y.push_back(d.height * static_cast<double>(j) / kFootprintSamples);
    }
  }
  z.assign(x.size(), 0);
  std::vector<int> ok(x.size(), 0);
  // FALSE goes from raster pixels to degrees, and the results replace the inputs in x and y.
  // Success is judged point by point through `ok`.
  GDALGenImgProjTransform(transformer.get(), FALSE, static_cast<int>(x.size()), x.data(), y.data(),
                          z.data(), ok.data());
  // The limits start the wrong way round so that the first usable point sets all four.
  double west = 180, east = -180, south = 90, north = -90;
  bool any = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!ok[i] || !std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
    any = true;
    west = std::min(west, x[i]);
    east = std::max(east, x[i]);
    south = std::min(south, y[i]);
    north = std::max(north, y[i]);
  }
  // A raster that runs past the map is trimmed to it; one with nothing left over fails the next
  // test.
  west = std::max(west, -180.0);
  east = std::min(east, 180.0);
  south = std::max(south, -kMaxLatitude);
  north = std::min(north, kMaxLatitude);
  if (!any || west >= east || south >= north)
    throw std::runtime_error(d.path + ": lies off the map");
  d.min_x = west / 180 * kHalfWorld;
  d.max_x = east / 180 * kHalfWorld;
  d.min_y = MercatorY(south);
  d.max_y = MercatorY(north);
  // The pixel size at the footprint's centre, along each axis.
  const double cx = d.width / 2.0, cy = d.height / 2.0;
  // The centre pixel's position and those one pixel to the right and one down, so the differences
  // give the size of a single pixel there.
  double px[3] = {cx, cx + 1, cx}, py[3] = {cy, cy, cy + 1}, pz[3] = {0, 0, 0};
  int pok[3] = {0, 0, 0};
  GDALGenImgProjTransform(transformer.get(), FALSE, 3, px, py, pz, pok);
  // Used when the centre can't be transformed: the footprint's width shared among the raster's
  // columns.
  double metres = (d.max_x - d.min_x) / d.width;
  if (pok[0] && pok[1] && pok[2]) {
    auto mx = [](double lon) { return lon / 180 * kHalfWorld; };
    auto my = [](double lat) { return MercatorY(std::clamp(lat, -kMaxLatitude, kMaxLatitude)); };
    // The straight-line distance also holds for a rotated raster: a step of 3 m east and 4 m north
    // is a pixel of 5 m.
    const double along_x = std::hypot(mx(px[1]) - mx(px[0]), my(py[1]) - my(py[0]));
    const double along_y = std::hypot(mx(px[2]) - mx(px[0]), my(py[2]) - my(py[0]));
    if (along_x > 0 && along_y > 0) metres = std::min(along_x, along_y);
  }
  // Written as a negation so that NaN is refused as well as zero.
  if (!(metres > 0)) throw std::runtime_error(d.path + ": lies off the map");
  d.metres_per_pixel = metres;
}

// Overviews halving the raster down to about a tile: a VRT over it in the
// folder, and their file beside it; the readers then open the VRT.
void MakeOverviews(GDALDatasetH dataset, Description& d) {
  std::vector<int> factors;
  // Stops before the longer side would fall below one tile. With 256-pixel tiles, a side of 5000
  // gives 2, 4, 8 and 16, since 5000 / 32 is only 156.
  for (int f = 2; std::max(d.width, d.height) / f >= kTileSize; f *= 2) factors.push_back(f);
  if (factors.empty()) return;
  const std::string vrt = d.options.overview_folder + "/raster.vrt";
  Dataset copy(GDALCreateCopy(GDALGetDriverByName("VRT"), vrt.c_str(), dataset, FALSE, nullptr,
                              nullptr, nullptr));
  if (!copy) throw std::runtime_error(vrt + ": cannot write it" + LastError());
  // Closing the copy writes the VRT to disk. It is opened again read-only so that GDAL puts the
  // overviews in a separate file.
  copy.reset();
  copy.reset(GDALOpenEx(vrt.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
  if (!copy) throw std::runtime_error(vrt + ": cannot open it" + LastError());
  const std::string threads = std::to_string(std::max(1, d.options.overview_threads));
  CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", threads.c_str());
  // Averaging would produce values the raster doesn't contain, which nearest resampling is meant
  // to avoid.
  const char* method = d.options.resampling == Resampling::kNearest ? "NEAREST" : "AVERAGE";
  bool (*const cancelled)() = d.options.cancelled;
  // GDAL stops the build when this returns 0. The lambda captures nothing, as a C callback can't,
  // so the cancel function travels through the data pointer.
  const GDALProgressFunc progress = [](double, const char*, void* data) -> int {
    const auto stop = reinterpret_cast<bool (*)()>(data);
    return stop == nullptr || !stop();
  };
  const CPLErr built =
      GDALBuildOverviews(copy.get(), method, static_cast<int>(factors.size()), factors.data(), 0,
                         nullptr, progress, reinterpret_cast<void*>(cancelled));
  // Reset before any of the throws below, so the setting doesn't stay on the caller's thread.
  CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", nullptr);
  // Tested before the result, because a cancelled build also returns an error and would otherwise
  // be reported as a failure.
  if (cancelled != nullptr && cancelled())
    throw std::runtime_error(d.path + ": stopped while making its overviews");
  if (built != CE_None)
    throw std::runtime_error(d.path + ": cannot make its overviews" + LastError());
  // Changed only once the overviews exist. The factors are listed in the order they were built, so
  // their index is the level number Prepare asks for.
  d.open_name = vrt;
  for (int f : factors) d.overview_factors.push_back(f);
}

}  // namespace

std::optional<Resampling> ParseResampling(std::string_view name) {
  if (name == "nearest") return Resampling::kNearest;
  if (name == "bilinear") return Resampling::kBilinear;
  if (name == "cubic") return Resampling::kCubic;
  if (name == "average") return Resampling::kAverage;
  return std::nullopt;
}

// Reads "W,S,E,N" in degrees, such as "5.9,45.8,10.5,47.8". Spaces, a leading plus sign, missing
// numbers and trailing text all give no value.
std::optional<Bounds> ParseBounds(std::string_view text) {
  double values[4];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    const auto result = std::from_chars(p, end, values[i]);
    // from_chars accepts "inf" and "nan", so finiteness is tested separately.
    if (result.ec != std::errc() || !std::isfinite(values[i])) return std::nullopt;
    p = result.ptr;
    if (i < 3) {
      if (p == end || *p != ',') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  const Bounds b{values[0], values[1], values[2], values[3]};
  // West must be less than east, so bounds that cross the 180th meridian are refused.
  if (!(b.west < b.east && b.south < b.north && b.west >= -180 && b.east <= 180 && b.south >= -90 &&
        b.north <= 90))
    return std::nullopt;
  return b;
}

std::unique_ptr<RasterSource> RasterSource::Open(const std::string& path, const Options& options) {
  RegisterDrivers();
  QuietErrors quiet;
  Description d;
  d.path = path;
  d.options = options;
  // Absolute, so VRTs over the raster find it from any folder.
  char* absolute = ::realpath(path.c_str(), nullptr);
  d.open_name = absolute != nullptr ? absolute : path;
  std::free(absolute);
  Dataset dataset(GDALOpenEx(d.open_name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr,
                             nullptr, nullptr));
  if (!dataset) throw std::runtime_error(path + ": not a raster GDAL can read" + LastError());
  const int count = GDALGetRasterCount(dataset.get());
  if (count < 1 || count > 4)
    throw std::runtime_error(path + ": has " + std::to_string(count) +
                             " bands; tiles are cut from grey, RGB or RGBA rasters");
  for (int b = 1; b <= count; ++b) {
    if (GDALGetRasterDataType(GDALGetRasterBand(dataset.get(), b)) != GDT_Byte)
      throw std::runtime_error(path + ": band " + std::to_string(b) +
                               " is not 8-bit; tiles are cut from 8-bit rasters");
  }

  // A paletted raster is expanded, and bounds are put on, in a VRT in memory.
  const bool paletted = GDALGetRasterColorTable(GDALGetRasterBand(dataset.get(), 1)) != nullptr;
  if (!options.bounds && !HasGeoreferencing(dataset.get())) {
    double transform[6];
    const bool placed = GDALGetGeoTransform(dataset.get(), transform) == CE_None;
    throw std::runtime_error(path +
                             (placed ? ": has no coordinate system" : ": has no georeferencing") +
                             "; place it with --bounds W,S,E,N");
  }
  if (paletted || options.bounds) {
    CPLStringList arguments;
    arguments.AddString("-of");
    arguments.AddString("VRT");
    if (paletted) {
      arguments.AddString("-expand");
      arguments.AddString("rgba");
    }
    if (options.bounds) {
      const Bounds& b = *options.bounds;
      arguments.AddString("-a_srs");
      arguments.AddString("EPSG:4326");
      arguments.AddString("-a_ullr");
      for (double v : {b.west, b.north, b.east, b.south}) arguments.AddString(Number(v).c_str());
    }
    std::unique_ptr<GDALTranslateOptions, TranslateOptionsFree> translate(
        GDALTranslateOptionsNew(arguments.List(), nullptr));
    if (!translate) throw std::runtime_error(path + ": cannot wrap it" + LastError());
    Dataset wrapped(GDALTranslate("", dataset.get(), translate.get(), nullptr));
    if (!wrapped) throw std::runtime_error(path + ": cannot wrap it" + LastError());
    char** xml = GDALGetMetadata(wrapped.get(), "xml:VRT");
    if (xml == nullptr || xml[0] == nullptr)
      throw std::runtime_error(path + ": cannot wrap it" + LastError());
    d.open_name = xml[0];
    // Checked as the readers will see it: the wrapper opened from its text.
    wrapped.reset();
    dataset.reset(GDALOpenEx(d.open_name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr,
                             nullptr, nullptr));
    if (!dataset) throw std::runtime_error(path + ": cannot wrap it" + LastError());
  }

  d.width = GDALGetRasterXSize(dataset.get());
  d.height = GDALGetRasterYSize(dataset.get());
  const int bands = GDALGetRasterCount(dataset.get());
  const bool last_is_alpha =
      GDALGetRasterColorInterpretation(GDALGetRasterBand(dataset.get(), bands)) == GCI_AlphaBand;
  d.colour_bands = bands >= 3 ? 3 : 1;
  d.alpha_band = (bands == 2 || bands == 4) && last_is_alpha ? bands : 0;
  GDALRasterBandH first = GDALGetRasterBand(dataset.get(), 1);
  for (int k = 0; k < GDALGetOverviewCount(first); ++k) {
    GDALRasterBandH overview = GDALGetOverview(first, k);
    if (overview == nullptr || GDALGetRasterBandXSize(overview) <= 0) break;
    const double factor = static_cast<double>(d.width) / GDALGetRasterBandXSize(overview);
    // Overviews are taken finest first; an out-of-order one ends the list.
    if (!d.overview_factors.empty() && factor <= d.overview_factors.back()) break;
    d.overview_factors.push_back(factor);
  }
  PlaceOnMap(dataset.get(), d);
  // A bound the user set stands.
  if (options.cache_readers > 0 && CPLGetConfigOption("GDAL_CACHEMAX", nullptr) == nullptr) {
    int block_width = 0, block_height = 0;
    GDALGetBlockSize(first, &block_width, &block_height);
    const int64_t band_rows = int64_t{kTileSize} + std::max(block_height, 1);
    const int64_t wanted = int64_t{2} * options.cache_readers * band_rows * d.width * bands;
    GDALSetCacheMax64(std::clamp<int64_t>(
        wanted, int64_t{64} << 20, std::max<int64_t>(GDALGetCacheMax64(), int64_t{64} << 20)));
  }
  if (d.overview_factors.empty() && !options.overview_folder.empty())
    MakeOverviews(dataset.get(), d);
  return std::make_unique<GdalRasterSource>(std::move(d));
}

}  // namespace quilt::raster
