/*
 * Converts bytes to Base64 text and back by shifting bits through an integer, 24 at a time when
 * encoding and 6 at a time when decoding.
 */
#include "infra/update/base64.h"

#include <cstdint>

namespace delvanook {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Missing bytes count as zero and their characters become "=": the two bytes "Ma" give "TWE=".
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t chunk = 0;
    for (std::size_t j = 0; j < 3; ++j)
      chunk = chunk << 8 | (j < n ? static_cast<std::uint8_t>(bytes[i + j]) : 0u);
    for (std::size_t j = 0; j < 4; ++j)
      out += j <= n ? ALPHABET[(chunk >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : body) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;  // also a third "=" or one in the middle
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    held += 6;
    // At most 12 bits are held here; the oldest 8 leave as a byte and the rest wait for the next
    // character.
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  // Only padding leaves bits over: "TWE=" ends with two zero bits and passes, while "TWF=" ends
  // with 01 and is rejected.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace delvanook
