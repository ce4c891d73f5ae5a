#pragma once

#include <memory>
#include <string>

#include "infra/models/model_downloader.h"

class QWidget;

// The small blocking window shown while the first launch fetches its recognition models.

namespace delvanook {

// Fixed texts of the window.
inline constexpr const char* DOWNLOAD_WINDOW_TITLE = "DelvaNook - First Launch Setup";
inline constexpr const char* DOWNLOAD_WINDOW_HEADING = "Downloading AI models...";
inline constexpr const char* DOWNLOAD_WINDOW_PREPARING = "Preparing...";
inline constexpr const char* DOWNLOAD_WINDOW_NOTE = "This only happens once";

// "{file}: {received} of {size} MiB", or "{file}: {received} MiB" when the size is unknown.
std::string download_progress_text(const DownloadProgress& progress);

// A 450 x 180 window centred on the screen, not resizable, without a close button: a heading,
// a status line, a busy bar and a note. The status line carries the downloader's texts; the
// bar's tool tip carries the byte progress of the current file.
// Thread-safety: set_status, set_progress, finish and cancel may be called from any thread
// (they queue their work to the main thread). Construction, run, the inspection accessors
// and destruction belong to the main thread, which must own a QApplication.
class ModelDownloadWindow final : public DownloadPresenter {
 public:
  ModelDownloadWindow();
  ~ModelDownloadWindow() override;
  ModelDownloadWindow(const ModelDownloadWindow&) = delete;
  ModelDownloadWindow& operator=(const ModelDownloadWindow&) = delete;

  void set_status(const std::string& text) override;
  void set_progress(const DownloadProgress& progress) override;
  // Stops the bar and closes the window 100 ms later; run() then returns.
  void finish() override;
  // Shows the window and runs a local event loop until finish (or cancel) has been handled.
  // Returns at once when that already happened.
  void run() override;
  // Closes the window at once and ends run() without waiting for the download; the
  // downloader then stops its transfers.
  void cancel();

  // Inspection (main thread only).
  QWidget* widget() const;
  std::string status_text() const;
  std::string progress_text() const;
  // True while the bar shows the busy animation.
  bool is_busy() const;

  // A window when this thread owns the QApplication (never on macOS), else null; the download
  // then runs without one.
  static std::unique_ptr<DownloadPresenter> create_if_possible();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace delvanook
