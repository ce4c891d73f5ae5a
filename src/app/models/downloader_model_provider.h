#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "app/context/components.h"
#include "infra/models/model_downloader.h"

namespace delvanook {

// Model acquisition through the model downloader. When something is missing and
// `make_presenter` gives a presenter (the progress window), the download runs behind it;
// without one (no display, not the main thread) it runs on the calling thread.
// Thread-safety: as the downloader; the presenter factory is called on the calling thread
// of ensure_models_downloaded.
class DownloaderModelProvider final : public ModelProvider {
 public:
  using PresenterFactory = std::function<std::unique_ptr<DownloadPresenter>()>;

  // `downloader` must outlive the provider.
  explicit DownloaderModelProvider(ModelDownloader& downloader, PresenterFactory make_presenter = {});
  // Shares ownership of `downloader`.
  explicit DownloaderModelProvider(std::shared_ptr<ModelDownloader> downloader, PresenterFactory make_presenter = {});

  void apply_config(const Config& config) override;
  // Never throws: an unexpected error becomes a failed Status with its text.
  Status ensure_models_downloaded(const std::string& model, AsrBackend asr_backend,
                                  LanguageMode language_mode) override;

 private:
  std::shared_ptr<ModelDownloader> owner_;  // null when the caller owns the downloader
  ModelDownloader& downloader_;
  PresenterFactory make_presenter_;
};

// The "--fetch-models" mode with the progress window: fetches what the configured backend
// needs behind the window made by `make_presenter` (stopping at the first failure), and
// prints the models folder and the outcome to `out`. Returns 0 when every needed model is in
// place afterwards, 1 otherwise. Never throws. Call on the thread that owns the QApplication.
int fetch_models_with_window(ModelDownloader& downloader, const Config& config, std::ostream& out,
                             const DownloaderModelProvider::PresenterFactory& make_presenter);

}  // namespace delvanook
