/*
 * Compares number, boolean and container formatting, and rounding, with what Python prints or
 * returns. The tables hold Python's results as literals, so no interpreter is needed to run the
 * tests.
 */
#include "common/py_format.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace delvanook {
namespace {

struct FloatCase {
  double value;
  const char* repr;  // what Python's repr() prints
};

TEST(PyFormat, FloatTextMatchesPythonRepr) {
  // The text is the shortest that reads back as the same double. Exponents start at 1e16 and below
  // 0.0001, so 1e15 and 0.0001 are still written out.
  const FloatCase cases[] = {
      {600.0, "600.0"},
      {-40.0, "-40.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1.5e16, "1.5e+16"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {2.5e-7, "2.5e-07"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e22, "1e+22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345.678, "12345.678"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float(c.value), c.repr) << c.repr;
}

struct RoundCase {
  double value;
  int ndigits;
  double expected;  // Python's round(value, ndigits)
};

TEST(PyFormat, RoundingIsHalfToEvenOnTheExactValue) {
  // Only exact ties go to the even digit: 0.125 gives 0.12 and 0.375 gives 0.38. 2.675 is stored
  // slightly below its decimal text, so it is no tie and gives 2.67.
  const RoundCase cases[] = {
      {2.5, 0, 2.0},      {3.5, 0, 4.0},         {-2.5, 0, -2.0},    {0.5, 0, 0.0},
      {1.5, 0, 2.0},      {2.675, 2, 2.67},      {0.125, 2, 0.12},   {0.375, 2, 0.38},
      {1.005, 2, 1.0},    {25.0, -1, 20.0},      {35.0, -1, 40.0},   {1234.5678, 1, 1234.6},
      {0.045, 2, 0.04},   {2.5e-7, 7, 2e-07},
  };
  for (const auto& c : cases)
    EXPECT_EQ(round_half_even(c.value, c.ndigits), c.expected) << c.value << " " << c.ndigits;
  // -0.0 equals 0.0 in a comparison, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(round_half_even(-0.5)));
  EXPECT_EQ(py_float(round_half_even(-0.5)), "-0.0");
}

TEST(PyFormat, BooleansReadLikePython) {
  EXPECT_EQ(py_bool(true), "True");
  EXPECT_EQ(py_bool(false), "False");
}

TEST(PyFormat, StringSetsAndListsPrintLikePython) {
  EXPECT_EQ(py_set({"ru", "en"}), "{'en', 'ru'}");
  EXPECT_EQ(py_set({"input"}), "{'input'}");
  // In Python "{}" is an empty dict, hence "set()".
  EXPECT_EQ(py_set({}), "set()");
  const std::vector<std::string> list = {"b", "a", "b"};
  EXPECT_EQ(py_list(list), "['b', 'a', 'b']");
  EXPECT_EQ(py_list({}), "[]");
}

}  // namespace
}  // namespace delvanook
