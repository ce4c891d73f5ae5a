/*
 * Decodes a .npy file in one pass: the signature and version give the header's place, the header
 * text gives type and shape, and the rest is copied as floats. Anything but C-order '<f4' data is
 * refused.
 */
#include "npy.h"

#include <cstring>
#include <stdexcept>

#include "common/atomic_file.h"

namespace delvanook::test {

NpyArray read_npy(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0)
    throw std::runtime_error(path.string() + ": not a .npy file");
  const int major = static_cast<unsigned char>(bytes[6]);
  std::size_t header_len, offset;
  // Version 1 stores the header length in two bytes, later versions in four, so the data starts
  // relative to offset 10 or 12.
  if (major == 1) {
    header_len = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
    offset = 10;
  } else {
    uint32_t len;
    std::memcpy(&len, bytes.data() + 8, 4);
    header_len = len;
    offset = 12;
  }
  const std::string header = bytes.substr(offset, header_len);
  if (header.find("'<f4'") == std::string::npos || header.find("'fortran_order': False") == std::string::npos)
    throw std::runtime_error(path.string() + ": expected a C-order float32 array");
  NpyArray array;
  const auto open = header.find('(', header.find("'shape'"));
  const auto close = header.find(')', open);
  std::string dims = header.substr(open + 1, close - open - 1);
  std::size_t pos = 0;
  int64_t count = 1;
  // A one-dimensional shape is written "(3,)", so blank parts are skipped. "()" leaves the count
  // at 1, a scalar.
  while (pos < dims.size()) {
    const auto comma = dims.find(',', pos);
    const auto part = dims.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (part.find_first_of("0123456789") != std::string::npos) {
      array.shape.push_back(std::stoll(part));
      count *= array.shape.back();
    }
    if (comma == std::string::npos)
      break;
    pos = comma + 1;
  }
  const std::size_t data_offset = offset + header_len;
  // The size must match exactly: shape (2, 3) needs 24 bytes, and extra bytes are refused too.
  if (bytes.size() - data_offset != static_cast<std::size_t>(count) * 4)
    throw std::runtime_error(path.string() + ": data size does not match the shape");
  array.data.resize(static_cast<std::size_t>(count));
  std::memcpy(array.data.data(), bytes.data() + data_offset, bytes.size() - data_offset);
  return array;
}

}  // namespace delvanook::test
