/*
 * Builds a zip archive in memory, with two uncompressed NumPy arrays as its members, and writes it
 * to disk in a single atomic call. Each array is first serialised to complete npy bytes, because
 * the zip headers need its checksum and size before the body is appended. Local headers and bodies
 * collect in one string while the matching directory records collect in a second, which is
 * appended once the members are in place. The small put and append helpers fix the byte order as
 * little-endian.
 */
#include "core/files/embeddings_archive.h"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <zlib.h>

#include "common/atomic_file.h"

namespace delvanook {

namespace {

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Assembles preamble, text header and raw data. The caller must make data match descr and shape,
// as nothing here compares them.
std::string npy(const std::string& descr, const std::string& shape, std::string_view data) {
  std::string header = fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': {}, }}", descr, shape);
  // Magic (6) + version (2) + length (2) + header + "\n", padded to a multiple of 64.
  const std::size_t total = 10 + header.size() + 1;
  // Pads so the data starts on a 64-byte boundary; the outer modulo adds nothing when it is
  // already aligned. For three int64 values the header is 57 characters, total is 68, 60 spaces
  // follow, and the data begins at byte 128.
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  // The explicit length keeps the final zero byte, which a plain C string would lose.
  std::string out("\x93NUMPY\x01\x00", 8);
  put16(out, static_cast<std::uint32_t>(header.size()));
  out += header;
  out.append(data.data(), data.size());
  return out;
}

template <typename T>
void append_le(std::string& out, T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  // The build targets little-endian machines; the archive is little-endian either way.
  if constexpr (std::endian::native == std::endian::big)
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
  out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

}  // namespace

std::string npy_int64(const std::vector<std::int64_t>& values) {
  std::string data;
  for (const auto v : values) append_le(data, v);
  return npy("<i8", fmt::format("({},)", values.size()), data);
}

std::string npy_float32(const std::vector<std::vector<float>>& rows, std::size_t dim) {
  std::string data;
  // Rows are flattened without a length check, so each must hold dim values; write_embeddings_npz
  // verifies this before calling.
  for (const auto& row : rows)
    for (const float v : row) append_le(data, v);
  return npy("<f4", fmt::format("({}, {})", rows.size(), dim), data);
}

void write_embeddings_npz(const std::filesystem::path& path, const std::vector<std::int64_t>& indices,
                          const std::vector<std::vector<float>>& embeddings) {
  // With no embeddings the array is still written, with shape (0, 0).
  const std::size_t dim = embeddings.empty() ? 0 : embeddings.front().size();
  for (const auto& e : embeddings)
    if (e.size() != dim) throw std::invalid_argument("embeddings of different lengths");
  const std::pair<std::string, std::string> members[] = {{"indices.npy", npy_int64(indices)},
                                                         {"embeddings.npy", npy_float32(embeddings, dim)}};
  std::string zip, directory;
  for (const auto& [name, body] : members) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    // Taken before the local header is appended, since the directory record must point at that
    // header.
    const auto offset = static_cast<std::uint32_t>(zip.size());
    const auto size = static_cast<std::uint32_t>(body.size());
    // Local header: version 2.0, no flags, stored, no time.
    put32(zip, 0x04034b50);
    put16(zip, 20);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 0x21);  // 1980-01-01
    put32(zip, crc);
    put32(zip, size);
    put32(zip, size);
    put16(zip, static_cast<std::uint32_t>(name.size()));
    put16(zip, 0);
    zip += name;
    zip += body;
    put32(directory, 0x02014b50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offset);
    directory += name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(zip.size());
  zip += directory;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  // Both entry counts are literals and must change along with the members array.
  put16(zip, 2);
  put16(zip, 2);
  put32(zip, static_cast<std::uint32_t>(directory.size()));
  put32(zip, directory_offset);
  put16(zip, 0);
  atomic_write_file(path, zip);
}

}  // namespace delvanook
