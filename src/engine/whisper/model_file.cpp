/*
 * Reads CTranslate2 model files: a header, a list of named variables and, in newer versions, a
 * list of aliases. Opening a file by path checks the structure but only notes where the variable
 * bytes lie; they are read on first use through a separate descriptor. Parsing from memory or a
 * caller's stream loads the bytes at once instead. Lookups by name go through resolve, which
 * follows aliases, and then either load and keep the bytes or copy them straight to the caller. A
 * mutex in the shared Source guards the table of unread variables.
 */
#include "engine/whisper/model_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

namespace delvanook {

namespace {

constexpr int MAX_RANK = 8;

// Reads the file front to back from a stream, so that variable data goes
// straight into its own buffer (a model is never held twice while loading).
class Reader {
 public:
  // The stream and the path are held by reference, so both must outlive the reader.
  Reader(std::istream& in, uint64_t size, const std::filesystem::path& path) : in_(in), size_(size), path_(path) {}

  // Copies the raw bytes into T in the host's byte order, without swapping.
  template <typename T>
  T take(const char* what) {
    need(sizeof(T), what);
    T value;
    read(&value, sizeof(T));
    return value;
  }

  // The stored length counts the closing NUL: "abc" has length 4 and comes back as 3 characters. A
  // lone NUL therefore gives an empty string, which callers must reject themselves where a name is
  // required.
  std::string take_string(const char* what) {
    const auto length = take<uint16_t>(what);
    if (length == 0)
      fail(fmt::format("{} has length 0 (a stored string always ends with NUL)", what));
    need(length, what);
    std::string text(length, '\0');
    read(text.data(), length);
    if (text.back() != '\0')
      fail(fmt::format("{} is not NUL-terminated", what));
    text.pop_back();
    return text;
  }

  void take_bytes(std::size_t count, std::vector<uint8_t>& out, const std::string& what) {
    // Checked before the resize, so a wrong count in the file fails with a message rather than a
    // huge allocation.
    need(count, what.c_str());
    out.resize(count);
    read(out.data(), count);
  }

  void skip_bytes(uint64_t count, const std::string& what) {
    // A seek past the end of a file may succeed, so truncation has to be caught here and not by
    // the stream.
    need(count, what.c_str());
    if (count > 0 && !in_.seekg(static_cast<std::streamoff>(count), std::ios::cur))
      fail("seek error");
    pos_ += count;
  }

  // Cannot wrap below zero, since need() runs before each advance of pos_.
  uint64_t remaining() const { return size_ - pos_; }
  uint64_t position() const { return pos_; }

  [[noreturn]] void fail(const std::string& message) const {
    throw WhisperError(fmt::format("{}: {} (at byte {})", path_.string(), message, pos_));
  }

 private:
  void need(uint64_t count, const char* what) const {
    if (remaining() < count)
      fail(fmt::format("file is truncated: {} needs {} bytes but only {} remain", what, count, remaining()));
  }

  void read(void* out, std::size_t count) {
    if (count > 0 && !in_.read(static_cast<char*>(out), static_cast<std::streamsize>(count)))
      fail("read error");
    // Advances only after a successful read, so the byte position in an error message is where the
    // failed item starts.
    pos_ += count;
  }

  std::istream& in_;
  uint64_t size_;
  const std::filesystem::path& path_;
  uint64_t pos_ = 0;
};

// The file's codes are used directly as DType values, so the enum's numbering is part of the
// format, and the range check relies on BFLOAT16 being the highest.
DType dtype_from_code(uint8_t code, Reader& reader, const std::string& name) {
  if (code > static_cast<uint8_t>(DType::BFLOAT16))
    reader.fail(fmt::format("variable '{}' has unknown data type code {}", name, code));
  return static_cast<DType>(code);
}

// For files before version 4, which store only the item size. Size alone cannot tell float32 from
// int32 or int16 from float16, so each size maps to one fixed type.
DType dtype_from_item_size(uint8_t size, Reader& reader, const std::string& name) {
  switch (size) {
    case 4: return DType::FLOAT32;
    case 2: return DType::INT16;
    case 1: return DType::INT8;
    default: reader.fail(fmt::format("variable '{}' has unsupported item size {}", name, size));
  }
}

}  // namespace

// What reading on demand needs after parsing has ended. It is held by shared_ptr, and the
// descriptor is closed when the last owner goes.
struct ModelFile::Source {
  // Guards pending, and also the moment when load() fills a variable's data.
  std::mutex mutex;
  int fd = -1;
  // Byte offset of every variable whose bytes have not been read yet.
  std::map<std::string, uint64_t, std::less<>> pending;
  ~Source() {
    if (fd >= 0)
      ::close(fd);
  }
};

// Bytes per element. The 0 at the end is reached only by a value outside the enum.
std::size_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::FLOAT32: return 4;
    case DType::INT8: return 1;
    case DType::INT16: return 2;
    case DType::INT32: return 4;
    case DType::FLOAT16: return 2;
    case DType::BFLOAT16: return 2;
  }
  return 0;
}

const char* dtype_name(DType dtype) {
  switch (dtype) {
    case DType::FLOAT32: return "float32";
    case DType::INT8: return "int8";
    case DType::INT16: return "int16";
    case DType::INT32: return "int32";
    case DType::FLOAT16: return "float16";
    case DType::BFLOAT16: return "bfloat16";
  }
  return "unknown";
}

// Widens by bit operations: the exponent bias changes from 15 to 127 and the 10 mantissa bits move
// to the top of float32's 23. 0x3c00 has exponent 15, which becomes 127, giving 1.0. Each half
// value fits exactly, so nothing is rounded.
float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1fu;
  uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal half: normalise into a float32 exponent.
      exponent = 127 - 15 + 1;
      // Shifts until the implicit leading bit appears, lowering the exponent each time. For 0x0001
      // that takes 10 shifts, from 113 to 103, which is 2^-24.
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0x3ffu;
      bits = sign | (exponent << 23) | (mantissa << 13);
    }
  } else if (exponent == 0x1f) {
    // An all-ones exponent stays all ones: a zero mantissa is infinity, and any other remains NaN.
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// A bfloat16 is the upper half of a float32, so shifting it into place is enough: 0x3f80 becomes
// 0x3f800000, which is 1.0.
float bfloat16_to_float(uint16_t b) {
  const uint32_t bits = static_cast<uint32_t>(b) << 16;
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// An empty shape gives 1, which is how a scalar is counted.
int64_t Variable::element_count() const {
  int64_t count = 1;
  for (const auto d : shape)
    count *= d;
  return count;
}

std::vector<float> Variable::to_float() const {
  std::vector<float> out(static_cast<std::size_t>(element_count()));
  to_float(0, out.size(), out.data());
  return out;
}

// Converts a range of elements, so a large variable can be widened piece by piece. Integers keep
// their stored value; no quantisation scale is applied here.
void Variable::to_float(std::size_t first, std::size_t count, float* out) const {
  // The second test catches variables whose shape is known but whose bytes are not in memory,
  // either not read yet or released.
  if (first + count > static_cast<std::size_t>(element_count()) || data.size() < (first + count) * dtype_size(dtype))
    throw WhisperError(fmt::format("variable '{}': elements {} to {} are not loaded", name, first, first + count));
  const uint8_t* p = data.data() + first * dtype_size(dtype);
  for (std::size_t i = 0; i < count; ++i) {
    switch (dtype) {
      case DType::FLOAT32: std::memcpy(&out[i], p + 4 * i, 4); break;
      case DType::INT8: out[i] = static_cast<float>(static_cast<int8_t>(p[i])); break;
      case DType::INT16: {
        // Values are copied out with memcpy because data is a plain byte buffer, which must not be
        // read through a pointer to another type.
        int16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        out[i] = v;
        break;
      }
      case DType::INT32: {
        int32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        out[i] = static_cast<float>(v);
        break;
      }
      case DType::FLOAT16: {
        uint16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        out[i] = half_to_float(v);
        break;
      }
      case DType::BFLOAT16: {
        uint16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        out[i] = bfloat16_to_float(v);
        break;
      }
    }
  }
}

// Opens the file twice: the stream serves the parsing and ends with this call, while the
// descriptor lives on in Source for later reads. The file must stay in place unchanged while
// variables are pending, since their offsets are taken from it now.
ModelFile ModelFile::read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw WhisperError(fmt::format("{}: no such file or cannot be opened", path.string()), ErrorKind::not_found);
  in.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  // Created before the open so that the descriptor has an owner at once and is closed if parsing
  // throws.
  auto source = std::make_shared<Source>();
  source->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source->fd < 0)
    throw WhisperError(fmt::format("{}: cannot be opened: {}", path.string(), std::strerror(errno)),
                       ErrorKind::not_found);
  return parse_stream(in, size, path, std::move(source));
}

ModelFile ModelFile::parse(const std::vector<uint8_t>& bytes, const std::filesystem::path& path) {
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  return parse(in, bytes.size(), path);
}

ModelFile ModelFile::parse(std::istream& in, uint64_t size, const std::filesystem::path& path) {
  // Without a Source nothing can be fetched later, so parse_stream reads all variable bytes
  // straight away.
  return parse_stream(in, size, path, nullptr);
}

// Walks the file strictly in stored order, with each field's presence decided by the binary
// version. Any mismatch ends in WhisperError, so a caller never gets a half-filled model.
ModelFile ModelFile::parse_stream(std::istream& in, uint64_t size, const std::filesystem::path& path,
                                  std::shared_ptr<Source> source) {
  ModelFile model;
  model.path_ = path;
  model.source_ = std::move(source);
  Reader reader(in, size, path);
  if (size == 0)
    reader.fail("file is empty");
  model.binary_version_ = reader.take<uint32_t>("binary version");
  if (model.binary_version_ == 0 || model.binary_version_ > MAX_BINARY_VERSION)
    reader.fail(fmt::format("unsupported binary version {} (this reader supports 1 to {}); "
                            "not a CTranslate2 model or written by a newer converter",
                            model.binary_version_, MAX_BINARY_VERSION));
  if (model.binary_version_ >= 2) {
    model.spec_name_ = reader.take_string("spec name");
    model.spec_revision_ = reader.take<uint32_t>("spec revision");
  } else {
    model.spec_revision_ = 1;
  }

  const auto count = reader.take<uint32_t>("variable count");
  for (uint32_t i = 0; i < count; ++i) {
    Variable variable;
    variable.name = reader.take_string("variable name");
    if (variable.name.empty())
      reader.fail(fmt::format("variable {} has an empty name", i));
    const auto rank = reader.take<uint8_t>("variable rank");
    if (rank > MAX_RANK)
      reader.fail(fmt::format("variable '{}' has impossible rank {}", variable.name, rank));
    // Starts at 1 so that rank 0, a scalar, still counts one element.
    uint64_t elements = 1;
    for (int d = 0; d < rank; ++d) {
      const auto dim = reader.take<uint32_t>("variable dimension");
      if (dim == 0)
        reader.fail(fmt::format("variable '{}' has a zero dimension", variable.name));
      elements *= dim;
      if (elements > (uint64_t{1} << 40))
        reader.fail(fmt::format("variable '{}' has an impossible shape", variable.name));
      variable.shape.push_back(dim);
    }
    uint64_t num_bytes;
    // From version 4 on the file gives a type code and a byte count, before that an item size and
    // an element count. Six int16 elements are thus stored as 12 bytes in one form and as 2 and 6
    // in the other; both end up as num_bytes = 12.
    if (model.binary_version_ >= 4) {
      variable.dtype = dtype_from_code(reader.take<uint8_t>("variable data type"), reader, variable.name);
      num_bytes = reader.take<uint32_t>("variable byte count");
    } else {
      const auto item = reader.take<uint8_t>("variable item size");
      variable.dtype = dtype_from_item_size(item, reader, variable.name);
      num_bytes = uint64_t{reader.take<uint32_t>("variable element count")} * item;
    }
    // Sizes are stored redundantly; requiring both to agree lets load() later derive the byte
    // count from shape and type alone.
    const uint64_t expected = elements * dtype_size(variable.dtype);
    if (num_bytes != expected)
      reader.fail(fmt::format("variable '{}' stores {} bytes but its shape and type ({}) need {}",
                              variable.name, num_bytes, dtype_name(variable.dtype), expected));
    if (num_bytes > reader.remaining())
      reader.fail(fmt::format("file is truncated inside variable '{}' ({} bytes needed, {} remain)",
                              variable.name, num_bytes, reader.remaining()));
    // Copied because the variable itself is moved into the map below together with its name.
    auto name = variable.name;
    if (model.variables_.count(name))
      reader.fail(fmt::format("variable '{}' is stored twice", name));
    // The offset must be noted before the skip, while the position still points at the variable's
    // first byte. Its data stays empty until load().
    if (model.source_) {
      model.source_->pending[name] = reader.position();
      reader.skip_bytes(num_bytes, variable.name);
    } else {
      reader.take_bytes(static_cast<std::size_t>(num_bytes), variable.data, variable.name);
    }
    model.variables_.emplace(std::move(name), std::move(variable));
  }

  if (model.binary_version_ >= 3) {
    const auto alias_count = reader.take<uint32_t>("alias count");
    for (uint32_t i = 0; i < alias_count; ++i) {
      auto alias = reader.take_string("alias name");
      auto target = reader.take_string("alias target");
      // A target has to be a stored variable, not another alias. This is why the recursion in
      // resolve() ends after one step.
      if (!model.variables_.count(target))
        reader.fail(fmt::format("alias '{}' points to missing variable '{}'", alias, target));
      model.aliases_[std::move(alias)] = std::move(target);
    }
  }
  // Leftover bytes mean the layout was misread or the file is damaged, so they are an error rather
  // than ignored.
  if (reader.remaining() != 0)
    reader.fail(fmt::format("{} unexpected bytes after the last entry", reader.remaining()));
  return model;
}

// Expects a stored name as resolve() returns it: the lookup result is used without a check. The
// first call reads the bytes and later calls return the same variable.
const Variable* ModelFile::load(const std::string& name) const {
  auto& variable = variables_.find(name)->second;
  if (!source_)
    return &variable;
  // Held across the read, so of two threads asking for the same variable one reads it and the
  // other then finds it no longer pending.
  std::lock_guard lock(source_->mutex);
  const auto it = source_->pending.find(name);
  if (it == source_->pending.end())
    return &variable;
  // Reads into a local buffer first. If read_at throws, the variable and its pending entry are
  // untouched and a later call can try again.
  std::vector<uint8_t> bytes(static_cast<std::size_t>(variable.element_count()) * dtype_size(variable.dtype));
  read_at(name, it->second, bytes.data(), bytes.size());
  variable.data = std::move(bytes);
  source_->pending.erase(it);
  return &variable;
}

// Uses pread, which takes an explicit offset and leaves the descriptor's file position alone. A
// read may return fewer bytes than asked, so the loop continues from done until count is reached.
void ModelFile::read_at(const std::string& name, uint64_t offset, void* out, std::size_t count) const {
  auto* dst = static_cast<uint8_t*>(out);
  std::size_t done = 0;
  while (done < count) {
    const auto got = ::pread(source_->fd, dst + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR)
      continue;
    // A result of 0 is the end of the file, which can only mean it shrank after parsing; errno
    // says nothing in that case.
    if (got <= 0)
      throw WhisperError(fmt::format("{}: cannot read variable '{}': {}", path_.string(), name,
                                     got < 0 ? std::strerror(errno) : "the file became shorter"));
    done += static_cast<std::size_t>(got);
  }
}

// Hands the bytes to a caller's buffer without keeping them: an unread variable is read directly
// into out and stays pending, so the model holds no second copy.
void ModelFile::copy_bytes(std::string_view name, void* out, std::size_t size) const {
  const Variable& variable = layout(name);
  // The pending table is keyed by stored names, so an alias passed by the caller has to be
  // replaced by the real one.
  const std::string* key = &variable.name;
  const auto stored = static_cast<std::size_t>(variable.element_count()) * dtype_size(variable.dtype);
  if (stored != size)
    throw WhisperError(fmt::format("{}: variable '{}' holds {} bytes, not {}", path_.string(), name, stored, size));
  if (source_) {
    std::lock_guard lock(source_->mutex);
    if (const auto it = source_->pending.find(*key); it != source_->pending.end()) {
      read_at(*key, it->second, out, size);
      return;
    }
  }
  // The size already matched the shape, so a difference here means the bytes have been dropped.
  if (variable.data.size() != size)
    throw WhisperError(fmt::format("{}: variable '{}' was released", path_.string(), name));
  if (size > 0)
    std::memcpy(out, variable.data.data(), size);
}

// Tries a stored name first, then an alias, then a scale derived from an alias. Returns the stored
// key, or nullptr when nothing matches.
const std::string* ModelFile::resolve(std::string_view name) const {
  if (auto it = variables_.find(name); it != variables_.end())
    return &it->first;
  if (auto it = aliases_.find(name); it != aliases_.end())
    return resolve(it->second);
  // Covers scales whose own name has no alias entry. If "a/weight" is an alias of "b/weight", then
  // "a/weight_scale" leads to "b/weight_scale".
  constexpr std::string_view SCALE = "_scale";
  if (name.size() > SCALE.size() && name.substr(name.size() - SCALE.size()) == SCALE) {
    const auto base = name.substr(0, name.size() - SCALE.size());
    if (auto it = aliases_.find(base); it != aliases_.end()) {
      const auto target = it->second + std::string(SCALE);
      if (auto jt = variables_.find(target); jt != variables_.end())
        return &jt->first;
    }
  }
  return nullptr;
}

// A missing name gives nullptr, while a failed read of an existing one throws.
const Variable* ModelFile::find(std::string_view name) const {
  const std::string* key = resolve(name);
  return key ? load(*key) : nullptr;
}

// Gives name, shape and type without touching the disk; data may still be empty, so callers that
// need values use get() or find().
const Variable& ModelFile::layout(std::string_view name) const {
  const std::string* key = resolve(name);
  if (!key)
    throw WhisperError(fmt::format("{}: variable '{}' is missing", path_.string(), name));
  return variables_.find(*key)->second;
}

const Variable& ModelFile::get(std::string_view name) const {
  const auto* variable = find(name);
  if (!variable)
    throw WhisperError(fmt::format("{}: variable '{}' is missing", path_.string(), name));
  return *variable;
}

// Only a missing variable yields the fallback; one with several elements throws. The value passes
// through to_float, so any stored type works and a fraction is cut off.
int64_t ModelFile::scalar_int(std::string_view name, int64_t fallback) const {
  const auto* variable = find(name);
  if (!variable)
    return fallback;
  if (variable->element_count() != 1)
    throw WhisperError(fmt::format("{}: variable '{}' should be a scalar", path_.string(), name));
  return static_cast<int64_t>(variable->to_float()[0]);
}

// Frees a variable's bytes but keeps its entry, so layout() still works. Only stored names are
// looked up here; an alias or unknown name does nothing.
void ModelFile::release(std::string_view name) {
  if (auto it = variables_.find(name); it != variables_.end()) {
    if (source_) {
      std::lock_guard lock(source_->mutex);
      // Without its pending entry the variable is not read again: load() returns it empty and
      // copy_bytes() reports it as released.
      if (auto p = source_->pending.find(name); p != source_->pending.end())
        source_->pending.erase(p);
    }
    it->second.data.clear();
    // clear() alone keeps the capacity, so the memory would stay allocated.
    it->second.data.shrink_to_fit();
  }
}

}  // namespace delvanook
