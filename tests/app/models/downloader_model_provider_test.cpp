/*
 * Checks how missing speech models are chosen, fetched from a mirror and reported, using a local
 * HTTP server and a temporary models folder. The server builds each file's content from its
 * request path, so a file on disk shows which address it came from. The provider asks a factory
 * for a presenter, whose run() blocks until the download signals finish(); what it was told ends
 * up in a log owned by the fixture. Configuration has to be applied before models are requested,
 * since it decides the mirror address and repository maps. Later tests cover running without a
 * presenter, the real Qt window and the fetch mode's exit status.
 */
#include "app/models/downloader_model_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <QTimer>
#include <QWidget>

#include "common/event.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "ui/model_download_window.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::HttpServerRequest;
using test::HttpServerResponse;
using ::testing::ElementsAreArray;

// What the presenters of one test were told.
struct PresenterLog {
  std::mutex mutex;
  std::vector<std::string> statuses;
  DownloadProgress last_progress;
  int made = 0;
  int runs = 0;
};

// Records into a log; run() waits for finish() like the window does.
class RecordingPresenter final : public DownloadPresenter {
 public:
  // Keeps a reference to the fixture's log, because the presenter itself is gone by the time the
  // test looks at the results.
  explicit RecordingPresenter(PresenterLog& log) : log_(log) {}
  void set_status(const std::string& text) override {
    std::lock_guard lock(log_.mutex);
    log_.statuses.push_back(text);
  }
  void set_progress(const DownloadProgress& progress) override {
    std::lock_guard lock(log_.mutex);
    log_.last_progress = progress;
  }
  void finish() override { finished_.set(); }
  void run() override {
    ++log_.runs;
    // The wait is bounded, so a finish() that never comes leads to a failed check instead of a
    // hanging test run.
    finished_.wait(60.0);
  }

 private:
  PresenterLog& log_;
  Event finished_;
};

// Makes content unique per path, so a file saved under the wrong name or fetched from the wrong
// prefix fails the comparison.
std::string content_for(const std::string& path) { return "content of " + path; }

class ProviderTest : public ::testing::Test {
 protected:
  // settings() reads dir and server while the members are still being built. That works because
  // both are declared before downloader; moving them below it would break this.
  ProviderTest() : downloader(settings()) {
    server.route_prefix("/public/models/", [](const HttpServerRequest& r) {
      return HttpServer::file_response(r, content_for(r.path));
    });
    Config config;
    config.mirror_base_url = server.base_url() + "/public/models";
    provider.apply_config(config);
  }

  DownloaderSettings settings() const {
    DownloaderSettings s;
    s.models_dir = dir.path() / "models";
    // The hub address points at the same local server, so a fallback after a mirror failure also
    // stays inside the test.
    s.hub_base_url = server.base_url();
    s.mirror_timeout_sec = 10;
    s.manifest_timeout_sec = 5;
    s.hub_timeout_sec = 5;
    s.progress_interval_sec = 0;
    return s;
  }

  fs::path mirror_file(const std::string& folder, const std::string& file) const {
    return dir.path() / "models" / "mirror_cache" / folder / file;
  }

  test::TempDir dir;
  HttpServer server;
  ModelDownloader downloader;
  PresenterLog log;
  // Built after the downloader and the log it refers to. The factory counts its calls, which lets
  // tests tell that no window was requested at all.
  DownloaderModelProvider provider{downloader, [this]() -> std::unique_ptr<DownloadPresenter> {
                                     ++log.made;
                                     return std::make_unique<RecordingPresenter>(log);
                                   }};
};

// One backend and language choice, with the exact status lines in order and the mirror folders
// that must be filled.
struct BackendCase {
  const char* backend;
  const char* language_mode;
  std::vector<std::string> statuses;
  std::vector<std::string> folders;
};

// Adds the case parameter to the fixture, so each case starts with an empty models folder and a
// fresh log.
class ProviderBackendTest : public ProviderTest, public ::testing::WithParamInterface<BackendCase> {};

TEST_P(ProviderBackendTest, DownloadsWhatTheBackendNeedsOnceBehindThePresenter) {
  const BackendCase& c = GetParam();
  const auto result = provider.ensure_models_downloaded("large-v3-turbo", parse_asr_backend(c.backend).value(),
                                                        parse_language_mode(c.language_mode).value());
  EXPECT_EQ(result, Status::success());
  EXPECT_EQ(log.made, 1);
  EXPECT_EQ(log.runs, 1);
  EXPECT_THAT(log.statuses, ElementsAreArray(c.statuses));
  EXPECT_GT(log.last_progress.files_total, 0);
  // Equal totals alone would also hold for an untouched report of zeros, which is why the check
  // above asks for a total greater than zero.
  EXPECT_EQ(log.last_progress.files_done, log.last_progress.files_total);
  for (const auto& folder : c.folders) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(test::read_text(mirror_file(folder, "config.json")),
              content_for("/public/models/" + folder + "/config.json"));
  }

  // Everything is on disk now: no request, no window.
  const auto requests_before = server.requests().size();
  EXPECT_EQ(provider.ensure_models_downloaded("large-v3-turbo", parse_asr_backend(c.backend).value(),
                                              parse_language_mode(c.language_mode).value()),
            Status::success());
  // An unchanged request count means the second call decided from the disk alone, without asking
  // the server for anything.
  EXPECT_EQ(server.requests().size(), requests_before);
  EXPECT_EQ(log.made, 1);
}

// The middle case shows "auto" with "ru+en" resolving to Whisper. The hybrid case needs both
// models, so its status lines count 1/2 and 2/2 in download order.
INSTANTIATE_TEST_SUITE_P(
    Backends, ProviderBackendTest,
    ::testing::Values(
        BackendCase{"gigaam", "auto", {"Downloading GigaAM v3-e2e-rnnt (1/1)..."}, {"gigaam-v3-onnx"}},
        BackendCase{"auto", "ru+en", {"Downloading Whisper large-v3-turbo (1/1)..."}, {"faster-whisper-large-v3-turbo"}},
        BackendCase{"hybrid",
                    "ru",
                    {"Downloading GigaAM v3-e2e-rnnt (1/2)...", "Downloading Whisper large-v3-turbo (2/2)..."},
                    {"gigaam-v3-onnx", "faster-whisper-large-v3-turbo"}}));

// Follows one name through both maps: "tiny-test" becomes "acme/whisper-tiny-test", then the
// folder "whisper-tiny-test", requested below the /alt base.
TEST_F(ProviderTest, ConfiguredMapsAndMirrorBaseDecideWhereTheModelComesFrom) {
  server.route_prefix("/alt/", [](const HttpServerRequest& r) {
    return HttpServer::file_response(r, content_for(r.path));
  });
  Config config;
  config.whisper_repo_map = StringMap{{"tiny-test", "acme/whisper-tiny-test"}};
  config.mirror_map = StringMap{{"acme/whisper-tiny-test", "whisper-tiny-test"}};
  // The padding is deliberate: spaces around a configured address must be trimmed before paths are
  // appended.
  config.mirror_base_url = "  " + server.base_url() + "/alt  ";
  provider.apply_config(config);

  EXPECT_EQ(provider.ensure_models_downloaded("tiny-test", AsrBackend::whisper, LanguageMode::auto_detect),
            Status::success());
  for (const auto& file : WHISPER_MODEL_FILES) {
    SCOPED_TRACE(file);
    // Exactly one request per file, so nothing is downloaded twice.
    EXPECT_EQ(server.count("/alt/whisper-tiny-test/" + file), 1u);
    EXPECT_EQ(test::read_text(mirror_file("whisper-tiny-test", file)), content_for("/alt/whisper-tiny-test/" + file));
  }
  EXPECT_EQ(server.count("/public/models/whisper-tiny-test/model.bin"), 0u);
}

TEST_F(ProviderTest, ServerErrorsGiveTheFailedModelsName) {
  // Any path without a more specific route now answers 500, which includes the hub. The next line
  // turns the fixture's mirror route into a 503, so both sources fail.
  server.route_prefix("/", [](const HttpServerRequest&) { return HttpServer::status_only(500); });
  server.route_prefix("/public/models/", [](const HttpServerRequest&) { return HttpServer::status_only(503); });
  const Status status =
      provider.ensure_models_downloaded("large-v3-turbo", AsrBackend::gigaam, LanguageMode::auto_detect);
  // The error names the model as the user knows it and carries no HTTP status.
  EXPECT_EQ(status, Status::error(ErrorKind::network, "Failed to download GigaAM v3-e2e-rnnt"));
  EXPECT_EQ(log.runs, 1);
  EXPECT_GT(server.count("/public/models/gigaam-v3-onnx/config.json"), 0u);
  // A failed download must not leave a file under the final name, where a later run could take it
  // for a finished one.
  EXPECT_FALSE(fs::exists(mirror_file("gigaam-v3-onnx", "config.json")));
}

// Covers both ways of having no presenter: an empty factory, and a factory that returns null. The
// second must still be called once.
TEST_F(ProviderTest, WithoutAPresenterTheDownloadRunsOnTheCallingThread) {
  for (const bool factory_gives_none : {false, true}) {
    SCOPED_TRACE(factory_gives_none);
    // A new folder for each round; otherwise the second would find the first one's files and never
    // reach the factory.
    test::TempDir models;
    DownloaderSettings s = settings();
    s.models_dir = models.path();
    ModelDownloader own(s);
    int made = 0;
    DownloaderModelProvider::PresenterFactory factory;
    if (factory_gives_none) factory = [&made]() -> std::unique_ptr<DownloadPresenter> { ++made; return nullptr; };
    DownloaderModelProvider bare(own, factory);
    Config config;
    config.mirror_base_url = server.base_url() + "/public/models";
    bare.apply_config(config);
    EXPECT_EQ(bare.ensure_models_downloaded("large-v3-turbo", AsrBackend::whisper, LanguageMode::auto_detect),
              Status::success());
    EXPECT_TRUE(fs::exists(models.path() / "mirror_cache" / "faster-whisper-large-v3-turbo" / "model.bin"));
    EXPECT_EQ(made, factory_gives_none ? 1 : 0);
  }
}

// Uses the real window, so it needs a working Qt application on the test's thread.
TEST_F(ProviderTest, ShowsTheProgressWindowOnTheMainThread) {
  bool window_was_visible = false;
  DownloaderModelProvider windowed(downloader, [&]() -> std::unique_ptr<DownloadPresenter> {
    auto window = ModelDownloadWindow::create_if_possible();
    if (auto* w = dynamic_cast<ModelDownloadWindow*>(window.get())) {
      // A zero-delay timer fires once the event loop runs, which is while the window is presented.
      // With the widget as its context object, Qt drops the timer if the window is destroyed
      // first. If no window was created, the flag stays false and the check below fails.
      QTimer::singleShot(0, w->widget(), [&window_was_visible, w] { window_was_visible = w->widget()->isVisible(); });
    }
    return window;
  });
  EXPECT_EQ(windowed.ensure_models_downloaded("large-v3-turbo", AsrBackend::gigaam, LanguageMode::ru),
            Status::success());
  EXPECT_TRUE(window_was_visible);
  EXPECT_TRUE(fs::exists(mirror_file("gigaam-v3-onnx", "v3_e2e_rnnt_joint.onnx")));
}

TEST_F(ProviderTest, FetchModeReportsTheOutcomeBehindTheWindow) {
  struct Case {
    bool mirror_fails;
    int status;
    std::string last_line;
  };
  // The failing case has to come first: the successful one leaves the model on disk, and then
  // nothing would be downloaded.
  for (const Case& c : {Case{true, 1, "Model download failed: Failed to download Whisper large-v3-turbo"},
                        Case{false, 0, "All models are in place."}}) {
    SCOPED_TRACE(c.status);
    if (c.mirror_fails)
      server.route_prefix("/", [](const HttpServerRequest&) { return HttpServer::status_only(500); });
    else
      server.remove_route("/");
    Config config;
    config.asr_backend = "whisper";
    // "/broken" has no route of its own, so it falls to the catch-all 500 above, as do the hub's
    // paths.
    config.mirror_base_url = server.base_url() + (c.mirror_fails ? "/broken" : "/public/models");
    std::ostringstream out;
    const int runs_before = log.runs;
    const int status = fetch_models_with_window(downloader, config, out, [this]() -> std::unique_ptr<DownloadPresenter> {
      return std::make_unique<RecordingPresenter>(log);
    });
    EXPECT_EQ(status, c.status);
    // The log is shared by both rounds, so the number of runs is compared with its value before
    // the call.
    EXPECT_EQ(log.runs, runs_before + 1);
    EXPECT_THAT(out.str(), ::testing::StartsWith("Models folder: " + (dir.path() / "models").string() + "\n"));
    // The leading newline makes sure the outcome stands on a line of its own at the very end of
    // the output.
    EXPECT_THAT(out.str(), ::testing::EndsWith("\n" + c.last_line + "\n"));
  }
}

TEST(ModelDownloadWindowFactory, GivesNoWindowAwayFromTheMainThread) {
  EXPECT_NE(ModelDownloadWindow::create_if_possible(), nullptr);
  bool none_elsewhere = false;
  // The join comes before the flag is read, so the plain bool needs no lock.
  std::thread([&] { none_elsewhere = ModelDownloadWindow::create_if_possible() == nullptr; }).join();
  EXPECT_TRUE(none_elsewhere);
}

}  // namespace
}  // namespace delvanook
