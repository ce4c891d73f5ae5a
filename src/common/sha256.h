#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// SHA-256 (FIPS 180-4), streamed, for checking downloaded files against their published hashes.

namespace delvanook {

// One running digest. Not thread-safe; use one object per stream.
class Sha256 {
 public:
  Sha256();
  // Adds bytes to the message.
  void update(std::string_view bytes);
  // Ends the message and returns the 32-byte digest; the object starts a new message afterwards.
  std::array<std::uint8_t, 32> finish();
  // finish() as 64 lower-case hexadecimal characters.
  std::string finish_hex();

 private:
  void reset();
  void block(const std::uint8_t* data);

  std::array<std::uint32_t, 8> state_{};
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

// The digest of `bytes` as lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);
// The digest of a file's content as lower-case hexadecimal, read in pieces. Throws
// StatusError (io) when the file cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace delvanook
