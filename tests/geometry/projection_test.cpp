// Pixel arithmetic through the exports. Pixels are exact integers; angles are
// checked exactly where the result is a representable value and within a
// stated tolerance in degrees where it is "about" a value.
#include "geometry/projection.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <thread>
#include <vector>

#include "quilt/quilt.h"

namespace {

struct Pixel {
  int32_t x, y;
  bool operator==(const Pixel&) const = default;
};

Pixel ToPixel(float latitude, float longitude, int32_t zoom) {
  Pixel p{12345, 12345};
  _GetBitmapCoord(&p.x, &p.y, latitude, longitude, zoom);
  return p;
}

struct Angle {
  float latitude, longitude;
};

Angle ToAngle(int32_t x, int32_t y, int32_t zoom) {
  Angle a{999.0f, 999.0f};
  _GetAngleCoord(&a.latitude, &a.longitude, x, y, zoom);
  return a;
}

int32_t MapSize(int32_t zoom) { return 256 << (zoom - 1); }

// Latitude of the map's northern edge, 2*atan(e^pi) - pi/2 in degrees.
constexpr double kEdgeLatitude = 85.0511287798066;

TEST(BitmapCoord, WorkedExamples) {
  struct Case {
    float latitude, longitude;
    int32_t zoom;
    Pixel pixel;
  };
  const Case cases[] = {
      {0.0f, 0.0f, 1, {128, 128}},
      {0.0f, 0.0f, 3, {512, 512}},
      {45.0f, 90.0f, 2, {384, 184}},
      {60.0f, 30.0f, 5, {2389, 1189}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToPixel(c.latitude, c.longitude, c.zoom), c.pixel)
        << c.latitude << "," << c.longitude << " z" << c.zoom;
  }
}

// Rows where the single-precision sine decides the pixel: at deep zoom
// levels one step of the sine's last bit moves y by one pixel at 45 degrees
// and by tens of pixels near the map's edges. The expected values come from
// rounding_points.py beside this file, which follows the formula's rounding
// points with numpy's float32 (and shows what a double sine would give).
TEST(BitmapCoord, SineRoundedToSinglePrecisionAtDeepZoomLevels) {
  struct Case {
    float latitude, longitude;
    int32_t zoom;
    Pixel pixel;
  };
  const Case cases[] = {
      {45.0f, 0.0f, 18, {16777216, 12070370}},      // double sine: y 12070369
      {80.0f, 10.0f, 18, {17709284, 3766805}},      // 3766800
      {82.5f, -20.0f, 19, {29826162, 4449043}},     // 4449059
      {84.0f, 120.0f, 20, {111848104, 4120417}},    // 4120457
      {85.0f, -170.0f, 20, {3728268, 219777}},      // 219839
      {-80.0f, 45.0f, 18, {20971520, 29787628}},    // 29787632
      {-84.5f, -90.0f, 20, {33554432, 131959072}},  // 131959080
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToPixel(c.latitude, c.longitude, c.zoom), c.pixel)
        << c.latitude << "," << c.longitude << " z" << c.zoom;
  }
}

TEST(BitmapCoord, AntimeridianFallsOutsideTheMap) {
  // The single-precision kx lies slightly above map size / 360.
  for (int32_t zoom = 1; zoom <= 19; ++zoom) {
    EXPECT_EQ(ToPixel(0.0f, -180.0f, zoom).x, -1) << zoom;
    EXPECT_EQ(ToPixel(0.0f, 180.0f, zoom).x, MapSize(zoom)) << zoom;
  }
  EXPECT_EQ(ToPixel(0.0f, -180.0f, 20).x, -2);
}

TEST(BitmapCoord, SinglePrecisionNorthernEdgeIsJustAboveTheMap) {
  const float edge = static_cast<float>(kEdgeLatitude);
  for (int32_t zoom = 1; zoom <= 15; ++zoom) EXPECT_EQ(ToPixel(edge, 0.0f, zoom).y, -1) << zoom;
}

TEST(BitmapCoord, FloorOfTheSingleValueGivesOnlyEvenPixelsPastTwoToThe24) {
  // At zoom level 18 the eastern half starts at x = 2^24, where single
  // precision steps by 2.
  for (float longitude = 0.001f; longitude < 180.0f; longitude += 7.3f) {
    const int32_t x = ToPixel(10.0f, longitude, 18).x;
    EXPECT_GE(x, 1 << 24);
    EXPECT_EQ(x % 2, 0) << longitude;
  }
}

TEST(BitmapCoord, LatitudeBeyondThePoleIsNotRejected) {
  EXPECT_EQ(ToPixel(100.0f, 20.0f, 6), ToPixel(80.0f, 20.0f, 6));
}

TEST(AngleCoord, InverseUpToTheFloor) {
  const Angle a = ToAngle(384, 184, 2);
  EXPECT_EQ(a.longitude, 90.0f);
  EXPECT_GT(a.latitude, 45.0f);  // the pixel's north-west corner
  EXPECT_LT(a.latitude, 45.5f);  // one pixel is about half a degree here
  EXPECT_EQ(ToPixel(a.latitude, a.longitude, 2), (Pixel{384, 184}));

  // Rounding the angle to single precision moves it one pixel west.
  const Angle b = ToAngle(100, 100, 3);
  EXPECT_NEAR(b.latitude, 80.9, 0.05);
  EXPECT_NEAR(b.longitude, -144.8, 0.05);
  EXPECT_EQ(ToPixel(b.latitude, b.longitude, 3), (Pixel{99, 100}));
}

TEST(AngleCoord, MapCornersAtEveryZoomLevel) {
  for (int32_t zoom = 1; zoom <= 23; ++zoom) {
    const Angle north_west = ToAngle(0, 0, zoom);
    EXPECT_NEAR(north_west.latitude, kEdgeLatitude, 1e-4) << zoom;
    EXPECT_EQ(north_west.longitude, -180.0f) << zoom;
    const Angle south_east = ToAngle(MapSize(zoom), MapSize(zoom), zoom);
    EXPECT_NEAR(south_east.latitude, -kEdgeLatitude, 1e-4) << zoom;
    EXPECT_EQ(south_east.longitude, 180.0f) << zoom;
  }
}

TEST(BlockNum, FloorsTowardMinusInfinity) {
  struct Case {
    int32_t x, y, column, row, offset_x, offset_y;
  };
  const Case cases[] = {
      {2389, 1189, 9, 4, 85, 165},
      {255, 256, 0, 1, 255, 0},
      {-1, -256, -1, -1, 255, 0},
      {-257, 1000, -2, 3, 255, 232},
      // (2^24 + 255) / 256 rounds up to 2^16 + 1 in single precision.
      {(1 << 24) + 255, 0, (1 << 16) + 1, 0, -1, 0},
  };
  for (const Case& c : cases) {
    int32_t column = 0, row = 0, ox = 0, oy = 0;
    _GetBlockNum(&column, &row, &ox, &oy, c.x, c.y, 7);
    EXPECT_EQ(column, c.column) << c.x << "," << c.y;
    EXPECT_EQ(row, c.row) << c.x << "," << c.y;
    EXPECT_EQ(ox, c.offset_x) << c.x << "," << c.y;
    EXPECT_EQ(oy, c.offset_y) << c.x << "," << c.y;
  }
}

TEST(Discret, GroundResolution) {
  EXPECT_EQ(_GetDiscret(0.0f, 0.0f, 18), 119);
  EXPECT_EQ(_GetDiscret(0.0f, 0.0f, 20), 29);
  EXPECT_LT(_GetDiscret(100.0f, 0.0f, 10), 0);  // the cosine is negative
  // ky doubles exactly from one zoom level to the next, so the untruncated
  // value halves exactly and truncation commutes with the halving. At 60
  // degrees c * R rounds to R / 2 exactly, so the same holds there.
  for (int32_t zoom = 1; zoom < 31; ++zoom) {
    EXPECT_EQ(_GetDiscret(0.0f, 0.0f, zoom + 1), _GetDiscret(0.0f, 0.0f, zoom) / 2) << zoom;
    EXPECT_EQ(_GetDiscret(60.0f, 45.0f, zoom), _GetDiscret(0.0f, 0.0f, zoom) / 2) << zoom;
  }
}

// At the lowest zoom levels the quotient lies above 2^22, where single
// precision keeps less than one binary place: rounding it before the
// truncation would give the next integer. Values from rounding_points.py.
TEST(Discret, QuotientIsTruncatedWithoutRoundingToSingle) {
  struct Case {
    float latitude;
    int32_t zoom;
    int32_t resolution;
  };
  const Case cases[] = {
      {0.0f, 1, 15636866},   // a single quotient: 15636867
      {30.0f, 1, 13541923},  // 13541924
      {50.0f, 1, 10051183},  // 10051184
      {45.0f, 2, 5528466},   // 5528467
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_GetDiscret(c.latitude, 0.0f, c.zoom), c.resolution) << c.latitude << " z" << c.zoom;
  }
}

TEST(Geometry, TilesPerSideIsThePowerOfTwo) {
  for (int32_t zoom = 1; zoom <= 31; ++zoom) {
    EXPECT_EQ(quilt::core::TilesPerSide(zoom), static_cast<int32_t>(std::pow(2.0, zoom - 1)));
  }
}

TEST(Geometry, ZoomLevelsWithoutAMapGiveZeros) {
  for (int32_t zoom : {0, -1, -40, 32, 1000, INT_MIN, INT_MAX}) {
    EXPECT_EQ(ToPixel(45.0f, 90.0f, zoom), (Pixel{0, 0})) << zoom;
    const Angle a = ToAngle(100, 100, zoom);
    EXPECT_EQ(a.latitude, 0.0f) << zoom;
    EXPECT_EQ(a.longitude, 0.0f) << zoom;
    EXPECT_EQ(_GetDiscret(45.0f, 0.0f, zoom), 0) << zoom;
  }
}

TEST(Geometry, PolesAndHugePixelsSaturate) {
  EXPECT_EQ(ToPixel(90.0f, 0.0f, 5).y, INT32_MIN);
  EXPECT_EQ(ToPixel(-90.0f, 0.0f, 5).y, INT32_MAX);
  // At zoom level 25 the map is 2^32 pixels wide.
  EXPECT_EQ(ToPixel(0.0f, 179.0f, 25).x, INT32_MAX);
  EXPECT_EQ(ToPixel(0.0f, -1000.0f, 25).x, INT32_MIN);
  EXPECT_EQ(ToPixel(NAN, NAN, 5), (Pixel{0, 0}));
}

TEST(Geometry, ConcurrentCallsMatchSequentialOnes) {
  struct Result {
    Pixel pixel;
    float latitude, longitude;
    int32_t resolution;
    char name[20];
  };
  auto run = [](std::vector<Result>& out) {
    out.clear();
    for (int i = 0; i < 4000; ++i) {
      Result r{};
      const float latitude = -80.0f + 0.04f * static_cast<float>(i);
      const float longitude = -179.0f + 0.0895f * static_cast<float>(i);
      const int32_t zoom = 1 + i % 18;
      _GetBitmapCoord(&r.pixel.x, &r.pixel.y, latitude, longitude, zoom);
      _GetAngleCoord(&r.latitude, &r.longitude, r.pixel.x, r.pixel.y, zoom);
      r.resolution = _GetDiscret(latitude, longitude, zoom);
      int32_t column, row, ox, oy;
      _GetBlockNum(&column, &row, &ox, &oy, r.pixel.x, r.pixel.y, zoom);
      _GetBlockName(column, row, zoom, r.name);
      out.push_back(r);
    }
  };
  std::vector<Result> sequential, first, second;
  run(sequential);
  std::thread a([&] { run(first); });
  std::thread b([&] { run(second); });
  a.join();
  b.join();
  ASSERT_EQ(first.size(), sequential.size());
  ASSERT_EQ(second.size(), sequential.size());
  for (size_t i = 0; i < sequential.size(); ++i) {
    for (const auto* r : {&first[i], &second[i]}) {
      EXPECT_EQ(r->pixel, sequential[i].pixel);
      EXPECT_EQ(r->latitude, sequential[i].latitude);
      EXPECT_EQ(r->longitude, sequential[i].longitude);
      EXPECT_EQ(r->resolution, sequential[i].resolution);
      EXPECT_STREQ(r->name, sequential[i].name);
    }
  }
}

}  // namespace
