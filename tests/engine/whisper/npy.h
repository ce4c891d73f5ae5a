#pragma once

#include <filesystem>
#include <vector>

namespace delvanook::test {

// A little-endian float32 .npy array (C order).
struct NpyArray {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// Reads a '<f4' .npy file; throws std::runtime_error otherwise.
NpyArray read_npy(const std::filesystem::path& path);

}  // namespace delvanook::test
