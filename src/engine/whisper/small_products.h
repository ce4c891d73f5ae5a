#pragma once

#include <cstdint>

// Products with a handful of rows (the decoder: one row per beam) against a
// wide matrix. A general GEMM packs the whole wide operand on every call,
// which for one token row costs more than the product itself; these kernels
// stream the wide operand once and keep every row's partial sums in
// registers. Each output element's sum runs over k in one fixed order, so a
// result does not depend on how the columns are split between threads.
// backend.cpp decides when they are used (whisper_backend is the one place
// that chooses).

namespace delvanook::small_products {

// Rows up to which these kernels beat the general GEMM.
constexpr int MAX_ROWS = 8;

// True when the CPU runs the vector kernels (AVX2 with FMA); otherwise the
// functions below must not be called.
bool available();

// C[m, n0..n1) = alpha * A[m, k] * B[n0..n1, k]^T + beta * C (beta 0 ignores
// C's old values, NaN included), float32 row-major.
void gemm_nt(int m, int n0, int n1, int k, float alpha, const float* a, int lda, const float* b, int ldb,
             float beta, float* c, int ldc);
// C[m, n0..n1) = alpha * A[m, k] * B[k, n0..n1) + beta * C, float32 row-major.
void gemm_nn(int m, int n0, int n1, int k, float alpha, const float* a, int lda, const float* b, int ldb,
             float beta, float* c, int ldc);
// The int8 kernels: plain AVX2, or AVX-VNNI where the CPU has it (the
// default picks the best available). Both give the same exact sums.
enum class Int8Kernel { best, avx2, avx_vnni };
bool has(Int8Kernel kernel);

// C[m, n0..n1) = A[m, k] * B[n0..n1, k]^T in exact int32. A's values must lie
// in [-127, 127] (the activation quantizer's range); B may hold any int8.
void gemm_s8_nt(int m, int n0, int n1, int k, const int8_t* a, int lda, const int8_t* b, int ldb, int32_t* c,
                int ldc, Int8Kernel kernel = Int8Kernel::best);

}  // namespace delvanook::small_products
