#include "common/py_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace delvanook {

std::string py_bool(bool value) { return value ? "True" : "False"; }

std::string py_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

  // Shortest round-trip digits in scientific form, e.g. "6e+02" or "-1.2345e-05".
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                           std::chars_format::scientific);
  std::string sci(buf.data(), res.ptr);

  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  const int exp10 = std::atoi(sci.c_str() + e + 1);
  // Python places the decimal point `decpt` digits into `digits`.
  const int decpt = exp10 + 1;
  const int ndigits = static_cast<int>(digits.size());

  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    const int x = decpt - 1;
    out += 'e';
    out += x < 0 ? '-' : '+';
    const int ax = std::abs(x);
    if (ax < 10) out += '0';
    out += std::to_string(ax);
    return out;
  }
  if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= ndigits) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
  }
  return out;
}

double round_half_even(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  if (ndigits == 0) return std::nearbyint(value);  // default rounding mode: ties to even
  if (ndigits > 0) {
    if (ndigits > 340) return value;
    // to_chars with a precision rounds the exact binary value correctly, ties to even.
    std::array<char, 512> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                             std::chars_format::fixed, ndigits);
    if (res.ec != std::errc{}) return value;
    double out = 0.0;
    std::from_chars(buf.data(), res.ptr, out);
    return out;
  }
  // Negative digits: ties such as 25 -> 20 are whole numbers, exact in binary,
  // and so is their quotient by a power of ten up to 1e22.
  const double pow10 = std::pow(10.0, -ndigits);
  if (!std::isfinite(pow10)) return 0.0 * value;
  return std::nearbyint(value / pow10) * pow10;
}

std::string py_set(const std::set<std::string>& items) {
  if (items.empty()) return "set()";
  std::string out = "{";
  for (const auto& item : items) out += (out.size() > 1 ? ", '" : "'") + item + "'";
  return out + "}";
}

std::string py_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

}  // namespace delvanook
