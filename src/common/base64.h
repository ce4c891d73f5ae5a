#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace delvanook {

// Standard Base64 (RFC 4648 alphabet, "=" padding). Pure and thread-safe.
std::string base64_encode(std::string_view bytes);
// The bytes of a standard Base64 text; absent when the text is not valid Base64 (wrong length,
// a character outside the alphabet, misplaced padding). ASCII whitespace is ignored.
std::optional<std::string> base64_decode(std::string_view text);
// Strict decoding for signed data: no whitespace, the length a multiple of 4, only the alphabet,
// "=" only as one or two final characters, and the unused bits of the last character zero, so
// every byte string has exactly one accepted encoding.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace delvanook
