// A window to paste into: one text field holding the keyboard focus. Its text is written to
// the file named on the command line whenever it changes and when the window closes.
// Usage: delvanook_paste_target <output file> [window title]
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>

#include <csignal>
#include <unistd.h>

namespace {

int quit_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto ignored = ::write(quit_pipe[1], &byte, 1);
}

void save(const QString& path, const QString& text) {
  QFile file(path + ".tmp");
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  file.write(text.toUtf8());
  file.close();
  QFile::remove(path);
  QFile::rename(path + ".tmp", path);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  const QString path = QString::fromLocal8Bit(argv[1]);
  if (::pipe(quit_pipe) != 0) return 1;
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  QSocketNotifier notifier(quit_pipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QApplication::quit);

  QWidget window;
  window.setWindowTitle(argc > 2 ? QString::fromUtf8(argv[2]) : QStringLiteral("DelvaNook paste target"));
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit(&window);
  QFont font = field->font();
  font.setPointSize(16);
  field->setFont(font);
  layout->addWidget(field);
  window.resize(700, 80);
  window.move(60, 200);
  QObject::connect(field, &QLineEdit::textChanged, [&](const QString& text) { save(path, text); });
  save(path, QString());
  window.show();
  window.activateWindow();
  field->setFocus();
  const int status = app.exec();
  save(path, field->text());
  return status;
}
