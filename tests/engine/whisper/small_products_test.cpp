// The few-row product kernels of the decoder against plain reference loops:
// int8 sums exact, float sums close to a double-precision reference, and every
// element independent of how many rows share the call and how the columns
// are split (threads), so beams and thread counts never change a result.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/whisper/backend.h"
#include "engine/whisper/small_products.h"

namespace delvanook {
namespace {

namespace sp = small_products;

struct Shape {
  int m, n, k;
};

// Row counts 1 to MAX_ROWS (pairs and an odd row), column counts around the
// 4-column and 32-column tiles, depths around the 8- and 32-element steps.
const Shape SHAPES[] = {{1, 1, 1},    {1, 5, 7},    {2, 4, 8},     {3, 9, 31},   {5, 37, 33},
                        {5, 64, 384}, {8, 33, 65},  {7, 130, 100}, {4, 3, 1536}, {1, 1000, 64}};

std::vector<float> random_floats(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v)
    x = dist(rng);
  return v;
}

std::vector<int8_t> random_int8(std::size_t n, int lo, int hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<int8_t> v(n);
  for (auto& x : v)
    x = static_cast<int8_t>(dist(rng));
  return v;
}

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

class SmallProducts : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    if (!sp::available())
      GTEST_SKIP() << "no AVX2/FMA on this CPU; the general GEMM serves every product";
  }
};

TEST_P(SmallProducts, Int8SumsAreExactWithEitherKernel) {
  const auto [m, n, k] = GetParam();
  // Padded leading dimensions catch a kernel that assumes packed rows.
  const int lda = k + 3, ldb = k + 5, ldc = n + 2;
  // Activations span the quantizer's range; weights include -128.
  auto a = random_int8(static_cast<std::size_t>(m) * lda, -127, 127, 1);
  auto b = random_int8(static_cast<std::size_t>(n) * ldb, -128, 127, 2);
  a[0] = -127;
  b[0] = -128;
  b[static_cast<std::size_t>(ldb) * (n - 1)] = -128;
  std::vector<int32_t> want(static_cast<std::size_t>(m) * ldc, 0);
  for (int r = 0; r < m; ++r)
    for (int j = 0; j < n; ++j) {
      int32_t s = 0;
      for (int i = 0; i < k; ++i)
        s += int32_t{a[static_cast<std::size_t>(r) * lda + i]} * b[static_cast<std::size_t>(j) * ldb + i];
      want[static_cast<std::size_t>(r) * ldc + j] = s;
    }
  for (const auto kernel : {sp::Int8Kernel::avx2, sp::Int8Kernel::avx_vnni, sp::Int8Kernel::best}) {
    if (!sp::has(kernel))
      continue;
    std::vector<int32_t> got(want.size(), 0);
    sp::gemm_s8_nt(m, 0, n, k, a.data(), lda, b.data(), ldb, got.data(), ldc, kernel);
    EXPECT_EQ(got, want) << "kernel " << static_cast<int>(kernel);
  }
}

TEST_P(SmallProducts, Int8ExtremesDoNotSaturate) {
  const auto [m, n, k] = GetParam();
  // Every product at its largest magnitude: 127 x -128 summed k times.
  const std::vector<int8_t> a(static_cast<std::size_t>(m) * k, 127);
  const std::vector<int8_t> b(static_cast<std::size_t>(n) * k, -128);
  for (const auto kernel : {sp::Int8Kernel::avx2, sp::Int8Kernel::avx_vnni}) {
    if (!sp::has(kernel))
      continue;
    std::vector<int32_t> got(static_cast<std::size_t>(m) * n, 0);
    sp::gemm_s8_nt(m, 0, n, k, a.data(), k, b.data(), k, got.data(), n, kernel);
    EXPECT_EQ(got, std::vector<int32_t>(got.size(), -127 * 128 * k)) << "kernel " << static_cast<int>(kernel);
  }
}

TEST_P(SmallProducts, FloatProductsMatchADoubleReference) {
  const auto [m, n, k] = GetParam();
  const auto a = random_floats(static_cast<std::size_t>(m) * k, 3);
  const auto bt = random_floats(static_cast<std::size_t>(n) * k, 4);  // [n, k]
  const auto bn = random_floats(static_cast<std::size_t>(k) * n, 5);  // [k, n]
  const float alpha = 0.5f, beta = 2.0f;
  const auto c0 = random_floats(static_cast<std::size_t>(m) * n, 6);
  auto nt = c0, nn = c0;
  sp::gemm_nt(m, 0, n, k, alpha, a.data(), k, bt.data(), k, beta, nt.data(), n);
  sp::gemm_nn(m, 0, n, k, alpha, a.data(), k, bn.data(), n, beta, nn.data(), n);
  for (int r = 0; r < m; ++r)
    for (int j = 0; j < n; ++j) {
      double snt = 0.0, snn = 0.0, mag = 0.0;
      for (int i = 0; i < k; ++i) {
        const double x = a[static_cast<std::size_t>(r) * k + i];
        snt += x * bt[static_cast<std::size_t>(j) * k + i];
        snn += x * bn[static_cast<std::size_t>(i) * n + j];
        mag += std::fabs(x);
      }
      const std::size_t at = static_cast<std::size_t>(r) * n + j;
      // float32 rounding of k terms of magnitude ~|x|.
      const double tol = 1e-6 * (mag * 4.0 + 1.0);
      EXPECT_NEAR(nt[at], alpha * snt + beta * c0[at], tol) << r << "," << j;
      EXPECT_NEAR(nn[at], alpha * snn + beta * c0[at], tol) << r << "," << j;
    }
  // beta 0 ignores what C held, NaN included.
  std::vector<float> fresh(static_cast<std::size_t>(m) * n, std::nanf(""));
  sp::gemm_nt(m, 0, n, k, 1.0f, a.data(), k, bt.data(), k, 0.0f, fresh.data(), n);
  for (const float v : fresh)
    ASSERT_FALSE(std::isnan(v));
}

TEST_P(SmallProducts, EachElementIgnoresRowCountAndColumnSplit) {
  const auto [m, n, k] = GetParam();
  const auto a = random_floats(static_cast<std::size_t>(m) * k, 7);
  const auto bt = random_floats(static_cast<std::size_t>(n) * k, 8);
  const auto bn = random_floats(static_cast<std::size_t>(k) * n, 9);
  std::vector<float> nt(static_cast<std::size_t>(m) * n), nn(nt.size());
  sp::gemm_nt(m, 0, n, k, 1.0f, a.data(), k, bt.data(), k, 0.0f, nt.data(), n);
  sp::gemm_nn(m, 0, n, k, 1.0f, a.data(), k, bn.data(), n, 0.0f, nn.data(), n);
  // Each row alone, its columns in two uneven parts.
  const int cut = n / 3;
  for (int r = 0; r < m; ++r) {
    std::vector<float> row_nt(static_cast<std::size_t>(n)), row_nn(row_nt.size());
    const float* ar = a.data() + static_cast<std::size_t>(r) * k;
    for (const auto& [n0, n1] : {std::pair{0, cut}, std::pair{cut, n}}) {
      sp::gemm_nt(1, n0, n1, k, 1.0f, ar, k, bt.data(), k, 0.0f, row_nt.data(), n);
      sp::gemm_nn(1, n0, n1, k, 1.0f, ar, k, bn.data(), n, 0.0f, row_nn.data(), n);
    }
    for (int j = 0; j < n; ++j) {
      const std::size_t at = static_cast<std::size_t>(r) * n + j;
      ASSERT_EQ(bits(row_nt[static_cast<std::size_t>(j)]), bits(nt[at])) << "nt " << r << "," << j;
      ASSERT_EQ(bits(row_nn[static_cast<std::size_t>(j)]), bits(nn[at])) << "nn " << r << "," << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SmallProducts, ::testing::ValuesIn(SHAPES),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return "m" + std::to_string(info.param.m) + "_n" + std::to_string(info.param.n) + "_k" +
                                  std::to_string(info.param.k);
                         });

TEST(BackendProducts, DecoderProductsGiveTheSameValuesOnOneAndTwoThreads) {
  // Wide enough that two threads split the columns.
  const int m = 5, n = 20000, k = 384;
  const auto a = random_floats(static_cast<std::size_t>(m) * k, 10);
  const auto b = random_floats(static_cast<std::size_t>(n) * k, 11);
  const auto qa = random_int8(static_cast<std::size_t>(m) * k, -127, 127, 12);
  const auto qb = random_int8(static_cast<std::size_t>(n) * k, -128, 127, 13);
  std::vector<std::vector<float>> f;
  std::vector<std::vector<int32_t>> q;
  for (const int threads : {1, 2}) {
    whisper_backend::set_compute_threads(threads);
    f.emplace_back(static_cast<std::size_t>(m) * n);
    q.emplace_back(static_cast<std::size_t>(m) * n);
    whisper_backend::gemm_nt(m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, f.back().data(), n);
    whisper_backend::gemm_s8_nt(m, n, k, qa.data(), k, qb.data(), k, q.back().data(), n);
  }
  whisper_backend::set_compute_threads(1);
  EXPECT_EQ(std::memcmp(f[0].data(), f[1].data(), f[0].size() * sizeof(float)), 0);
  EXPECT_EQ(q[0], q[1]);
}

}  // namespace
}  // namespace delvanook
