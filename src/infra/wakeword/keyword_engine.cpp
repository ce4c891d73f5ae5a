/*
 * Scores keywords in a stream of 16-bit audio with three stages of ONNX models: samples become mel
 * frames, the newest 76 frames become one embedding per chunk, and each classifier rates its
 * window of the newest embeddings. Audio may arrive in pieces of any length; what does not fill a
 * chunk waits for the next call. Calls that push audio or reset share the rolling buffers in Impl
 * and take the same mutex. The constructor loads the models and prepares an artificial past that
 * each reset restores, so the buffers do not start out empty.
 */
#include "infra/wakeword/keyword_engine.h"

#include <algorithm>
#include <deque>
#include <random>
#include <stdexcept>

#include "engine/onnx/onnx_session.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// The fewest samples mel_of passes to the model; shorter audio yields no frames.
constexpr int MEL_WINDOW = 512;
constexpr int MEL_HOP = 160;
// Samples kept before each chunk so that its mel frames continue the previous ones.
constexpr int AUDIO_CONTEXT = 3 * MEL_HOP;
// Mel frames between the starts of neighbouring windows in the noise history. At 160 samples a
// hop, 8 frames are 1280 samples.
constexpr int EMBEDDING_STRIDE = 8;
// Embeddings kept: enough for the longest classifier window.
constexpr std::size_t MAX_EMBEDDINGS = 120;
// Seconds of fixed noise whose embeddings fill the window after a reset.
constexpr int NOISE_SAMPLES = 4 * 16000;

// Shared by the engine's own models and by keyword_classifier_problem, so a classifier is probed
// under the settings it would later run with.
onnx::SessionConfig session_config() {
  onnx::SessionConfig c;
  c.intra_op_threads = 1;
  c.inter_op_threads = 1;
  return c;
}

std::unique_ptr<onnx::OnnxSession> open_model(const fs::path& path) {
  // Checked first so that a wrong path gets a plain message instead of a loader error. Errors from
  // the loader itself are rethrown below with the path added.
  if (!fs::is_regular_file(path)) throw std::runtime_error("model file not found: " + path.string());
  try {
    return std::make_unique<onnx::OnnxSession>(path, session_config());
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot load " + path.string() + ": " + e.what());
  }
}

// The classifier's window length, or 0 when the model is not a one-score keyword classifier.
int classifier_window(const onnx::OnnxSession& s, std::string* why) {
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    return 0;
  };
  if (s.inputs().size() != 1) return fail("expects " + std::to_string(s.inputs().size()) + " inputs, not 1");
  const auto& in = s.inputs()[0];
  if (in.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail("its input is not float");
  // The window length must be fixed in the model: a dynamic dimension, reported as a negative
  // size, is refused along with zero. The upper bound is the number of embeddings kept, since a
  // longer window could never be filled.
  if (in.shape.size() != 3 || in.shape[2] != KeywordEngine::EMBEDDING_SIZE || in.shape[1] <= 0 ||
      in.shape[1] > static_cast<int64_t>(MAX_EMBEDDINGS))
    return fail("its input is not a [1, N, 96] window of embeddings");
  if (s.outputs().empty()) return fail("it has no output");
  const auto& out = s.outputs()[0];
  int64_t values = 1;
  // Dynamic dimensions count as 1, so an output of [-1, 1] passes as one score while [1, 3] gives
  // three values and is refused.
  for (auto d : out.shape) values *= d < 0 ? 1 : d;
  if (out.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || values != 1) return fail("its output is not one score");
  return static_cast<int>(in.shape[1]);
}

}  // namespace

struct KeywordEngine::Impl {
  struct Classifier {
    std::string name;
    // Replaced by the length read from the model before the classifier is stored.
    int window = 16;
    std::unique_ptr<onnx::OnnxSession> session;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
  };

  std::unique_ptr<onnx::OnnxSession> mel;
  std::unique_ptr<onnx::OnnxSession> embedding;
  // The output lists hold just the first output of each model, so result[0] is the one asked for.
  std::vector<std::string> mel_in, mel_out, emb_in, emb_out;
  std::vector<Classifier> classifiers;

  std::vector<float> context;    // the last AUDIO_CONTEXT samples before the pending audio
  std::vector<float> pending;    // samples not yet making a whole chunk
  std::deque<std::vector<float>> mel_frames;  // scaled, newest last, EMBEDDING_FRAMES kept
  std::deque<std::vector<float>> embeddings;  // newest last
  // Built once by the constructor and copied, not moved, by clear_state, so every reset starts
  // from the same history.
  std::deque<std::vector<float>> initial_embeddings;  // after a reset

  // Mel frames of `audio` (int16-valued floats), scaled x/10 + 2, appended to `out`.
  void mel_of(std::vector<float>& audio, std::vector<std::vector<float>>& out) {
    if (audio.size() < static_cast<std::size_t>(MEL_WINDOW)) return;
    std::vector<Ort::Value> in;
    in.push_back(onnx::tensor_view(audio.data(), audio.size(), {1, static_cast<int64_t>(audio.size())}));
    auto result = mel->run(mel_in, in, mel_out);
    const auto shape = result[0].GetTensorTypeAndShapeInfo().GetShape();
    const std::size_t count = result[0].GetTensorTypeAndShapeInfo().GetElementCount();
    // The last dimension alone has to be the bin count; the number of frames follows from the
    // total element count, so leading dimensions of 1 make no difference.
    if (shape.empty() || shape.back() != MEL_BINS || count % MEL_BINS != 0)
      throw std::runtime_error("the mel model returned an unexpected shape");
    const float* p = result[0].GetTensorData<float>();
    for (std::size_t f = 0; f < count / MEL_BINS; ++f) {
      std::vector<float> frame(MEL_BINS);
      // A raw value of -20 becomes 0 and a raw 10 becomes 3. The filler frames of clear_state are
      // already on this scale, where their 1.0 stands for a raw -10.
      for (int b = 0; b < MEL_BINS; ++b) frame[b] = p[f * MEL_BINS + b] / 10.0f + 2.0f;
      out.push_back(std::move(frame));
    }
  }

  // Embeddings of `count` consecutive 76-frame windows stored row after row in `windows`.
  std::vector<std::vector<float>> embed(std::vector<float>& windows, std::size_t count) {
    std::vector<Ort::Value> in;
    in.push_back(onnx::tensor_view(windows.data(), windows.size(),
                                   {static_cast<int64_t>(count), EMBEDDING_FRAMES, MEL_BINS, 1}));
    auto result = embedding->run(emb_in, in, emb_out);
    // Guards the row copies below, which read exactly `count` rows of EMBEDDING_SIZE floats from
    // the result.
    if (result[0].GetTensorTypeAndShapeInfo().GetElementCount() != count * EMBEDDING_SIZE)
      throw std::runtime_error("the embedding model returned an unexpected shape");
    const float* p = result[0].GetTensorData<float>();
    std::vector<std::vector<float>> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i].assign(p + i * EMBEDDING_SIZE, p + (i + 1) * EMBEDDING_SIZE);
    return out;
  }

  void clear_state() {
    context.clear();
    pending.clear();
    // The frame buffer starts full, so the first chunk already has a complete window to embed;
    // real frames then push the filler out from the front. Dropping `pending` keeps audio from
    // before the reset out of the next chunk.
    mel_frames.assign(EMBEDDING_FRAMES, std::vector<float>(MEL_BINS, 1.0f));
    embeddings = initial_embeddings;
  }

  // The window after a reset: embeddings of fixed low-level noise, so that the classifiers
  // see a plausible past instead of zeros.
  void make_initial_embeddings() {
    // The fixed seed makes the noise, and with it the scores right after a reset, repeatable from
    // one construction to the next with the same standard library.
    std::mt19937 rng(1280);
    std::uniform_int_distribution<int> dist(-1000, 999);
    std::vector<float> noise(NOISE_SAMPLES);
    for (auto& x : noise) x = static_cast<float>(dist(rng));
    std::vector<std::vector<float>> frames;
    mel_of(noise, frames);
    std::vector<float> windows;
    std::size_t count = 0;
    // Windows overlap and are taken only where all 76 frames exist. With 100 frames they would
    // start at 0, 8, 16 and 24, the last one ending exactly at frame 100, which gives four windows
    // run as a single batch.
    for (std::size_t i = 0; i + EMBEDDING_FRAMES <= frames.size(); i += EMBEDDING_STRIDE, ++count)
      for (std::size_t f = i; f < i + EMBEDDING_FRAMES; ++f) windows.insert(windows.end(), frames[f].begin(), frames[f].end());
    auto out = embed(windows, count);
    initial_embeddings.assign(out.begin(), out.end());
    while (initial_embeddings.size() > MAX_EMBEDDINGS) initial_embeddings.pop_front();
  }

  // One whole chunk: its mel frames, then one embedding of the newest 76 frames.
  void push_chunk(const float* chunk) {
    // The context goes in front so that frames can span the boundary between two chunks. Right
    // after a reset it is empty, and the first chunk is analysed alone.
    std::vector<float> audio(context);
    audio.insert(audio.end(), chunk, chunk + CHUNK_SAMPLES);
    std::vector<std::vector<float>> frames;
    mel_of(audio, frames);
    // Takes the tail of context and chunk together, after the mel pass has used the old context.
    // The minimum keeps the start iterator inside the buffer when there are fewer than 480
    // samples.
    context.assign(audio.end() - std::min<std::size_t>(audio.size(), AUDIO_CONTEXT), audio.end());
    for (auto& f : frames) mel_frames.push_back(std::move(f));
    while (mel_frames.size() > static_cast<std::size_t>(EMBEDDING_FRAMES)) mel_frames.pop_front();
    std::vector<float> window;
    window.reserve(EMBEDDING_FRAMES * MEL_BINS);
    for (const auto& f : mel_frames) window.insert(window.end(), f.begin(), f.end());
    // Each chunk adds exactly one embedding, however many mel frames it produced, so a classifier
    // window of 16 reaches back over 16 chunks.
    embeddings.push_back(std::move(embed(window, 1)[0]));
    while (embeddings.size() > MAX_EMBEDDINGS) embeddings.pop_front();
  }

  // Flattens the embeddings oldest first, the row order the classifiers receive. With 120 stored
  // and 16 requested, it starts at index 104. If fewer are stored than requested, the result is
  // shorter; it is not padded.
  std::vector<float> newest(int frames) const {
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(frames) * EMBEDDING_SIZE);
    for (auto it = embeddings.end() - std::min<std::size_t>(frames, embeddings.size()); it != embeddings.end(); ++it)
      out.insert(out.end(), it->begin(), it->end());
    return out;
  }
};

KeywordEngine::KeywordEngine(const fs::path& melspectrogram_model, const fs::path& embedding_model,
                             const std::vector<fs::path>& classifiers)
    : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.mel = open_model(melspectrogram_model);
  m.embedding = open_model(embedding_model);
  m.mel_in = m.mel->input_names();
  // `at(0)` throws for a model without outputs, so such a file fails the construction instead of a
  // later run.
  m.mel_out = {m.mel->outputs().at(0).name};
  m.emb_in = m.embedding->input_names();
  m.emb_out = {m.embedding->outputs().at(0).name};
  if (m.mel_in.size() != 1 || m.emb_in.size() != 1)
    throw std::runtime_error("the feature models do not have one input each");
  for (const auto& path : classifiers) {
    Impl::Classifier c;
    c.name = path.stem().string();
    c.session = open_model(path);
    std::string why;
    c.window = classifier_window(*c.session, &why);
    // One unsuitable classifier fails the whole construction; it is not skipped.
    if (c.window == 0) throw std::runtime_error(path.string() + " is not a keyword classifier: " + why);
    c.inputs = c.session->input_names();
    c.outputs = {c.session->outputs()[0].name};
    m.classifiers.push_back(std::move(c));
  }
  // The order matters: the noise embeddings need both feature models loaded, and clear_state
  // copies them into the live buffer. The other way round, the engine would start with no
  // embeddings until the first reset.
  m.make_initial_embeddings();
  m.clear_state();
}

// Defined here, where Impl is a complete type, because deleting it through the smart pointer needs
// that.
KeywordEngine::~KeywordEngine() = default;

// The caller must hold mutex_. Samples keep their int16 range as floats and are not scaled to
// -1..1, as mel_of expects.
void KeywordEngine::push_locked(std::span<const std::int16_t> chunk) {
  auto& m = *impl_;
  for (auto s : chunk) m.pending.push_back(static_cast<float>(s));
  std::size_t used = 0;
  // Two and a half chunks of pending audio run push_chunk twice and leave half a chunk. The erase
  // waits until after the loop because push_chunk reads straight from this buffer.
  for (; used + CHUNK_SAMPLES <= m.pending.size(); used += CHUNK_SAMPLES) m.push_chunk(m.pending.data() + used);
  m.pending.erase(m.pending.begin(), m.pending.begin() + static_cast<std::ptrdiff_t>(used));
}

std::map<std::string, double> KeywordEngine::predict(std::span<const std::int16_t> chunk) {
  std::lock_guard lock(mutex_);
  push_locked(chunk);
  std::map<std::string, double> scores;
  // Classifiers run on every call, even when the audio completed no chunk; they then see the same
  // window as before. Scores are keyed by the file name without its extension.
  for (auto& c : impl_->classifiers) {
    std::vector<float> window = impl_->newest(c.window);
    std::vector<Ort::Value> in;
    in.push_back(onnx::tensor_view(window.data(), window.size(), {1, c.window, EMBEDDING_SIZE}));
    auto out = c.session->run(c.inputs, in, c.outputs);
    scores[c.name] = static_cast<double>(out[0].GetTensorData<float>()[0]);
  }
  return scores;
}

// Advances the same stream as predict, so passing one piece of audio to both would push it twice.
// The result holds up to `frames` rows of EMBEDDING_SIZE values, oldest first.
std::vector<float> KeywordEngine::push_features(std::span<const std::int16_t> chunk, int frames) {
  std::lock_guard lock(mutex_);
  push_locked(chunk);
  return impl_->newest(frames);
}

void KeywordEngine::reset() {
  std::lock_guard lock(mutex_);
  impl_->clear_state();
}

// Needs no lock, because the classifier list is filled in the constructor and not changed by the
// other methods. The names are sorted, so their order can differ from the order the paths were
// given in.
std::vector<std::string> KeywordEngine::model_names() const {
  std::vector<std::string> names;
  for (const auto& c : impl_->classifiers) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, int> KeywordEngine::window_lengths() const {
  std::map<std::string, int> out;
  for (const auto& c : impl_->classifiers) out[c.name] = c.window;
  return out;
}

// An empty result means the file is usable. Loading errors are returned as text too, so callers
// get a reason instead of an exception. The session is temporary and no engine is needed for the
// probe.
std::string KeywordEngine::keyword_classifier_problem(const fs::path& path) {
  try {
    onnx::OnnxSession session(path, session_config());
    std::string why;
    return classifier_window(session, &why) > 0 ? std::string() : why;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace delvanook
