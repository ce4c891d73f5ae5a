// The settings window's widgets: one window at a time, edits through the real controls reach
// the saved record, Cancel saves nothing, and every page drawn at both sizes for a look.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include "support/temp_dir.h"
#include "ui/settings/settings_window.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

// Runs the real window against a config file in a temporary directory. request() wires the
// callbacks to the fixture's own fields, so a window must be gone before the fixture is.
class SettingsWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "config.json";
    Config start;
    start.crash_reports_enabled = false;
    ASSERT_TRUE(start.save(path_));
  }
  // open_settings() returns a window that is already open, so one left over would serve the next
  // test with callbacks into a destroyed fixture. The explicit DeferredDelete pass is needed
  // because processEvents() alone does not carry out deleteLater().
  void TearDown() override {
    if (QWidget* w = current_settings_window()) w->close();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Reads the record from the file on each call, so a window opened later in a test starts from
  // what is on disk by then.
  SettingsWindowRequest request() {
    SettingsWindowRequest r;
    r.record = Config::load(path_);
    r.environment.gpu_kind = "cuda";
    r.environment.is_cuda_build = true;
    r.environment.has_diarization = true;
    r.environment.config_dir = dir_.path();
    r.environment.config_path = path_;
    r.callbacks.input_devices = [] {
      return std::vector<SettingsInputDevice>{{0, "Built-in Audio Analog Stereo"}, {3, "USB PnP Sound Device"}};
    };
    r.callbacks.output_devices = [] {
      return std::vector<SettingsOutputDevice>{{"alsa_output.pci", "Built-in Audio Analog Stereo", false, true},
                                               {"bluez.headset", "WH-1000XM4 Headphones", true, false}};
    };
    r.callbacks.version = [] { return std::string("1.4.0"); };
    r.callbacks.save = [this](const std::vector<std::string>& changes) { saved_.push_back(changes); };
    // Writes the whole record and ignores the change names. That is enough here, since nothing
    // else changes the file while a window is open.
    r.commit = [this](const Config& record, const std::vector<std::string>&) { return record.save(path_); };
    r.on_closed = [this] { ++closed_; };
    return r;
  }

  template <typename T>
  T* find(const char* name) {
    // Gives null both without a window and without a child of that name and type, so tests assert
    // on the result before using it where a missing widget is possible.
    QWidget* w = current_settings_window();
    return w ? w->findChild<T*>(name) : nullptr;
  }

  test::TempDir dir_;
  fs::path path_;
  std::vector<std::vector<std::string>> saved_;
  int closed_ = 0;
};

TEST_F(SettingsWindowTest, SecondOpenRaisesTheOpenWindow) {
  QWidget* first = open_settings(nullptr, request());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->windowTitle().toStdString(), "DelvaNook — Настройки");
  EXPECT_EQ(first->size(), QSize(820, 640));
  EXPECT_EQ(first->minimumSize(), QSize(760, 580));
  // The second request is dropped and the same pointer comes back, so its record and callbacks
  // have no effect.
  EXPECT_EQ(open_settings(nullptr, request()), first);
  // The visible page's button is the disabled one.
  EXPECT_FALSE(find<QPushButton>("tab_0")->isEnabled());
  ASSERT_TRUE(show_settings_page(3));
  EXPECT_TRUE(find<QPushButton>("tab_0")->isEnabled());
  EXPECT_FALSE(find<QPushButton>("tab_3")->isEnabled());
}

TEST_F(SettingsWindowTest, EditThroughControlsThenSaveWritesAndHandsOverTheChanges) {
  open_settings(nullptr, request());
  auto* hotkey = find<QComboBox>("hotkey");
  auto* mic = find<QComboBox>("audio_device");
  auto* notifications = find<QCheckBox>("notifications");
  ASSERT_TRUE(hotkey && mic && notifications);
  // Entry 0 is the default device, so the two input devices follow at 1 and 2. Position 2
  // therefore holds device index 3.
  EXPECT_EQ(mic->itemText(2).toStdString(), "3: USB PnP Sound Device");
  hotkey->setCurrentIndex(1);
  // setCurrentIndex() does not emit activated(), which Qt sends only for a user's choice. The test
  // emits it by hand to play the user.
  emit hotkey->activated(1);  // "Ctrl + Space"
  mic->setCurrentIndex(2);
  emit mic->activated(2);
  notifications->setChecked(false);
  find<QPushButton>("save")->click();
  // Lets the closed window really be deleted before the checks on current_settings_window() and
  // the counter.
  QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(current_settings_window(), nullptr);
  EXPECT_EQ(closed_, 1);
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_THAT(saved_[0], testing::ElementsAre("audio_device", "hotkey", "notifications"));
  const Config on_disk = Config::load(path_);
  EXPECT_EQ(on_disk.hotkey, "ctrl+space");
  EXPECT_EQ(on_disk.audio_device(), 3);
  EXPECT_FALSE(on_disk.notifications);
}

// Both ways out are tried with a pending hotkey edit, so there is something that could wrongly be
// saved. Each must still report the close, hence the count of 2.
TEST_F(SettingsWindowTest, CancelAndTheFrameSaveNothing) {
  const std::string before = test::read_text(path_);
  for (const char* how : {"cancel", "frame"}) {
    open_settings(nullptr, request());
    auto* hotkey = find<QComboBox>("hotkey");
    ASSERT_NE(hotkey, nullptr);
    hotkey->setCurrentIndex(2);
    emit hotkey->activated(2);
    if (std::string(how) == "cancel") find<QPushButton>("cancel")->click();
    else current_settings_window()->close();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(current_settings_window(), nullptr) << how;
  }
  EXPECT_EQ(test::read_text(path_), before);
  EXPECT_THAT(saved_, testing::IsEmpty());
  EXPECT_EQ(closed_, 2);
}

// The update page as the running updater drives it: an offered version, then a staged one.
TEST_F(SettingsWindowTest, UpdatePageFollowsTheUpdater) {
  const fs::path out = fs::path(DELVANOOK_ARTIFACT_DIR) / "settings";
  fs::create_directories(out);
  struct Case {
    const char* name;
    const char* status;
    bool downloadable;
    bool ready;
  };
  // The callbacks hold `c` by reference, so each window has to be gone before its loop pass ends.
  for (const Case c : {Case{"offered", "Доступна версия 2.2.0", true, false},
                       Case{"ready", "Версия 2.2.0 готова. Нажмите «Перезапустить и обновить».", false, true}}) {
    SCOPED_TRACE(c.name);
    SettingsWindowRequest r = request();
    r.callbacks.check_for_updates = [] {};
    r.callbacks.update_status = [&c] { return std::string(c.status); };
    r.callbacks.update_downloadable = [&c] { return c.downloadable; };
    r.callbacks.update_ready = [&c] { return c.ready; };
    r.callbacks.download_update = [] {};
    r.callbacks.apply_update = [] {};
    QWidget* window = open_settings(nullptr, std::move(r));
    // Page numbers start at 0, so this is the eighth page.
    ASSERT_TRUE(show_settings_page(7));  // "Обновления"
    QApplication::processEvents();
    auto* download = find<QPushButton>("download_update");
    auto* apply = find<QPushButton>("apply_update");
    ASSERT_TRUE(download && apply);
    // isVisibleTo() asks whether the button would show within the window, whatever the state of
    // the window itself. Exactly one of the two buttons is expected in each case.
    EXPECT_EQ(download->isVisibleTo(window), c.downloadable);
    EXPECT_EQ(apply->isVisibleTo(window), c.ready);
    EXPECT_TRUE(window->grab().save(QString::fromStdString((out / (std::string("updates_") + c.name + ".png")).string())));
    window->close();
    // Without this the next pass would get the old window back, still showing the first case.
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Every page at the default and the minimum size, for a look at clipping and overlaps.
TEST_F(SettingsWindowTest, ScreenshotsOfEveryPage) {
  const fs::path out = fs::path(DELVANOOK_ARTIFACT_DIR) / "settings";
  fs::create_directories(out);
  QWidget* window = open_settings(nullptr, request());
  for (const QSize size : {QSize(820, 640), QSize(760, 580)}) {
    window->resize(size);
    for (int page = 0; page < 9; ++page) {
      ASSERT_TRUE(show_settings_page(page));
      // Lets the page switch and the new size take effect in the layout before the picture is
      // taken.
      QApplication::processEvents();
      const QPixmap shot = window->grab();
      // A pixmap's size is in device pixels, so this holds at a scale factor of 1. A minimum size
      // larger than the requested one would also show up here.
      EXPECT_EQ(shot.size(), size);
      // File names count pages from 1: page 0 at the default size becomes page1_820x640.png.
      const fs::path file = out / ("page" + std::to_string(page + 1) + "_" + std::to_string(size.width()) + "x" +
                                   std::to_string(size.height()) + ".png");
      EXPECT_TRUE(shot.save(QString::fromStdString(file.string())));
    }
  }
}

}  // namespace
}  // namespace delvanook
