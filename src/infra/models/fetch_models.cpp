/*
 * Runs one model fetch for a command-line user: it applies the config to the downloader, asks
 * which models are absent, downloads them one after another and then asks again. That second
 * question, not the results of the single downloads, decides the exit code. Byte counts travel
 * from the downloader through a small callable that turns them into text lines on the given
 * stream.
 */
#include "infra/models/fetch_models.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "infra/models/model_downloader.h"

namespace delvanook {

namespace {

std::string size_text(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// Prints file starts and completions, and byte counts at most once a second.
class TerminalProgress {
 public:
  explicit TerminalProgress(std::ostream& out) : out_(out) {}

  // The order of the tests sets the priority: a change in the completed count comes first, then a
  // new file name, then the timed byte line. Every printed line restarts the timer, so after a
  // "fetching" line at 10.0 s the first byte line can appear at 11.0 s.
  void operator()(const DownloadProgress& p) {
    const auto now = std::chrono::steady_clock::now();
    if (p.files_done != files_done_) {
      files_done_ = p.files_done;
      out_ << fmt::format("  {}/{} files done ({} received)\n", p.files_done, p.files_total, size_text(p.bytes_done));
    } else if (p.file != file_) {
      file_ = p.file;
      out_ << "  fetching " << p.file << '\n';
    } else if (now - last_ >= std::chrono::seconds(1)) {
      out_ << fmt::format("  {}: {}{}\n", p.file, size_text(p.file_bytes),
                          p.file_size ? " of " + size_text(*p.file_size) : std::string());
    } else {
      return;
    }
    last_ = now;
    out_.flush();
  }

 private:
  std::ostream& out_;
  int files_done_ = 0;
  std::string file_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

int run_fetch_models(ModelDownloader& downloader, const Config& config, std::ostream& out,
                     const FetchModelsOptions& options) {
  try {
    downloader.apply_config(config);
    if (options.hub_base_url) downloader.set_hub_base_url(*options.hub_base_url);
    out << "Models folder: " << downloader.models_dir().string() << '\n';
    out << "Mirror: " << downloader.mirror_base_url() << "  Hub: " << downloader.hub_base_url() << '\n';

    // An unknown backend names no models.
    const std::optional<AsrBackend> backend = config.asr_backend_value();
    const auto missing_now = [&] {
      return backend ? downloader.get_models_to_download(config.model, *backend, config.language_mode_value())
                     : std::vector<std::pair<std::string, std::string>>{};
    };
    auto missing = missing_now();
    if (missing.empty()) {
      out << "All models for backend '" << config.asr_backend << "' are already in place.\n";
      return 0;
    }
    const size_t n = missing.size();
    for (size_t i = 0; i < n; ++i) {
      const auto& [repo, name] = missing[i];
      out << fmt::format("[{}/{}] Downloading {} ({})\n", i + 1, n, name, repo);
      out.flush();
      // The printer compares each report with the last count and name it saw, so each model gets a
      // fresh one that starts from zero files.
      TerminalProgress progress(out);
      const bool ok = downloader.download_model(repo, [&progress](const DownloadProgress& p) { progress(p); });
      // A failed model does not end the loop; the remaining ones are still tried.
      out << (ok ? "  done\n" : "  FAILED (see the log for details)\n");
    }

    // Looks at the disk again, so a download that reported success but left no usable model still
    // ends in exit code 1.
    auto still_missing = missing_now();
    if (still_missing.empty()) {
      out << "All models are in place.\n";
      return 0;
    }
    std::string names;
    for (const auto& [repo, name] : still_missing) names += (names.empty() ? "" : ", ") + name;
    out << "Missing models: " << names << '\n';
    return 1;
  } catch (const std::exception& e) {
    out << "Model download failed: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace delvanook
