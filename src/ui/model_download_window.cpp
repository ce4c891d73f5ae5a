/*
 * Shows a small window while a download runs elsewhere and holds the caller in a local event loop
 * meanwhile. Status, progress, finish and cancel requests are queued through Impl::post, so they
 * touch the widgets on the main thread. Both finish and cancel lead to Impl::end, which closes the
 * window and quits the loop that run() is executing. When the end was handled before run(), the
 * ended flag makes run() return without showing anything.
 */
#include "ui/model_download_window.h"

#include <cstdio>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "common/logging.h"

namespace delvanook {

namespace {

constexpr int WIDTH = 450;
constexpr int HEIGHT = 180;
constexpr int PADDING = 20;
constexpr int BAR_LENGTH = 400;
constexpr int CLOSE_DELAY_MS = 100;
constexpr const char* NOTE_COLOR = "#808080";

std::string mib(std::uint64_t bytes) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buffer;
}

// Refuses the window manager's close request until the download has ended.
class DownloadWidget final : public QWidget {
 public:
  // CustomizeWindowHint switches off the default title bar buttons, and WindowTitleHint brings
  // back the title alone, so there is no close button.
  DownloadWidget()
      : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {}
  bool may_close = false;

 protected:
  // A close can still come from the keyboard or the window manager. close() passes through here
  // too, so may_close has to be set before the code calls it.
  void closeEvent(QCloseEvent* event) override {
    if (may_close)
      event->accept();
    else
      event->ignore();
  }
};

QLabel* make_label(const char* text, int point_size, bool bold, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  QFont font = label->font();
  font.setPointSize(point_size);
  font.setBold(bold);
  label->setFont(font);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

std::string download_progress_text(const DownloadProgress& progress) {
  if (progress.file_size) return progress.file + ": " + mib(progress.file_bytes) + " of " + mib(*progress.file_size) + " MiB";
  return progress.file + ": " + mib(progress.file_bytes) + " MiB";
}

struct ModelDownloadWindow::Impl {
  std::unique_ptr<DownloadWidget> window;
  QLabel* status = nullptr;
  QProgressBar* bar = nullptr;
  // Points at the QEventLoop on run()'s stack and is null outside run(), so end() tests it before
  // quitting.
  QEventLoop* loop = nullptr;
  bool ended = false;
  std::string progress_text;

  // Queues `fn` to the main thread; dropped when the window is gone by then.
  template <typename Fn>
  void post(Fn fn) {
    // The window is the context object: Qt runs the call on its thread and discards it if the
    // window is destroyed first, so queued functions can hold a raw Impl pointer.
    QMetaObject::invokeMethod(
        window.get(),
        [fn = std::move(fn)] {
          // Qt does not support exceptions that leave an event handler, so a failed update is
          // logged and the loop goes on.
          try {
            fn();
          } catch (const std::exception& e) {
            get_logger("ui")->error("download window update failed: {}", e.what());
          }
        },
        Qt::QueuedConnection);
  }

  void end() {
    // A cancel during the finish delay ends the window first, and the timer then calls this a
    // second time.
    if (ended) return;
    ended = true;
    window->may_close = true;
    window->close();
    if (loop) loop->quit();
  }
};

ModelDownloadWindow::ModelDownloadWindow() : impl_(std::make_shared<Impl>()) {
  impl_->window = std::make_unique<DownloadWidget>();
  QWidget* w = impl_->window.get();
  w->setWindowTitle(QString::fromUtf8(DOWNLOAD_WINDOW_TITLE));
  w->setFixedSize(WIDTH, HEIGHT);

  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(PADDING, PADDING, PADDING, PADDING);
  auto* heading = make_label(DOWNLOAD_WINDOW_HEADING, 12, true, w);
  heading->setObjectName("heading");
  impl_->status = make_label(DOWNLOAD_WINDOW_PREPARING, 9, false, w);
  impl_->status->setObjectName("status");
  impl_->bar = new QProgressBar(w);
  impl_->bar->setObjectName("bar");
  impl_->bar->setRange(0, 0);  // busy animation
  impl_->bar->setTextVisible(false);
  impl_->bar->setFixedWidth(BAR_LENGTH);
  auto* note = make_label(DOWNLOAD_WINDOW_NOTE, 8, false, w);
  note->setObjectName("note");
  QPalette palette = note->palette();
  palette.setColor(QPalette::WindowText, QColor(NOTE_COLOR));
  note->setPalette(palette);

  layout->addWidget(heading);
  layout->addWidget(impl_->status);
  layout->addWidget(impl_->bar, 0, Qt::AlignHCenter);
  layout->addWidget(note);
}

ModelDownloadWindow::~ModelDownloadWindow() = default;

void ModelDownloadWindow::set_status(const std::string& text) {
  Impl* impl = impl_.get();
  impl->post([impl, text] { impl->status->setText(QString::fromStdString(text)); });
}

void ModelDownloadWindow::set_progress(const DownloadProgress& progress) {
  Impl* impl = impl_.get();
  impl->post([impl, text = download_progress_text(progress)] {
    impl->progress_text = text;
    impl->bar->setToolTip(QString::fromStdString(text));
  });
}

void ModelDownloadWindow::finish() {
  Impl* impl = impl_.get();
  impl->post([impl] {
    // A range of 0 to 0 is what makes the bar busy. With 0 to 1 and value 1 it is full and still,
    // and is_busy() turns false.
    impl->bar->setRange(0, 1);
    impl->bar->setValue(1);
    QTimer::singleShot(CLOSE_DELAY_MS, impl->window.get(), [impl] { impl->end(); });
  });
}

void ModelDownloadWindow::cancel() {
  Impl* impl = impl_.get();
  impl->post([impl] { impl->end(); });
}

void ModelDownloadWindow::run() {
  Impl* impl = impl_.get();
  if (impl->ended) return;
  QWidget* w = impl->window.get();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // On a 1920 x 1040 area at 0,0 this gives x = (1920 - 450) / 2 = 735 and y = (1040 - 180) / 2
    // = 430.
    w->move(area.x() + (area.width() - WIDTH) / 2, area.y() + (area.height() - HEIGHT) / 2);
  }
  w->show();
  QEventLoop loop;
  impl->loop = &loop;
  loop.exec();
  // The QEventLoop dies with this function, so a late end() must not find its address.
  impl->loop = nullptr;
  // The loop may also end because the application is quitting.
  impl->window->may_close = true;
  w->close();
}

QWidget* ModelDownloadWindow::widget() const { return impl_->window.get(); }

std::string ModelDownloadWindow::status_text() const { return impl_->status->text().toStdString(); }

std::string ModelDownloadWindow::progress_text() const { return impl_->progress_text; }

bool ModelDownloadWindow::is_busy() const { return impl_->bar->maximum() == 0; }

std::unique_ptr<DownloadPresenter> ModelDownloadWindow::create_if_possible() {
#ifdef __APPLE__
  return nullptr;  // macOS fetches first-launch models without a window
#else
  const auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  // The cast gives null for a plain QCoreApplication, under which widgets cannot be created.
  if (!app || QThread::currentThread() != app->thread()) return nullptr;
  return std::make_unique<ModelDownloadWindow>();
#endif
}

}  // namespace delvanook
