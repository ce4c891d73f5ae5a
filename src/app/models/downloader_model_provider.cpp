/*
 * Puts a progress window in front of the model downloader and turns exceptions into results a
 * caller can test. A provider asks the downloader what is missing, makes a presenter if something
 * is, and in both cases goes on to the same download call. The function at the end drives a
 * temporary provider, configured first, and maps the outcome to text and an exit code.
 */
#include "app/models/downloader_model_provider.h"

#include <exception>

#include "common/logging.h"

namespace delvanook {

DownloaderModelProvider::DownloaderModelProvider(ModelDownloader& downloader, PresenterFactory make_presenter)
    : downloader_(downloader), make_presenter_(std::move(make_presenter)) {}

// owner_ is declared before downloader_ in the class, so it is already set when the reference is
// bound to *owner_. Swapping the declarations would bind through an unset pointer. The argument
// must not be null.
DownloaderModelProvider::DownloaderModelProvider(std::shared_ptr<ModelDownloader> downloader,
                                                 PresenterFactory make_presenter)
    : owner_(std::move(downloader)), downloader_(*owner_), make_presenter_(std::move(make_presenter)) {}

void DownloaderModelProvider::apply_config(const Config& config) { downloader_.apply_config(config); }

Status DownloaderModelProvider::ensure_models_downloaded(const std::string& model, AsrBackend asr_backend,
                                                        LanguageMode language_mode) {
  try {
    std::unique_ptr<DownloadPresenter> presenter;
    // The window is made only when there is something to fetch.
    if (make_presenter_ && !downloader_.get_models_to_download(model, asr_backend, language_mode).empty()) {
      // The window is optional: an exception from the factory is logged and the download goes
      // ahead with a null presenter.
      try {
        presenter = make_presenter_();
      } catch (const std::exception& e) {
        get_logger("model_downloader")->warn("Progress window unavailable, downloading without it: {}", e.what());
      }
    }
    return downloader_.ensure_models_downloaded(model, asr_backend, language_mode, presenter.get());
  } catch (const std::exception& e) {
    return status_from_exception(e);
  }
}

int fetch_models_with_window(ModelDownloader& downloader, const Config& config, std::ostream& out,
                             const DownloaderModelProvider::PresenterFactory& make_presenter) {
  try {
    DownloaderModelProvider provider(downloader, make_presenter);
    // Comes before the printing, because the lines below read the folder and addresses back from
    // the downloader.
    provider.apply_config(config);
    out << "Models folder: " << downloader.models_dir().string() << '\n';
    out << "Mirror: " << downloader.mirror_base_url() << "  Hub: " << downloader.hub_base_url() << '\n';
    out.flush();
    // An unknown backend names no models to fetch.
    if (const auto backend = config.asr_backend_value()) {
      const Status status = provider.ensure_models_downloaded(config.model, *backend, config.language_mode_value());
      if (!status.ok()) {
        out << "Model download failed: " << status.message() << '\n';
        return 1;
      }
    }
    out << "All models are in place.\n";
    return 0;
  } catch (const std::exception& e) {
    out << "Model download failed: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace delvanook
