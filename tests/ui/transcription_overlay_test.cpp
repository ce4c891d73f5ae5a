/*
 * Drives a real overlay window on the test's own thread and reads back its text, status and
 * widget. Commands such as add_chunk() and set_state() wait in a queue that flush() or the Qt
 * event loop drains on that thread, so the getters show a change only after one of these has run.
 * After show() the window can be examined without a flush. Speaker indices count from 0 in the
 * calls and from 1 in the text.
 */
#include "ui/transcription_overlay.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>

namespace delvanook {
namespace {

TEST(TranscriptionOverlay, ShowStartsEmptyInTheRecordingState) {
  TranscriptionOverlay overlay;
  // Text set before show() must not surface in the freshly shown window.
  overlay.set_text("left over");
  overlay.show();
  EXPECT_TRUE(overlay.is_visible());
  EXPECT_EQ(overlay.get_text(), "");
  EXPECT_EQ(overlay.status_label(), "Recording...");
  EXPECT_EQ(overlay.status_color(), "#ff4444");
  QWidget* window = overlay.widget();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->size(), QSize(600, 150));
  EXPECT_EQ(window->windowTitle(), "DelvaNook");
  const auto flags = window->windowFlags();
  EXPECT_TRUE(flags & Qt::FramelessWindowHint);
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
  // The window type is a multi-bit value within the flags, so it is masked out and compared whole;
  // a plain bit test would also pass for other types that share a bit with Qt::Tool.
  EXPECT_EQ(window->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(window->focusPolicy(), Qt::NoFocus);
  EXPECT_NEAR(window->windowOpacity(), 0.95, 0.01);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // Centred across the screen and 100 pixels above its bottom edge: 800 by 600 gives x = 100 and y
  // = 350.
  EXPECT_EQ(window->x(), (screen.width() - 600) / 2);
  EXPECT_EQ(window->y(), screen.height() - 150 - 100);
  overlay.hide();
  overlay.flush();
  EXPECT_FALSE(overlay.is_visible());
  EXPECT_FALSE(window->isVisible());
}

TEST(TranscriptionOverlay, CommandsApplyInOrder) {
  TranscriptionOverlay overlay;
  overlay.show();
  overlay.add_chunk(0, "hello.");
  // The same speaker goes on, so no new label appears and the full stop before the lower-case
  // "world" is dropped.
  overlay.add_chunk(0, "world");
  overlay.set_tail("and more", std::nullopt);
  // Queued, not applied, until the loop drains the queue.
  EXPECT_EQ(overlay.get_text(), "");
  overlay.flush();
  EXPECT_EQ(overlay.get_text(), "[Speaker 1]: hello world and more");
  overlay.set_state(OverlayState::PROCESSING);
  overlay.set_text("3");
  // The ordinary event loop drains the queue too, without flush(); set_text() then replaces the
  // whole text, tail included.
  QCoreApplication::processEvents();
  EXPECT_EQ(overlay.get_text(), "3");
  EXPECT_EQ(overlay.status_label(), "Transcribing...");
  EXPECT_EQ(overlay.status_color(), "#ffaa00");
  overlay.set_state(OverlayState::DONE, "Pasted");
  overlay.flush();
  EXPECT_EQ(overlay.status_label(), "Pasted");
  EXPECT_EQ(overlay.status_color(), "#44ff44");
}

TEST(TranscriptionOverlay, OtherThreadsOnlyEnqueue) {
  TranscriptionOverlay overlay;
  overlay.show();
  std::thread producer([&] {
    // The speakers alternate, so each chunk starts its own line: 50 chunks give 49 breaks, and the
    // last, i = 49, has index 49 % 2 = 1, shown as Speaker 2.
    for (int i = 0; i < 50; ++i) overlay.add_chunk(i % 2, "chunk " + std::to_string(i));
  });
  producer.join();
  overlay.flush();
  const std::string text = overlay.get_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 49);
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "[Speaker 2]: chunk 49");
}

TEST(TranscriptionOverlay, ShutdownDestroysTheWindowAndShowBringsItBack) {
  TranscriptionOverlay overlay;
  overlay.show();
  overlay.shutdown();
  overlay.flush();
  EXPECT_EQ(overlay.widget(), nullptr);
  EXPECT_FALSE(overlay.is_visible());
  overlay.show();
  EXPECT_NE(overlay.widget(), nullptr);
  EXPECT_TRUE(overlay.is_visible());
}

// Saves what a user sees during a dictation with two speakers and a live preview.
TEST(TranscriptionOverlay, ScreenshotOfTwoChunksAndALiveTail) {
  TranscriptionOverlay overlay;
  overlay.show();
  overlay.add_chunk(0, "Привет, давайте обсудим релиз.");
  overlay.add_chunk(1, "Согласен, начнём с тестов.");
  overlay.set_tail("и потом проверим деплой", 1);
  overlay.flush();
  EXPECT_EQ(overlay.get_text(),
            "[Speaker 1]: Привет, давайте обсудим релиз.\n[Speaker 2]: Согласен, начнём с тестов и потом проверим "
            "деплой");
  const QImage shot = overlay.widget()->grab().toImage();
  EXPECT_EQ(shot.size(), QSize(600, 150));
  std::filesystem::create_directories(DELVANOOK_ARTIFACT_DIR);
  const std::string path = std::string(DELVANOOK_ARTIFACT_DIR) + "/overlay.png";
  ASSERT_TRUE(shot.save(QString::fromStdString(path)));
  // The first speaker's colour appears in the picture.
  bool found = false;
  // Both loops test `found`, so a later pixel cannot overwrite a match. The comparison is exact,
  // so blended edge pixels of the letters do not count.
  for (int y = 0; y < shot.height() && !found; ++y)
    for (int x = 0; x < shot.width() && !found; ++x) found = shot.pixelColor(x, y).rgb() == QColor("#4FC3F7").rgb();
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace delvanook
