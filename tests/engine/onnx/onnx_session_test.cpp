/*
 * Exercises the ONNX session wrapper on a real voice activity model: it reads tensor names, types
 * and shapes, runs one frame and checks the error messages. Each test builds its own session, so
 * no model state carries over between them.
 */
#include "engine/onnx/onnx_session.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace delvanook::onnx {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const fs::path SILERO_V5 = fs::path(DELVANOOK_THIRD_PARTY_DIR) / "models/silero/silero_vad_v5.onnx";

SessionConfig vad_config() {
  SessionConfig c;
  c.intra_op_threads = 1;
  c.inter_op_threads = 1;
  c.enable_cpu_mem_arena = false;
  c.log_severity = 3;
  return c;
}

TEST(OnnxSession, ReadsTheRealVoiceActivityModelsTensors) {
  OnnxSession session(SILERO_V5, vad_config());
  EXPECT_THAT(session.input_names(), ElementsAre("input", "state", "sr"));
  EXPECT_THAT(session.output_names(), ElementsAre("output", "stateN"));
  const auto& state = session.input("state");
  EXPECT_EQ(state.type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  // The -1 marks a dimension left open in the model; the run below fills it with 1.
  EXPECT_THAT(state.shape, ElementsAre(2, -1, 128));
  EXPECT_EQ(element_type_name(session.input("sr").type), "int64");
  EXPECT_EQ(session.input("input").shape.size(), 2u);
  EXPECT_TRUE(session.has_output("stateN"));
  EXPECT_FALSE(session.has_input("h"));
}

TEST(OnnxSession, RunsAFrameOfSilence) {
  OnnxSession session(SILERO_V5, vad_config());
  std::vector<float> frame(576, 0.0f);
  std::vector<float> state(2 * 1 * 128, 0.0f);
  int64_t sr = 16000;
  // Ort::Value can be moved but not copied, so the inputs are pushed one by one instead of coming
  // from an initializer list.
  std::vector<Ort::Value> inputs;
  inputs.push_back(tensor_view(frame.data(), frame.size(), {1, 576}));
  inputs.push_back(tensor_view(state.data(), state.size(), {2, 1, 128}));
  // An empty shape makes the sample rate a scalar, which still holds one element.
  inputs.push_back(tensor_view(&sr, 1, {}));
  auto out = session.run({"input", "state", "sr"}, inputs, {"output", "stateN"});
  ASSERT_EQ(out.size(), 2u);
  const float p = out[0].GetTensorData<float>()[0];
  EXPECT_GE(p, 0.0f);
  EXPECT_LT(p, 0.1f);  // silence
  // 2 * 1 * 128 = 256 values, the size of the state passed in, so the output can serve as the next
  // frame's state.
  EXPECT_EQ(out[1].GetTensorTypeAndShapeInfo().GetElementCount(), 256u);
}

TEST(OnnxSession, ClearErrors) {
  test::TempDir dir;
  try {
    OnnxSession missing(dir / "nope.onnx");
    // Reached only if the constructor did not throw; FAIL also leaves the test at once.
    FAIL();
  } catch (const OnnxError& e) {
    EXPECT_THAT(e.what(), HasSubstr("model file not found"));
    EXPECT_THAT(e.what(), HasSubstr("nope.onnx"));
  }

  test::write_text(dir / "garbage.onnx", "this is not a model");
  try {
    OnnxSession garbage(dir / "garbage.onnx");
    FAIL();
  } catch (const OnnxError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot load model"));
  }

  OnnxSession session(SILERO_V5, vad_config());
  try {
    session.input("h");
    FAIL();
  } catch (const OnnxError& e) {
    EXPECT_THAT(e.what(), HasSubstr("has no input named 'h' (inputs: input, state, sr)"));
  }
  // One input name with no value to go with it must be refused with an OnnxError.
  std::vector<Ort::Value> none;
  EXPECT_THROW(session.run({"input"}, none, {"output"}), OnnxError);
}

TEST(OnnxRuntime, ListsTheCpuProvider) {
  const auto providers = available_providers();
  EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());
}

}  // namespace
}  // namespace delvanook::onnx
