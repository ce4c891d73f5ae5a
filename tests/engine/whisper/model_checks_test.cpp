// Model folders with impossible values: the preprocessor settings, non-finite weights and
// head counts that do not fit the weights are refused at load, naming the file and the key.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/whisper/model_file.h"
#include "engine/whisper/model_folder.h"
#include "engine/whisper/whisper_model.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Checks that a refusal carries the full path, the quoted key and a detail, so that a user can
// find the wrong setting from the message alone.
TEST(PreprocessorConfig, ImpossibleValuesAreRefusedNamingTheFileAndTheKey) {
  struct Case {
    const char* json;
    // The key the message names, and a further text it holds.
    const char* key;
    const char* detail;
  };
  // Derived values follow from the defaults: 30 s at 16000 Hz is 480000 samples, and a hop of 160
  // gives 3000 frames. A hop of 200 gives 2400, so a stored 3000 contradicts it. 4294967456 is
  // 2^32 + 160 and would become the valid hop 160 if it were cut to 32 bits before the range
  // check.
  const Case cases[] = {
      {R"({"hop_length": 1})", "'hop_length'", "1"},
      {R"({"hop_length": 401})", "'hop_length'", "401"},
      {R"({"hop_length": 4294967456})", "'hop_length'", "4294967456"},
      {R"({"chunk_length": 2000000000})", "'chunk_length'", "2000000000"},
      {R"({"chunk_length": 31})", "'chunk_length'", "31"},
      {R"({"chunk_length": 0})", "'chunk_length'", "0"},
      {R"({"chunk_length": 2.5})", "'chunk_length'", "integer"},
      {R"({"sampling_rate": 0})", "'sampling_rate'", "0"},
      {R"({"sampling_rate": 8000})", "'sampling_rate'", "16000"},
      {R"({"sampling_rate": 44100})", "'sampling_rate'", "16000"},
      {R"({"n_fft": 1})", "'n_fft'", "1"},
      {R"({"n_fft": 1000000})", "'n_fft'", "1000000"},
      {R"({"feature_size": 0})", "'feature_size'", "0"},
      {R"({"feature_size": 100000})", "'feature_size'", "100000"},
      {R"({"n_samples": 123})", "'n_samples'", "480000"},
      {R"({"nb_max_frames": 7})", "'nb_max_frames'", "3000"},
      {R"({"hop_length": 200, "nb_max_frames": 3000})", "'nb_max_frames'", "2400"},
  };
  test::TempDir dir;
  const fs::path path = dir / "preprocessor_config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    test::write_text(path, c.json);
    // A plain try block is used here so that a wrongly accepted file reports the values it
    // produced.
    try {
      const auto config = read_preprocessor_config(path);
      ADD_FAILURE() << "accepted: hop " << config.hop_length << ", chunk " << config.chunk_length << " s, "
                    << config.nb_max_frames << " frames";
    } catch (const WhisperError& e) {
      EXPECT_THAT(e.what(), HasSubstr(path.string()));
      EXPECT_THAT(e.what(), HasSubstr(c.key));
      EXPECT_THAT(e.what(), HasSubstr(c.detail));
    }
  }
}

TEST(PreprocessorConfig, RealConfigurationsAreRead) {
  struct Case {
    const char* json;
    int n_samples;
    int frames;
  };
  // An empty object takes the defaults. The last row has a hop of 400, just under the refused 401:
  // 1 s is 16000 samples, and 16000 / 400 = 40 frames.
  const Case cases[] = {
      {"{}", 480000, 3000},
      {R"({"chunk_length": 30, "feature_size": 128, "hop_length": 160, "n_fft": 400, "n_samples": 480000,
           "nb_max_frames": 3000, "sampling_rate": 16000})", 480000, 3000},
      {R"({"chunk_length": 5, "n_samples": 80000, "nb_max_frames": 500})", 80000, 500},
      {R"({"chunk_length": 1, "hop_length": 400})", 16000, 40},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The same file is rewritten for each case, so a result cannot depend on an earlier one as
    // long as the reader opens the file again.
    test::write_text(dir / "p.json", c.json);
    const auto config = read_preprocessor_config(dir / "p.json");
    EXPECT_EQ(config.n_samples, c.n_samples);
    EXPECT_EQ(config.nb_max_frames, c.frames);
  }
}

// A copy of the small trained model folder of the repository, to be damaged by a test.
fs::path copy_tiny_model(const test::TempDir& tmp) {
  const fs::path source = fs::path(DELVANOOK_TEST_DATA_DIR) / "speech_model" / "tiny-float32";
  const fs::path folder = tmp / "tiny";
  // Without the recursive option, fs::copy creates the target and takes the files directly inside
  // the source, not its subfolders.
  fs::copy(source, folder);
  // Copied files can inherit read-only permissions from the source tree, and patch_variable has to
  // write model.bin again.
  for (const auto& entry : fs::directory_iterator(folder))
    fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
  return folder;
}

// Calls `change` with the dtype and the stored bytes of variable `name` in model.bin.
void patch_variable(const fs::path& model_bin, const std::string& name,
                    const std::function<void(DType, std::uint8_t*, std::size_t)>& change) {
  std::string bytes = test::read_text(model_bin);
  // Rebuilds the name as it is stored: a two-byte length that counts the terminator, the name,
  // then a zero byte. "encoder/num_heads" has 17 characters, so its length is 18. Searching with
  // the length and the terminator keeps a name from matching inside a longer one.
  std::string key(2, '\0');
  const auto length = static_cast<std::uint16_t>(name.size() + 1);
  std::memcpy(key.data(), &length, 2);
  key += name;
  key.push_back('\0');
  std::size_t at = bytes.find(key);
  // ASSERT_NE returns from this helper alone. The calling test goes on with an unpatched file and
  // then fails on its own expectations too.
  ASSERT_NE(at, std::string::npos) << name;
  at += key.size();
  const auto rank = static_cast<std::uint8_t>(bytes[at]);
  // Skips the rank byte and four bytes per dimension, 9 bytes for a matrix, to reach the type
  // byte.
  at += 1 + 4u * rank;
  const auto dtype = static_cast<DType>(bytes[at]);
  std::uint32_t count = 0;
  std::memcpy(&count, bytes.data() + at + 1, 4);
  // Moves past the type byte and the four-byte data size to the first data byte.
  at += 5;
  // The bytes are changed in place and the size stays the same, so the rest of the file keeps its
  // layout and the damage is limited to the values.
  change(dtype, reinterpret_cast<std::uint8_t*>(bytes.data() + at), count);
  test::write_text(model_bin, bytes);
}

// The index counts floats, not bytes: index 17 writes bytes 68 to 71. The caller must keep it
// inside the variable, and memcpy is used because file data need not be aligned.
void set_float(DType dtype, std::uint8_t* data, std::size_t index, float value) {
  ASSERT_EQ(dtype, DType::FLOAT32);
  std::memcpy(data + 4 * index, &value, 4);
}

// Writes exactly as many bytes as the stored type has. A wider write would run into the record
// that follows the scalar in the file.
void set_scalar(DType dtype, std::uint8_t* data, int value) {
  switch (dtype) {
    case DType::INT8: data[0] = static_cast<std::uint8_t>(value); break;
    case DType::INT16: { const auto v = static_cast<std::int16_t>(value); std::memcpy(data, &v, 2); break; }
    case DType::INT32: std::memcpy(data, &value, 4); break;
    default: FAIL() << "unexpected scalar type " << dtype_name(dtype);
  }
}

TEST(ModelChecks, DamagedFoldersAreRefusedNamingTheCause) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> damage;
    std::vector<std::string> message;
  };
  const float nan = std::nanf("");
  const float inf = INFINITY;
  // Each message lists texts that must all appear in the error. In the last case 30 s gives 3000
  // frames, while the encoder of this small model takes 500.
  const Case cases[] = {
      {"NaN in a weight matrix",
       [&](const fs::path& f) {
         // The NaN sits at index 17, inside the matrix, so looking at the first value would not
         // find it.
         patch_variable(f / "model.bin", "encoder/layer_0/self_attention/linear_0/weight",
                        [&](DType t, std::uint8_t* d, std::size_t) { set_float(t, d, 17, nan); });
       },
       {"model.bin", "encoder/layer_0/self_attention/linear_0/weight", "non-finite"}},
      {"infinity in a layer norm",
       [&](const fs::path& f) {
         patch_variable(f / "model.bin", "decoder/layer_norm/gamma",
                        [&](DType t, std::uint8_t* d, std::size_t) { set_float(t, d, 0, -inf); });
       },
       {"model.bin", "decoder/layer_norm/gamma", "non-finite"}},
      {"NaN in the embeddings",
       [&](const fs::path& f) {
         // The size is in bytes, so n / 4 - 1 is the last float; a scan that stops early would
         // miss it.
         patch_variable(f / "model.bin", "decoder/embeddings/weight",
                        [&](DType t, std::uint8_t* d, std::size_t n) { set_float(t, d, n / 4 - 1, nan); });
       },
       {"model.bin", "decoder/embeddings/weight", "non-finite"}},
      {"decoder heads differ from the encoder's",
       [&](const fs::path& f) {
         // 4 divides the width 128, so the disagreement with the encoder's 8 is the one thing
         // wrong here.
         patch_variable(f / "model.bin", "decoder/num_heads",
                        [&](DType t, std::uint8_t* d, std::size_t) { set_scalar(t, d, 4); });
       },
       {"model.bin", "'decoder/num_heads' 4", "'encoder/num_heads' 8"}},
      {"head count that does not divide the width",
       [&](const fs::path& f) {
         // Both counts are set to 3 so that they agree and the refusal has to come from the width:
         // 128 = 3 * 42 + 2.
         patch_variable(f / "model.bin", "encoder/num_heads",
                        [&](DType t, std::uint8_t* d, std::size_t) { set_scalar(t, d, 3); });
         patch_variable(f / "model.bin", "decoder/num_heads",
                        [&](DType t, std::uint8_t* d, std::size_t) { set_scalar(t, d, 3); });
       },
       {"model.bin", "num_heads 3 does not divide d_model 128"}},
      {"no heads",
       [&](const fs::path& f) {
         // Zero needs its own refusal, since testing whether it divides the width would itself
         // divide by zero.
         patch_variable(f / "model.bin", "encoder/num_heads",
                        [&](DType t, std::uint8_t* d, std::size_t) { set_scalar(t, d, 0); });
       },
       {"model.bin", "'encoder/num_heads' 0"}},
      {"window longer than the encoder",
       [&](const fs::path& f) { test::write_text(f / "preprocessor_config.json", R"({"chunk_length": 30})"); },
       {"preprocessor_config.json", "'nb_max_frames' 3000", "500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps one damage from reaching the next.
    test::TempDir tmp;
    const fs::path folder = copy_tiny_model(tmp);
    // Loading the copy before it is damaged proves that a later refusal comes from the damage and
    // not from the test data.
    ASSERT_NE(try_load_model(folder).model, nullptr) << "the undamaged copy loads";
    c.damage(folder);
    // Both compute types must refuse the folder with the same texts, so a check cannot depend on
    // which of them was asked for.
    for (const ComputeType type : {ComputeType::default_stored, ComputeType::int8}) {
      WhisperLoadOptions options;
      options.compute_type = type;
      const auto result = try_load_model(folder, options);
      // The loader reports these faults through its result: a null model, the kind and the error
      // text. An exception would escape and fail the test.
      EXPECT_EQ(result.model, nullptr);
      EXPECT_EQ(result.kind, ErrorKind::failed);
      for (const auto& text : c.message) EXPECT_THAT(result.error, HasSubstr(text));
    }
  }
}

}  // namespace
}  // namespace delvanook
