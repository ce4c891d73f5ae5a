/*
 * Checks base64 in both directions over one table, first with the lenient decoder, then with the
 * strict one.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace delvanook {
namespace {

TEST(Base64Test, EncodesAndDecodesTheStandardAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
  EXPECT_EQ(base64_decode("Zm9v\nYmFy"), "foobar");
  for (const char* bad : {"Zm9", "Zm=v", "Zg==Zg==", "Z===", "Zm9*", "===="}) EXPECT_FALSE(base64_decode(bad)) << bad;

  // The strict form accepts exactly one text per byte string.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_decode_strict(text), bytes);
  // "Zh==" fails on its spare bits: 'h' is 33, binary 100001, and the four low bits under the
  // padding must be zero, so "Zg==" is the only text for "f".
  for (const char* bad : {"Zm9v\nYmFy", "Zh==", "Zm9=", "Zm=v", "Z===", "Zm9", "Zm9*"})
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
}

}  // namespace
}  // namespace delvanook
