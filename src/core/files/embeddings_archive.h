#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The embeddings archive of a session: an uncompressed zip of two NumPy ".npy" arrays,
// "indices" (64-bit little-endian integers, shape (n,)) and "embeddings" (32-bit little-endian
// floats, shape (n, dim)), each file recording its element type and shape. Thread-safe.

namespace delvanook {

// Writes the archive atomically. Every embedding must have the same length (throws
// std::invalid_argument otherwise); throws on a write failure.
void write_embeddings_npz(const std::filesystem::path& path, const std::vector<std::int64_t>& indices,
                          const std::vector<std::vector<float>>& embeddings);

// The ".npy" bytes of a 1-D int64 and a 2-D float32 array (exposed for tests).
std::string npy_int64(const std::vector<std::int64_t>& values);
std::string npy_float32(const std::vector<std::vector<float>>& rows, std::size_t dim);

}  // namespace delvanook
