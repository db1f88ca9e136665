// core/web_math.h against the C library's functions, an independent
// implementation: within 2 units in the last place over seeded random
// arguments of each function's range (fdlibm's formulas stay within 1; the
// other ulp is the C library's own rounding), and exact at the edges.
#include "core/web_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace quilt::core::web_math {
namespace {

// |a - b| in units of b's last place.
double Ulps(double a, double b) {
  if (a == b) return 0;
  return std::fabs(a - b) / std::fabs(std::nextafter(b, 2 * b + 1) - b);
}

TEST(WebMathTest, WithinTwoUlpsOfTheCLibrary) {
  std::mt19937_64 random(20270102);
  std::uniform_real_distribution<double> unit(-1, 1);
  struct Case {
    const char* what;
    double (*ours)(double);
    double (*theirs)(double);
    double (*argument)(double);  // of a uniform value in -1..1
  };
  const Case cases[] = {
      {"sin", Sin, [](double x) { return std::sin(x); }, [](double u) { return u * 2.35; }},
      {"cos", Cos, [](double x) { return std::cos(x); }, [](double u) { return u * 2.35; }},
      {"log", Log, [](double x) { return std::log(x); },
       [](double u) { return std::exp(u * 700); }},
      {"exp", Exp, [](double x) { return std::exp(x); }, [](double u) { return u * 700; }},
      {"atan", Atan, [](double x) { return std::atan(x); },
       [](double u) { return std::tan(u * 1.5707963); }},
  };
  for (const Case& c : cases) {
    double worst = 0;
    for (int i = 0; i < 200000; ++i) {
      const double x = c.argument(unit(random));
      worst = std::fmax(worst, Ulps(c.ours(x), c.theirs(x)));
    }
    EXPECT_LE(worst, 2.0) << c.what;
  }
}

TEST(WebMathTest, EdgesAndFloor) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Log(0), -inf);
  EXPECT_EQ(Log(inf), inf);
  EXPECT_TRUE(std::isnan(Log(-1)));
  EXPECT_EQ(Log(1), 0);
  EXPECT_NEAR(Log(1e-310), std::log(1e-310), 1e-12);  // a subnormal
  EXPECT_EQ(Exp(0), 1);
  EXPECT_EQ(Exp(1000), inf);
  EXPECT_EQ(Exp(-1000), 0);
  EXPECT_EQ(Atan(0), 0);
  // atan of infinity and of anything beyond 2^66 is pi/2, rounded.
  EXPECT_EQ(Atan(inf), 1.5707963267948966);
  EXPECT_EQ(Atan(-1e300), -1.5707963267948966);
  EXPECT_EQ(Sin(0), 0);
  EXPECT_EQ(Cos(0), 1);
  // Floor is the C library's exactly: integers, halves, negatives, beyond 2^52.
  for (const double x :
       {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.5, -2.5, 1e-300, -1e-300, 4503599627370495.5,
        -4503599627370495.5, 0x1p52, 0x1p60, -0x1p60, 123456.999999, -7.000000001})
    EXPECT_EQ(Floor(x), std::floor(x)) << x;
}

}  // namespace
}  // namespace quilt::core::web_math
