// The sine, cosine, logarithm, exponential and arc tangent of the web's
// geometry (core/web_geometry), written without branches or calls so that a
// loop over arrays of points compiles to vector instructions: the scalar
// functions and libquilt-bulk's loops then run the same operations and give
// the same bits on every platform and vector width (the build turns off
// contraction into fused multiply-adds). The formulas are fdlibm's, within
// an ulp or so of the exact values: not the C library's, whose last bit may
// differ.
//
// Ranges: Floor takes any x; Sin and Cos take |x| <= 3 pi / 4 (the reduction is by one quarter
// turn at most); Log takes any x >= 0; Exp any x (results beyond the double
// range are 0 or infinity; below 2^-1022, 0); Atan any x.
#pragma once

#include <bit>
#include <cstdint>

namespace quilt::core::web_math {

namespace detail {

inline double Select(bool condition, double a, double b) { return condition ? a : b; }

// Rounds to the nearest integer (ties to even) for |x| < 2^51, through the
// addition that leaves no fraction bits.
inline double Round(double x) {
  constexpr double kShift = 0x1.8p52;
  return (x + kShift) - kShift;
}

// sin(x) and cos(x) for |x| <= pi / 4.
inline double KernelSin(double x) {
  constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                   S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                   S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
  const double z = x * x, w = z * z;
  const double r = S2 + z * (S3 + z * S4) + z * w * (S5 + z * S6);
  const double v = z * x;
  return x + v * (S1 + z * r);
}

inline double KernelCos(double x) {
  constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03,
                   C3 = 2.48015872894767294178e-05, C4 = -2.75573143513906633035e-07,
                   C5 = 2.08757232129817482790e-09, C6 = -1.13596475577881948265e-11;
  const double z = x * x, w = z * z;
  const double r = z * (C1 + z * (C2 + z * C3)) + w * w * (C4 + z * (C5 + z * C6));
  const double hz = 0.5 * z;
  const double v = 1.0 - hz;
  return v + (((1.0 - v) - hz) + z * r);
}

// x less the nearest multiple n of pi / 2 (n of -1, 0, 1), in two steps.
struct Quarter {
  double y;
  double n;
};
inline Quarter Reduce(double x) {
  constexpr double kTwoOverPi = 6.36619772367581382433e-01;
  constexpr double kPio2Hi = 1.57079632673412561417e+00, kPio2Lo = 6.07710050650619224932e-11;
  const double n = Round(x * kTwoOverPi);
  return Quarter{(x - n * kPio2Hi) - n * kPio2Lo, n};
}

}  // namespace detail

// std::floor, through the rounding addition (which vectorises where floor
// does not without fast maths).
inline double Floor(double x) {
  // 2^52 with x's sign: the sum keeps no fraction bits for |x| < 2^52.
  const double shift = std::bit_cast<double>(std::bit_cast<std::uint64_t>(0x1p52) |
                                             (std::bit_cast<std::uint64_t>(x) & (1ULL << 63)));
  const double r = (x + shift) - shift;
  const double down = r - detail::Select(r > x, 1.0, 0.0);
  // From 2^52 on every double is an integer.
  return detail::Select((x < 0x1p52) & (x > -0x1p52), down, x);
}

inline double Sin(double x) {
  const detail::Quarter q = detail::Reduce(x);
  const double s = detail::KernelSin(q.y), c = detail::KernelCos(q.y);
  return detail::Select(q.n == 0, s, detail::Select(q.n > 0, c, -c));
}

inline double Cos(double x) {
  const detail::Quarter q = detail::Reduce(x);
  const double s = detail::KernelSin(q.y), c = detail::KernelCos(q.y);
  return detail::Select(q.n == 0, c, detail::Select(q.n > 0, -s, s));
}

inline double Log(double x) {
  constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
  constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01,
                   Lg3 = 2.857142874366239149e-01, Lg4 = 2.222219843214978396e-01,
                   Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                   Lg7 = 1.479819860511658591e-01;
  // Subnormals scaled into the normal range first.
  const bool tiny = x < 0x1p-1022;
  const double scaled = detail::Select(tiny, x * 0x1p54, x);
  const auto bits = std::bit_cast<std::uint64_t>(scaled);
  // x = 2^k (1 + f) with 1 + f in [sqrt(2)/2, sqrt(2)): the mantissa's top
  // bits decide whether k is taken one up.
  const std::uint64_t high = bits >> 32;
  const std::uint64_t i = ((high & 0x000fffff) + 0x95f64) & 0x100000;
  const std::uint64_t k_biased = (high >> 20) + (i >> 20);  // k + 1023
  const double m =
      std::bit_cast<double>((bits & 0x000fffffffffffffULL) | ((i ^ 0x3ff00000ULL) << 32));
  // k as a double without an integer conversion.
  const double k = std::bit_cast<double>(0x4330000000000000ULL | k_biased) - 0x1p52 - 1023.0 -
                   detail::Select(tiny, 54.0, 0.0);
  const double f = m - 1.0;
  const double s = f / (2.0 + f);
  const double z = s * s, w = z * z;
  const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
  const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
  const double r = t2 + t1;
  const double hfsq = 0.5 * f * f;
  const double result = k * kLn2Hi - ((hfsq - (s * (hfsq + r) + k * kLn2Lo)) - f);
  // The edges: log 0 is -infinity, log of infinity infinity, of less than 0 NaN.
  constexpr double kInf = __builtin_inf();
  return detail::Select(
      (x > 0) & (x < kInf), result,
      detail::Select(x == 0, -kInf, detail::Select(x == kInf, kInf, __builtin_nan(""))));
}

inline double Exp(double x) {
  constexpr double kInvLn2 = 1.44269504088896338700e+00;
  constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
  constexpr double P1 = 1.66666666666666019037e-01, P2 = -2.77777777770155933842e-03,
                   P3 = 6.61375632143793436117e-05, P4 = -1.65339022054652515390e-06,
                   P5 = 4.13813679705723846039e-08;
  constexpr double kHuge = 709.782712893383973096, kSmall = -708.39641853226410622;
  const double clamped = detail::Select(x > kHuge, kHuge, detail::Select(x < kSmall, kSmall, x));
  const double k = detail::Round(clamped * kInvLn2);
  const double hi = clamped - k * kLn2Hi, lo = k * kLn2Lo;
  const double r = hi - lo;
  const double t = r * r;
  const double c = r - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
  const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
  // 2^k in two halves, so that k of 1024 or -1022 stays in range; k's bits
  // are those of k + 1.5 * 2^52 less those of 1.5 * 2^52.
  const std::int64_t ki =
      std::bit_cast<std::int64_t>(k + 0x1.8p52) - std::bit_cast<std::int64_t>(0x1.8p52);
  const std::int64_t half = ki >> 1;
  const double a = std::bit_cast<double>(static_cast<std::uint64_t>(half + 1023) << 52);
  const double b = std::bit_cast<double>(static_cast<std::uint64_t>(ki - half + 1023) << 52);
  constexpr double kInf = __builtin_inf();
  return detail::Select(x > kHuge, kInf, detail::Select(x < kSmall, 0.0, y * a * b));
}

inline double Atan(double x) {
  constexpr double aT0 = 3.33333333333329318027e-01, aT1 = -1.99999999998764832476e-01,
                   aT2 = 1.42857142725034663711e-01, aT3 = -1.11111104054623557880e-01,
                   aT4 = 9.09088713343650656196e-02, aT5 = -7.69187620504482999495e-02,
                   aT6 = 6.66107313738753120669e-02, aT7 = -5.83357013379057348645e-02,
                   aT8 = 4.97687799461593236017e-02, aT9 = -3.65315727442169155270e-02,
                   aT10 = 1.62858201153657823623e-02;
  using detail::Select;
  const bool negative = x < 0;
  // Beyond 2^66 the answer is pi/2 to the last bit.
  const double a = Select(negative, -x, x);
  const double ax = Select(a < 0x1p66, a, 0x1p66);
  // The argument moved next to 0, 1/2, 1, 3/2 or infinity: (p ax - q) / (r + s ax).
  const bool r0 = ax < 0.4375, r1 = ax < 0.6875, r2 = ax < 1.1875, r3 = ax < 2.4375;
  const double p = Select(r0, 1.0, Select(r1, 2.0, Select(r2, 1.0, Select(r3, 1.0, 0.0))));
  const double q = Select(r0, 0.0, Select(r1, 1.0, Select(r2, 1.0, Select(r3, 1.5, 1.0))));
  const double rr = Select(r0, 1.0, Select(r1, 2.0, Select(r2, 1.0, Select(r3, 1.0, 0.0))));
  const double ss = Select(r0, 0.0, Select(r1, 1.0, Select(r2, 1.0, Select(r3, 1.5, 1.0))));
  const double hi =
      Select(r0, 0.0,
             Select(r1, 4.63647609000806093515e-01,
                    Select(r2, 7.85398163397448278999e-01,
                           Select(r3, 9.82793723247329054082e-01, 1.57079632679489655800e+00))));
  const double lo =
      Select(r0, 0.0,
             Select(r1, 2.26987774529616870924e-17,
                    Select(r2, 3.06161699786838301793e-17,
                           Select(r3, 1.39033110312309984516e-17, 6.12323399573676603587e-17))));
  const double t = (p * ax - q) / (rr + ss * ax);
  const double z = t * t, w = z * z;
  const double s1 = z * (aT0 + w * (aT2 + w * (aT4 + w * (aT6 + w * (aT8 + w * aT10)))));
  const double s2 = w * (aT1 + w * (aT3 + w * (aT5 + w * (aT7 + w * aT9))));
  const double result = hi - ((t * (s1 + s2) - lo) - t);
  return Select(negative, -result, result);
}

}  // namespace quilt::core::web_math
