/*
 * Exercises the model.bin parser and the readers of the JSON and vocabulary files beside it.
 * valid_file() is the common starting point: tests read it back, cut or alter it, or write it to
 * disk. Damaged inputs go through both the in-memory and the on-disk reader, which must report the
 * same faults. Further tests pin down when variable bytes are loaded and released, how older files
 * are decoded, and which defaults apply.
 */
#include "engine/whisper/model_file.h"

#include <cmath>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/whisper/model_folder.h"
#include "model_bin_writer.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

using test::ModelBinWriter;
using ::testing::HasSubstr;

// The result is 177 bytes long, and several tests rely on its offsets. The header takes 26 bytes,
// the data of a/weight lies at 51 to 74, the two bytes of n at 149 and 150, and the alias table
// fills the last 26. Changing a name or a shape here moves the cuts made below.
std::vector<uint8_t> valid_file() {
  ModelBinWriter w;
  w.add_floats("a/weight", {2, 3}, {1, 2, 3, 4, 5, 6});
  // Type code 1 is int8, so 0xff and 0x80 read back as -1 and -128, the lowest value of the type.
  w.add("b/weight", {2, 2}, 1, {1, 0xff, 2, 0x80});
  w.add_floats("b/weight_scale", {2}, {2.0f, 4.0f});
  // An empty shape makes a scalar of one element; the int16 bytes 4, 0 are the value 4 in
  // little-endian order.
  w.add("n", {}, 2, {4, 0});
  return w.finish({{"c/weight", "b/weight"}});
}

TEST(ModelFile, ReadsVariablesScalarsAndAliases) {
  const auto file = ModelFile::parse(valid_file(), "model.bin");
  EXPECT_EQ(file.binary_version(), 6u);
  EXPECT_EQ(file.spec_name(), "WhisperSpec");
  EXPECT_EQ(file.spec_revision(), 3u);
  EXPECT_EQ(file.get("a/weight").shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(file.get("a/weight").to_float(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // The conversion gives the stored integers as they are; the factors 2 and 4 in b/weight_scale
  // are not applied.
  EXPECT_EQ(file.get("b/weight").to_float(), (std::vector<float>{1, -1, 2, -128}));
  EXPECT_EQ(file.scalar_int("n", 0), 4);
  // A scalar that is not in the file gives the caller's default instead of an error.
  EXPECT_EQ(file.scalar_int("missing", 7), 7);
  // An alias resolves, and so does its "_scale" companion.
  EXPECT_EQ(&file.get("c/weight"), &file.get("b/weight"));
  // The file stores just the alias c/weight; the name c/weight_scale does not occur in it and has
  // to be derived. Comparing addresses shows that the same variable is returned and not a copy.
  EXPECT_EQ(&file.get("c/weight_scale"), &file.get("b/weight_scale"));
  // An unknown name gives null from find() but an exception from get().
  EXPECT_EQ(file.find("d/weight"), nullptr);
  EXPECT_THAT([&] { file.get("d/weight"); }, ::testing::ThrowsMessage<WhisperError>(HasSubstr("'d/weight' is missing")));
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. The bytes come from a function that runs inside the test, and the message is a part
// of the expected error, not all of it.
struct DamageCase {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  const char* message;
};

// The minimum keeps resize from padding the file with zeros when keep is larger than the file.
std::vector<uint8_t> truncated(std::size_t keep) {
  auto bytes = valid_file();
  bytes.resize(std::min(keep, bytes.size()));
  return bytes;
}

// Replaces the first four bytes alone; the rest stays a well-formed version 6 file, so the version
// is the sole fault.
std::vector<uint8_t> with_version(uint32_t version) {
  auto bytes = valid_file();
  std::memcpy(bytes.data(), &version, 4);
  return bytes;
}

// The cuts fall at chosen places: 3 bytes end inside the version, 8 inside the spec name, 60 after
// 9 of the 24 data bytes of a/weight, and dropping 26 removes exactly the alias table with its
// count. The zip text is refused by its first four bytes, which read as version 67324752.
const DamageCase DAMAGE_CASES[] = {
    {"Empty", [] { return std::vector<uint8_t>{}; }, "file is empty"},
    {"CutInVersion", [] { return truncated(3); }, "truncated"},
    {"CutInSpecName", [] { return truncated(8); }, "truncated"},
    {"CutInVariableData", [] { return truncated(60); }, "truncated"},
    {"CutBeforeAliases", [] { auto b = valid_file(); b.resize(b.size() - 26); return b; }, "truncated"},
    {"CutLastByte", [] { auto b = valid_file(); b.pop_back(); return b; }, "truncated"},
    {"VersionZero", [] { return with_version(0); }, "unsupported binary version 0"},
    {"VersionTooNew", [] { return with_version(7); }, "unsupported binary version 7"},
    {"NotAModel", [] { std::string s = "PK\x03\x04 this is a zip file"; return std::vector<uint8_t>(s.begin(), s.end()); },
     "unsupported binary version"},
    {"ByteCountMismatch",
     [] {
       ModelBinWriter w;
       // 4 * 4 floats of 4 bytes need 64 bytes, and 60 are stored.
       w.add("x", {4, 4}, 0, std::vector<uint8_t>(60));
       return w.finish();
     },
     "stores 60 bytes but its shape and type (float32) need 64"},
    {"ZeroDimension",
     [] {
       ModelBinWriter w;
       // Zero elements need zero bytes, so the sizes agree here and the dimension has to be
       // refused by itself.
       w.add("x", {0, 4}, 0, {});
       return w.finish();
     },
     "zero dimension"},
    {"HugeShape",
     [] {
       ModelBinWriter w;
       // The element count is close to 2^64, beyond int64_t, so multiplying without an overflow
       // check could wrap to a small number.
       w.add("x", {0xffffffffu, 0xffffffffu}, 0, {});
       return w.finish();
     },
     "impossible shape"},
    {"UnknownDType",
     [] {
       ModelBinWriter w;
       // The record is otherwise complete, with one element and one byte, so that reading gets as
       // far as the type code.
       w.add("x", {1}, 9, {0});
       return w.finish();
     },
     "unknown data type code 9"},
    {"AliasToNothing",
     [] {
       ModelBinWriter w;
       w.add_floats("x", {1}, {1.0f});
       // The alias table itself is well formed; the target z is absent, as x is the one stored
       // variable.
       return w.finish({{"y", "z"}});
     },
     "alias 'y' points to missing variable 'z'"},
    {"TrailingBytes", [] { auto b = valid_file(); b.push_back(0); return b; }, "unexpected bytes"},
    {"DuplicateVariable",
     [] {
       ModelBinWriter w;
       // Both records are valid by themselves. Accepting them would leave it open whether x is 1
       // or 2.
       w.add_floats("x", {1}, {1.0f});
       w.add_floats("x", {1}, {2.0f});
       return w.finish();
     },
     "'x' is stored twice"},
};

class ModelFileDamage : public ::testing::TestWithParam<DamageCase> {};

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  // Binary mode prevents newline translation, which would shift the offsets on Windows. The stream
  // closes on return, so callers can open the file at once.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_P(ModelFileDamage, FailsWithAClearMessageNamingTheFile) {
  const auto bytes = GetParam().make();
  try {
    ModelFile::parse(bytes, "/models/x/model.bin");
    // FAIL returns from the test, so the disk half below is skipped once the in-memory parser has
    // accepted the bytes.
    FAIL() << "damaged file was accepted";
  } catch (const WhisperError& e) {
    EXPECT_THAT(e.what(), HasSubstr("/models/x/model.bin"));
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
  // Reading from disk skips over variable bytes instead of reading them, and
  // must catch the same faults.
  test::TempDir dir;
  const auto path = dir.path() / "model.bin";
  write_file(path, bytes);
  EXPECT_THAT([&] { ModelFile::read(path); },
              ::testing::ThrowsMessage<WhisperError>(
                  ::testing::AllOf(HasSubstr(path.string()), HasSubstr(GetParam().message))));
}

// Names the tests after the cases, so a failure shows CutInVersion and not an index.
INSTANTIATE_TEST_SUITE_P(Cases, ModelFileDamage, ::testing::ValuesIn(DAMAGE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelFile, ReadFromDiskLoadsEachVariableOnFirstLookup) {
  test::TempDir dir;
  const auto path = dir.path() / "model.bin";
  write_file(path, valid_file());
  auto file = ModelFile::read(path);
  // Layout known, bytes not read yet.
  EXPECT_EQ(file.variables().at("a/weight").shape, (std::vector<int64_t>{2, 3}));
  // An empty data vector is the sign that the bytes are still on disk, while the shape is already
  // filled in.
  EXPECT_TRUE(file.variables().at("a/weight").data.empty());
  EXPECT_EQ(file.layout("c/weight").shape, (std::vector<int64_t>{2, 2}));
  EXPECT_TRUE(file.variables().at("b/weight").data.empty()) << "layout reads no bytes";
  // Copied straight from the file through the alias, and still not kept.
  std::vector<int8_t> copied(4);
  file.copy_bytes("c/weight", copied.data(), copied.size());
  EXPECT_EQ(copied, (std::vector<int8_t>{1, -1, 2, -128}));
  EXPECT_TRUE(file.variables().at("b/weight").data.empty());
  // The size must match the variable exactly: b/weight has 4 bytes, so a request for 3 is refused
  // instead of giving a partial copy.
  EXPECT_THROW(file.copy_bytes("b/weight", copied.data(), 3), WhisperError);
  EXPECT_EQ(file.get("a/weight").to_float(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // Through an alias and its scale companion.
  EXPECT_EQ(file.get("c/weight").to_float(), (std::vector<float>{1, -1, 2, -128}));
  EXPECT_EQ(file.get("c/weight_scale").to_float(), (std::vector<float>{2, 4}));
  EXPECT_EQ(file.scalar_int("n", 0), 4);
  // A released variable is never read again, and converting it is refused
  // rather than reading missing bytes.
  file.release("a/weight");
  EXPECT_TRUE(file.get("a/weight").data.empty());
  EXPECT_THAT([&] { file.get("a/weight").to_float(); },
              ::testing::ThrowsMessage<WhisperError>(HasSubstr("not loaded")));
  // Six floats are 24 bytes, the right size for a/weight, so the release is the one reason left
  // for the refusal.
  std::vector<float> out(6);
  EXPECT_THAT([&] { file.copy_bytes("a/weight", out.data(), 24); },
              ::testing::ThrowsMessage<WhisperError>(HasSubstr("'a/weight' was released")));
}

TEST(ModelFile, FileCutShortAfterReadingNamesTheVariable) {
  test::TempDir dir;
  const auto path = dir.path() / "model.bin";
  const auto bytes = valid_file();
  write_file(path, bytes);
  const auto file = ModelFile::read(path);
  // The variable n lies at 149, far behind the new end at 40. The layout was read before the cut,
  // so the lookup itself succeeds and the error appears when the data is fetched.
  std::filesystem::resize_file(path, 40);
  EXPECT_THAT([&] { file.get("n"); },
              ::testing::ThrowsMessage<WhisperError>(
                  ::testing::AllOf(HasSubstr(path.string()), HasSubstr("cannot read variable 'n'"))));
}

TEST(ModelFile, ReadMissingFileNamesIt) {
  EXPECT_THAT([] { ModelFile::read("/nonexistent/model.bin"); },
              ::testing::ThrowsMessage<WhisperError>(HasSubstr("/nonexistent/model.bin: no such file")));
}

TEST(ModelFile, OldBinaryVersionsUseItemSizes) {
  // Version 3: item size and element count instead of a type code and byte count.
  std::vector<uint8_t> bytes;
  // Appends the four bytes in host order, which matches the file's little-endian numbers on the
  // machines this test expects.
  auto put32 = [&](uint32_t v) { bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
  auto put_string = [&](const std::string& s) {
    const uint16_t n = static_cast<uint16_t>(s.size() + 1);
    bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 2);
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
  };
  // The bytes are written by hand because ModelBinWriter uses the newer record layout whatever
  // version it is given. The order is version, spec name, revision, variable count, then the
  // record: name, rank, dimension, item size, element count and data.
  put32(3);
  put_string("WhisperSpec");
  put32(1);
  put32(1);
  put_string("v");
  bytes.push_back(1);
  put32(2);
  bytes.push_back(2);  // int16
  put32(2);            // two elements
  // Two little-endian int16 values: 0x0005 is 5 and 0xfffb is -5.
  bytes.insert(bytes.end(), {5, 0, 0xfb, 0xff});
  put32(0);
  const auto file = ModelFile::parse(bytes, "old.bin");
  // The old record holds no type code; the item size of 2 has to be mapped to int16.
  EXPECT_EQ(file.get("v").dtype, DType::INT16);
  EXPECT_EQ(file.get("v").to_float(), (std::vector<float>{5, -5}));
}

// Half floats have 5 exponent bits with a bias of 15 and 10 fraction bits. 0x7bff is the largest
// finite one, 2^15 * 2047 / 1024 = 65504, and 0x0001 the smallest subnormal, 2^-24. A full
// exponent means infinity with a zero fraction and NaN otherwise.
TEST(HalfFloat, ConvertsNormalsSubnormalsAndSpecials) {
  EXPECT_EQ(half_to_float(0x3c00), 1.0f);
  EXPECT_EQ(half_to_float(0xc000), -2.0f);
  EXPECT_EQ(half_to_float(0x7bff), 65504.0f);
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(half_to_float(0x8000), -0.0f);
  EXPECT_TRUE(std::isinf(half_to_float(0x7c00)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7e00)));
  // A bfloat16 is the upper half of a float32: 0x3f80 stands for 0x3f800000, which is 1.
  EXPECT_EQ(bfloat16_to_float(0x3f80), 1.0f);
  EXPECT_EQ(bfloat16_to_float(0xc040), -3.0f);
}

TEST(ModelFolder, ConfigFilesAndDefaults) {
  test::TempDir dir;
  test::write_text(dir / "config.json",
                   R"({"alignment_heads": [[1, 0], [2, 3]], "lang_ids": [5, 6], "suppress_ids": [1, 2],
                       "suppress_ids_begin": [220, 50257]})");
  const auto config = read_whisper_config(dir / "config.json");
  EXPECT_EQ(config.alignment_heads, (std::vector<std::pair<int, int>>{{1, 0}, {2, 3}}));
  EXPECT_EQ(config.lang_ids, (std::vector<int>{5, 6}));
  EXPECT_EQ(config.suppress_ids_begin, (std::vector<int>{220, 50257}));

  // The file does not exist yet at this point, and its absence means defaults, not an error.
  const auto defaults = read_preprocessor_config(dir / "preprocessor_config.json");
  EXPECT_EQ(defaults.feature_size, 80);
  EXPECT_EQ(defaults.n_samples, 480000);
  EXPECT_EQ(defaults.nb_max_frames, 3000);
  test::write_text(dir / "preprocessor_config.json", R"({"feature_size": 128, "chunk_length": 20})");
  const auto large = read_preprocessor_config(dir / "preprocessor_config.json");
  EXPECT_EQ(large.feature_size, 128);
  // The values not given follow from chunk_length: 20 * 16000 = 320000 samples, and 320000 / 160 =
  // 2000 frames.
  EXPECT_EQ(large.n_samples, 320000);
  EXPECT_EQ(large.nb_max_frames, 2000);

  test::write_text(dir / "bad.json", R"({"lang_ids": "en"})");
  EXPECT_THAT([&] { read_whisper_config(dir / "bad.json"); },
              ::testing::ThrowsMessage<WhisperError>(HasSubstr("'lang_ids' should be a list of integers")));
  test::write_text(dir / "broken.json", "{\"lang_ids\": [1, 2");
  EXPECT_THAT([&] { read_whisper_config(dir / "broken.json"); },
              ::testing::ThrowsMessage<WhisperError>(HasSubstr("broken.json: not valid JSON")));
}

TEST(ModelFolder, VocabularyFromJsonOrText) {
  test::TempDir dir;
  EXPECT_THAT([&] { find_vocabulary(dir.path()); },
              ::testing::ThrowsMessage<WhisperError>(HasSubstr("no vocabulary.json or vocabulary.txt")));
  // The literal is split before b because b is a hex digit and would be taken into the escape
  // \xa0. The carriage return must be dropped, and the final newline must not add an empty entry.
  test::write_text(dir / "vocabulary.txt", "a\r\n\xc4\xa0" "b\nc\n");
  EXPECT_EQ(find_vocabulary(dir.path()), dir / "vocabulary.txt");
  EXPECT_EQ(read_vocabulary(dir / "vocabulary.txt"), (std::vector<std::string>{"a", "\xc4\xa0" "b", "c"}));
  test::write_text(dir / "vocabulary.json", R"(["x", "\u0120y"])");
  // With both files present, the JSON one wins.
  EXPECT_EQ(find_vocabulary(dir.path()), dir / "vocabulary.json");
  EXPECT_EQ(read_vocabulary(dir / "vocabulary.json"), (std::vector<std::string>{"x", "\xc4\xa0y"}));
  test::write_text(dir / "vocabulary.json", R"(["x", 3])");
  // Entries are counted from zero, so the 3 is entry 1.
  EXPECT_THAT([&] { read_vocabulary(dir / "vocabulary.json"); },
              ::testing::ThrowsMessage<WhisperError>(HasSubstr("entry 1 is not a string")));
}

}  // namespace
}  // namespace delvanook
