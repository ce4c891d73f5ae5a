#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace delvanook::test {

// The test tone of tools/diarization's golden script: two sines and a slow chirp at 16 kHz.
inline std::vector<float> golden_signal(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * t / 16000) +
                              0.2 * std::sin(2 * M_PI * 1234.5 * t / 16000 + 0.3) + 0.05 * std::sin(t * t * 1e-5));
  }
  return x;
}

}  // namespace delvanook::test
