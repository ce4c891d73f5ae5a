/*
 * Loads a GigaAM speech model from a folder of ONNX files and turns audio into text by greedy
 * decoding. load() resolves the model name to file names, reads the configuration and vocabulary,
 * opens the sessions and records in Io which tensor plays which role, so that decoding never has
 * to inspect the models again. recognize() sends audio through the log-mel front end,
 * decode_tokens() and the vocabulary. A CTC model needs one run per utterance; an RNN-T model runs
 * the encoder once, then alternates joint and decoder runs per symbol. ONNX errors raised while
 * opening sessions or decoding are rethrown as GigaamError.
 */
#include "engine/gigaam/gigaam_model.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/onnx/onnx_session.h"

namespace delvanook::gigaam {

namespace fs = std::filesystem;
using onnx::OnnxSession;
using onnx::TensorInfo;

namespace {

// Accepts just the two integer types that IntTensor can build and read_integer() can read;
// widening it means extending both.
bool is_integer(ONNXTensorElementDataType t) {
  return t == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 || t == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
}

bool is_float(ONNXTensorElementDataType t) { return t == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }

// An integer tensor of the element type the model declares, owning its data.
struct IntTensor {
  // One of the two vectors holds the number that value points at. Moving value into an input list
  // leaves the number here, so the IntTensor has to stay alive until the run has finished.
  std::vector<std::int64_t> i64;
  std::vector<std::int32_t> i32;
  Ort::Value value{nullptr};

  // Stores a single number, so the dimensions of shape must multiply to 1; callers pass {1} or a
  // shape from concrete().
  IntTensor(ONNXTensorElementDataType type, std::int64_t v, const std::vector<int64_t>& shape) {
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32) {
      i32.assign(1, static_cast<std::int32_t>(v));
      value = onnx::tensor_view(i32.data(), 1, shape);
    } else {
      i64.assign(1, v);
      value = onnx::tensor_view(i64.data(), 1, shape);
    }
  }
};

std::int64_t read_integer(const Ort::Value& v) {
  const auto info = v.GetTensorTypeAndShapeInfo();
  if (info.GetElementCount() < 1) throw GigaamError("empty length output");
  switch (info.GetElementType()) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return v.GetTensorData<std::int64_t>()[0];
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return v.GetTensorData<std::int32_t>()[0];
    default: throw GigaamError("length output is not an integer tensor");
  }
}

// A declared shape with every free dimension set to 1 (batch and time of one step).
std::vector<int64_t> concrete(std::vector<int64_t> shape) {
  for (auto& d : shape) {
    if (d <= 0) d = 1;
  }
  return shape;
}

// Expects a shape already passed through concrete(), since a negative dimension would turn into a
// huge unsigned factor. An empty shape yields 1, the size of a scalar.
std::size_t elements(const std::vector<int64_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

// The result points into list, so it is valid only as long as that list is; null means that no
// tensor matched.
const TensorInfo* first_of(const std::vector<TensorInfo>& list, bool (*pred)(ONNXTensorElementDataType),
                           const TensorInfo* skip = nullptr) {
  for (const auto& t : list) {
    if (&t != skip && pred(t.type)) return &t;
  }
  return nullptr;
}

const TensorInfo* named(const std::vector<TensorInfo>& list, const std::string& name) {
  for (const auto& t : list) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// (features input, length input, log-probs or encoded output, length output or null).
struct AcousticIo {
  std::string features;
  std::string length;
  ONNXTensorElementDataType length_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  std::string output;
  std::string output_length;
};

// Identifies tensors by element type, not by name, so exports with different tensor names still
// load. Exactly two inputs are required because run_acoustic() feeds only the features and their
// length.
AcousticIo acoustic_io(const OnnxSession& s) {
  AcousticIo io;
  const TensorInfo* features = first_of(s.inputs(), is_float);
  const TensorInfo* length = first_of(s.inputs(), is_integer);
  if (!features || !length || s.inputs().size() != 2)
    throw GigaamError(fmt::format("{}: expected a float features input and an integer length input",
                                  s.path().filename().string()));
  const TensorInfo* out = first_of(s.outputs(), is_float);
  if (!out) throw GigaamError(fmt::format("{}: no float output", s.path().filename().string()));
  io.features = features->name;
  io.length = length->name;
  io.length_type = length->type;
  io.output = out->name;
  // Without an integer output the name stays empty, and run_acoustic() then reports a length of
  // -1.
  if (const TensorInfo* out_len = first_of(s.outputs(), is_integer)) io.output_length = out_len->name;
  return io;
}

// A key that is absent or not a JSON integer gives the fallback: 3.0 or "3" counts as not set.
int read_config_int(const nlohmann::json& j, const char* key, int fallback) {
  if (j.contains(key) && j[key].is_number_integer()) return j[key].get<int>();
  return fallback;
}

}  // namespace

// Filled once by load() and only read afterwards. For a CTC model just the acoustic session and
// its names are set; decoder and joint stay null.
struct GigaamModel::Io {
  std::unique_ptr<OnnxSession> acoustic;  // the CTC model or the RNN-T encoder
  AcousticIo acoustic_io;
  std::unique_ptr<OnnxSession> decoder;
  std::unique_ptr<OnnxSession> joint;
  // Decoder: the token input, further integer inputs (lengths, fed 1), state inputs and outputs.
  std::string token;
  ONNXTensorElementDataType token_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  std::vector<int64_t> token_shape;
  // These pointers refer to the decoder session's own input list, so the session must live as long
  // as they are used.
  std::vector<const TensorInfo*> extra_ints;
  // state_inputs, state_shapes and state_outputs run in parallel: index i means the same state
  // tensor in all three, and rnnt_greedy() depends on it.
  std::vector<const TensorInfo*> state_inputs;
  std::vector<std::vector<int64_t>> state_shapes;
  std::string dec_output;
  std::vector<std::string> state_outputs;
  // Joint: encoder-frame and predictor inputs, their shapes and the output.
  std::string joint_enc;
  std::string joint_dec;
  std::vector<int64_t> joint_enc_decl;
  std::vector<int64_t> joint_dec_decl;
  std::string joint_out;
};

// The "gigaam-" prefix is optional. "gigaam-v2-rnnt" is cut to "v2-rnnt", giving version "v2",
// stem "v2_rnnt", rnnt true and the vocabulary "v2_vocab.txt". Matching is exact and
// case-sensitive against the known list, which makes the fixed substr(0, 2) for the version valid.
std::optional<ModelName> parse_model_name(const std::string& name) {
  static const std::vector<std::string> known = {"v2-ctc", "v2-rnnt", "v3-ctc", "v3-rnnt", "v3-e2e-ctc", "v3-e2e-rnnt"};
  std::string variant = name;
  if (variant.rfind("gigaam-", 0) == 0) variant = variant.substr(7);
  if (std::find(known.begin(), known.end(), variant) == known.end()) return std::nullopt;
  ModelName m;
  m.version = variant.substr(0, 2);
  m.stem = variant;
  std::replace(m.stem.begin(), m.stem.end(), '-', '_');
  m.rnnt = variant.size() > 5 && variant.compare(variant.size() - 5, 5, "-rnnt") == 0;
  // An e2e model has a vocabulary of its own, named after its stem; the others share one file per
  // version.
  m.vocabulary_file = variant.find("e2e") != std::string::npos ? m.stem + "_vocab.txt" : m.version + "_vocab.txt";
  return m;
}

GigaamModel::GigaamModel(std::string name, ModelName files, FeatureConfig features, Vocabulary vocabulary)
    : name_(std::move(name)),
      files_(std::move(files)),
      front_end_(features),
      vocabulary_(std::move(vocabulary)),
      io_(std::make_unique<Io>()) {}

// Defined here, where Io is a complete type, because unique_ptr<Io> needs that to delete it.
GigaamModel::~GigaamModel() = default;

std::unique_ptr<GigaamModel> GigaamModel::load(const fs::path& folder, const std::string& name,
                                               const GigaamOptions& options) {
  const auto files = parse_model_name(name);
  if (!files) throw GigaamError(fmt::format("unknown GigaAM model name: {}", name));
  // The error_code overloads report a file system error as false instead of throwing, so it ends
  // in the GigaamError below.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw GigaamError(fmt::format("model folder not found: {}", folder.string()));

  nlohmann::json config = nlohmann::json::object();
  const fs::path config_path = folder / "config.json";
  if (fs::is_regular_file(config_path, ec)) {
    std::ifstream in(config_path);
    // With exceptions switched off, malformed JSON comes back as a discarded value, which is
    // tested next. A missing config.json is accepted and leaves the defaults in force.
    config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded() || !config.is_object())
      throw GigaamError(fmt::format("{} is not a JSON object", config_path.string()));
  }
  const int mels = read_config_int(config, "features_size", 64);
  FeatureConfig features = files->version == "v2" ? v2_features() : v3_features();
  features.n_mels = mels;

  // A throwaway value, there so that the variable can be assigned inside the try block and still
  // be used after it.
  Vocabulary vocabulary({"<blk>"});
  try {
    vocabulary = Vocabulary::load(folder / files->vocabulary_file);
  } catch (const std::runtime_error& e) {
    throw GigaamError(e.what());
  }
  std::unique_ptr<GigaamModel> model(new GigaamModel(name, *files, features, std::move(vocabulary)));
  // At least 1, since with 0 the symbol loop in rnnt_greedy() would never run the joint and every
  // result would be empty.
  model->max_tokens_per_step_ = std::max(1, read_config_int(config, "max_tokens_per_step", 3));

  onnx::SessionConfig session;
  session.intra_op_threads = options.threads;
  session.providers = options.providers;
  session.provider_options = options.provider_options;
  Io& io = *model->io_;
  try {
    // A CTC model is complete after its single session; everything below concerns the decoder and
    // joint of an RNN-T model.
    if (!files->rnnt) {
      io.acoustic = std::make_unique<OnnxSession>(folder / (files->stem + ".onnx"), session);
      io.acoustic_io = acoustic_io(*io.acoustic);
      return model;
    }
    io.acoustic = std::make_unique<OnnxSession>(folder / (files->stem + "_encoder.onnx"), session);
    io.acoustic_io = acoustic_io(*io.acoustic);
    // The predictor and the joint run once per symbol on a single row: a thread pool only costs.
    onnx::SessionConfig step = session;
    step.intra_op_threads = 1;
    io.decoder = std::make_unique<OnnxSession>(folder / (files->stem + "_decoder.onnx"), step);
    io.joint = std::make_unique<OnnxSession>(folder / (files->stem + "_joint.onnx"), step);
  } catch (const onnx::OnnxError& e) {
    throw GigaamError(e.what());
  }

  // Decoder: the first integer input is the previous token; float inputs are the state.
  const OnnxSession& dec = *io.decoder;
  const TensorInfo* token = first_of(dec.inputs(), is_integer);
  if (!token) throw GigaamError(fmt::format("{}: no integer token input", dec.path().filename().string()));
  io.token = token->name;
  io.token_type = token->type;
  // A token input declared without a shape gets [1, 1]; a declared [-1, -1] becomes [1, 1] as
  // well.
  io.token_shape = concrete(token->shape.empty() ? std::vector<int64_t>{1, 1} : token->shape);
  for (const auto& t : dec.inputs()) {
    if (&t == token) continue;
    if (is_integer(t.type)) {
      io.extra_ints.push_back(&t);
    } else if (is_float(t.type)) {
      io.state_inputs.push_back(&t);
      io.state_shapes.push_back(concrete(t.shape));
    } else {
      throw GigaamError(fmt::format("{}: unexpected input {} of type {}", dec.path().filename().string(), t.name,
                                    onnx::element_type_name(t.type)));
    }
  }
  // The predictor output has to be settled first, because every other float output is then taken
  // as a state candidate.
  const TensorInfo* dec_out = named(dec.outputs(), "dec");
  if (!dec_out) dec_out = first_of(dec.outputs(), is_float);
  if (!dec_out) throw GigaamError(fmt::format("{}: no float output", dec.path().filename().string()));
  io.dec_output = dec_out->name;
  std::vector<std::string> rest;
  for (const auto& t : dec.outputs()) {
    if (&t != dec_out && is_float(t.type)) rest.push_back(t.name);
  }
  // State outputs pair with state inputs by name ("h.1" -> "h"), else by order.
  for (std::size_t i = 0; i < io.state_inputs.size(); ++i) {
    // Inputs "h.1" and "c.1" look for outputs "h" and "c". When a name is not found, the i-th
    // remaining float output is used, and loading fails if there is none at that position.
    std::string want = io.state_inputs[i]->name;
    if (auto dot = want.rfind('.'); dot != std::string::npos) want = want.substr(0, dot);
    auto it = std::find(rest.begin(), rest.end(), want);
    if (it == rest.end()) {
      if (i >= rest.size())
        throw GigaamError(fmt::format("{}: no output for state {}", dec.path().filename().string(),
                                      io.state_inputs[i]->name));
      io.state_outputs.push_back(rest[i]);
    } else {
      io.state_outputs.push_back(*it);
    }
  }

  // Joint: inputs named "enc" and "dec", else the first and the second.
  const OnnxSession& joint = *io.joint;
  if (joint.inputs().size() != 2 || !is_float(joint.inputs()[0].type) || !is_float(joint.inputs()[1].type))
    throw GigaamError(fmt::format("{}: expected two float inputs", joint.path().filename().string()));
  const TensorInfo* enc_in = named(joint.inputs(), "enc");
  const TensorInfo* dec_in = named(joint.inputs(), "dec");
  // If either name is missing, both inputs are taken by position, so a named input is never
  // combined with a guessed one that might be the same tensor.
  if (!enc_in || !dec_in) {
    enc_in = &joint.inputs()[0];
    dec_in = &joint.inputs()[1];
  }
  io.joint_enc = enc_in->name;
  io.joint_dec = dec_in->name;
  io.joint_enc_decl = enc_in->shape;
  io.joint_dec_decl = dec_in->shape;
  const TensorInfo* out = first_of(joint.outputs(), is_float);
  if (!out) throw GigaamError(fmt::format("{}: no float output", joint.path().filename().string()));
  io.joint_out = out->name;
  return model;
}

namespace {

// Runs the CTC model or the encoder on one utterance: (output value, output frames).
std::pair<Ort::Value, std::int64_t> run_acoustic(OnnxSession& s, const AcousticIo& io, const Features& f) {
  // The features are const, so the tensor is built over a local copy that lives until the run has
  // returned.
  std::vector<float> data = f.data;
  std::vector<Ort::Value> inputs;
  std::vector<std::string> names{io.features, io.length};
  inputs.push_back(onnx::tensor_view(data.data(), data.size(), {1, f.n_mels, f.frames}));
  IntTensor length(io.length_type, f.frames, {1});
  inputs.push_back(std::move(length.value));
  std::vector<std::string> outs{io.output};
  if (!io.output_length.empty()) outs.push_back(io.output_length);
  auto result = s.run(names, inputs, outs);
  // -1 tells the callers that the model reports no length and the tensor's own time dimension
  // counts.
  const std::int64_t frames = io.output_length.empty() ? -1 : read_integer(result[1]);
  return {std::move(result[0]), frames};
}

}  // namespace

// Runs the CTC model and copies the scores out of the ONNX value, so the result does not depend on
// the session's output.
LogProbs GigaamModel::ctc_log_probs(const Features& features) const {
  if (files_.rnnt) throw GigaamError("ctc_log_probs needs a CTC model");
  try {
    auto [value, frames] = run_acoustic(*io_->acoustic, io_->acoustic_io, features);
    const auto shape = value.GetTensorTypeAndShapeInfo().GetShape();
    if (shape.size() != 3 || shape[0] != 1) throw GigaamError("CTC output is not [1, T, V]");
    LogProbs lp;
    lp.frames = static_cast<int>(shape[1]);
    lp.vocab = static_cast<int>(shape[2]);
    // Token ids are column indices, so a different class count would decode to the wrong pieces;
    // it is rejected here instead.
    if (lp.vocab != static_cast<int>(vocabulary_.size()))
      throw GigaamError(fmt::format("CTC output has {} classes, the vocabulary {}", lp.vocab, vocabulary_.size()));
    // The reported length can only shorten the result: 40 reported frames in a tensor of 50 keep
    // 40. Rows are stored frame by frame, so copying fewer of them drops the tail.
    if (frames >= 0) lp.frames = static_cast<int>(std::min<std::int64_t>(frames, lp.frames));
    const float* p = value.GetTensorData<float>();
    lp.data.assign(p, p + static_cast<std::size_t>(lp.frames) * lp.vocab);
    return lp;
  } catch (const onnx::OnnxError& e) {
    throw GigaamError(e.what());
  } catch (const Ort::Exception& e) {
    throw GigaamError(e.what());
  }
}

// Returns the encoder output frame by frame whatever axis order the model uses, so rnnt_greedy()
// can take one frame as a contiguous slice.
Encoded GigaamModel::encode(const Features& features) const {
  if (!files_.rnnt) throw GigaamError("encode needs an RNN-T model");
  try {
    auto [value, frames] = run_acoustic(*io_->acoustic, io_->acoustic_io, features);
    const auto shape = value.GetTensorTypeAndShapeInfo().GetShape();
    if (shape.size() != 3 || shape[0] != 1) throw GigaamError("encoder output is not rank 3");
    // [1, D, T'] as published; [1, T', D] is told apart by the reported length.
    const bool time_last = frames < 0 || shape[2] == frames || shape[1] != frames;
    Encoded e;
    e.dim = static_cast<int>(time_last ? shape[1] : shape[2]);
    const int total = static_cast<int>(time_last ? shape[2] : shape[1]);
    // As in ctc_log_probs(), the reported length trims the frames but never extends them past the
    // tensor.
    e.frames = frames >= 0 ? static_cast<int>(std::min<std::int64_t>(frames, total)) : total;
    const float* p = value.GetTensorData<float>();
    e.data.resize(static_cast<std::size_t>(e.frames) * e.dim);
    for (int t = 0; t < e.frames; ++t) {
      for (int d = 0; d < e.dim; ++d) {
        // The source stride is total, not e.frames, because the trimmed frames are still present
        // in the tensor.
        e.data[static_cast<std::size_t>(t) * e.dim + d] =
            time_last ? p[static_cast<std::size_t>(d) * total + t] : p[static_cast<std::size_t>(t) * e.dim + d];
      }
    }
    return e;
  } catch (const onnx::OnnxError& e) {
    throw GigaamError(e.what());
  } catch (const Ort::Exception& e) {
    throw GigaamError(e.what());
  }
}

// Per-frame ids 5 5 blank 5 7 give 5 5 7: the second 5 is a repeat, while the third follows a
// blank and counts as a new token.
std::vector<int> GigaamModel::ctc_greedy(const LogProbs& lp) const {
  std::vector<int> out;
  // -1 matches no class, so the first frame is never mistaken for a repeat.
  int prev = -1;
  for (int t = 0; t < lp.frames; ++t) {
    const float* row = lp.data.data() + static_cast<std::size_t>(t) * lp.vocab;
    const int best = static_cast<int>(std::max_element(row, row + lp.vocab) - row);
    if (best != prev && best != vocabulary_.blank_id()) out.push_back(best);
    // Updated on blanks too; otherwise a token repeated after a blank would be lost.
    prev = best;
  }
  return out;
}

// For each encoder frame the joint scores the frame against the current predictor output, and the
// best class is either blank, which moves on to the next frame, or a symbol, which advances the
// predictor. Predictor output and state are local to the call, so concurrent calls do not share
// them.
std::vector<int> GigaamModel::rnnt_greedy(const Encoded& encoded) const {
  if (!files_.rnnt) throw GigaamError("rnnt_greedy needs an RNN-T model");
  Io& io = *io_;
  const int blank = vocabulary_.blank_id();
  try {
    std::vector<std::vector<float>> state;
    // The predictor starts from an all-zero state, one buffer per state input.
    for (const auto& shape : io.state_shapes) state.emplace_back(elements(shape), 0.0f);

    // Token, extra integers, states: predict() pushes its tensors in this same order, and names
    // and values are matched by position.
    std::vector<std::string> dec_in_names{io.token};
    for (const auto* t : io.extra_ints) dec_in_names.push_back(t->name);
    for (const auto* t : io.state_inputs) dec_in_names.push_back(t->name);
    std::vector<std::string> dec_out_names{io.dec_output};
    dec_out_names.insert(dec_out_names.end(), io.state_outputs.begin(), io.state_outputs.end());

    // One predictor step from (token, state): its output and the state it would advance to.
    std::vector<float> dec_out;
    // Kept apart from state so that a prediction can be made without committing to it; state takes
    // it over only when a symbol is emitted.
    std::vector<std::vector<float>> next_state;
    auto predict = [&](int token) {
      std::vector<Ort::Value> inputs;
      IntTensor x(io.token_type, token, io.token_shape);
      inputs.push_back(std::move(x.value));
      // Holds the numbers behind the extra inputs until the decoder run is over.
      std::vector<IntTensor> extras;
      extras.reserve(io.extra_ints.size());
      for (const auto* t : io.extra_ints) {
        extras.emplace_back(t->type, 1, concrete(t->shape.empty() ? std::vector<int64_t>{1} : t->shape));
        inputs.push_back(std::move(extras.back().value));
      }
      for (std::size_t i = 0; i < state.size(); ++i)
        inputs.push_back(onnx::tensor_view(state[i].data(), state[i].size(), io.state_shapes[i]));
      auto result = io.decoder->run(dec_in_names, inputs, dec_out_names);
      // The outputs are released with result when the lambda returns, so their values are copied
      // out.
      auto copy = [](const Ort::Value& v) {
        const float* p = v.GetTensorData<float>();
        return std::vector<float>(p, p + v.GetTensorTypeAndShapeInfo().GetElementCount());
      };
      dec_out = copy(result[0]);
      next_state.clear();
      // result[0] is the predictor output, so state output i belongs to state[i - 1]. The size
      // must stay the same because the next step feeds the buffer with the shape fixed at load
      // time.
      for (std::size_t i = 1; i < result.size(); ++i) {
        next_state.push_back(copy(result[i]));
        if (next_state.back().size() != state[i - 1].size()) throw GigaamError("decoder state changed its size");
      }
    };

    // The declared joint input shape ([1, 768, 1] as published), else [1, width, 1].
    auto fit = [](const std::vector<int64_t>& declared, std::size_t n) {
      // A declared [-1, 640, 1] becomes [1, 640, 1] and fits 640 values. A declared [-1, -1, 1]
      // becomes [1, 1, 1], which holds one value, so [1, 640, 1] is used instead.
      std::vector<int64_t> s = concrete(declared);
      if (s.empty() || elements(s) != n) s = {1, static_cast<int64_t>(n), 1};
      return s;
    };

    // Blank serves as the start symbol: it primes dec_out and next_state before the first frame
    // and is not added to the tokens.
    predict(blank);
    std::vector<int> tokens;
    std::vector<float> frame(static_cast<std::size_t>(encoded.dim));
    const std::vector<std::string> joint_in{io.joint_enc, io.joint_dec};
    const std::vector<std::string> joint_out{io.joint_out};
    for (int t = 0; t < encoded.frames; ++t) {
      std::copy_n(encoded.data.data() + static_cast<std::size_t>(t) * encoded.dim, encoded.dim, frame.begin());
      // The limit stops a frame on which blank never wins from looping forever; with 3, the fourth
      // joint run already uses the next frame.
      for (int step = 0; step < max_tokens_per_step_; ++step) {
        std::vector<Ort::Value> inputs;
        inputs.push_back(onnx::tensor_view(frame.data(), frame.size(), fit(io.joint_enc_decl, frame.size())));
        inputs.push_back(onnx::tensor_view(dec_out.data(), dec_out.size(), fit(io.joint_dec_decl, dec_out.size())));
        auto result = io.joint->run(joint_in, inputs, joint_out);
        const auto n = result[0].GetTensorTypeAndShapeInfo().GetElementCount();
        if (n != vocabulary_.size())
          throw GigaamError(fmt::format("joint output has {} classes, the vocabulary {}", n, vocabulary_.size()));
        const float* p = result[0].GetTensorData<float>();
        const int best = static_cast<int>(std::max_element(p, p + n) - p);
        // The predictor is left untouched, so dec_out and next_state carry over to the next frame.
        if (best == blank) break;
        tokens.push_back(best);
        // Must come before predict(): next_state is the state after the previous symbol. After
        // predict(blank) it holds S1; emitting a token makes S1 current, and predict(token)
        // computes S2 from it. In the reverse order the token would be fed with an outdated state.
        state = next_state;
        predict(best);
      }
    }
    return tokens;
  } catch (const onnx::OnnxError& e) {
    throw GigaamError(e.what());
  } catch (const Ort::Exception& e) {
    throw GigaamError(e.what());
  }
}

// Features without frames give no tokens and the model is not run.
std::vector<int> GigaamModel::decode_tokens(const Features& features) const {
  if (features.frames <= 0) return {};
  if (files_.rnnt) return rnnt_greedy(encode(features));
  return ctc_greedy(ctc_log_probs(features));
}

std::string GigaamModel::recognize(std::span<const float> audio) const {
  // Shorter than one window: no frame to give the model.
  if (front_end_.frame_count(audio.size()) == 0) return {};
  // The token ids of the whole utterance are decoded together, in the order they were emitted.
  const std::vector<int> ids = decode_tokens(front_end_.compute(audio));
  return vocabulary_.decode(ids);
}

}  // namespace delvanook::gigaam
