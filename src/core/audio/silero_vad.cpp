/*
 * Turns a stream of audio frames into speech chunks. Incoming samples are gathered in an
 * accumulator and cut into windows of SILERO_FRAME_SIZE; each window is scored by the model, and
 * the score, compared with the threshold, drives a ChunkStateMachine that decides when a chunk is
 * complete. The ONNX model file is looked for locally, then in a mirror, then through a download
 * callback. The model carries audio context and recurrent state from one window to the next, so
 * windows must arrive in order and reset() belongs between unrelated streams. There is no locking
 * here, so calls on one object must not overlap.
 */
#include "core/audio/silero_vad.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/program_files.h"
#include "common/py_format.h"
#include "engine/onnx/onnx_session.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

const char* LOGGER = "silero_vad";

// Dimensions that are not fixed in the model are reported as non-positive; taking them as 1 gives
// the state buffers a definite size. For example {2, -1, 64} becomes {2, 1, 64}, which is 128
// values.
std::vector<std::int64_t> concrete_shape(std::vector<std::int64_t> shape) {
  for (auto& d : shape)
    if (d <= 0)
      d = 1;
  return shape;
}

std::size_t element_count(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (const auto d : shape)
    n *= static_cast<std::size_t>(d);
  return n;
}

// The error_code overload turns a failed lookup into false instead of an exception, so the search
// moves on to the next candidate.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

ChunkStateMachine::Options machine_options(const SileroVADOptions& o) {
  ChunkStateMachine::Options m;
  m.window_samples = SILERO_FRAME_SIZE;
  // Multiplying before dividing keeps the precision: 30 ms at 16000 Hz is 480000 / 1000 = 480
  // samples. The options must not be negative, since the cast to an unsigned type would wrap.
  m.padding_samples = static_cast<std::size_t>(o.sample_rate) * static_cast<std::size_t>(o.speech_pad_ms) / 1000;
  m.min_silence_samples = static_cast<std::size_t>(o.sample_rate) * static_cast<std::size_t>(o.min_silence_ms) / 1000;
  m.max_speech_samples = static_cast<std::size_t>(std::llround(o.max_speech_s * o.sample_rate));
  m.sample_rate = o.sample_rate;
  m.logger_name = LOGGER;
  return m;
}

std::unique_ptr<SpeechProbabilityModel> load_silero(const SileroVADOptions& o) {
  // This runs outside the try block, so a failure to find the model reaches the caller without the
  // log entry below.
  const fs::path path = o.model_path.empty() ? locate_silero_model(o.locate) : o.model_path;
  try {
    auto model = std::make_unique<SileroModel>(path, o.sample_rate);
    get_logger(LOGGER)->info("Silero VAD ONNX model loaded from {}", path.string());
    return model;
  } catch (const std::exception& e) {
    get_logger(LOGGER)->error("Failed to load Silero VAD ONNX: {}", e.what());
    throw;
  }
}

}  // namespace

fs::path program_asset_dir() {
  if (auto found = find_program_file("assets")) return *found;
  const fs::path dir = program_dir();
  std::error_code ec;
  // The fallback is not checked for existence; a missing directory just yields no model in the
  // local search.
  return (dir.empty() ? fs::current_path(ec) : dir) / "assets";
}

fs::path locate_silero_model(const SileroLocateOptions& options) {
  const std::vector<fs::path> dirs = options.asset_dirs.empty() ? std::vector<fs::path>{program_asset_dir()}
                                                                 : options.asset_dirs;
  // Directories take precedence over names: silero_vad.onnx in the first directory beats
  // silero_vad_v6.onnx in the second. The mirror search below tries the two names in the opposite
  // order.
  for (const auto& dir : dirs)
    for (const char* name : {"silero_vad_v6.onnx", "silero_vad.onnx"})
      if (is_file(dir / name))
        return dir / name;
  if (options.mirror_model_path) {
    try {
      if (const auto dir = options.mirror_model_path(SILERO_REPO))
        for (const char* name : {"silero_vad.onnx", "silero_vad_v6.onnx"})
          if (is_file(*dir / name))
            return *dir / name;
    } catch (const std::exception&) {
      // A broken mirror cache is not fatal: the hub is the next source.
    }
  }
  try {
    // Thrown inside the try block so that a missing callback and a failed download end in the same
    // kind of message.
    if (!options.hub_download)
      throw std::runtime_error("no model download is configured");
    return options.hub_download(SILERO_REPO, "silero_vad.onnx");
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Could not locate silero_vad ONNX model: {}", e.what()));
  }
}

SileroModel::SileroModel(const fs::path& path, int sample_rate) : path_(path), sr_(sample_rate) {
  onnx::SessionConfig config;
  config.intra_op_threads = 1;
  config.inter_op_threads = 1;
  config.enable_cpu_mem_arena = false;
  config.log_severity = 4;
  session_ = std::make_unique<onnx::OnnxSession>(path, config);

  const auto names = session_->input_names();
  const std::set<std::string> have(names.begin(), names.end());
  has_sr_ = have.count("sr") > 0;
  // Two model layouts are supported: separate h and c states, or one combined state. hc_ records
  // which it is, and the number of inputs, outputs and state buffers follows from it.
  if (have.count("input") && have.count("h") && have.count("c")) {
    hc_ = true;
    input_names_ = {"input", "h", "c"};
    state_a_shape_ = concrete_shape(session_->input("h").shape);
    state_b_shape_ = concrete_shape(session_->input("c").shape);
  } else if (have.count("input") && have.count("state")) {
    input_names_ = {"input", "state"};
    state_a_shape_ = concrete_shape(session_->input("state").shape);
  } else {
    throw std::runtime_error(
        fmt::format("Unexpected Silero VAD ONNX inputs: {} (expected {{'input', 'h', 'c'}})", py_set(std::set<std::string>(names.begin(), names.end()))));
  }
  if (has_sr_)
    input_names_.push_back("sr");
  const std::size_t expected_outputs = hc_ ? 3 : 2;
  output_names_ = session_->output_names();
  if (output_names_.size() < expected_outputs)
    throw std::runtime_error(fmt::format("Silero VAD ONNX model has {} outputs, expected {}", output_names_.size(),
                                         expected_outputs));
  // Outputs are read by position in step(): the probability first, then the state or states.
  // Further outputs are not requested.
  output_names_.resize(expected_outputs);
  input_.assign(SILERO_CONTEXT_SAMPLES + SILERO_FRAME_SIZE, 0.0f);
  input_shape_ = {1, static_cast<std::int64_t>(input_.size())};
  state_a_.assign(element_count(state_a_shape_), 0.0f);
  state_b_.assign(hc_ ? element_count(state_b_shape_) : 0, 0.0f);

  // The input tensors view these buffers, which never move, so they are built once.
  values_ = std::make_unique<std::vector<Ort::Value>>();
  // Values are matched to names by position, so they must be added in the order of input_names_:
  // audio, state or h and c, then sr. Because the tensors point into the buffers, later code may
  // overwrite the contents but must not resize them.
  values_->push_back(onnx::tensor_view(input_.data(), input_.size(), input_shape_));
  values_->push_back(onnx::tensor_view(state_a_.data(), state_a_.size(), state_a_shape_));
  if (hc_)
    values_->push_back(onnx::tensor_view(state_b_.data(), state_b_.size(), state_b_shape_));
  if (has_sr_)
    values_->push_back(onnx::tensor_view(&sr_, 1, scalar_shape_));
}

SileroModel::~SileroModel() = default;

float SileroModel::step(std::span<const float> window) {
  if (window.size() != SILERO_FRAME_SIZE)
    throw std::invalid_argument(
        fmt::format("Silero VAD expects {} samples, got {}", SILERO_FRAME_SIZE, window.size()));
  // The model was trained on windows that carry the previous window's last 64
  // samples in front; without them the scores at window edges are noisy.
  std::copy(window.begin(), window.end(), input_.begin() + SILERO_CONTEXT_SAMPLES);

  auto outputs = session_->run(input_names_, *values_, output_names_);

  // Only after the run may the tail of this window replace the old context at the front, ready for
  // the next call. If the run throws, the context and the states are still those of the previous
  // window.
  std::copy(input_.end() - static_cast<std::ptrdiff_t>(SILERO_CONTEXT_SAMPLES), input_.end(), input_.begin());
  const auto read_state = [&](Ort::Value& v, std::vector<float>& into) {
    const std::size_t n = v.GetTensorTypeAndShapeInfo().GetElementCount();
    // The buffer size came from the input shape, so the output is checked against it before the
    // copy, which could otherwise write past the end.
    if (n != into.size())
      throw std::runtime_error(fmt::format("Silero VAD state has {} values, expected {}", n, into.size()));
    const float* p = v.GetTensorData<float>();
    std::copy(p, p + n, into.begin());
  };
  read_state(outputs[1], state_a_);
  if (hc_)
    read_state(outputs[2], state_b_);
  if (outputs[0].GetTensorTypeAndShapeInfo().GetElementCount() == 0)
    throw std::runtime_error("Silero VAD returned no probability");
  return outputs[0].GetTensorData<float>()[0];
}

// Fills the buffers in place because the input tensors point to them. Afterwards the model is in
// the same state as after construction; with a combined state, state_b_ is empty and its fill does
// nothing.
void SileroModel::reset() {
  std::fill(input_.begin(), input_.end(), 0.0f);
  std::fill(state_a_.begin(), state_a_.end(), 0.0f);
  std::fill(state_b_.begin(), state_b_.end(), 0.0f);
}

// The options are copied, not moved, into the second argument: the evaluation order of arguments
// is unspecified, and load_silero still has to read them.
SileroVAD::SileroVAD(SileroVADOptions options) : SileroVAD(load_silero(options), options) {}

// machine_ is built from the member options_, since the parameter has already been moved from.
// This requires options_ to be declared before machine_ in the class.
SileroVAD::SileroVAD(std::unique_ptr<SpeechProbabilityModel> model, SileroVADOptions options)
    : options_(std::move(options)), model_(std::move(model)), machine_(machine_options(options_)) {
  if (!model_)
    throw std::invalid_argument("SileroVAD needs a probability model");
  accumulator_.reserve(2 * SILERO_FRAME_SIZE + 1024);
}

SileroVAD::~SileroVAD() = default;

// Scoring advances the model's state, so a direct call in the middle of a stream influences the
// scores that follow.
float SileroVAD::predict(std::span<const float> window) {
  if (window.size() != SILERO_FRAME_SIZE)
    throw std::invalid_argument(
        fmt::format("Silero VAD expects {} samples, got {}", SILERO_FRAME_SIZE, window.size()));
  return model_->step(window);
}

// Frames may have any length, including zero. If 2.5 windows' worth of samples arrive and no chunk
// closes, two windows are scored and half a window is kept. If the first window closes a chunk,
// the other 1.5 stay for the next call, so at most one chunk is returned at a time.
std::optional<AudioChunk> SileroVAD::process_frame(std::span<const float> frame) {
  accumulator_.insert(accumulator_.end(), frame.begin(), frame.end());
  std::size_t used = 0;
  std::optional<AudioChunk> chunk;
  // Stop at the first window that closes a piece, so that frames longer than a
  // window never lose a piece; the rest waits for the next call.
  while (!chunk && accumulator_.size() - used >= SILERO_FRAME_SIZE) {
    // This view points into accumulator_, so the used samples are erased once after the loop and
    // not while a window is in use.
    const std::span<const float> window(accumulator_.data() + used, SILERO_FRAME_SIZE);
    const float p = predict(window);
    used += SILERO_FRAME_SIZE;
    chunk = machine_.push(window, p > options_.threshold, p);
  }
  accumulator_.erase(accumulator_.begin(), accumulator_.begin() + static_cast<std::ptrdiff_t>(used));
  return chunk;
}

std::optional<AudioChunk> SileroVAD::flush() { return machine_.flush(); }

// All three hold traces of the past stream: the machine its buffered speech, the accumulator its
// unscored samples, the model its context. Leaving one out would let old audio affect the next
// stream.
void SileroVAD::reset() {
  machine_.reset();
  accumulator_.clear();
  model_->reset();
}

std::size_t SileroVAD::get_active_buffer_samples() const {
  if (!machine_.speaking() && machine_.buffered_samples() == 0)
    return 0;
  return machine_.buffered_samples();
}

}  // namespace delvanook
