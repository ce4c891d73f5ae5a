#pragma once

#include <optional>
#include <string>
#include <string_view>

// Standard Base64 (RFC 4648 alphabet with "=" padding). Pure and thread-safe.

namespace delvanook {

std::string base64_encode(std::string_view bytes);

// Strict decoding: the length is a multiple of 4, only the alphabet appears, "=" only as one
// or two final characters, and the unused bits of the last character are zero. Absent
// otherwise, so every byte string has exactly one accepted encoding.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace delvanook
