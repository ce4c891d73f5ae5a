#include "engine/whisper/small_products.h"

#include <immintrin.h>

#include <cstddef>
#include <type_traits>
#include <vector>

namespace delvanook::small_products {

namespace {

using std::size_t;

#define DN_AVX2 __attribute__((target("avx2,fma")))

// Sum of the eight lanes, always in the same order.
DN_AVX2 inline float lane_sum(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

DN_AVX2 inline int32_t lane_sum(__m256i v) {
  const __m128i lo = _mm256_castsi256_si128(v);
  const __m128i hi = _mm256_extracti128_si256(v, 1);
  __m128i s = _mm_add_epi32(lo, hi);
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

inline void store(float* c, float value, float alpha, float beta) {
  *c = beta == 0.0f ? alpha * value : alpha * value + beta * *c;
}

// ROWS rows of A against COLS rows of B, k in steps of 8 with one FMA chain
// per output, then the lanes, then the scalar tail: the same order for every
// element whatever ROWS and COLS are.
template <int ROWS, int COLS>
DN_AVX2 inline void nt_tile(int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
                            float* c, int ldc) {
  __m256 acc[ROWS][COLS];
  for (int r = 0; r < ROWS; ++r)
    for (int j = 0; j < COLS; ++j)
      acc[r][j] = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= k; i += 8) {
    __m256 w[COLS];
    for (int j = 0; j < COLS; ++j)
      w[j] = _mm256_loadu_ps(b + static_cast<size_t>(j) * ldb + i);
    for (int r = 0; r < ROWS; ++r) {
      const __m256 x = _mm256_loadu_ps(a + static_cast<size_t>(r) * lda + i);
      for (int j = 0; j < COLS; ++j)
        acc[r][j] = _mm256_fmadd_ps(x, w[j], acc[r][j]);
    }
  }
  for (int r = 0; r < ROWS; ++r)
    for (int j = 0; j < COLS; ++j) {
      float s = lane_sum(acc[r][j]);
      const float* x = a + static_cast<size_t>(r) * lda;
      const float* w = b + static_cast<size_t>(j) * ldb;
      for (int t = i; t < k; ++t)
        s += x[t] * w[t];
      store(c + static_cast<size_t>(r) * ldc + j, s, alpha, beta);
    }
}

// ROWS rows of C, 8 x VECS columns: C[r, :] = sum over k of A[r, t] B[t, :],
// t ascending, one FMA per term.
template <int ROWS, int VECS>
DN_AVX2 inline void nn_tile(int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
                            float* c, int ldc) {
  __m256 acc[ROWS][VECS];
  for (int r = 0; r < ROWS; ++r)
    for (int v = 0; v < VECS; ++v)
      acc[r][v] = _mm256_setzero_ps();
  for (int t = 0; t < k; ++t) {
    __m256 w[VECS];
    for (int v = 0; v < VECS; ++v)
      w[v] = _mm256_loadu_ps(b + static_cast<size_t>(t) * ldb + 8 * v);
    for (int r = 0; r < ROWS; ++r) {
      const __m256 x = _mm256_broadcast_ss(a + static_cast<size_t>(r) * lda + t);
      for (int v = 0; v < VECS; ++v)
        acc[r][v] = _mm256_fmadd_ps(x, w[v], acc[r][v]);
    }
  }
  const __m256 va = _mm256_set1_ps(alpha);
  const __m256 vb = _mm256_set1_ps(beta);
  for (int r = 0; r < ROWS; ++r)
    for (int v = 0; v < VECS; ++v) {
      float* out = c + static_cast<size_t>(r) * ldc + 8 * v;
      __m256 y = _mm256_mul_ps(va, acc[r][v]);
      if (beta != 0.0f)
        y = _mm256_add_ps(y, _mm256_mul_ps(vb, _mm256_loadu_ps(out)));
      _mm256_storeu_ps(out, y);
    }
}

// int8 x int8: |w| as the unsigned operand and x with w's sign as the signed
// one, so each 16-bit pair sum is at most 2 x 128 x 127 and never saturates.
template <int ROWS, int COLS>
DN_AVX2 inline void s8_tile(int k, const int8_t* a, int lda, const int8_t* b, int ldb, int32_t* c, int ldc) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc[ROWS][COLS];
  for (int r = 0; r < ROWS; ++r)
    for (int j = 0; j < COLS; ++j)
      acc[r][j] = _mm256_setzero_si256();
  int i = 0;
  for (; i + 32 <= k; i += 32) {
    __m256i w[COLS], wabs[COLS];
    for (int j = 0; j < COLS; ++j) {
      w[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + static_cast<size_t>(j) * ldb + i));
      wabs[j] = _mm256_abs_epi8(w[j]);
    }
    for (int r = 0; r < ROWS; ++r) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + static_cast<size_t>(r) * lda + i));
      for (int j = 0; j < COLS; ++j) {
        const __m256i pairs = _mm256_maddubs_epi16(wabs[j], _mm256_sign_epi8(x, w[j]));
        acc[r][j] = _mm256_add_epi32(acc[r][j], _mm256_madd_epi16(pairs, ones));
      }
    }
  }
  for (int r = 0; r < ROWS; ++r)
    for (int j = 0; j < COLS; ++j) {
      int32_t s = lane_sum(acc[r][j]);
      const int8_t* x = a + static_cast<size_t>(r) * lda;
      const int8_t* w = b + static_cast<size_t>(j) * ldb;
      for (int t = i; t < k; ++t)
        s += static_cast<int32_t>(x[t]) * w[t];
      c[static_cast<size_t>(r) * ldc + j] = s;
    }
}

// The same sums with AVX-VNNI, which multiplies unsigned by signed bytes:
// x + 128 is the unsigned operand (prepared once per call in `xu`), and
// 128 x sum(w), summed by the same instruction against a vector of ones, is
// taken off again. All in exact int32 (k x 255 x 128 stays far below 2^31
// for any layer width).
template <int ROWS, int COLS>
__attribute__((target("avx2,fma,avxvnni"))) inline void s8_tile_vnni(int k, const uint8_t* xu, int ldx,
                                                                     const int8_t* a, int lda, const int8_t* b,
                                                                     int ldb, int32_t* c, int ldc) {
  const __m256i ones = _mm256_set1_epi8(1);
  __m256i acc[ROWS][COLS];
  __m256i wsum[COLS];
  for (int j = 0; j < COLS; ++j) {
    wsum[j] = _mm256_setzero_si256();
    for (int r = 0; r < ROWS; ++r)
      acc[r][j] = _mm256_setzero_si256();
  }
  int i = 0;
  for (; i + 32 <= k; i += 32) {
    __m256i w[COLS];
    for (int j = 0; j < COLS; ++j) {
      w[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + static_cast<size_t>(j) * ldb + i));
      wsum[j] = _mm256_dpbusd_avx_epi32(wsum[j], ones, w[j]);
    }
    for (int r = 0; r < ROWS; ++r) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xu + static_cast<size_t>(r) * ldx + i));
      for (int j = 0; j < COLS; ++j)
        acc[r][j] = _mm256_dpbusd_avx_epi32(acc[r][j], x, w[j]);
    }
  }
  for (int j = 0; j < COLS; ++j) {
    const int32_t offset = 128 * lane_sum(wsum[j]);
    for (int r = 0; r < ROWS; ++r) {
      int32_t s = lane_sum(acc[r][j]) - offset;
      const int8_t* x = a + static_cast<size_t>(r) * lda;
      const int8_t* w = b + static_cast<size_t>(j) * ldb;
      for (int t = i; t < k; ++t)
        s += static_cast<int32_t>(x[t]) * w[t];
      c[static_cast<size_t>(r) * ldc + j] = s;
    }
  }
}

bool vnni() {
  static const bool ok = __builtin_cpu_supports("avxvnni");
  return ok;
}

// Every tile of COLS columns is applied to all rows (two at a time, an odd
// one last) before the next, so the wide operand is read from memory once
// whatever the row count.
template <int COLS, typename Tile>
DN_AVX2 inline void columns_then_rows(int m, int j, const Tile& tile) {
  int r = 0;
  for (; r + 2 <= m; r += 2)
    tile(std::integral_constant<int, 2>(), std::integral_constant<int, COLS>(), r, j);
  if (r < m)
    tile(std::integral_constant<int, 1>(), std::integral_constant<int, COLS>(), r, j);
}

}  // namespace

bool available() {
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok;
}

void gemm_nt(int m, int n0, int n1, int k, float alpha, const float* a, int lda, const float* b, int ldb,
             float beta, float* c, int ldc) {
  const auto tile = [&](auto rows, auto cols, int r, int j) DN_AVX2 {
    nt_tile<decltype(rows)::value, decltype(cols)::value>(k, alpha, a + static_cast<size_t>(r) * lda, lda,
                                                          b + static_cast<size_t>(j) * ldb, ldb, beta,
                                                          c + static_cast<size_t>(r) * ldc + j, ldc);
  };
  int j = n0;
  for (; j + 4 <= n1; j += 4)
    columns_then_rows<4>(m, j, tile);
  for (; j < n1; ++j)
    columns_then_rows<1>(m, j, tile);
}

void gemm_nn(int m, int n0, int n1, int k, float alpha, const float* a, int lda, const float* b, int ldb,
             float beta, float* c, int ldc) {
  const auto tile = [&](auto rows, auto vecs, int r, int j) DN_AVX2 {
    nn_tile<decltype(rows)::value, decltype(vecs)::value>(k, alpha, a + static_cast<size_t>(r) * lda, lda, b + j, ldb,
                                                          beta, c + static_cast<size_t>(r) * ldc + j, ldc);
  };
  int j = n0;
  for (; j + 32 <= n1; j += 32)
    columns_then_rows<4>(m, j, tile);
  for (; j + 8 <= n1; j += 8)
    columns_then_rows<1>(m, j, tile);
  for (; j < n1; ++j)
    for (int r = 0; r < m; ++r) {
      float s = 0.0f;
      for (int t = 0; t < k; ++t)
        s = __builtin_fmaf(a[static_cast<size_t>(r) * lda + t], b[static_cast<size_t>(t) * ldb + j], s);
      store(c + static_cast<size_t>(r) * ldc + j, s, alpha, beta);
    }
}

bool has(Int8Kernel kernel) {
  switch (kernel) {
    case Int8Kernel::best:
    case Int8Kernel::avx2: return available();
    case Int8Kernel::avx_vnni: return available() && vnni();
  }
  return false;
}

void gemm_s8_nt(int m, int n0, int n1, int k, const int8_t* a, int lda, const int8_t* b, int ldb, int32_t* c,
                int ldc, Int8Kernel kernel) {
  // x + 128 of every row, for the VNNI kernel.
  thread_local std::vector<uint8_t> shifted;
  const bool use_vnni = kernel == Int8Kernel::avx_vnni || (kernel == Int8Kernel::best && vnni());
  if (use_vnni) {
    shifted.resize(static_cast<size_t>(m) * k);
    for (int r = 0; r < m; ++r)
      for (int i = 0; i < k; ++i)
        shifted[static_cast<size_t>(r) * k + i] = static_cast<uint8_t>(a[static_cast<size_t>(r) * lda + i] + 128);
  }
  const auto tile = [&](auto rows, auto cols, int r, int j) DN_AVX2 {
    if (use_vnni)
      s8_tile_vnni<decltype(rows)::value, decltype(cols)::value>(
          k, shifted.data() + static_cast<size_t>(r) * k, k, a + static_cast<size_t>(r) * lda, lda,
          b + static_cast<size_t>(j) * ldb, ldb, c + static_cast<size_t>(r) * ldc + j, ldc);
    else
      s8_tile<decltype(rows)::value, decltype(cols)::value>(k, a + static_cast<size_t>(r) * lda, lda,
                                                            b + static_cast<size_t>(j) * ldb, ldb,
                                                            c + static_cast<size_t>(r) * ldc + j, ldc);
  };
  int j = n0;
  for (; j + 4 <= n1; j += 4)
    columns_then_rows<4>(m, j, tile);
  for (; j < n1; ++j)
    columns_then_rows<1>(m, j, tile);
}

}  // namespace delvanook::small_products
