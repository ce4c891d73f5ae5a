#include "engine/whisper/backend.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include <dnnl.h>
#include <omp.h>

#ifdef DELVANOOK_WHISPER_OPENBLAS
#include <cblas.h>
#endif

#include "engine/whisper/model_file.h"

namespace delvanook::whisper_backend {

namespace {

thread_local int t_threads = 1;

void check(dnnl_status_t status, const char* what) {
  if (status != dnnl_success)
    throw WhisperError(std::string("oneDNN ") + what + " failed with status " + std::to_string(status));
}

// Threads worth starting for an m x n x k product: every parallel region ends
// in a join, which costs far more than a small product when the cores are
// busy (a decoder step runs dozens of products with a handful of rows).
// Inside a parallel region (one task per thread) a product runs on the
// calling thread alone.
int threads_for(int m, int n, int k) {
  if (omp_in_parallel())
    return 1;
  constexpr double MIN_FLOPS_PER_THREAD = 2e7;
  const double flops = 2.0 * m * n * k;
  return std::max(1, std::min(t_threads, static_cast<int>(flops / MIN_FLOPS_PER_THREAD)));
}

// Products with a handful of rows (the decoder: one row per beam) against a
// wide matrix. OpenBLAS packs the whole wide operand on every call, which
// for one token row costs more than the product itself; oneDNN streams it
// (bench/README.md has the figures), so these go to oneDNN whatever the
// encoder's backend.
constexpr int DECODER_ROWS = 8;
bool decoder_sized(int m) { return m <= DECODER_ROWS; }

#ifdef DELVANOOK_WHISPER_OPENBLAS
// OpenBLAS's own thread pool would busy-wait beside oneDNN's OpenMP threads
// (two pools on the same cores make two threads slower than one), so OpenBLAS
// runs single-threaded and the product is split into blocks over OpenMP.
template <typename Block>
void split_product(int m, int n, int k, const Block& block) {
  openblas_set_num_threads(1);
  const int threads = threads_for(m, n, k);
  if (threads == 1) {
    block(0, m, 0, n);
    return;
  }
  // Rows when there are enough of them, otherwise columns (a few decoder rows
  // against a wide weight).
  const bool by_rows = m >= 16 * threads;
  const int extent = by_rows ? m : n;
  const int align = by_rows ? 1 : 16;
  const int chunk = ((extent + threads - 1) / threads + align - 1) / align * align;
#pragma omp parallel num_threads(threads)
  {
    const int begin = omp_get_thread_num() * chunk;
    const int count = std::min(chunk, extent - begin);
    if (count > 0) {
      if (by_rows)
        block(begin, count, 0, n);
      else
        block(0, m, begin, count);
    }
  }
}
#endif

}  // namespace

void set_compute_threads(int threads) {
  t_threads = std::max(1, threads);
  // OpenMP's thread count is a per-thread setting, so concurrent decodes on
  // other threads keep their own.
  omp_set_num_threads(t_threads);
}

int compute_threads() { return t_threads; }

const char* float_backend_name() {
#ifdef DELVANOOK_WHISPER_OPENBLAS
  return "openblas";
#else
  return "dnnl";
#endif
}

void gemm_nt(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
             float* c, int ldc) {
  if (m == 0 || n == 0)
    return;
  if (decoder_sized(m)) {
    omp_set_num_threads(threads_for(m, n, k));
    check(dnnl_sgemm('N', 'T', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc), "sgemm");
    return;
  }
#ifdef DELVANOOK_WHISPER_OPENBLAS
  split_product(m, n, k, [&](int m0, int rows, int n0, int cols) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, cols, k, alpha, a + static_cast<std::size_t>(m0) * lda,
                lda, b + static_cast<std::size_t>(n0) * ldb, ldb, beta, c + static_cast<std::size_t>(m0) * ldc + n0,
                ldc);
  });
#else
  omp_set_num_threads(threads_for(m, n, k));
  check(dnnl_sgemm('N', 'T', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc), "sgemm");
#endif
}

void gemm_nn(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
             float* c, int ldc) {
  if (m == 0 || n == 0)
    return;
  if (decoder_sized(m)) {
    omp_set_num_threads(threads_for(m, n, k));
    check(dnnl_sgemm('N', 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc), "sgemm");
    return;
  }
#ifdef DELVANOOK_WHISPER_OPENBLAS
  split_product(m, n, k, [&](int m0, int rows, int n0, int cols) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, cols, k, alpha,
                a + static_cast<std::size_t>(m0) * lda, lda, b + n0, ldb, beta,
                c + static_cast<std::size_t>(m0) * ldc + n0, ldc);
  });
#else
  omp_set_num_threads(threads_for(m, n, k));
  check(dnnl_sgemm('N', 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc), "sgemm");
#endif
}

void gemm_s8_nt(int m, int n, int k, const int8_t* a, int lda, const int8_t* b, int ldb, int32_t* c, int ldc) {
  if (m == 0 || n == 0)
    return;
  omp_set_num_threads(threads_for(m, n, k));
  const int32_t zero = 0;
  check(dnnl_gemm_s8s8s32('N', 'T', 'F', m, n, k, 1.0f, a, lda, 0, b, ldb, 0, 0.0f, c, ldc, &zero), "s8 gemm");
}

}  // namespace delvanook::whisper_backend
