/*
 * Tests the download window alone, then driven by the real downloader against a local HTTP server.
 * run() blocks in the Qt event loop, so checks on the visible window are posted as zero-delay
 * timers beforehand, and finish() or cancel() has to be called for run() to return. In the fixture
 * tests ensure_models_downloaded() receives the window and shows it while it works, so the
 * window's final state is checked after that call. Worker threads may call the window's setters,
 * finish() and cancel(), whose effects appear once the loop runs.
 */
#include "ui/model_download_window.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "common/event.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::HttpServerRequest;
using test::HttpServerResponse;

// Used in both the server path and the local cache path, so it has to match the folder name the
// downloader uses.
constexpr const char* TURBO_FOLDER = "faster-whisper-large-v3-turbo";

// Looks the label up by its Qt object name; the result is null when no such child exists, so
// callers assert before using it.
QLabel* label(ModelDownloadWindow& window, const char* name) {
  return window.widget()->findChild<QLabel*>(name);
}

// Runs `check` on the main thread once run() has entered its loop, then cancels.
void run_and_inspect(ModelDownloadWindow& window, const std::function<void()>& check) {
  // The timer cannot fire until an event loop runs, so the check sees the window already shown.
  // Capturing by reference works because run() does not return before cancel() has been called
  // here.
  QTimer::singleShot(0, window.widget(), [&] {
    check();
    window.cancel();
  });
  window.run();
}

TEST(ModelDownloadWindow, ShowsItsFixedTextsCentredWithoutACloseButton) {
  ModelDownloadWindow window;
  QWidget* w = window.widget();
  EXPECT_EQ(w->windowTitle(), "DelvaNook - First Launch Setup");
  // Equal minimum and maximum sizes are what keep the user from resizing the window.
  EXPECT_EQ(w->minimumSize(), QSize(450, 180));
  EXPECT_EQ(w->maximumSize(), QSize(450, 180));
  EXPECT_FALSE(w->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);

  struct Expected {
    const char* name;
    const char* text;
    int point_size;
    bool bold;
  };
  for (const Expected& e : {Expected{"heading", "Downloading AI models...", 12, true},
                            Expected{"status", "Preparing...", 9, false},
                            Expected{"note", "This only happens once", 8, false}}) {
    SCOPED_TRACE(e.name);
    QLabel* l = label(window, e.name);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->text(), e.text);
    EXPECT_EQ(l->font().pointSize(), e.point_size);
    EXPECT_EQ(l->font().bold(), e.bold);
  }
  const QColor note = label(window, "note")->palette().color(QPalette::WindowText);
  // Equal channels mean a grey, and more than 64 keeps it apart from black text without fixing the
  // exact shade.
  EXPECT_TRUE(note.red() == note.green() && note.green() == note.blue() && note.red() > 64) << note.name().toStdString();
  auto* bar = w->findChild<QProgressBar*>("bar");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->width(), 400);
  // The window counts as busy from construction, before run() or any download.
  EXPECT_TRUE(window.is_busy());

  bool visible = false;
  QPoint position;
  // Visibility and position are recorded inside the loop, because the window is hidden again by
  // the time run() returns.
  run_and_inspect(window, [&] {
    visible = w->isVisible();
    position = w->pos();
  });
  EXPECT_TRUE(visible);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // Centred within the area left free by panels. For a free area of 1920 by 1040 at the origin
  // this gives (735, 430).
  EXPECT_EQ(position, QPoint(area.x() + (area.width() - 450) / 2, area.y() + (area.height() - 180) / 2));
  EXPECT_FALSE(w->isVisible());
}

TEST(ModelDownloadWindow, RefusesToCloseUntilTheDownloadHasEnded) {
  ModelDownloadWindow window;
  // Both flags start at the value that fails the checks below, so a timer that never fires cannot
  // pass the test.
  bool closed_early = true;
  bool still_visible = false;
  QTimer::singleShot(0, window.widget(), [&] {
    // QWidget::close() returns false when the widget ignores the close event, which is how the
    // refusal shows.
    closed_early = window.widget()->close();
    still_visible = window.widget()->isVisible();
    window.finish();
  });
  window.run();
  EXPECT_FALSE(closed_early);
  EXPECT_TRUE(still_visible);
  EXPECT_FALSE(window.widget()->isVisible());
  EXPECT_FALSE(window.is_busy());
}

TEST(ModelDownloadWindow, UpdatesFromAnotherThreadAreAppliedInOrder) {
  ModelDownloadWindow window;
  DownloadProgress progress;
  progress.file = "model.bin";
  progress.file_bytes = 3 * 1024 * 1024;
  progress.file_size = 8 * 1024 * 1024;
  std::thread worker([&] {
    window.set_status("first");
    window.set_status("second");
    window.set_progress(progress);
    window.finish();
  });
  worker.join();  // everything is queued before the loop runs: run() must still return
  // The worker has ended, yet the text is unchanged: calls from another thread are only queued
  // until run() handles them. Ending with "second" then proves that the order was kept.
  EXPECT_EQ(window.status_text(), "Preparing...");
  window.run();
  EXPECT_EQ(window.status_text(), "second");
  EXPECT_EQ(window.progress_text(), "model.bin: 3.0 of 8.0 MiB");
  EXPECT_EQ(window.widget()->findChild<QProgressBar*>("bar")->toolTip().toStdString(), "model.bin: 3.0 of 8.0 MiB");
  EXPECT_FALSE(window.is_busy());
  window.run();  // a second run after the end returns at once
}

TEST(ModelDownloadWindow, ProgressText) {
  struct Case {
    std::string file;
    std::uint64_t bytes;
    std::optional<std::uint64_t> size;
    std::string expected;
  };
  // Sizes are shown in units of 1024 * 1024 bytes with one decimal, so 1,572,864 bytes give 1.5.
  // 52,428 bytes lie just under 0.05 MiB and still show as 0.0. Without a known size the "of" part
  // is left out.
  const Case cases[] = {
      {"model.bin", 0, 1536 * 1024 * 1024ULL, "model.bin: 0.0 of 1536.0 MiB"},
      {"model.bin", 1024 * 1024 + 512 * 1024, 4 * 1024 * 1024, "model.bin: 1.5 of 4.0 MiB"},
      {"v3_ctc.onnx", 52428, std::nullopt, "v3_ctc.onnx: 0.0 MiB"},
      {"ct2_int8_float16/model.bin", 10 * 1024 * 1024, std::nullopt, "ct2_int8_float16/model.bin: 10.0 MiB"},
  };
  for (const Case& c : cases) {
    DownloadProgress p;
    p.file = c.file;
    p.file_bytes = c.bytes;
    p.file_size = c.size;
    EXPECT_EQ(download_progress_text(p), c.expected);
  }
}

// The window driven by the real downloader against a local mirror.
class WindowWithDownloaderTest : public ::testing::Test {
 protected:
  WindowWithDownloaderTest() : downloader(settings()) {
    // Mirror and hub both point at the local server, so a fallback from one to the other is
    // answered there too.
    downloader.set_mirror_base_url(server.base_url() + "/public/models");
    downloader.set_hub_base_url(server.base_url());
  }

  DownloaderSettings settings() const {
    DownloaderSettings s;
    s.models_dir = dir.path() / "models";
    s.mirror_timeout_sec = 30;
    s.manifest_timeout_sec = 5;
    s.hub_timeout_sec = 5;
    s.progress_interval_sec = 0;
    return s;
  }
  std::string mirror_path(const std::string& file) const {
    return std::string("/public/models/") + TURBO_FOLDER + "/" + file;
  }
  // Where a file fetched from the mirror is expected on disk, below the models_dir given in
  // settings().
  fs::path local(const std::string& file) const { return dir.path() / "models" / "mirror_cache" / TURBO_FOLDER / file; }

  Status ensure(ModelDownloadWindow& window) {
    return downloader.ensure_models_downloaded("large-v3-turbo", AsrBackend::whisper, LanguageMode::auto_detect,
                                               &window, [this](const DownloadProgress& p) {
                                                 // The callback may come from a download thread,
                                                 // hence the lock. The test reads the last report
                                                 // after ensure() has returned.
                                                 std::lock_guard lock(mutex);
                                                 last = p;
                                               });
  }

  // The order of these members matters: settings() reads dir while downloader is being
  // constructed, so dir must come first. Destruction runs in reverse, so the downloader goes
  // before the server and the directory.
  test::TempDir dir;
  HttpServer server;
  ModelDownloader downloader;
  std::mutex mutex;
  DownloadProgress last;
};

TEST_F(WindowWithDownloaderTest, ShowsTheDownloadAndClosesWhenDone) {
  for (const auto& file : WHISPER_LARGE_MODEL_FILES) server.serve(mirror_path(file), "content of " + file);
  ModelDownloadWindow window;
  bool visible = false;
  // Posted before ensure(), so it fires in the loop that ensure() runs and records whether the
  // window was showing during the download.
  QTimer::singleShot(0, window.widget(), [&] { visible = window.widget()->isVisible(); });

  const Status status = ensure(window);
  const bool ok = status.ok();
  const std::string message = status.message();
  EXPECT_TRUE(ok) << message;
  EXPECT_EQ(message, "");
  EXPECT_TRUE(visible);
  EXPECT_FALSE(window.widget()->isVisible());
  EXPECT_EQ(window.status_text(), "Downloading Whisper large-v3-turbo (1/1)...");
  // The window must end on the same report that the callback received last.
  EXPECT_EQ(window.progress_text(), download_progress_text(last));
  EXPECT_EQ(last.files_done, 5);
  EXPECT_FALSE(window.is_busy());
  for (const auto& file : WHISPER_LARGE_MODEL_FILES) EXPECT_EQ(test::read_text(local(file)), "content of " + file);
}

TEST_F(WindowWithDownloaderTest, ServerErrorsEndWithTheFailedModel) {
  // Every path fails, the mirror's as well as the hub's, so no source is left to fall back on.
  server.route_prefix("/", [](const HttpServerRequest&) { return HttpServer::status_only(500); });
  ModelDownloadWindow window;
  const Status status = ensure(window);
  const bool ok = status.ok();
  const std::string message = status.message();
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "Failed to download Whisper large-v3-turbo");
  EXPECT_EQ(status.kind(), ErrorKind::network);
  EXPECT_FALSE(window.widget()->isVisible());
  EXPECT_FALSE(window.is_busy());
}

TEST_F(WindowWithDownloaderTest, CancelFromAnotherThreadStopsAStalledTransfer) {
  for (const auto& file : WHISPER_LARGE_MODEL_FILES) server.serve(mirror_path(file), "content of " + file);
  Event transfer_started;
  // This route has to win over the model.bin served above; otherwise the event is never set and
  // nothing is cancelled.
  server.route(mirror_path("model.bin"), [&](const HttpServerRequest&) {
    HttpServerResponse r;
    r.body = std::string(64 * 1024, 'w');
    // Only 1 KiB of the 64 KiB goes out before a minute of silence, so the transfer cannot
    // complete before the cancel.
    r.stall_after = 1024;
    r.stall_for = std::chrono::seconds(60);
    transfer_started.set();
    return r;
  });
  ModelDownloadWindow window;
  std::thread canceller([&] {
    // The limit lets this thread end, and join() return, even if the request never arrives.
    if (transfer_started.wait(30.0)) window.cancel();
  });
  const Status status = ensure(window);
  const bool ok = status.ok();
  const std::string message = status.message();
  // Joined before the checks, since the thread refers to locals, and destroying a joinable
  // std::thread ends the program.
  canceller.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "Failed to download Whisper large-v3-turbo");
  // An interrupted file must not appear under its final name, where it could pass for a complete
  // one.
  EXPECT_FALSE(fs::exists(local("model.bin")));
  EXPECT_TRUE(fs::exists(local("config.json")));  // files completed before the cancel stay
  EXPECT_FALSE(window.widget()->isVisible());
}

}  // namespace
}  // namespace delvanook
