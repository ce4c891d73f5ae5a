#include "engine/whisper/vector_math.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace delvanook::vector_math {

namespace {

// out[i] = exp(x[i] - shift); `out` may equal `x`.
void exp_values(const float* x, int n, float shift, float* out);

float sum_in_order(const float* x, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i)
    sum += x[i];
  return sum;
}

#if defined(__x86_64__)
// The C library's expf on FMA hardware evaluates exp(x) = 2^(k/32) 2^(r/32)
// in double precision: k from a rounded multiple of 32/ln2, 2^(k/32) from a
// 32-entry table, and a cubic for 2^(r/32). Repeating the same operations
// (same fused multiply-adds, same rounding) four lanes at a time gives the
// same float for every input, so vectorising softmax does not move any
// activation across an int8 rounding boundary.
alignas(32) constexpr uint64_t EXP2_TABLE[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
constexpr uint64_t INV_LN2_32 = 0x40471547652b82fe;  // 32 / ln 2
constexpr uint64_t ROUND_SHIFT = 0x4338000000000000;  // 1.5 * 2^52
constexpr uint64_t POLY0 = 0x3ebc6af84b912394;
constexpr uint64_t POLY1 = 0x3f2ebfce50fac4f3;
constexpr uint64_t POLY2 = 0x3f962e42ff0c52d6;
// |x| at or above this bit pattern (about 88) takes the library's special
// paths (overflow, underflow, infinities, NaN).
constexpr int32_t SPECIAL_ABS_BITS = 0x42b00000;

__attribute__((target("avx2,fma"))) inline __m256d bits_pd(uint64_t b) {
  return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(b)));
}

__attribute__((target("avx2,fma"))) void exp_avx2(const float* x, int n, float shift, float* out) {
  const __m256d inv_ln2 = bits_pd(INV_LN2_32);
  const __m256d round_shift = bits_pd(ROUND_SHIFT);
  const __m256d c0 = bits_pd(POLY0);
  const __m256d c1 = bits_pd(POLY1);
  const __m256d c2 = bits_pd(POLY2);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256i index_mask = _mm256_set1_epi64x(31);
  const __m128i abs_mask = _mm_set1_epi32(0x7fffffff);
  const __m128i special = _mm_set1_epi32(SPECIAL_ABS_BITS - 1);
  const __m128 shift4 = _mm_set1_ps(shift);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 xf = _mm_sub_ps(_mm_loadu_ps(x + i), shift4);
    const __m128i abs_bits = _mm_and_si128(_mm_castps_si128(xf), abs_mask);
    if (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(abs_bits, special))) != 0) {
      alignas(16) float lanes[4];
      _mm_store_ps(lanes, xf);
      for (int j = 0; j < 4; ++j)
        out[i + j] = std::exp(lanes[j]);
      continue;
    }
    const __m256d xd = _mm256_cvtps_pd(xf);
    const __m256d shifted = _mm256_fmadd_pd(inv_ln2, xd, round_shift);
    const __m256i ki = _mm256_castpd_si256(shifted);
    const __m256d kd = _mm256_sub_pd(shifted, round_shift);
    const __m256d r = _mm256_fmsub_pd(inv_ln2, xd, kd);
    __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(EXP2_TABLE),
                                       _mm256_and_si256(ki, index_mask), 8);
    t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 47));
    const __m256d z = _mm256_fmadd_pd(r, c0, c1);
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(r, c2, one);
    y = _mm256_fmadd_pd(z, r2, y);
    y = _mm256_mul_pd(y, _mm256_castsi256_pd(t));
    _mm_storeu_ps(out + i, _mm256_cvtpd_ps(y));
  }
  for (; i < n; ++i)
    out[i] = std::exp(x[i] - shift);
}

bool has_avx2_fma() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported;
}
#endif

void exp_values(const float* x, int n, float shift, float* out) {
#if defined(__x86_64__)
  if (has_avx2_fma()) {
    exp_avx2(x, n, shift, out);
    return;
  }
#endif
  for (int i = 0; i < n; ++i)
    out[i] = std::exp(x[i] - shift);
}

}  // namespace

float exp_shifted_sum(const float* x, int n, float shift, float* out) {
  if (out) {
    exp_values(x, n, shift, out);
    return sum_in_order(out, n);
  }
  constexpr int CHUNK = 512;
  float buffer[CHUNK];
  float sum = 0.0f;
  for (int i = 0; i < n; i += CHUNK) {
    const int m = std::min(CHUNK, n - i);
    exp_values(x + i, m, shift, buffer);
    for (int j = 0; j < m; ++j)
      sum += buffer[j];
  }
  return sum;
}

namespace {

constexpr float f32(uint32_t bits) { return std::bit_cast<float>(bits); }

// erff's rational approximations (float32 coefficients, evaluated in the
// same order as the C library, which uses no fused multiply-adds here).
struct ErfPieces {
  // |x| < 0.84375: erf = x + x * r(z) / s(z), z = x^2.
  __attribute__((always_inline)) static float small(float x) {
    const float z = x * x;
    float r = f32(0xb7c756b1) * z - f32(0x3bbd1489);
    r = r * z - f32(0x3ce9528f);
    r = r * z - f32(0x3ea66beb);
    r = r * z + f32(0x3e0375d4);
    float s = f32(0xb684e21a) * z + f32(0x390aee49);
    s = s * z + f32(0x3ba68116);
    s = s * z + f32(0x3d852a63);
    s = s * z + f32(0x3ecbbbce);
    s = s * z + 1.0f;
    return r / s * x + x;
  }
  // 0.84375 <= |x| < 1.25: erf = sign (erx + p(s) / q(s)), s = |x| - 1.
  __attribute__((always_inline)) static float middle(float x, float ax) {
    const float s = ax - 1.0f;
    float p = f32(0xbb0df9c0) * s + f32(0x3d1151b3);
    p = p * s - f32(0x3de31cc2);
    p = p * s + f32(0x3ea2fe54);
    p = p * s - f32(0x3ebe9208);
    p = p * s + f32(0x3ed46805);
    p = p * s - f32(0x3b1acdc6);
    float q = f32(0x3c445aa3) * s + f32(0x3c5f6e13);
    q = q * s + f32(0x3e013307);
    q = q * s + f32(0x3d931ae7);
    q = q * s + f32(0x3f0a5785);
    q = q * s + f32(0x3dd9f331);
    q = q * s + 1.0f;
    const float r = p / q;
    const float below = f32(0xbf58560b) - r;
    const float above = r + f32(0x3f58560b);
    return (std::bit_cast<uint32_t>(x) >> 31) != 0 ? below : above;
  }
  // 1.25 <= |x| < 6: the exponent of the second exp factor (the first is
  // exp(-z^2 - 0.5625) with z = |x| rounded down to 12 mantissa bits).
  __attribute__((always_inline)) static float tail_exponent(float x, float ax, uint32_t abs_bits, float z) {
    const float s = 1.0f / (x * x);
    // |x| < 1 / 0.35
    float r1 = s * f32(0xc11d077e) - f32(0x42a2932b);
    r1 = r1 * s - f32(0x43389ae7);
    r1 = r1 * s - f32(0x4322658c);
    r1 = r1 * s - f32(0x42798057);
    r1 = r1 * s - f32(0x4128f022);
    r1 = r1 * s - f32(0x3f31a0b7);
    r1 = r1 * s - f32(0x3c21a093);
    float q1 = f32(0xbd777f97) * s + f32(0x40d23f7c);
    q1 = q1 * s + f32(0x42d9451f);
    q1 = q1 * s + f32(0x43d6810b);
    q1 = q1 * s + f32(0x442158c9);
    q1 = q1 * s + f32(0x43d9486f);
    q1 = q1 * s + f32(0x4309a863);
    q1 = q1 * s + f32(0x419d35ce);
    q1 = q1 * s + 1.0f;
    // |x| >= 1 / 0.35
    float r2 = s * f32(0xc3f1c275) - f32(0x4480230b);
    r2 = r2 * s - f32(0x441f6441);
    r2 = r2 * s - f32(0x4320a2ea);
    r2 = r2 * s - f32(0x418e104b);
    r2 = r2 * s - f32(0x3f4c9dd4);
    r2 = r2 * s - f32(0x3c21a092);
    float q2 = f32(0xc1b38712) * s + f32(0x43ed43a7);
    q2 = q2 * s + f32(0x451f90ce);
    q2 = q2 * s + f32(0x4547fdbb);
    q2 = q2 * s + f32(0x44c01759);
    q2 = q2 * s + f32(0x43a2e571);
    q2 = q2 * s + f32(0x41f2b459);
    q2 = q2 * s + 1.0f;
    const float ratio1 = r1 / q1;
    const float ratio2 = r2 / q2;
    return (z - ax) * (z + ax) + (abs_bits <= 0x4036db6d ? ratio1 : ratio2);
  }
};

constexpr uint32_t ERF_TINY_BITS = 0x317fffff;    // |x| < 2^-28 (and zero)
constexpr uint32_t ERF_SMALL_BITS = 0x3f57ffff;   // |x| < 0.84375
constexpr uint32_t ERF_MIDDLE_BITS = 0x3f9fffff;  // |x| < 1.25
constexpr uint32_t ERF_TAIL_BITS = 0x40bfffff;    // |x| < 6
constexpr uint32_t ERF_FINITE_BITS = 0x7f7fffff;

}  // namespace

namespace {

// The body of gelu, compiled once for the baseline instruction set and once
// for AVX2 (the same operations, so the same results; only the vector width
// differs).
__attribute__((always_inline)) inline void gelu_body(float* x, int n) {
  // Every range of erff is evaluated for every value and the right one picked
  // afterwards, so that the loops vectorise; the exponentials of the
  // 1.25 <= |x| < 6 range go through exp_values between the passes.
  constexpr int CHUNK = 256;
  const float inv_sqrt2 = static_cast<float>(M_SQRT1_2);
  float arg_a[CHUNK], arg_b[CHUNK], exp_a[CHUNK], exp_b[CHUNK];
  for (int c0 = 0; c0 < n; c0 += CHUNK) {
    const int m = std::min(CHUNK, n - c0);
    float* __restrict xc = x + c0;
    int rare = 0;
#pragma omp simd reduction(| : rare)
    for (int i = 0; i < m; ++i) {
      const float v = xc[i] * inv_sqrt2;
      const uint32_t abs_bits = std::bit_cast<uint32_t>(v) & 0x7fffffffu;
      const float ax = std::bit_cast<float>(abs_bits);
      const float z = std::bit_cast<float>(abs_bits & 0xfffff000u);
      const bool tail = abs_bits > ERF_MIDDLE_BITS && abs_bits <= ERF_TAIL_BITS;
      const float a = -z * z - 0.5625f;
      const float b = ErfPieces::tail_exponent(v, ax, abs_bits, z);
      // Zero outside the range keeps exp on its fast path.
      arg_a[i] = tail ? a : 0.0f;
      arg_b[i] = tail ? b : 0.0f;
      rare |= static_cast<int>(abs_bits <= ERF_TINY_BITS) | static_cast<int>(abs_bits > ERF_FINITE_BITS);
    }
    exp_values(arg_a, m, 0.0f, exp_a);
    exp_values(arg_b, m, 0.0f, exp_b);
    float rare_x[CHUNK];
    if (rare)
      std::copy_n(xc, m, rare_x);
#pragma omp simd
    for (int i = 0; i < m; ++i) {
      const float v = xc[i] * inv_sqrt2;
      const float ax = std::fabs(v);
      const float ratio = exp_b[i] * exp_a[i] / ax;
      const float tail_below = ratio - 1.0f;
      const float tail_above = 1.0f - ratio;
      exp_a[i] = (std::bit_cast<uint32_t>(v) >> 31) != 0 ? tail_below : tail_above;  // the tail range's erf
    }
#pragma omp simd
    for (int i = 0; i < m; ++i) {
      const float v = xc[i] * inv_sqrt2;
      const float ax = std::fabs(v);
      exp_b[i] = ErfPieces::middle(v, ax);  // the middle range's erf
    }
#pragma omp simd
    for (int i = 0; i < m; ++i) {
      const float v = xc[i] * inv_sqrt2;
      const uint32_t abs_bits = std::bit_cast<uint32_t>(v) & 0x7fffffffu;
      const float small = ErfPieces::small(v);
      const float huge_below = f32(0x0da24260) - 1.0f;
      const float huge_above = 1.0f - f32(0x0da24260);
      float e = (std::bit_cast<uint32_t>(v) >> 31) != 0 ? huge_below : huge_above;
      e = abs_bits <= ERF_TAIL_BITS ? exp_a[i] : e;
      e = abs_bits <= ERF_MIDDLE_BITS ? exp_b[i] : e;
      e = abs_bits <= ERF_SMALL_BITS ? small : e;
      xc[i] = 0.5f * xc[i] * (1.0f + e);
    }
    if (rare) {
      // Zero, tiny, infinite and NaN inputs take the library's own paths.
      for (int i = 0; i < m; ++i) {
        const float v = rare_x[i] * inv_sqrt2;
        const uint32_t abs_bits = std::bit_cast<uint32_t>(v) & 0x7fffffffu;
        if (abs_bits <= ERF_TINY_BITS || abs_bits > ERF_FINITE_BITS)
          xc[i] = 0.5f * rare_x[i] * (1.0f + std::erf(v));
      }
    }
  }
}

void gelu_baseline(float* x, int n) { gelu_body(x, n); }

#if defined(__x86_64__)
__attribute__((target("avx2"))) void gelu_avx2(float* x, int n) { gelu_body(x, n); }
#endif

}  // namespace

void gelu(float* x, int n) {
#if defined(__x86_64__)
  if (has_avx2_fma()) {
    gelu_avx2(x, n);
    return;
  }
#endif
  gelu_baseline(x, n);
}

float max_value(const float* x, int n) {
  float m = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : m)
  for (int i = 0; i < n; ++i)
    m = x[i] > m ? x[i] : m;
  return m;
}

void softmax(float* x, int n) {
  if (n <= 0)
    return;
  const float m = max_value(x, n);
  const float inv = 1.0f / exp_shifted_sum(x, n, m, x);
#pragma omp simd
  for (int i = 0; i < n; ++i)
    x[i] *= inv;
}

void softmax_rows(float* x, int rows, int n) {
  if (n <= 0)
    return;
  // Each row's sum must add in index order (a single dependent chain), so
  // eight rows are summed side by side to keep the adder busy.
  constexpr int GROUP = 8;
  for (int r0 = 0; r0 < rows; r0 += GROUP) {
    const int g = std::min(GROUP, rows - r0);
    float* row[GROUP];
    for (int j = 0; j < g; ++j) {
      row[j] = x + static_cast<std::size_t>(r0 + j) * n;
      exp_values(row[j], n, max_value(row[j], n), row[j]);
    }
    float sum[GROUP] = {};
    if (g == GROUP) {
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < GROUP; ++j)
          sum[j] += row[j][i];
    } else {
      for (int j = 0; j < g; ++j)
        for (int i = 0; i < n; ++i)
          sum[j] += row[j][i];
    }
    for (int j = 0; j < g; ++j) {
      const float inv = 1.0f / sum[j];
      float* y = row[j];
#pragma omp simd
      for (int i = 0; i < n; ++i)
        y[i] *= inv;
    }
  }
}

}  // namespace delvanook::vector_math
