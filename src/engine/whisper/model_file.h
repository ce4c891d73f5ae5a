#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace delvanook {

// Raised while loading a model folder or running the engine; the text names
// the file (and variable) at fault, the kind says what sort of fault it is
// (not_found for a missing file, unavailable for an unsupported device,
// failed for damaged content and engine faults).
class WhisperError : public StatusError {
 public:
  using StatusError::StatusError;
};

// Element types as coded in model.bin.
enum class DType : uint8_t { FLOAT32 = 0, INT8 = 1, INT16 = 2, INT32 = 3, FLOAT16 = 4, BFLOAT16 = 5 };

// Size in bytes of one element of `dtype`.
std::size_t dtype_size(DType dtype);
// "float32", "int8", ...
const char* dtype_name(DType dtype);

// One stored tensor: raw little-endian bytes in C order.
struct Variable {
  std::string name;
  std::vector<int64_t> shape;
  DType dtype = DType::FLOAT32;
  std::vector<uint8_t> data;

  int64_t element_count() const;
  // Values widened to float32 (float16, bfloat16, int8, int16, int32 are converted as numbers).
  std::vector<float> to_float() const;
  // Elements [first, first + count) widened the same way into `out`.
  void to_float(std::size_t first, std::size_t count, float* out) const;
};

// The variables of a CTranslate2 model.bin (binary versions 1 to 6). Read-only
// after `read` (apart from release), so one object may be shared between
// threads.
class ModelFile {
 public:
  // Newest binary version this reader understands.
  static constexpr uint32_t MAX_BINARY_VERSION = 6;

  // Reads and checks the file's layout. Throws WhisperError naming the file
  // and what is wrong (truncated, bad version, impossible shape or byte
  // count, ...). Variable bytes are read from the file when a variable is
  // first looked up, so a loader that releases each variable once converted
  // never holds the whole file in memory.
  static ModelFile read(const std::filesystem::path& path);
  // Same, from bytes already in memory; `path` is only used in messages.
  static ModelFile parse(const std::vector<uint8_t>& bytes, const std::filesystem::path& path);
  // Same, from the `size` bytes a stream holds from its current position.
  static ModelFile parse(std::istream& in, uint64_t size, const std::filesystem::path& path);

  uint32_t binary_version() const { return binary_version_; }
  const std::string& spec_name() const { return spec_name_; }
  uint32_t spec_revision() const { return spec_revision_; }
  const std::filesystem::path& path() const { return path_; }

  // The variable `name` with its bytes, following aliases ("<alias>_scale"
  // follows to "<target>_scale" too); nullptr when absent. A released
  // variable keeps its name, type and shape but no bytes. Throws WhisperError
  // when the file can no longer be read.
  const Variable* find(std::string_view name) const;
  // As find, but throws WhisperError naming the file when absent.
  const Variable& get(std::string_view name) const;
  // As get, but without reading the bytes: for the name, type and shape.
  const Variable& layout(std::string_view name) const;
  // A scalar variable read as an integer; `fallback` when absent.
  int64_t scalar_int(std::string_view name, int64_t fallback) const;

  // Every variable; the bytes of one not yet looked up are not loaded.
  const std::map<std::string, Variable, std::less<>>& variables() const { return variables_; }
  const std::map<std::string, std::string, std::less<>>& aliases() const { return aliases_; }

  // Copies the `size` bytes of variable `name` (which must hold exactly
  // that many) to `out`, straight from the file when they have not been
  // read yet, without keeping them. Throws WhisperError otherwise.
  void copy_bytes(std::string_view name, void* out, std::size_t size) const;

  // Drops a variable's bytes once the model has taken what it needs.
  void release(std::string_view name);

 private:
  struct Source;
  static ModelFile parse_stream(std::istream& in, uint64_t size, const std::filesystem::path& path,
                                std::shared_ptr<Source> source);
  // The variable `name` (which exists), its bytes read first when pending.
  const Variable* load(const std::string& name) const;
  // The stored name that `name` stands for (see find); nullptr when absent.
  const std::string* resolve(std::string_view name) const;
  // Reads `count` bytes at `offset` of the file into `out`.
  void read_at(const std::string& name, uint64_t offset, void* out, std::size_t count) const;

  std::filesystem::path path_;
  uint32_t binary_version_ = 0;
  std::string spec_name_;
  uint32_t spec_revision_ = 0;
  // Mutable: bytes are filled in on first lookup (under source_'s lock).
  mutable std::map<std::string, Variable, std::less<>> variables_;
  std::map<std::string, std::string, std::less<>> aliases_;
  // The open file and each unread variable's byte offset, when reading lazily.
  std::shared_ptr<Source> source_;
};

// IEEE half and bfloat16 to float.
float half_to_float(uint16_t h);
float bfloat16_to_float(uint16_t b);

}  // namespace delvanook
