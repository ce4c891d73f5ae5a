/*
 * Turns a clip of 16 kHz speech into a unit-length speaker vector with either of two ONNX model
 * families. Both constructors settle on a model file, given or located, open the session and check
 * the tensors that embed() later binds. Each embed() then goes from a length check through feature
 * extraction and one network run to unit_vector(), which both share. They differ on failure:
 * WeSpeakerOnnx throws when the run fails, while TitaNetOnnx logs it and returns no vector.
 */
#include "core/diarization/speaker_embedding.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/logging.h"
#include "core/diarization/speaker_features.h"
#include "engine/onnx/onnx_session.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("diarization"); }

// Maps the name a caller passes to the hub repository and file that hold the model.
struct Variant {
  const char* name;
  const char* repo;
  const char* file;
};

constexpr Variant WESPEAKER_VARIANTS[] = {
    {"resnet34", "hbredin/wespeaker-voxceleb-resnet34-LM", "speaker-embedding.onnx"},
    {"resnet293", "Wespeaker/wespeaker-voxceleb-resnet293-LM", "voxceleb_resnet293_LM.onnx"},
    {"campplus", "csukuangfj/speaker-embedding-models", "wespeaker_en_voxceleb_CAM++_LM.onnx"},
};

constexpr Variant TITANET_SIZES[] = {
    {"small", "csukuangfj/speaker-embedding-models", "nemo_en_titanet_small.onnx"},
    {"large", "csukuangfj/speaker-embedding-models", "nemo_en_titanet_large.onnx"},
};

std::string providers_text(std::vector<std::string> providers) {
  providers.push_back("CPUExecutionProvider");
  std::string out = "[";
  for (std::size_t i = 0; i < providers.size(); ++i)
    out += (i ? ", '" : "'") + providers[i] + "'";
  return out + "]";
}

// Rethrows ONNX errors as DiarizationModelError, so both constructors report a model that won't
// open with the same type.
std::unique_ptr<onnx::OnnxSession> open_session(const fs::path& path, const EmbeddingOptions& options) {
  onnx::SessionConfig config;
  config.providers = options.providers;
  config.intra_op_threads = options.intra_op_threads;
  try {
    return std::make_unique<onnx::OnnxSession>(path, config);
  } catch (const onnx::OnnxError& e) {
    throw DiarizationModelError(e.what());
  }
}

// Copies the elements in storage order whatever the rank, so a [1, 256] output becomes 256 floats
// that outlive the tensor. The output must hold float32.
std::vector<float> flatten(const Ort::Value& v) {
  const auto count = v.GetTensorTypeAndShapeInfo().GetElementCount();
  const float* p = v.GetTensorData<float>();
  return std::vector<float>(p, p + count);
}

}  // namespace

// {3, 4} has norm 5 and becomes {0.6, 0.8}. Squares are summed in double, so large float values
// don't overflow. A NaN or infinity is rejected before it can spread to the other elements through
// the norm.
std::optional<std::vector<float>> unit_vector(std::vector<float> v) {
  double sq = 0.0;
  for (float x : v) {
    if (!std::isfinite(x))
      return std::nullopt;
    sq += static_cast<double>(x) * x;
  }
  const double norm = std::sqrt(sq);
  if (v.empty() || norm < 1e-8)
    return std::nullopt;
  for (auto& x : v)
    x = static_cast<float>(x / norm);
  return v;
}

// The variant name is checked just for the search: with an explicit model_path an unknown name is
// accepted and stored. Tensors are taken by position, the first input and the first output.
WeSpeakerOnnx::WeSpeakerOnnx(const EmbeddingOptions& options, const std::string& variant) : variant_(variant) {
  const bool known = std::any_of(std::begin(WESPEAKER_VARIANTS), std::end(WESPEAKER_VARIANTS),
                                 [&](const Variant& v) { return variant == v.name; });
  path_ = options.model_path;
  if (path_.empty()) {
    if (!known)
      throw DiarizationModelError(fmt::format("unknown wespeaker variant: {}", variant));
    auto found = locate(variant, options.sources);
    if (!found)
      throw DiarizationModelError(fmt::format(
          "Cannot locate wespeaker ONNX ({}); check model_downloader mirror or HuggingFace access", variant));
    path_ = *found;
  }
  session_ = open_session(path_, options);
  if (session_->inputs().empty() || session_->outputs().empty())
    throw DiarizationModelError("WeSpeaker ONNX has no IO tensors");
  input_name_ = session_->inputs().front().name;
  output_name_ = session_->outputs().front().name;
  logger()->info("WeSpeakerOnnx loaded ({}, providers={})", path_.filename().string(),
                 providers_text(options.providers));
}

WeSpeakerOnnx::~WeSpeakerOnnx() = default;

std::optional<fs::path> WeSpeakerOnnx::locate(const std::string& variant, const ModelFileSource& sources) {
  // Variants other than resnet34 skip the mirror and go straight to the hub.
  if (variant == "resnet34" && sources.mirror_dir) {
    for (const char* repo : {"pyannote/wespeaker-voxceleb-resnet34-LM", "pyannote-wespeaker-voxceleb-resnet34-LM"}) {
      std::optional<fs::path> dir;
      try {
        dir = sources.mirror_dir(repo);
      } catch (const std::exception& e) {
        logger()->debug("mirror lookup of {} failed: {}", repo, e.what());
      }
      if (!dir)
        continue;
      // Sorting makes the pick independent of the order in which the file system lists entries. A
      // folder that can't be opened or holds no .onnx file leaves the list empty, and the next
      // repository id is tried.
      std::vector<fs::path> onnx_files;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(*dir, ec))
        if (entry.path().extension() == ".onnx" && entry.is_regular_file(ec))
          onnx_files.push_back(entry.path());
      if (!onnx_files.empty()) {
        std::sort(onnx_files.begin(), onnx_files.end());
        return onnx_files.front();
      }
    }
  }
  if (!sources.hub_file)
    return std::nullopt;
  for (const auto& v : WESPEAKER_VARIANTS) {
    if (variant != v.name)
      continue;
    try {
      auto p = sources.hub_file(v.repo, v.file);
      std::error_code ec;
      if (p && fs::is_regular_file(*p, ec)) {
        logger()->info("WeSpeaker-family {} ONNX from HF: {}", variant, p->filename().string());
        return p;
      }
    } catch (const std::exception& e) {
      logger()->debug("HF fetch wespeaker ONNX failed ({}): {}", variant, e.what());
    }
  }
  return std::nullopt;
}

std::optional<std::vector<float>> WeSpeakerOnnx::embed(std::span<const float> audio) const {
  if (audio.size() < MIN_SAMPLES)
    return std::nullopt;
  auto feats = kaldi_fbank(audio);
  if (feats.frames < 5)
    return std::nullopt;
  std::vector<Ort::Value> in;
  in.push_back(onnx::tensor_view(feats.values.data(), feats.values.size(),
                                 {1, static_cast<int64_t>(feats.frames), static_cast<int64_t>(feats.bins)}));
  try {
    auto out = session_->run({input_name_}, in, {output_name_});
    return unit_vector(flatten(out.front()));
  } catch (const onnx::OnnxError& e) {
    throw DiarizationModelError(e.what());
  }
}

// Runs the clips one at a time, so result i belongs to clip i and a rejected clip leaves an absent
// entry in its place. A model failure throws and loses the results gathered so far.
std::vector<std::optional<std::vector<float>>> WeSpeakerOnnx::embed_batch(
    const std::vector<std::vector<float>>& clips) const {
  std::vector<std::optional<std::vector<float>>> out;
  out.reserve(clips.size());
  for (const auto& c : clips)
    out.push_back(embed(c));
  return out;
}

TitaNetOnnx::TitaNetOnnx(const EmbeddingOptions& options, const std::string& size) : size_(size) {
  const Variant* known = nullptr;
  for (const auto& v : TITANET_SIZES)
    if (size == v.name)
      known = &v;
  path_ = options.model_path;
  if (path_.empty()) {
    // known is null for an unlisted size. That is an error here, where the table row is needed for
    // the download, but not when model_path is given.
    if (!known)
      throw DiarizationModelError(fmt::format("unknown TitaNet size: {}", size));
    std::optional<fs::path> found;
    if (options.sources.hub_file) {
      try {
        found = options.sources.hub_file(known->repo, known->file);
        std::error_code ec;
        if (found && !fs::is_regular_file(*found, ec))
          found.reset();
        if (found)
          logger()->info("TitaNet {} ONNX from HF: {}", size, found->filename().string());
      } catch (const std::exception& e) {
        logger()->debug("HF fetch TitaNet ONNX failed ({}): {}", size, e.what());
      }
    }
    if (!found)
      throw DiarizationModelError(fmt::format("Cannot locate TitaNet {} ONNX; check HF access", size));
    path_ = *found;
  }
  session_ = open_session(path_, options);
  // embed() binds these two inputs by name, so a model lacking either is refused at load instead
  // of failing on each run.
  if (!session_->has_input("audio_signal") || !session_->has_input("length")) {
    std::string names = "[";
    const auto in = session_->input_names();
    for (std::size_t i = 0; i < in.size(); ++i)
      names += (i ? ", '" : "'") + in[i] + "'";
    throw DiarizationModelError(
        fmt::format("TitaNet ONNX has unexpected inputs: {}]; expected audio_signal + length", names));
  }
  if (session_->outputs().empty())
    throw DiarizationModelError("TitaNet ONNX has no outputs");
  // Without an output named embs, the last one is taken as the embedding.
  output_name_ = session_->has_output("embs") ? "embs" : session_->outputs().back().name;
  logger()->info("TitaNetOnnx loaded ({}, providers={})", path_.filename().string(), providers_text(options.providers));
}

TitaNetOnnx::~TitaNetOnnx() = default;

std::optional<std::vector<float>> TitaNetOnnx::embed(std::span<const float> audio) const {
  if (audio.size() < MIN_SAMPLES)
    return std::nullopt;
  auto feats = nemo_titanet_features(audio);
  if (feats.frames == 0)
    return std::nullopt;
  try {
    int64_t length = static_cast<int64_t>(feats.frames);
    std::vector<Ort::Value> in;
    // Bins come before frames here, the reverse of the WeSpeakerOnnx layout. The tensor spans
    // padded_frames, while length passes the separate frames count.
    in.push_back(onnx::tensor_view(feats.values.data(), feats.values.size(),
                                   {1, 80, static_cast<int64_t>(feats.padded_frames)}));
    in.push_back(onnx::tensor_view(&length, 1, {1}));
    auto out = session_->run({"audio_signal", "length"}, in, {output_name_});
    return unit_vector(flatten(out.front()));
  } catch (const std::exception& e) {
    // A failed run gives the same absent result as a clip that is too short; the debug log is what
    // tells them apart.
    logger()->debug("TitaNet ONNX run failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace delvanook
