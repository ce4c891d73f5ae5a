#include "engine/whisper/backend.h"

#include <algorithm>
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
#ifdef DELVANOOK_WHISPER_OPENBLAS
  openblas_set_num_threads(t_threads);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
#else
  omp_set_num_threads(t_threads);
  check(dnnl_sgemm('N', 'T', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc), "sgemm");
#endif
}

void gemm_nn(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
             float* c, int ldc) {
  if (m == 0 || n == 0)
    return;
#ifdef DELVANOOK_WHISPER_OPENBLAS
  openblas_set_num_threads(t_threads);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
#else
  omp_set_num_threads(t_threads);
  check(dnnl_sgemm('N', 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc), "sgemm");
#endif
}

void gemm_s8_nt(int m, int n, int k, const int8_t* a, int lda, const int8_t* b, int ldb, int32_t* c, int ldc) {
  if (m == 0 || n == 0)
    return;
  omp_set_num_threads(t_threads);
  const int32_t zero = 0;
  check(dnnl_gemm_s8s8s32('N', 'T', 'F', m, n, k, 1.0f, a, lda, 0, b, ldb, 0, 0.0f, c, ldc, &zero), "s8 gemm");
}

}  // namespace delvanook::whisper_backend
