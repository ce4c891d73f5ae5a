#pragma once

#include <memory>

#include "app/context/components.h"
#include "core/diarization/diarization_layer.h"
#include "core/diarization/speech_functions.h"

namespace delvanook {

class ModelDownloader;

// The diarization layer as the controller's component: loading state, timeline look-up and the
// live labelling handed to the dictation pipeline.
// Thread-safety: as DiarizationLayer (every method from any thread).
class StageNDiarization final : public DiarizationLayerControl {
 public:
  explicit StageNDiarization(std::shared_ptr<DiarizationLayer> layer) : layer_(std::move(layer)) {}

  bool is_loaded() const override { return layer_->is_loaded(); }
  std::string load_error() const override { return layer_->load_error(); }
  std::optional<int> lookup_speaker(double start_sec, double end_sec) override {
    return layer_->lookup_speaker(start_sec, end_sec);
  }
  std::shared_ptr<ChunkDiarizer> chunk_diarizer() override { return layer_->is_loaded() ? layer_ : nullptr; }

  // For meetings and file transcription: full-recording diarization and the embedding of
  // loudness-normalised audio.
  const std::shared_ptr<DiarizationLayer>& layer() const { return layer_; }
  DiarizeFullAudioFn diarize_full_audio_function() const { return DiarizationLayer::full_audio_function(layer_); }
  ExtractEmbeddingFn embedding_function() const { return DiarizationLayer::embedding_function(layer_); }

 private:
  std::shared_ptr<DiarizationLayer> layer_;
};

// Where the layer finds its models: explicit files when given, else the segmentation override
// variable, the model mirror cache and the model hub (cache first when offline) of `downloader`.
ModelFileSource diarization_model_sources(std::shared_ptr<ModelDownloader> downloader);

// Builds and loads the layer from the configuration's diarization settings (never throws).
std::shared_ptr<StageNDiarization> make_stage_n_diarization(const DiarizationSettings& settings,
                                                            std::shared_ptr<ModelDownloader> downloader,
                                                            const DiarizationLayerOptions& base = {});

}  // namespace delvanook
