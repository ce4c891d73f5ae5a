/*
 * Asks Yes/No questions in a Qt message box and opens the desktop's sound or autostart settings. A
 * question may come from any thread: it is shown on the GUI thread while the caller waits, and an
 * empty result means that no answer was given. Settings tools are looked up on the search path in
 * order of preference and started detached. The lookup and the launch go through two stored
 * functions, which a caller can replace through the second constructor.
 */
#include "platform/linux/qt_native_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QThread>

#include "common/logging.h"

namespace delvanook::linux_pack {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("platform.linux"); }

// A Yes/No box in which Esc and the close button answer nothing instead of "No" (the plain
// message box sends both to its No button).
class QuestionBox final : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->matches(QKeySequence::Cancel)) {
      // Calling QDialog directly closes the box without a clicked button, which show_question()
      // reports as no answer.
      QDialog::reject();
      return;
    }
    QMessageBox::keyPressEvent(event);
  }
  void closeEvent(QCloseEvent* event) override { QDialog::closeEvent(event); }
};

// Runs on the GUI thread; never throws (it may run inside a queued call).
std::optional<bool> show_question(const std::string& title, const std::string& message) noexcept {
  try {
    QuestionBox box(QMessageBox::Question, QString::fromStdString(title), QString::fromStdString(message));
    QPushButton* yes = box.addButton(QMessageBox::Yes);
    QPushButton* no = box.addButton(QMessageBox::No);
    // Enter therefore answers Yes.
    box.setDefaultButton(yes);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    // The clicked button is compared because it is null after Esc or closing the window; the third
    // outcome below depends on that.
    if (box.clickedButton() == yes) return true;
    if (box.clickedButton() == no) return false;
    return std::nullopt;
  } catch (const std::exception& e) {
    log()->warn("QtNativeDialog.ask_yes_no failed: {}", e.what());
  } catch (...) {
    log()->warn("QtNativeDialog.ask_yes_no failed with an unknown error");
  }
  return std::nullopt;
}

// The settings tools to try for each panel, first found wins.
std::vector<std::vector<std::string>> panel_commands(SettingsPanel panel) {
  switch (panel) {
    case SettingsPanel::MICROPHONE:
      return {{"pavucontrol", "--tab=4"}, {"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}};
    case SettingsPanel::AUTOSTART:
      return {{"gnome-session-properties"}, {"systemsettings", "kcm_autostart"}};
    case SettingsPanel::ACCESSIBILITY:
    case SettingsPanel::SCREEN_RECORDING:
      // An empty list means there is no matching panel here, and open_system_settings_panel() then
      // returns false.
      return {};
  }
  return {};
}

bool launch_detached(const std::vector<std::string>& argv) {
  QStringList args;
  // Element 0 is the program itself, so the arguments start at 1. argv must not be empty.
  for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  return QProcess::startDetached(QString::fromStdString(argv.front()), args);
}

std::string find_on_path(const std::string& program) {
  return QStandardPaths::findExecutable(QString::fromStdString(program)).toStdString();
}

}  // namespace

QtNativeDialog::QtNativeDialog() : QtNativeDialog(launch_detached, find_on_path) {}

QtNativeDialog::QtNativeDialog(ProgramLauncher launch, ProgramFinder find)
    : launch_(std::move(launch)), find_(std::move(find)) {}

std::optional<bool> QtNativeDialog::ask_yes_no(const std::string& title, const std::string& message) {
  // The cast also fails for a plain QCoreApplication, which cannot show widgets.
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) {
    log()->warn("QtNativeDialog.ask_yes_no: no QApplication; the question '{}' is not shown", title);
    return std::nullopt;
  }
  // A blocking queued call to the caller's own thread would deadlock, so the GUI thread shows the
  // box directly.
  if (QThread::currentThread() == app->thread()) return show_question(title, message);
  std::optional<bool> answer;
  // The lambda may capture locals by reference because the call returns only after it has run. The
  // GUI thread's event loop must be running, or the caller keeps waiting.
  const bool delivered = QMetaObject::invokeMethod(
      app, [&] { answer = show_question(title, message); }, Qt::BlockingQueuedConnection);
  if (!delivered) log()->warn("QtNativeDialog.ask_yes_no: the GUI thread did not take the question");
  return answer;
}

bool QtNativeDialog::open_system_settings_panel(SettingsPanel panel) {
  const auto commands = panel_commands(panel);
  if (commands.empty()) {
    log()->warn("QtNativeDialog: no Linux analog for '{}'", to_text(panel));
    return false;
  }
  // Each command is copied because its first element is replaced by the path found.
  for (auto argv : commands) {
    const std::string path = find_(argv.front());
    if (path.empty()) continue;
    argv.front() = path;
    if (launch_(argv)) return true;
    log()->warn("QtNativeDialog: could not start '{}'", path);
    // Only missing programs are skipped. If pavucontrol is found but does not start,
    // gnome-control-center is not tried.
    return false;
  }
  log()->warn("QtNativeDialog: no settings program for '{}' is installed", to_text(panel));
  return false;
}

}  // namespace delvanook::linux_pack
