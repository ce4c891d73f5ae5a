#pragma once

#include <cstdint>

// The one place where the engine's arithmetic backends are chosen. Float32
// products go to OpenBLAS or oneDNN (build option), except those of at most
// a few rows (decoder steps), which always go to oneDNN; int8 products go to
// oneDNN.
// All functions are thread-safe; each call uses the thread count set for the
// calling thread with set_compute_threads.

namespace delvanook::whisper_backend {

// Threads used by the products started from the calling thread (at least 1).
void set_compute_threads(int threads);
int compute_threads();

// "openblas" or "dnnl": the float32 product backend compiled in.
const char* float_backend_name();

// C[m, n] = alpha * A[m, k] * B[n, k]^T + beta * C, all row-major float32,
// with leading dimensions lda, ldb, ldc.
void gemm_nt(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
             float* c, int ldc);
// C[m, n] = alpha * A[m, k] * B[k, n] + beta * C, row-major float32.
void gemm_nn(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
             float* c, int ldc);
// C[m, n] = A[m, k] * B[n, k]^T with int8 inputs and exact int32 sums.
void gemm_s8_nt(int m, int n, int k, const int8_t* a, int lda, const int8_t* b, int ldb, int32_t* c, int ldc);

}  // namespace delvanook::whisper_backend
