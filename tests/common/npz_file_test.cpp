/*
 * Checks the .npy and .npz code from both ends: archives it writes are read back, one saved by
 * NumPy is loaded, and malformed input must be refused with a message naming the cause. Turn
 * embeddings are the main client: an "indices" array and an "embeddings" matrix with one row per
 * index. The last test covers the line-based JSON records, where an unfinished final line is
 * tolerated.
 */
#include "common/npz_file.h"

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/jsonl_file.h"
#include "common/status.h"
#include "common/turn_embeddings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

// Builds a version 1.0 .npy image around any header text, so tests can state headers the encoder
// would not produce. The data is data_bytes zeros, whether or not that fits the shape.
std::string npy_with_header(const std::string& dict, std::size_t data_bytes) {
  std::string header = dict;
  // Pads so that the 10-byte preamble, header and newline end on a multiple of 64. A 60-character
  // dict gives 71, so 57 spaces bring it to 128; the outer modulo adds none when it is already
  // aligned.
  header.append((64 - (10 + header.size() + 1) % 64) % 64, ' ');
  header += '\n';
  // The length is explicit because the literal ends in a zero byte, where a plain C string would
  // stop.
  std::string out("\x93NUMPY\x01\x00", 8);
  // Header length as two bytes, low byte first: 118 becomes 0x76 0x00.
  out += static_cast<char>(header.size() & 0xFF);
  out += static_cast<char>(header.size() >> 8);
  return out + header + std::string(data_bytes, '\0');
}

TEST(NpzFileTest, RoundTripsAndReadsTheNumericalLibrarysArchives) {
  test::TempDir dir;
  // The indices are deliberately unsorted: rows must come back in the written order.
  const TurnEmbeddings written{{0, 3, 1}, {{1.f, 2.f}, {3.f, 4.f}, {-5.f, 0.5f}}};
  write_turn_embeddings(dir / "seg000.embeddings.npz", written);
  const auto arrays = read_npz(dir / "seg000.embeddings.npz");
  EXPECT_EQ(arrays.at("indices").type, NpyType::int32);
  EXPECT_EQ(arrays.at("embeddings").shape, (std::vector<std::size_t>{3, 2}));
  const auto back = read_turn_embeddings(dir / "seg000.embeddings.npz", 4);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->indices, written.indices);
  EXPECT_EQ(back->embeddings, written.embeddings);
  EXPECT_FALSE(std::filesystem::exists(dir / "seg000.embeddings.npz.tmp"));

  const auto numpy = read_turn_embeddings(std::string(DELVANOOK_TEST_DATA_DIR) + "/npz/numpy_savez.npz", 3);
  ASSERT_TRUE(numpy.ok()) << numpy.message();
  EXPECT_EQ(numpy->indices, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(numpy->embeddings, (std::vector<std::vector<float>>{{1.0f, 0.5f, -2.0f}, {0.25f, 3.0f, 0.0f}}));

  // The header is the library's own v1.0 layout, padded to 64 bytes.
  const std::string npy = encode_npy(NpyArray::from_int32(std::vector<std::int32_t>{7}));
  // Offset 10 is directly after the magic, version and length fields.
  EXPECT_EQ(npy.find("{'descr': '<i4', 'fortran_order': False, 'shape': (1,), }"), 10u);
  // The single int32 takes the last 4 bytes; what precedes it must fill whole 64-byte blocks.
  EXPECT_EQ((npy.size() - 4) % 64, 0u);
}

TEST(NpzFileTest, RefusesMalformedArrayHeaders) {
  struct Case {
    std::string what, bytes, message;
  };
  // The type cases carry as many bytes as their shape needs, so only the type can be at fault. The
  // huge shape's element count, about 1e22, does not fit in 64 bits, and the last case declares
  // 255 header bytes but holds 8.
  const std::vector<Case> cases = {
      {"object", npy_with_header("{'descr': '|O', 'fortran_order': False, 'shape': (2,), }", 16), "object arrays"},
      {"big-endian", npy_with_header("{'descr': '>f4', 'fortran_order': False, 'shape': (2,), }", 8), "big-endian"},
      {"unknown type", npy_with_header("{'descr': '<c16', 'fortran_order': False, 'shape': (2,), }", 32), "not supported"},
      {"too few bytes", npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2), }", 20), "needs 24 bytes"},
      {"too many bytes", npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }", 12), "needs 8 bytes"},
      {"fortran", npy_with_header("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 2), }", 16), "Fortran"},
      {"huge shape", npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999, 99999999999), }", 4), "too large"},
      {"no shape", npy_with_header("{'descr': '<f4', 'fortran_order': False, }", 4), "lacks 'shape'"},
      {"not npy", std::string("PK\x03\x04 hello"), "not an array file"},
      {"header past end", std::string("\x93NUMPY\x01\x00\xff\x00{'descr'", 18), "past the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      decode_npy(c.bytes);
      // Unlike FAIL, this does not return, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const StatusError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::invalid_argument);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(NpzFileTest, ArchiveReadersRefuseBadContentsAndIndices) {
  test::TempDir dir;
  const auto path = dir / "e.npz";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, NpyArray>> arrays;
    // The number of turns an index may refer to, or empty for no upper limit; a negative index is
    // refused even then.
    std::optional<std::size_t> turns;
    std::string message;
  };
  const std::vector<float> two_rows = {1, 2, 3, 4};
  const std::vector<float> with_nan = {1, std::numeric_limits<float>::quiet_NaN()};
  // Indices run from 0 to turns - 1, so 5 is refused with 5 turns. The same four floats serve as a
  // 2x2, 1x4 or flat array to break one rule at a time.
  const std::vector<Case> cases = {
      {"index past the turns", {{"indices", NpyArray::from_int32(std::vector<std::int32_t>{0, 5})}, {"embeddings", NpyArray::from_float32(two_rows, {2, 2})}}, 5, "index 5 outside"},
      {"negative index", {{"indices", NpyArray::from_int64(std::vector<std::int64_t>{-1, 0})}, {"embeddings", NpyArray::from_float32(two_rows, {2, 2})}}, std::nullopt, "index -1 outside"},
      {"repeated index", {{"indices", NpyArray::from_int32(std::vector<std::int32_t>{1, 1})}, {"embeddings", NpyArray::from_float32(two_rows, {2, 2})}}, 3, "appears twice"},
      {"rows mismatch", {{"indices", NpyArray::from_int32(std::vector<std::int32_t>{0})}, {"embeddings", NpyArray::from_float32(two_rows, {2, 2})}}, 3, "2 embeddings for 1 indices"},
      {"missing array", {{"indices", NpyArray::from_int32(std::vector<std::int32_t>{0})}}, 3, "needs the arrays"},
      {"float indices", {{"indices", NpyArray::from_float32(std::vector<float>{0}, {1})}, {"embeddings", NpyArray::from_float32(two_rows, {1, 4})}}, 3, "not integers"},
      {"1-D embeddings", {{"indices", NpyArray::from_int32(std::vector<std::int32_t>{0})}, {"embeddings", NpyArray::from_float32(two_rows, {4})}}, 3, "not two-dimensional"},
      {"non-finite", {{"indices", NpyArray::from_int32(std::vector<std::int32_t>{0})}, {"embeddings", NpyArray::from_float32(with_nan, {1, 2})}}, 3, "non-finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // write_npz stores these arrays without applying the embedding rules, which leaves the refusal
    // to the reader.
    write_npz(path, c.arrays);
    const auto r = read_turn_embeddings(path, c.turns);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::invalid_argument);
    EXPECT_NE(r.message().find(c.message), std::string::npos) << r.message();
  }

  // Damaged archives: truncated, a member size pointing past the end, plain garbage.
  write_turn_embeddings(path, {{0}, {{1.f, 2.f}}});
  const std::string good = read_file(path);
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"garbage", std::string(100, 'x')},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    atomic_write_file(path, bytes);
    const auto r = read_turn_embeddings(path);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::invalid_argument) << r.message();
  }
  std::string oversized = good;
  // The first local header's compressed and uncompressed sizes (offsets 18 and 22).
  for (int k : {18, 22}) oversized.replace(static_cast<std::size_t>(k), 4, std::string("\xff\xff\xff\x7f", 4));
  // The central directory repeats both sizes, two bytes further into its record than in the local
  // header. Both copies get the same value, 0x7fffffff, so they still agree and the bounds check
  // is what fails.
  const std::size_t central = oversized.find(std::string("PK\x01\x02", 4));
  for (int k : {20, 24}) oversized.replace(central + static_cast<std::size_t>(k), 4, std::string("\xff\xff\xff\x7f", 4));
  atomic_write_file(path, oversized);
  EXPECT_NE(read_turn_embeddings(path).message().find("past the end"), std::string::npos);
  // A missing file has its own error kind, so callers can tell it from a damaged one.
  EXPECT_EQ(read_turn_embeddings(dir / "missing.npz").kind(), ErrorKind::not_found);
}

TEST(JsonlFileTest, SkipsACutLastLineAndWarnsAboutBadLinesInside) {
  test::TempDir dir;
  const auto path = dir / "transcript.jsonl";
  nlohmann::ordered_json a = {{"seg_index", 0}, {"text", "привет"}, {"x", 1.0}};
  append_jsonl(path, a);
  append_jsonl(path, {{"seg_index", 1}});
  EXPECT_EQ(read_file(path), "{\"seg_index\": 0, \"text\": \"привет\", \"x\": 1.0}\n{\"seg_index\": 1}\n");
  std::string content = read_file(path);
  // Three endings: a record cut short, a whole record without its newline, and a bad line followed
  // by a good record. Only the first loses the third record, and only the last warns.
  for (const std::string& tail : {std::string("{\"seg_index\": 2, \"tur"), std::string("{\"seg_index\": 2}"),
                                  std::string("garbage\n{\"seg_index\": 2}\n")}) {
    SCOPED_TRACE(tail);
    atomic_write_file(path, content + tail);
    test::LogCapture log("meeting");
    const auto records = read_jsonl(path, "meeting");
    // The closing brace is there only if the third record is whole; the cut tail has "2," instead.
    const bool complete_third = tail.find("2}") != std::string::npos;
    ASSERT_EQ(records.size(), complete_third ? 3u : 2u);
    EXPECT_EQ(records[0]["text"], "привет");
    EXPECT_EQ(log.contains("skipping a line"), tail.starts_with("garbage"));
  }
  // No file reads as no records, not as an error.
  EXPECT_TRUE(read_jsonl(dir / "missing.jsonl").empty());
}

}  // namespace
}  // namespace delvanook
