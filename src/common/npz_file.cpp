/*
 * Stores arrays in NumPy's .npy format and bundles them into uncompressed ZIP archives. Writing
 * runs forwards: encode_npy() makes each member, and write_npz() puts headers around them and the
 * directory at the end. Reading starts from that end: read_npz() finds the closing record, follows
 * the directory to each member and hands its bytes to decode_npy(). Malformed input raises a
 * StatusError of kind invalid_argument, while arrays that contradict their own shape raise
 * std::invalid_argument. Element bytes are copied unconverted both ways, which fits the "<" type
 * codes on a little-endian host.
 */
#include "common/npz_file.h"

#include <array>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/status.h"

namespace delvanook {
namespace {

// Six bytes: the hex escape ends before N, which is not a hex digit.
constexpr std::string_view NPY_MAGIC = "\x93NUMPY";

StatusError malformed(const std::string& what) { return StatusError(what, ErrorKind::invalid_argument); }

// The CRC-32 that ZIP uses, in its reflected form. The table, built on the first call, holds the
// effect of eight bit steps for each byte value. Starting from all ones makes leading zero bytes
// count, and empty input gives 0.
std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Low byte first, as both formats require: 0x1234 is written as 34 12.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Reads a little-endian number of at most 4 bytes, starting from its highest byte: 76 00 (hex)
// gives 0x76, or 118. The bounds check here is what turns a header cut off by the end of the input
// into an error.
std::uint32_t get(std::string_view bytes, std::size_t at, int width) {
  if (at + static_cast<std::size_t>(width) > bytes.size()) throw malformed("archive truncated");
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

const char* descr(NpyType type) {
  switch (type) {
    case NpyType::float32: return "<f4";
    case NpyType::float64: return "<f8";
    case NpyType::int32: return "<i4";
    case NpyType::int64: return "<i8";
  }
  return "";
}

// Value of `key` in the header dictionary, as written between the key and the next ", '" or
// the closing brace; shapes keep their parentheses.
std::string header_field(std::string_view header, std::string_view key) {
  // The quotes and colon are part of the search, so the bare word elsewhere in the header does not
  // match.
  const std::string quoted = fmt::format("'{}':", key);
  const auto at = header.find(quoted);
  if (at == std::string_view::npos) throw malformed(fmt::format("array header lacks '{}'", key));
  std::size_t pos = at + quoted.size();
  while (pos < header.size() && header[pos] == ' ') ++pos;
  std::size_t end = pos;
  // Taken before the general case because the commas inside a shape such as (2, 3) would otherwise
  // end the value early.
  if (pos < header.size() && header[pos] == '(') {
    end = header.find(')', pos);
    if (end == std::string_view::npos) throw malformed("array header: unterminated shape");
    return std::string(header.substr(pos, end - pos + 1));
  }
  if (pos < header.size() && (header[pos] == '\'' || header[pos] == '"')) {
    end = header.find(header[pos], pos + 1);
    if (end == std::string_view::npos) throw malformed("array header: unterminated text");
    // The quotes are dropped: 'descr': '<f4' yields <f4.
    return std::string(header.substr(pos + 1, end - pos - 1));
  }
  while (end < header.size() && header[end] != ',' && header[end] != '}') ++end;
  return std::string(header.substr(pos, end - pos));
}

}  // namespace

std::size_t npy_item_size(NpyType type) {
  return type == NpyType::float64 || type == NpyType::int64 ? 8 : 4;
}

std::size_t NpyArray::element_count() const {
  // Starting at 1 gives an empty shape one element, as for a NumPy scalar; a zero dimension makes
  // the count 0.
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

NpyArray NpyArray::from_float32(std::span<const float> values, std::vector<std::size_t> shape) {
  NpyArray a;
  a.type = NpyType::float32;
  a.shape = std::move(shape);
  if (a.element_count() != values.size()) throw std::invalid_argument("shape does not match the values");
  // The bytes are copied, so the array does not depend on the caller's span afterwards.
  a.data.assign(reinterpret_cast<const char*>(values.data()), values.size_bytes());
  return a;
}

NpyArray NpyArray::from_int32(std::span<const std::int32_t> values) {
  NpyArray a;
  a.type = NpyType::int32;
  a.shape = {values.size()};
  a.data.assign(reinterpret_cast<const char*>(values.data()), values.size_bytes());
  return a;
}

NpyArray NpyArray::from_int64(std::span<const std::int64_t> values) {
  NpyArray a;
  a.type = NpyType::int64;
  a.shape = {values.size()};
  a.data.assign(reinterpret_cast<const char*>(values.data()), values.size_bytes());
  return a;
}

// Relies on `data` holding element_count() items of `type`, which decode_npy() and the from_
// functions ensure. Elements are read with memcpy because a byte buffer promises no alignment.
// Large integers and doubles are rounded to the nearest float where needed.
std::vector<float> NpyArray::to_float32() const {
  const std::size_t n = element_count();
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char* p = data.data() + i * npy_item_size(type);
    switch (type) {
      case NpyType::float32: std::memcpy(&out[i], p, 4); break;
      case NpyType::float64: { double d; std::memcpy(&d, p, 8); out[i] = static_cast<float>(d); break; }
      case NpyType::int32: { std::int32_t v; std::memcpy(&v, p, 4); out[i] = static_cast<float>(v); break; }
      case NpyType::int64: { std::int64_t v; std::memcpy(&v, p, 8); out[i] = static_cast<float>(v); break; }
    }
  }
  return out;
}

std::vector<std::int64_t> NpyArray::to_int64() const {
  // Floats are refused rather than silently cut to whole numbers.
  if (type != NpyType::int32 && type != NpyType::int64) throw malformed("array holds floats, integers expected");
  const std::size_t n = element_count();
  std::vector<std::int64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (type == NpyType::int32) {
      std::int32_t v;
      std::memcpy(&v, data.data() + i * 4, 4);
      out[i] = v;
    } else {
      std::memcpy(&out[i], data.data() + i * 8, 8);
    }
  }
  return out;
}

std::string encode_npy(const NpyArray& array) {
  if (array.data.size() != array.element_count() * npy_item_size(array.type))
    throw std::invalid_argument("array data does not match its shape");
  std::string shape = "(";
  for (std::size_t i = 0; i < array.shape.size(); ++i) {
    shape += std::to_string(array.shape[i]);
    // A one-element tuple needs its trailing comma: the shapes come out as (), (3,) and (2, 3).
    if (array.shape.size() == 1 || i + 1 < array.shape.size()) shape += array.shape.size() == 1 ? "," : ", ";
  }
  shape += ")";
  std::string header = fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': {}, }}", descr(array.type), shape);
  // Spaces pad the header so that the data starts at a multiple of 64. Counted are the magic, two
  // version bytes, two length bytes, the text and its line feed. For a float32 array of shape (3,)
  // the text has 57 bytes, so the sum is 68; 60 spaces bring it to 128, and the stored header
  // length is 118.
  const std::size_t unpadded = NPY_MAGIC.size() + 2 + 2 + header.size() + 1;
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  std::string out(NPY_MAGIC);
  out += '\x01';
  // Appended as a character, since a string literal would end at its zero byte.
  out += '\x00';
  put16(out, static_cast<std::uint16_t>(header.size()));
  out += header;
  out += array.data;
  return out;
}

NpyArray decode_npy(std::string_view bytes) {
  // Ten bytes hold the magic, the version and the two-byte length of version 1; get() checks the
  // two further length bytes of versions 2 and 3.
  if (bytes.size() < 10 || bytes.substr(0, NPY_MAGIC.size()) != NPY_MAGIC) throw malformed("not an array file");
  const int major = static_cast<unsigned char>(bytes[6]);
  std::size_t header_len = 0, header_at = 0;
  if (major == 1) {
    header_len = get(bytes, 8, 2);
    header_at = 10;
  } else if (major == 2 || major == 3) {
    header_len = get(bytes, 8, 4);
    header_at = 12;
  } else {
    throw malformed(fmt::format("array file version {} not supported", major));
  }
  if (header_at + header_len > bytes.size()) throw malformed("array header runs past the end of the file");
  const std::string_view header = bytes.substr(header_at, header_len);
  NpyArray a;
  // Only the four exact little-endian codes are accepted. Object and big-endian arrays would fail
  // anyway, but get messages of their own.
  const std::string d = header_field(header, "descr");
  if (d == "<f4") a.type = NpyType::float32;
  else if (d == "<f8") a.type = NpyType::float64;
  else if (d == "<i4") a.type = NpyType::int32;
  else if (d == "<i8") a.type = NpyType::int64;
  else if (d.find('O') != std::string::npos) throw malformed("object arrays are refused");
  else if (!d.empty() && d[0] == '>') throw malformed(fmt::format("big-endian element type '{}' not supported", d));
  else throw malformed(fmt::format("element type '{}' not supported", d));
  const std::string fortran = header_field(header, "fortran_order");
  if (fortran.find("False") == std::string::npos) throw malformed("Fortran-ordered arrays are not supported");
  const std::string shape = header_field(header, "shape");
  if (shape.size() < 2 || shape.front() != '(' || shape.back() != ')') throw malformed("array shape is not a tuple");
  // "()" never enters the loop body, which leaves a count of 1 for a scalar.
  std::size_t count = 1;
  std::size_t pos = 1;
  while (pos < shape.size() - 1) {
    while (pos < shape.size() - 1 && (shape[pos] == ' ' || shape[pos] == ',')) ++pos;
    // Reached after a trailing comma, as in (3,), where only the closing parenthesis is left.
    if (pos >= shape.size() - 1) break;
    std::size_t dim = 0;
    bool digits = false;
    while (pos < shape.size() - 1 && shape[pos] >= '0' && shape[pos] <= '9') {
      // Leaves room for the multiplication by ten and the largest digit, so the next line cannot
      // overflow.
      if (dim > (std::numeric_limits<std::size_t>::max() - 9) / 10) throw malformed("array dimension too large");
      dim = dim * 10 + static_cast<std::size_t>(shape[pos] - '0');
      digits = true;
      ++pos;
    }
    if (!digits) throw malformed("array shape holds a non-number");
    // Checks the product by division before it is formed; a zero dimension is let through because
    // it cannot overflow and must not be divided by.
    if (dim != 0 && count > std::numeric_limits<std::size_t>::max() / dim) throw malformed("array too large");
    count *= dim;
    a.shape.push_back(dim);
  }
  const std::size_t data_at = header_at + header_len;
  const std::size_t expected = count * npy_item_size(a.type);
  // Dividing back shows whether the multiplication by the item size wrapped around.
  if (count > 0 && expected / count != npy_item_size(a.type)) throw malformed("array too large");
  // The size must match exactly, so trailing bytes are refused too. The subtraction cannot wrap,
  // because the header was already found to end within the input.
  if (bytes.size() - data_at != expected)
    throw malformed(fmt::format("array of shape {} needs {} bytes, file holds {}", shape, expected, bytes.size() - data_at));
  a.data.assign(bytes.substr(data_at));
  return a;
}

void write_npz(const std::filesystem::path& path, const std::vector<std::pair<std::string, NpyArray>>& arrays) {
  std::string out, central;
  for (const auto& [name, array] : arrays) {
    const std::string member = name + ".npy";
    const std::string body = encode_npy(array);
    // ZIP's 32-bit size and offset fields reserve the all-ones value for Zip64, which is not
    // written here.
    if (body.size() >= 0xFFFFFFFFu || out.size() >= 0xFFFFFFFFu) throw std::runtime_error("archive too large");
    const std::uint32_t crc = crc32(body);
    // Taken before the local header is appended, because the directory entry must point at that
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);  // version needed
    put16(out, 0);   // flags
    put16(out, 0);   // stored
    put16(out, 0);   // time
    // Day 1 in the low five bits and month 1 above them make 0x21, with year 0 meaning 1980. The
    // fixed date lets equal arrays give equal files.
    put16(out, 0x21);  // date 1980-01-01
    put32(out, crc);
    // Compressed and plain size, equal because members are stored.
    put32(out, static_cast<std::uint32_t>(body.size()));
    put32(out, static_cast<std::uint32_t>(body.size()));
    put16(out, static_cast<std::uint16_t>(member.size()));
    put16(out, 0);
    out += member;
    out += body;
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(body.size()));
    put32(central, static_cast<std::uint32_t>(body.size()));
    put16(central, static_cast<std::uint16_t>(member.size()));
    // Extra field length, comment length, disk number and internal attributes, then the 32-bit
    // external attributes, are all zero.
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += member;
  }
  // Noted before the directory is appended, as the closing record must give where it starts.
  const auto central_at = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Entries on this disk, then in total; a single-file archive repeats the number.
  put16(out, static_cast<std::uint16_t>(arrays.size()));
  put16(out, static_cast<std::uint16_t>(arrays.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_at);
  put16(out, 0);
  // The file is touched only here, so an error while encoding leaves an existing one as it was.
  atomic_write_file(path, out);
}

std::map<std::string, NpyArray> read_npz(const std::filesystem::path& path) {
  std::string bytes;
  try {
    bytes = read_file(path);
  } catch (const std::exception& e) {
    // An existing file that cannot be read is reported as io, a missing one as not_found.
    throw StatusError(e.what(), std::filesystem::exists(path) ? ErrorKind::io : ErrorKind::not_found);
  }
  const std::string_view all(bytes);
  // End-of-central-directory record: 22 bytes plus a comment of up to 65535.
  if (all.size() < 22) throw malformed(fmt::format("{}: not a ZIP archive", path.string()));
  std::size_t eocd = std::string_view::npos;
  const std::size_t lowest = all.size() > 22 + 65535 ? all.size() - 22 - 65535 : 0;
  // Searches backwards because a comment may follow the record. The test uses `at` before it is
  // decremented, so the body sees size - 22 down to `lowest` and index 0 is covered without
  // wrapping: for a 22-byte file, `at` starts at 1 and the body runs once, with 0.
  for (std::size_t at = all.size() - 22 + 1; at-- > lowest;) {
    if (get(all, at, 4) == 0x06054b50) {
      eocd = at;
      break;
    }
  }
  if (eocd == std::string_view::npos) throw malformed(fmt::format("{}: not a ZIP archive", path.string()));
  const std::size_t entries = get(all, eocd + 10, 2);
  const std::size_t central_size = get(all, eocd + 12, 4);
  std::size_t pos = get(all, eocd + 16, 4);
  // The directory must end at or before the record that describes it.
  if (pos + central_size > eocd) throw malformed(fmt::format("{}: central directory out of bounds", path.string()));
  std::map<std::string, NpyArray> out;
  for (std::size_t e = 0; e < entries; ++e) {
    if (get(all, pos, 4) != 0x02014b50) throw malformed(fmt::format("{}: bad central directory entry", path.string()));
    const std::uint32_t method = get(all, pos + 10, 2);
    const std::uint32_t stored_size = get(all, pos + 20, 4);
    const std::uint32_t size = get(all, pos + 24, 4);
    const std::size_t name_len = get(all, pos + 28, 2);
    const std::size_t extra_len = get(all, pos + 30, 2);
    const std::size_t comment_len = get(all, pos + 32, 2);
    const std::size_t local = get(all, pos + 42, 4);
    if (pos + 46 + name_len > all.size()) throw malformed(fmt::format("{}: archive truncated", path.string()));
    std::string name(all.substr(pos + 46, name_len));
    // Steps over the 46 fixed bytes and the three variable parts to the next entry; the name has
    // already been copied.
    pos += 46 + name_len + extra_len + comment_len;
    if (method != 0 || stored_size != size)
      throw malformed(fmt::format("{}: member '{}' is compressed; only stored members are read", path.string(), name));
    if (get(all, local, 4) != 0x04034b50) throw malformed(fmt::format("{}: bad local header", path.string()));
    // The lengths come from the local header, since its extra field may differ from the
    // directory's. A member at offset 0 named "x.npy" without an extra field has its data at 30 +
    // 5 = 35.
    const std::size_t data_at = local + 30 + get(all, local + 26, 2) + get(all, local + 28, 2);
    // The first test keeps the subtraction in the second from wrapping.
    if (data_at > all.size() || size > all.size() - data_at)
      throw malformed(fmt::format("{}: member '{}' runs past the end of the file", path.string(), name));
    const std::string_view body = all.substr(data_at, size);
    if (crc32(body) != get(all, local + 14, 4) && get(all, local + 6, 2) == 0)
      throw malformed(fmt::format("{}: member '{}' fails its checksum", path.string(), name));
    // Turns "x.npy" back into the array name "x". If two members end up with the same name, the
    // later one replaces the earlier.
    if (name.size() > 4 && name.ends_with(".npy")) name.resize(name.size() - 4);
    try {
      out[name] = decode_npy(body);
    } catch (const StatusError& err) {
      // Rethrown so that the message also names the archive and the member.
      throw malformed(fmt::format("{}: member '{}': {}", path.string(), name, err.what()));
    }
  }
  return out;
}

}  // namespace delvanook
