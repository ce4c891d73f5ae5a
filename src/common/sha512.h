#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// SHA-512 (FIPS 180-4), streamed; the hash inside Ed25519 signatures.

namespace delvanook {

// One running digest. Not thread-safe; use one object per stream.
class Sha512 {
 public:
  Sha512();
  // Adds bytes to the message.
  void update(std::string_view bytes);
  void update(const std::uint8_t* data, std::size_t size);
  // Ends the message and returns the 64-byte digest; the object starts a new message afterwards.
  std::array<std::uint8_t, 64> finish();
  // finish() as 128 lower-case hexadecimal characters.
  std::string finish_hex();

 private:
  void reset();
  void block(const std::uint8_t* data);

  std::array<std::uint64_t, 8> state_{};
  std::array<std::uint8_t, 128> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes so far (messages stay far below 2^64 bytes)
};

// The digest of `bytes` as lower-case hexadecimal.
std::string sha512_hex(std::string_view bytes);

}  // namespace delvanook
