#pragma once

#include <string_view>
#include <vector>

namespace delvanook {

// The code points of UTF-8 text; each malformed byte becomes U+FFFD.
std::vector<char32_t> utf8_chars(std::string_view utf8);

}  // namespace delvanook
