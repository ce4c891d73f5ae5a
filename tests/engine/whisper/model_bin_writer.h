/*
 * Serializes a model in memory: the constructor writes the header, add() appends one variable
 * record and finish() returns the bytes with the alias table at the end. Numbers are copied in
 * host byte order, so a little-endian machine is assumed. Nothing checks shape against data, which
 * lets tests build inconsistent files.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace delvanook::test {

// Builds model.bin bytes in CTranslate2's layout for tests.
class ModelBinWriter {
 public:
  explicit ModelBinWriter(uint32_t version = 6, const std::string& spec = "WhisperSpec", uint32_t revision = 3) {
    put<uint32_t>(version);
    put_string(spec);
    put<uint32_t>(revision);
    count_at_ = bytes_.size();
    put<uint32_t>(0);
  }

  void add(const std::string& name, const std::vector<uint32_t>& shape, uint8_t dtype, const std::vector<uint8_t>& data) {
    put_string(name);
    put<uint8_t>(static_cast<uint8_t>(shape.size()));
    for (auto d : shape) put<uint32_t>(d);
    put<uint8_t>(dtype);
    put<uint32_t>(static_cast<uint32_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    ++count_;
    // Keeps the stored count right after each add; with the default spec name it sits at offset 4
    // + 14 + 4 = 22.
    std::memcpy(bytes_.data() + count_at_, &count_, 4);
  }

  void add_floats(const std::string& name, const std::vector<uint32_t>& shape, const std::vector<float>& values) {
    std::vector<uint8_t> data(values.size() * 4);
    std::memcpy(data.data(), values.data(), data.size());
    add(name, shape, 0, data);
  }

  std::vector<uint8_t> finish(const std::vector<std::pair<std::string, std::string>>& aliases = {}) {
    // The aliases go into a copy, and the second swap restores bytes_, so the writer can take more
    // variables or finish again.
    auto out = bytes_;
    std::swap(out, bytes_);
    put<uint32_t>(static_cast<uint32_t>(aliases.size()));
    for (const auto& [a, t] : aliases) {
      put_string(a);
      put_string(t);
    }
    std::swap(out, bytes_);
    return out;
  }

 private:
  template <typename T>
  void put(T v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
  }
  void put_string(const std::string& s) {
    // The length includes the terminating zero: "n" is stored as 2, 0, 'n', 0.
    put<uint16_t>(static_cast<uint16_t>(s.size() + 1));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.push_back(0);
  }

  std::vector<uint8_t> bytes_;
  std::size_t count_at_ = 0;
  uint32_t count_ = 0;
};

}  // namespace delvanook::test
