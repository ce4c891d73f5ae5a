#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Self-describing array files (element type, shape, raw little-endian data, the layout the
// numerical Python library reads) and uncompressed ZIP archives of them. Readers validate
// everything they read: the header's element type (no object arrays, little-endian only), the
// shape against the byte size, and every offset of the archive against the file's length.
// A malformed file raises StatusError (invalid_argument; not_found for a missing file).
//
// Thread-safety: pure functions; distinct files may be used from any thread.

namespace delvanook {

enum class NpyType { float32, float64, int32, int64 };

// One array: C order, little-endian elements in `data`.
struct NpyArray {
  NpyType type = NpyType::float32;
  std::vector<std::size_t> shape;
  std::string data;

  std::size_t element_count() const;
  static NpyArray from_float32(std::span<const float> values, std::vector<std::size_t> shape);
  static NpyArray from_int32(std::span<const std::int32_t> values);
  static NpyArray from_int64(std::span<const std::int64_t> values);
  // Elements converted; throws StatusError when the type cannot be converted without loss
  // (floats from integers are allowed, integers only from integer types).
  std::vector<float> to_float32() const;
  std::vector<std::int64_t> to_int64() const;
};

// Size in bytes of one element.
std::size_t npy_item_size(NpyType type);

// The array file's bytes (format version 1.0).
std::string encode_npy(const NpyArray& array);
NpyArray decode_npy(std::string_view bytes);

// Writes an uncompressed ZIP of "{name}.npy" members, through "{file}.tmp" and a rename.
void write_npz(const std::filesystem::path& path, const std::vector<std::pair<std::string, NpyArray>>& arrays);
// The arrays of an archive, by member name without ".npy". Compressed members are refused.
std::map<std::string, NpyArray> read_npz(const std::filesystem::path& path);

}  // namespace delvanook
