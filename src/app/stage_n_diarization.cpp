/*
 * Builds the diarization component from the user's settings and a model downloader. The settings
 * replace four fields of the base options and the rest of the base is kept; the finished layer is
 * then wrapped for the controller.
 */
#include "app/stage_n_diarization.h"

#include "infra/models/model_downloader.h"

namespace delvanook {

ModelFileSource diarization_model_sources(std::shared_ptr<ModelDownloader> downloader) {
  ModelFileSource s;
  if (!downloader)
    return s;
  s.mirror_dir = [downloader](const std::string& repo) { return downloader->get_mirror_model_path(repo); };
  s.hub_file = [downloader](const std::string& repo, const std::string& file) {
    return downloader->hub_file_download(repo, file);
  };
  return s;
}

std::shared_ptr<StageNDiarization> make_stage_n_diarization(const DiarizationSettings& settings,
                                                            std::shared_ptr<ModelDownloader> downloader,
                                                            const DiarizationLayerOptions& base) {
  DiarizationLayerOptions o = base;
  o.max_speakers = settings.max_speakers;
  o.device = settings.device;
  o.latency = settings.latency_sec;
  o.step = settings.step_sec;
  // One look-up in the base is enough to keep its sources: with hub_file alone set, mirror_dir
  // stays empty and the downloader goes unused.
  if (!o.sources.mirror_dir && !o.sources.hub_file)
    o.sources = diarization_model_sources(std::move(downloader));
  return std::make_shared<StageNDiarization>(std::make_shared<DiarizationLayer>(std::move(o)));
}

}  // namespace delvanook
