#include "app/models/downloader_model_provider.h"

#include <exception>

#include "app/context/pair_status.h"
#include "common/logging.h"

namespace delvanook {

DownloaderModelProvider::DownloaderModelProvider(ModelDownloader& downloader, PresenterFactory make_presenter)
    : downloader_(downloader), make_presenter_(std::move(make_presenter)) {}

DownloaderModelProvider::DownloaderModelProvider(std::shared_ptr<ModelDownloader> downloader,
                                                 PresenterFactory make_presenter)
    : owner_(std::move(downloader)), downloader_(*owner_), make_presenter_(std::move(make_presenter)) {}

void DownloaderModelProvider::apply_config(const Config& config) { downloader_.apply_config(config); }

Status DownloaderModelProvider::ensure_models_downloaded(const std::string& model, const std::string& asr_backend,
                                                        const std::string& language_mode) {
  try {
    std::unique_ptr<DownloadPresenter> presenter;
    // The window is made only when there is something to fetch.
    if (make_presenter_ && !downloader_.get_models_to_download(model, asr_backend, language_mode).empty()) {
      try {
        presenter = make_presenter_();
      } catch (const std::exception& e) {
        get_logger("model_downloader")->warn("Progress window unavailable, downloading without it: {}", e.what());
      }
    }
    return status_from_pair(downloader_.ensure_models_downloaded(model, asr_backend, language_mode, presenter.get()));
  } catch (const std::exception& e) {
    return Status::error(ErrorKind::failed, e.what());
  }
}

int fetch_models_with_window(ModelDownloader& downloader, const Config& config, std::ostream& out,
                             const DownloaderModelProvider::PresenterFactory& make_presenter) {
  try {
    DownloaderModelProvider provider(downloader, make_presenter);
    provider.apply_config(config);
    out << "Models folder: " << downloader.models_dir().string() << '\n';
    out << "Mirror: " << downloader.mirror_base_url() << "  Hub: " << downloader.hub_base_url() << '\n';
    out.flush();
    const Status fetched = provider.ensure_models_downloaded(config.model, config.asr_backend, config.language_mode);
    if (!fetched.ok()) {
      out << "Model download failed: " << fetched.message() << '\n';
      return 1;
    }
    out << "All models are in place.\n";
    return 0;
  } catch (const std::exception& e) {
    out << "Model download failed: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace delvanook
