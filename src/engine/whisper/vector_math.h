#pragma once

// Element-wise kernels of the engine's hot loops. All functions are
// thread-safe (no shared state beyond read-only tables).

namespace delvanook::vector_math {

// out[i] = exp(x[i] - shift) for i < n, returning the sum of out. Values and
// sum equal those of a plain loop over std::exp bit for bit (the sum adds in
// index order). `out` may equal `x`, or be null when only the sum is wanted.
float exp_shifted_sum(const float* x, int n, float shift, float* out);

// In-place softmax of one row of n values; same result as a plain loop
// (max, exp and sum in index order, multiply by the reciprocal).
void softmax(float* x, int n);

// softmax of `rows` contiguous rows of n values each.
void softmax_rows(float* x, int rows, int n);

// x[i] = 0.5 x[i] (1 + erf(x[i] / sqrt 2)) for i < n, computed in float32
// with the same operations as the C library's erff, so that every value
// equals the plain formula with std::erf bit for bit.
void gelu(float* x, int n);

// Largest of n values (-infinity when n is 0).
float max_value(const float* x, int n);

}  // namespace delvanook::vector_math
