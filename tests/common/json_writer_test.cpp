/*
 * Builds JSON values in memory and compares dump_json's text, byte for byte, with what Python's
 * json.dumps gives. JsonStyle switches between the indented layout and the one-line layout, ASCII
 * escapes and the separators.
 */
#include "common/json_writer.h"

#include <cmath>

#include <gtest/gtest.h>

namespace delvanook {
namespace {

using nlohmann::ordered_json;

TEST(JsonWriter, IndentedLayoutKeepsKeyOrderAndRawUtf8) {
  ordered_json v;
  v["a"] = 1.0;
  v["b"] = ordered_json::array();
  v["c"] = ordered_json::object();
  v["d"] = ordered_json::array({"x", true, nullptr});
  v["e"] = "Привет \"q\" \n\x01";
  v["f"] = ordered_json::array({1, ordered_json::array({2})});
  // json.dumps(v, indent=2, ensure_ascii=False)
  const char* expected =
      "{\n"
      "  \"a\": 1.0,\n"
      "  \"b\": [],\n"
      "  \"c\": {},\n"
      "  \"d\": [\n"
      "    \"x\",\n"
      "    true,\n"
      "    null\n"
      "  ],\n"
      "  \"e\": \"Привет \\\"q\\\" \\n\\u0001\",\n"
      "  \"f\": [\n"
      "    1,\n"
      "    [\n"
      "      2\n"
      "    ]\n"
      "  ]\n"
      "}";
  EXPECT_EQ(dump_json(v), expected);
}

TEST(JsonWriter, CompactAsciiLayout) {
  ordered_json v;
  // "z" goes in before "a" so that a writer that sorts its keys would fail.
  v["z"] = -40.0;
  v["a"] = 1e-05;
  v["e"] = "Привет 😀";
  JsonStyle style;
  // No indent means everything on one line, with a space after each comma and colon until the
  // separators are changed below.
  style.indent.reset();
  style.ensure_ascii = true;
  // json.dumps(v)
  EXPECT_EQ(dump_json(v, style),
            "{\"z\": -40.0, \"a\": 1e-05, \"e\": "
            "\"\\u041f\\u0440\\u0438\\u0432\\u0435\\u0442 \\ud83d\\ude00\"}");
  style.item_separator = ",";
  style.key_separator = ":";
  EXPECT_EQ(dump_json(ordered_json::array({1, 2.5, "x"}), style), "[1,2.5,\"x\"]");
}

TEST(JsonWriter, NonFiniteFloatsAsPythonWritesThem) {
  JsonStyle style;
  style.indent.reset();
  // Standard JSON has no literals for these values, so a strict parser will reject this output.
  ordered_json v = ordered_json::array({std::nan(""), INFINITY, -INFINITY});
  EXPECT_EQ(dump_json(v, style), "[NaN, Infinity, -Infinity]");
}

}  // namespace
}  // namespace delvanook
