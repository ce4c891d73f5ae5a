/*
 * Bridges the program to Qt's file dialog, clipboard and URL opener. The dialog runs synchronously
 * and returns the choice, whereas the two post functions queue their work on the application
 * object's thread and return at once. All three need a live QApplication.
 */
#include "ui/desktop_files.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QStringList>
#include <QUrl>

namespace delvanook {

Result<std::optional<std::filesystem::path>> ask_open_file(
    const std::string& title, const std::vector<std::pair<std::string, std::string>>& types) {
  if (!qApp) return Status::error(ErrorKind::unavailable, "no GUI application");
  QStringList filters;
  // A pair ("Audio", "*.wav *.mp3") becomes "Audio (*.wav *.mp3)"; Qt expects such filters joined
  // by ";;".
  for (const auto& [label, patterns] : types)
    filters << QString::fromStdString(label + " (" + patterns + ")");
  const QString chosen = QFileDialog::getOpenFileName(nullptr, QString::fromStdString(title), QString(),
                                                      filters.join(";;"));
  // Cancelling is a successful result holding no path, distinct from the error above.
  if (chosen.isEmpty()) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(std::filesystem::path(chosen.toStdString()));
}

Status post_clipboard_text(const std::string& text) {
  if (!qApp) return Status::error(ErrorKind::unavailable, "no GUI application");
  const QString value = QString::fromStdString(text);
  // The lambda owns a copy of the string because it runs after this function has returned. Success
  // therefore means queued, not that the clipboard has changed.
  QMetaObject::invokeMethod(
      qApp, [value] { QGuiApplication::clipboard()->setText(value); }, Qt::QueuedConnection);
  return Status::success();
}

Status post_open_with_default_app(const std::filesystem::path& path) {
  if (!qApp) return Status::error(ErrorKind::unavailable, "no GUI application");
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path.string()));
  // The result of openUrl is dropped, so a failed launch does not reach the caller.
  QMetaObject::invokeMethod(
      qApp, [url] { QDesktopServices::openUrl(url); }, Qt::QueuedConnection);
  return Status::success();
}

}  // namespace delvanook
