// The backend's products at decoder sizes (a few rows against a wide matrix)
// and at encoder sizes, against a double-precision reference, and at one and
// two threads.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/whisper/backend.h"

namespace delvanook {
namespace {

namespace wb = whisper_backend;

struct Shape {
  int m, n, k;
  int ldb;  // leading dimension of B (k for nt, >= n for nn)
};

// One and five rows (greedy, beam 5) against the shapes of a decoder step;
// nine rows (past the decoder's few) and a tall product take the general path.
const Shape SHAPES[] = {{1, 1, 1, 1},     {1, 37, 33, 40},  {5, 1536, 384, 384}, {5, 1500, 64, 384},
                        {8, 130, 100, 130}, {9, 64, 70, 70}, {40, 24, 16, 16}};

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

class BackendProducts : public ::testing::TestWithParam<Shape> {
 protected:
  void TearDown() override { wb::set_compute_threads(1); }
};

TEST_P(BackendProducts, FloatProductsMatchADoubleReference) {
  const auto [m, n, k, ldb] = GetParam();
  const auto a = random_floats(static_cast<std::size_t>(m) * k, 3);
  const auto bt = random_floats(static_cast<std::size_t>(n) * ldb, 4);  // [n, k], rows ldb apart
  const auto bn = random_floats(static_cast<std::size_t>(k) * std::max(ldb, n), 5);  // [k, n]
  const int ldn = std::max(ldb, n);
  const float alpha = 0.5f, beta = 2.0f;
  const auto c0 = random_floats(static_cast<std::size_t>(m) * n, 6);
  auto nt = c0, nn = c0;
  wb::gemm_nt(m, n, k, alpha, a.data(), k, bt.data(), ldb, beta, nt.data(), n);
  wb::gemm_nn(m, n, k, alpha, a.data(), k, bn.data(), ldn, beta, nn.data(), n);
  for (int r = 0; r < m; ++r)
    for (int j = 0; j < n; ++j) {
      double snt = 0.0, snn = 0.0, mag = 0.0;
      for (int i = 0; i < k; ++i) {
        const double x = a[static_cast<std::size_t>(r) * k + i];
        snt += x * bt[static_cast<std::size_t>(j) * ldb + i];
        snn += x * bn[static_cast<std::size_t>(i) * ldn + j];
        mag += std::fabs(x);
      }
      const std::size_t at = static_cast<std::size_t>(r) * n + j;
      const double tol = 1e-6 * (mag * 4.0 + 1.0);
      ASSERT_NEAR(nt[at], alpha * snt + beta * c0[at], tol) << r << "," << j;
      ASSERT_NEAR(nn[at], alpha * snn + beta * c0[at], tol) << r << "," << j;
    }
}

TEST_P(BackendProducts, Int8SumsAreExact) {
  const auto [m, n, k, ldb] = GetParam();
  const auto a = random_int8(static_cast<std::size_t>(m) * k, -127, 127, 1);
  const auto b = random_int8(static_cast<std::size_t>(n) * ldb, -128, 127, 2);
  std::vector<int32_t> got(static_cast<std::size_t>(m) * n, -1);
  wb::gemm_s8_nt(m, n, k, a.data(), k, b.data(), ldb, got.data(), n);
  for (int r = 0; r < m; ++r)
    for (int j = 0; j < n; ++j) {
      int32_t s = 0;
      for (int i = 0; i < k; ++i)
        s += int32_t{a[static_cast<std::size_t>(r) * k + i]} * b[static_cast<std::size_t>(j) * ldb + i];
      ASSERT_EQ(got[static_cast<std::size_t>(r) * n + j], s) << r << "," << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BackendProducts, ::testing::ValuesIn(SHAPES),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return "m" + std::to_string(info.param.m) + "_n" + std::to_string(info.param.n) + "_k" +
                                  std::to_string(info.param.k);
                         });

TEST(BackendThreads, DecoderProductsGiveTheSameValuesOnOneAndTwoThreads) {
  // Wide enough (the vocabulary projection of a beam-5 step) that two
  // threads share the product.
  const int n = 20000, k = 384;
  const auto b = random_floats(static_cast<std::size_t>(n) * k, 11);
  const auto qb = random_int8(static_cast<std::size_t>(n) * k, -128, 127, 13);
  for (const int m : {1, 5}) {
    const auto a = random_floats(static_cast<std::size_t>(m) * k, 10);
    const auto qa = random_int8(static_cast<std::size_t>(m) * k, -127, 127, 12);
    std::vector<std::vector<float>> f;
    std::vector<std::vector<int32_t>> q;
    for (const int threads : {1, 2}) {
      wb::set_compute_threads(threads);
      f.emplace_back(static_cast<std::size_t>(m) * n);
      q.emplace_back(static_cast<std::size_t>(m) * n);
      wb::gemm_nt(m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, f.back().data(), n);
      wb::gemm_s8_nt(m, n, k, qa.data(), k, qb.data(), k, q.back().data(), n);
    }
    wb::set_compute_threads(1);
    EXPECT_EQ(std::memcmp(f[0].data(), f[1].data(), f[0].size() * sizeof(float)), 0) << "rows " << m;
    EXPECT_EQ(q[0], q[1]) << "rows " << m;
  }
}

}  // namespace
}  // namespace delvanook
