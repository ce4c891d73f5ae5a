// Vectorised softmax and exp, top-k selection of the beam search and the
// decoder cache reordering, each against a plain reference computation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/whisper/decoding.h"
#include "engine/whisper/vector_math.h"
#include "engine/whisper/whisper_model.h"

namespace delvanook {
namespace {

namespace vm = vector_math;

// memcpy reads the bit pattern without breaking the aliasing rules, which a pointer cast would do.
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// Stricter than == in one way and looser in another: 0.0f and -0.0f count as different, while two
// NaNs count as equal whatever their payload bits.
bool same_float(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits_of(a) == bits_of(b); }

TEST(ExpShiftedSum, EveryValueEqualsTheLibraryExpAcrossTheFloatRange) {
  // A stride prime to every power of two visits all exponents and many
  // mantissas of both signs.
  std::vector<float> in;
  // The counter is 64 bits wide so that it can pass 2^32 and end the loop; a 32-bit one would wrap
  // round. The stride gives about 1.05 million inputs, NaN patterns included.
  for (uint64_t b = 0; b < (1ULL << 32); b += 4093)
    in.push_back(from_bits(static_cast<uint32_t>(b)));
  // The finite values sit around the limits of float exp: 88.72 still fits and 88.73 overflows to
  // infinity, results below about -87.3 become subnormal, -103.9 rounds to the smallest subnormal
  // and -104 to zero.
  const float specials[] = {0.0f, -0.0f, 88.72f, 88.73f, -87.3f, -103.9f, -104.0f, -150.0f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max()};
  in.insert(in.end(), std::begin(specials), std::end(specials));
  std::vector<float> out(in.size());
  vm::exp_shifted_sum(in.data(), static_cast<int>(in.size()), 0.0f, out.data());
  // Every mismatch is counted, but only the first five are printed, so a broken kernel does not
  // flood the log with a million lines.
  int mismatches = 0;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (!same_float(out[i], std::exp(in[i])) && ++mismatches <= 5)
      ADD_FAILURE() << std::hexfloat << "exp(" << in[i] << ") = " << std::exp(in[i]) << " but got " << out[i];
  EXPECT_EQ(mismatches, 0);
}

// Checks the written values, the returned sum, the mode without output and the mode where input
// and output are the same buffer, all for the same data.
TEST(ExpShiftedSum, ShiftsInFloatAndSumsWhatItWrites) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-30.0f, 5.0f);
  // The lengths lie on and next to multiples of 4 and 8, where a vector loop hands over to its
  // tail. 0 must give a sum of zero.
  for (const int n : {0, 1, 3, 4, 5, 7, 8, 9, 1500, 1501}) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (auto& v : x)
      v = dist(rng);
    const float shift = 2.5f;
    std::vector<float> out(x.size());
    const float sum = vm::exp_shifted_sum(x.data(), n, shift, out.data());
    // Float addition depends on its order, and the sum is compared exactly below. The kernel must
    // therefore give the same result as adding the terms from left to right.
    float reference = 0.0f;
    for (int i = 0; i < n; ++i) {
      const float e = std::exp(x[static_cast<std::size_t>(i)] - shift);
      EXPECT_TRUE(same_float(out[static_cast<std::size_t>(i)], e)) << "n " << n << " i " << i;
      reference += e;
    }
    EXPECT_EQ(sum, reference) << n;
    // With a null output only the sum is produced, and it must be identical to the one obtained
    // while writing.
    EXPECT_EQ(vm::exp_shifted_sum(x.data(), n, shift, nullptr), sum) << n;
    // In place gives the same values.
    std::vector<float> same = x;
    vm::exp_shifted_sum(same.data(), n, shift, same.data());
    EXPECT_EQ(same, out) << n;
  }
}

// The loop the engine used before vectorising: results must not move at all.
void plain_softmax(float* x, int n) {
  float m = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < n; ++i)
    m = x[i] > m ? x[i] : m;
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - m);
    sum += x[i];
  }
  // Multiplying by the reciprocal can round differently from dividing by the sum. The comparison
  // is exact, so a change here would change which results count as right.
  const float inv = 1.0f / sum;
  for (int i = 0; i < n; ++i)
    x[i] *= inv;
}

// One input goes three ways: the plain loop, softmax called per row, and softmax_rows on the whole
// block. Both library paths must equal the loop exactly, so grouping rows may not change a result.
TEST(Softmax, RowsEqualThePlainLoopBitForBit) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-12.0f, 12.0f);
  for (const int rows : {1, 5, 8, 9, 17}) {
    for (const int n : {1, 3, 4, 33, 1500}) {
      std::vector<float> x(static_cast<std::size_t>(rows) * n);
      for (auto& v : x)
        v = dist(rng);
      // The lowest float gets probability 0 beside ordinary values. In a row of length 1 it is
      // itself the maximum, so the difference is 0 and the result is 1.
      x[0] = std::numeric_limits<float>::lowest();
      std::vector<float> expected = x;
      for (int r = 0; r < rows; ++r)
        plain_softmax(expected.data() + static_cast<std::size_t>(r) * n, n);
      std::vector<float> one_by_one = x;
      for (int r = 0; r < rows; ++r)
        vm::softmax(one_by_one.data() + static_cast<std::size_t>(r) * n, n);
      vm::softmax_rows(x.data(), rows, n);
      EXPECT_EQ(x, expected) << rows << " rows of " << n;
      EXPECT_EQ(one_by_one, expected) << rows << " rows of " << n;
    }
  }
}

TEST(Softmax, MatchesADoublePrecisionReference) {
  const float lowest = std::numeric_limits<float>::lowest();
  const float inf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-20.0f, 20.0f);
  // The third row mixes the lowest float and minus infinity with ordinary values; both must come
  // out as 0 without producing a NaN. The empty row only checks that a length of 0 is accepted.
  std::vector<std::vector<float>> rows = {{3.0f}, {1.0f, 2.0f, 3.0f}, {0.5f, lowest, 0.25f, -inf, 1.0f}, {}};
  for (const int n : {4, 5, 17, 1500}) {
    std::vector<float> row(static_cast<std::size_t>(n));
    for (auto& v : row)
      v = dist(rng);
    rows.push_back(row);
  }
  for (const auto& row : rows) {
    std::vector<float> got = row;
    vm::softmax(got.data(), static_cast<int>(got.size()));
    // The skip follows the softmax call so that the empty row is still exercised, but precedes
    // max_element, whose result could not be dereferenced for it.
    if (row.empty())
      continue;
    const double m = *std::max_element(row.begin(), row.end());
    double total = 0.0;
    for (const float v : row)
      total += std::exp(static_cast<double>(v) - m);
    double got_total = 0.0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      EXPECT_NEAR(got[i], std::exp(static_cast<double>(row[i]) - m) / total, 1e-6) << "size " << row.size();
      got_total += got[i];
    }
    EXPECT_NEAR(got_total, 1.0, 1e-5);
  }
}

// Evaluated in float throughout and in this order, because results are compared bit for bit. For
// minus infinity the bracket is 0 and the product is NaN, which same_float accepts from both
// sides.
float plain_gelu(float x) { return 0.5f * x * (1.0f + std::erf(x * static_cast<float>(M_SQRT1_2))); }

TEST(Gelu, EveryValueEqualsThePlainFormulaAcrossTheFloatRange) {
  std::vector<float> in;
  for (uint64_t b = 0; b < (1ULL << 32); b += 4093)
    in.push_back(from_bits(static_cast<uint32_t>(b)));
  // Dense samples around each range boundary of erf (|x| / sqrt 2 = 0.84375,
  // 1.25, 1 / 0.35, 6) and tiny values, both signs.
  for (const float edge : {0.84375f, 1.25f, 1.0f / 0.35f, 6.0f, 3.7252903e-9f}) {
    // The edges are given for |x| / sqrt 2, the argument of erf, so dividing by M_SQRT1_2 turns
    // them back into x: 0.84375 becomes about 1.193.
    const float at = edge / static_cast<float>(M_SQRT1_2);
    for (int step = -300; step <= 300; ++step) {
      // Adding to the bits of a positive float steps through its neighbours in value. A negative
      // step wraps as unsigned and so subtracts. Each edge gets 601 adjacent floats, pushed with
      // both signs.
      const float v = from_bits(bits_of(at) + static_cast<uint32_t>(step));
      in.push_back(v);
      in.push_back(-v);
    }
  }
  const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::denorm_min(), 1.0f, -1.0f, 3.0f, -3.0f};
  in.insert(in.end(), std::begin(specials), std::end(specials));
  // gelu overwrites its buffer, so in is kept to compute the expected values.
  std::vector<float> out = in;
  vm::gelu(out.data(), static_cast<int>(out.size()));
  int mismatches = 0;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (!same_float(out[i], plain_gelu(in[i])) && ++mismatches <= 5)
      ADD_FAILURE() << std::hexfloat << "gelu(" << in[i] << ") = " << plain_gelu(in[i]) << " but got " << out[i];
  EXPECT_EQ(mismatches, 0);
}

TEST(Gelu, HandlesLengthsAroundItsChunkSize) {
  std::mt19937 rng(9);
  std::normal_distribution<float> dist(0.0f, 2.0f);
  // 255, 256 and 257 fall just below, on and just above a block of 256, and 1000 is three such
  // blocks plus 232 values.
  for (const int n : {0, 1, 255, 256, 257, 1000}) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (auto& v : x)
      v = dist(rng);
    std::vector<float> got = x;
    vm::gelu(got.data(), n);
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(same_float(got[static_cast<std::size_t>(i)], plain_gelu(x[static_cast<std::size_t>(i)])))
          << "n " << n << " i " << i;
  }
}

TEST(MaxValue, FindsTheLargestAndIsMinusInfinityWhenEmpty) {
  const std::vector<float> x = {-3.0f, 7.5f, 2.0f, 7.25f, -10.0f, 1.0f, 0.0f, 6.0f, 7.0f};
  // Testing every prefix moves the end of the data across each position: the first expects -3, and
  // from length 2 on the answer is 7.5.
  for (int n = 1; n <= static_cast<int>(x.size()); ++n)
    EXPECT_EQ(vm::max_value(x.data(), n), *std::max_element(x.begin(), x.begin() + n)) << n;
  EXPECT_EQ(vm::max_value(x.data(), 0), -std::numeric_limits<float>::infinity());
}

// What the beam search relied on before: a partial sort, larger first, ties
// to the lower index.
std::vector<int> reference_top(const std::vector<float>& x, int take) {
  std::vector<int> order(x.size());
  std::iota(order.begin(), order.end(), 0);
  // partial_sort must not be given a middle beyond the end, so asking for 10 of 5 entries yields
  // 5.
  take = std::min<int>(take, static_cast<int>(x.size()));
  std::partial_sort(order.begin(), order.begin() + take, order.end(), [&](int a, int b) {
    const float sa = x[static_cast<std::size_t>(a)], sb = x[static_cast<std::size_t>(b)];
    // Breaking ties by index leaves exactly one correct order, so the results can be compared
    // whole. For {1, 2, 2} and a take of 2 it is {1, 2}.
    return sa > sb || (sa == sb && a < b);
  });
  order.resize(static_cast<std::size_t>(take));
  return order;
}

TEST(TopIndices, AgreesWithAPartialSortIncludingTies) {
  std::mt19937 rng(3);
  struct Case {
    int n;
    int levels;  // distinct values drawn from; few levels give many ties
    int take;
  };
  // Besides plain sizes the cases cover a take larger than the input ({5, 2, 10}), a take of 0,
  // and input that is all one value ({300, 1, 7}), where the answer must be indices 0 to 6.
  const Case cases[] = {{1, 1, 1}, {5, 2, 10}, {10, 3, 10}, {50, 4, 10}, {1000, 1000000, 10},
                        {1000, 5, 10}, {259325, 50, 10}, {300, 1, 7}, {20, 20, 0}};
  for (const auto& c : cases) {
    // The bounds are inclusive, hence levels - 1. The levels are then spaced 0.5 apart starting at
    // -3, so equal levels give exactly equal floats.
    std::uniform_int_distribution<int> level(0, c.levels - 1);
    std::vector<float> x(static_cast<std::size_t>(c.n));
    for (auto& v : x)
      v = static_cast<float>(level(rng)) * 0.5f - 3.0f;
    std::vector<int> got;
    top_indices(x.data(), c.n, c.take, got);
    EXPECT_EQ(got, reference_top(x, c.take)) << "n " << c.n << " levels " << c.levels << " take " << c.take;
  }
}

TEST(TopIndices, DescendingInputAndDisabledEntries) {
  const float lowest = std::numeric_limits<float>::lowest();
  const std::vector<float> x = {lowest, 4.0f, lowest, 3.0f, 4.0f, 9.0f, lowest, 8.0f, 9.0f, 1.0f};
  std::vector<int> got;
  top_indices(x.data(), static_cast<int>(x.size()), 6, got);
  // The two 9s at 5 and 8 come first, then the 8 at 7, the two 4s at 1 and 4, and the 3 at 3. The
  // entries set to the lowest float are never reached.
  EXPECT_EQ(got, (std::vector<int>{5, 8, 7, 1, 4, 3}));
}

// A cache whose rows are told apart by their contents.
std::shared_ptr<const CrossAttentionCache> two_layer_cross() {
  auto cross = std::make_shared<CrossAttentionCache>();
  cross->frames = 1;
  // Two entries stand for two layers; the single zero in each is a placeholder, as these tests
  // never run the decoder.
  cross->keys.assign(2, std::vector<float>{0.0f});
  cross->values.assign(2, std::vector<float>{0.0f});
  return cross;
}

// Overwrites a row with three floats per position and layer. Keys hold tag + layer and values the
// negative of that, so a mix-up of rows, layers or keys with values shows: tag 20 in layer 1 gives
// 21 and -21.
void fill_row(DecoderState& state, int row, int length, float tag) {
  auto& s = state.sequence(row);
  s.length = length;
  s.tokens.assign(static_cast<std::size_t>(length), static_cast<int>(tag));
  for (std::size_t l = 0; l < s.keys.size(); ++l) {
    s.keys[l].assign(static_cast<std::size_t>(length) * 3, tag + static_cast<float>(l));
    s.values[l].assign(static_cast<std::size_t>(length) * 3, -tag - static_cast<float>(l));
  }
}

TEST(DecoderStateReorder, EveryNewRowHoldsItsOriginsCache) {
  // The orders include the identity, a reversal, rows repeated or dropped, fewer rows than before
  // (two and one) and more (seven).
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {0, 0, 0, 1, 1}, {2, 4, 2, 4, 0}, {3, 3}, {1}, {1, 0, 1, 0, 1, 0, 1}};
  for (const auto& origins : orders) {
    DecoderState state(two_layer_cross(), 5);
    // Every row differs in length as well as content: row 2 has length 4 and tag 30. A reorder
    // that moved the data but not the length would be caught.
    for (int r = 0; r < 5; ++r)
      fill_row(state, r, r + 2, static_cast<float>(10 * (r + 1)));
    // Full copies taken before reorder, because it may move or overwrite the rows. For {2, 4, 2,
    // 4, 0}, new row 1 must equal old row 4.
    std::vector<SequenceCache> before;
    for (int r = 0; r < 5; ++r)
      before.push_back(state.sequence(r));
    state.reorder(origins);
    ASSERT_EQ(state.rows(), static_cast<int>(origins.size()));
    for (std::size_t i = 0; i < origins.size(); ++i) {
      const auto& want = before[static_cast<std::size_t>(origins[i])];
      const auto& got = state.sequence(static_cast<int>(i));
      EXPECT_EQ(got.length, want.length) << "row " << i;
      EXPECT_EQ(got.tokens, want.tokens) << "row " << i;
      EXPECT_EQ(got.keys, want.keys) << "row " << i;
      EXPECT_EQ(got.values, want.values) << "row " << i;
    }
  }
}

// Rows copied from one origin must not share storage: after each reorder one row is changed and
// its siblings are checked.
TEST(DecoderStateReorder, RowsStayIndependentAcrossRepeatedReorders) {
  DecoderState state(two_layer_cross(), 1);
  fill_row(state, 0, 3, 1.0f);
  state.reorder({0, 0, 0});
  fill_row(state, 1, 4, 2.0f);
  state.sequence(2).keys[1][0] = 99.0f;
  // Row 0 keeps its original tag 1, so layer 1 holds 1 + 1 = 2 in 3 * 3 = 9 floats. Row 1 was
  // refilled with tag 2 and length 4, giving 3 in 12 floats.
  EXPECT_EQ(state.sequence(0).keys[1], std::vector<float>(9, 2.0f));
  EXPECT_EQ(state.sequence(1).keys[1], std::vector<float>(12, 3.0f));
  // New row 0 takes over old row 2 with its 99, and new rows 1 and 2 are both copies of old row 1.
  state.reorder({2, 1, 1});
  EXPECT_EQ(state.sequence(0).keys[1][0], 99.0f);
  EXPECT_EQ(state.sequence(0).length, 3);
  EXPECT_EQ(state.sequence(1).length, 4);
  EXPECT_EQ(state.sequence(2).length, 4);
  state.sequence(1).values[0][0] = -5.0f;
  EXPECT_EQ(state.sequence(2).values[0][0], -2.0f);
  // There are three rows, so index 3 is one past the end and must be refused.
  EXPECT_THROW(state.reorder({0, 3}), std::out_of_range);
}

// Quantizing straight from the stored bytes must equal widening everything to float and then
// quantizing, in weights and scales alike, for all three float types.
TEST(LinearQuantizeFrom, RowByRowEqualsWideningTheWholeMatrixFirst) {
  const int out = 7, in = 45;
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 0.3f);
  for (const DType dtype : {DType::FLOAT32, DType::FLOAT16, DType::BFLOAT16}) {
    SCOPED_TRACE(dtype_name(dtype));
    Variable v;
    v.name = "w";
    v.shape = {out, in};
    v.dtype = dtype;
    v.data.resize(static_cast<std::size_t>(out) * in * dtype_size(dtype));
    for (int i = 0; i < out * in; ++i) {
      // Row 2 is all zeros (scale 1, not a division by zero).
      const float x = i / in == 2 ? 0.0f : dist(rng);
      // The bits also serve as test data for the 16-bit types. For float16 the mask 0xfbff clears
      // the lowest exponent bit, so the exponent is never all ones and no infinity or NaN arises,
      // which quantize_from would reject.
      uint32_t b = bits_of(x);
      if (dtype == DType::FLOAT32) {
        std::memcpy(v.data.data() + 4 * i, &b, 4);
      } else {
        // The upper half as bfloat16; for float16 any bit pattern of a finite half.
        const auto h = static_cast<uint16_t>(dtype == DType::BFLOAT16 ? b >> 16 : (b >> 16) & 0xfbff);
        std::memcpy(v.data.data() + 2 * i, &h, 2);
      }
    }
    Linear whole;
    whole.out = out;
    whole.in = in;
    whole.weight = v.to_float();
    whole.quantize();
    Linear rows;
    rows.out = out;
    rows.in = in;
    rows.quantize_from(v);
    EXPECT_EQ(rows.qweight, whole.qweight);
    EXPECT_EQ(rows.scale, whole.scale);
    EXPECT_EQ(rows.scale[2], 1.0f);
    // The direct path must not leave a widened float copy of the matrix behind.
    EXPECT_TRUE(rows.weight.empty());
  }
}

TEST(LinearQuantizeFrom, RefusesNonFiniteValuesAndWrongShapes) {
  Variable v;
  v.name = "w";
  v.shape = {2, 3};
  v.dtype = DType::FLOAT32;
  // The infinity is at row 1, column 1 of the 2 x 3 matrix, and the error is expected to give its
  // flat index, 4.
  std::vector<float> values{1, 2, 3, 4, std::numeric_limits<float>::infinity(), 6};
  v.data.resize(values.size() * 4);
  std::memcpy(v.data.data(), values.data(), v.data.size());
  Linear l;
  l.out = 2;
  l.in = 3;
  // EXPECT_THROW checks only the exception's type. The inner handler inspects the message and then
  // rethrows, so that the outer check still sees the exception.
  EXPECT_THROW(
      {
        try {
          l.quantize_from(v);
        } catch (const WhisperError& e) {
          EXPECT_NE(std::string(e.what()).find("non-finite value (inf) at index 4"), std::string::npos) << e.what();
          throw;
        }
      },
      WhisperError);
  // The transposed 3 x 2 has the same six elements as the stored 2 x 3, and a WhisperError is
  // expected all the same.
  l.out = 3;
  l.in = 2;
  EXPECT_THROW(l.quantize_from(v), WhisperError);
}

}  // namespace
}  // namespace delvanook
