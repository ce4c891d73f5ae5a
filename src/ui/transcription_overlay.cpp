/*
 * Shows live dictation text in a small frameless window and lets any thread drive it. A public
 * call wraps its work in a lambda and queues it; a drain on the GUI thread runs the lambdas in
 * order against the model, then redraws the text, colour and label. The window is built by the
 * first command that needs it and may exist while hidden. Only the queue, the last rendered text
 * and the visible flag are shared between threads, under two mutexes and an atomic; the rest
 * belongs to the GUI thread.
 */
#include "ui/transcription_overlay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <QApplication>
#include <QEnterEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QThread>
#include <QVBoxLayout>

#include "common/logging.h"
#include "ui/overlay_model.h"

namespace delvanook {

namespace {

// show() multiplies these: 20 polls of 10 ms bound its wait on a worker thread.
constexpr auto SHOW_POLL = std::chrono::milliseconds(10);
constexpr int SHOW_POLLS = 20;
const char* FONT_FAMILY = "Segoe UI";

// Returns false when no application object exists, so show() then takes the polling path instead
// of draining on the caller's thread.
bool on_gui_thread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The text used by apply_status when the caller passes an empty status. The final return covers a
// value outside the enumerators.
std::string default_label(OverlayState state) {
  switch (state) {
    case OverlayState::RECORDING: return "Recording...";
    case OverlayState::PROCESSING: return "Transcribing...";
    case OverlayState::DONE: return "Done";
  }
  return "";
}

// An 8-pixel circle centred in a 12-pixel widget. set_color only schedules a repaint, so several
// changes within one batch can be painted once.
class StatusDot final : public QWidget {
 public:
  explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(12, 12); }
  void set_color(const QColor& color) {
    color_ = color;
    update();
  }
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(QRectF(2, 2, 8, 8));
  }

 private:
  QColor color_;
};

class CloseMark final : public QLabel {
 public:
  CloseMark(QWidget* parent, std::function<void()> on_click)
      : QLabel(QString::fromUtf8("×"), parent), on_click_(std::move(on_click)) {
    QFont font(FONT_FAMILY, 14);
    font.setBold(true);
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    set_hover(false);
  }

 protected:
  void enterEvent(QEnterEvent*) override { set_hover(true); }
  void leaveEvent(QEvent*) override { set_hover(false); }
  // The press is accepted here and does not reach the window, so clicking the mark never starts a
  // drag. on_click_ is called without a check and must not be empty.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) on_click_();
  }

 private:
  void set_hover(bool hover) { setStyleSheet(hover ? "color: #fff;" : "color: #666;"); }
  std::function<void()> on_click_;
};

// The frameless window. Dragging on the frame or the status row moves it; Escape closes it.
class OverlayWindow final : public QWidget {
 public:
  OverlayWindow(const OverlayStyle& style, std::function<void()> on_close) : on_close_(std::move(on_close)) {
    setWindowTitle("DelvaNook");
    // The tool, no-focus and show-without-activating settings work together: the window stays
    // above others, yet showing it leaves typing in the application being dictated into.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                   Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setWindowOpacity(style.opacity);
    setFixedSize(style.width, style.height);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(this);
    frame->setObjectName("overlayFrame");
    // The object-name selector limits the border to this frame; a bare rule would also be
    // inherited by the child widgets.
    frame->setStyleSheet(qs("#overlayFrame { background: " + style.background +
                            "; border: 2px solid #444; padding: 2px; }"));
    outer->addWidget(frame);

    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(2, 2, 2, 2);
    column->setSpacing(0);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(10, 8, 10, 4);
    row->setSpacing(6);
    dot = new StatusDot(frame);
    label = new QLabel(frame);
    label->setFont(QFont(FONT_FAMILY, 10));
    label->setStyleSheet("color: #888; background: transparent; border: none;");
    auto* close = new CloseMark(frame, [this] { on_close_(); });
    close->setStyleSheet(close->styleSheet() + " background: transparent; border: none;");
    row->addWidget(dot);
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(close);
    column->addLayout(row);

    auto* text_box = new QVBoxLayout();
    text_box->setContentsMargins(10, 4, 10, 10);
    text = new QTextEdit(frame);
    text->setReadOnly(true);
    text->setFocusPolicy(Qt::NoFocus);
    text->setTextInteractionFlags(Qt::NoTextInteraction);
    text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text->setFrameStyle(QFrame::NoFrame);
    text->document()->setDocumentMargin(5);
    text->setFont(QFont(FONT_FAMILY, style.font_size));
    text->setStyleSheet(qs("QTextEdit { background: " + style.background + "; color: " + style.text_color +
                           "; border: none; }"));
    // With the bar hidden the user has no scroll handle; render() moves the view to the newest
    // text itself.
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_box->addWidget(text);
    column->addLayout(text_box, 1);
  }

  StatusDot* dot = nullptr;
  QLabel* label = nullptr;
  QTextEdit* text = nullptr;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    // Remembers where inside the window the press landed, so the window keeps that point under the
    // cursor. With the window at (100, 200) and a press at (130, 210) the offset is (30, 10);
    // moving to (180, 260) puts the window at (150, 250).
    drag_offset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    dragging_ = true;
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (dragging_ && (event->buttons() & Qt::LeftButton)) move(event->globalPosition().toPoint() - drag_offset_);
  }
  void mouseReleaseEvent(QMouseEvent*) override { dragging_ = false; }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape)
      on_close_();
    else
      QWidget::keyPressEvent(event);
  }

 private:
  std::function<void()> on_close_;
  QPoint drag_offset_;
  bool dragging_ = false;
};

}  // namespace

struct TranscriptionOverlay::Impl {
  using Command = std::function<void(Impl&)>;

  OverlayStyle style;
  std::shared_ptr<spdlog::logger> log = get_logger("overlay");
  // Receiver of the queued drain calls. It must live on the GUI thread, since Qt runs the call on
  // its receiver's thread, and destroying it discards calls still pending, so none reaches a
  // deleted Impl.
  QObject context;

  std::mutex queue_mutex;
  std::deque<Command> queue;
  // True while a drain is posted and has not yet taken the queue; it keeps a burst of commands
  // down to one posted event.
  bool drain_scheduled = false;

  mutable std::mutex text_mutex;
  std::string last_text;
  // Atomic so that show() can poll it and is_visible() can read it without taking a lock.
  std::atomic<bool> visible = false;

  // Main thread only.
  OverlayWindow* window = nullptr;
  OverlayTurnModel model;
  std::function<void()> on_close;
  OverlayState state = OverlayState::RECORDING;

  explicit Impl(OverlayStyle s) : style(std::move(s)) {}
  ~Impl() { delete window; }

  // Callable from any thread. If three commands arrive before the GUI thread gets to run, the
  // first posts the drain and the other two only join the queue.
  void enqueue(Command command) {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(command));
    if (drain_scheduled) return;
    drain_scheduled = true;
    QMetaObject::invokeMethod(&context, [this] { drain(); }, Qt::QueuedConnection);
  }

  // Takes the whole queue under the lock and runs it unlocked, so a command or the close callback
  // may enqueue more without deadlocking. The flag is cleared in the same locked section; a
  // command added later therefore posts its own drain. After flush() the drain already posted
  // finds an empty queue and does nothing.
  void drain() {
    std::deque<Command> batch;
    {
      std::lock_guard lock(queue_mutex);
      batch.swap(queue);
      drain_scheduled = false;
    }
    for (auto& command : batch) {
      try {
        command(*this);
      } catch (const std::exception& e) {
        log->error("Overlay error: {}", e.what());
        // A failed command drops the window, but the rest of the batch still runs. The next
        // command that renders or sets a status builds a new window, which stays hidden until
        // show().
        destroy_window();
      }
    }
  }

  OverlayWindow& ensure_window() {
    if (!window) {
      window = new OverlayWindow(style, [this] { close_by_user(); });
      // The window pointer is set before this call because apply_status calls ensure_window again;
      // the nested call then finds the window and returns at once.
      apply_status(OverlayState::RECORDING, "");
    }
    return *window;
  }

  void destroy_window() {
    visible = false;
    delete window;
    window = nullptr;
  }

  // Runs for the close mark and for Escape. The callback comes first, and an exception from it is
  // only logged, so the window is hidden either way. The pointer is tested afterwards because the
  // callback may have caused the window to be destroyed.
  void close_by_user() {
    if (on_close) {
      try {
        on_close();
      } catch (const std::exception& e) {
        log->warn("overlay close callback failed: {}", e.what());
      }
    }
    if (window) window->hide();
    visible = false;
  }

  QColor state_color(OverlayState s) const {
    switch (s) {
      case OverlayState::RECORDING: return QColor(qs(style.recording_color));
      case OverlayState::PROCESSING: return QColor(qs(style.processing_color));
      case OverlayState::DONE: return QColor(qs(style.done_color));
    }
    return QColor(qs(style.recording_color));
  }

  void apply_status(OverlayState s, const std::string& text) {
    state = s;
    auto& w = ensure_window();
    w.dot->set_color(state_color(s));
    w.label->setText(qs(text.empty() ? default_label(s) : text));
  }

  // Uses the full primary screen, not the area left free by a taskbar. On a 1920x1080 screen at
  // the origin, a 600x150 window gets x = 660 and y = 830 for "bottom", 50 for "top" and 465
  // otherwise. With no screen the window stays where it is.
  void place() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->geometry();
    const int x = area.x() + (area.width() - style.width) / 2;
    int y = area.y() + (area.height() - style.height) / 2;
    if (style.position == "bottom") y = area.y() + area.height() - style.height - 100;
    if (style.position == "top") y = area.y() + 50;
    window->move(x, y);
  }

  void render() {
    auto& w = ensure_window();
    const std::string text = model.render();
    const auto lines = display_lines(text);
    // One line with a speaker switches the entire text to HTML; otherwise plain text is enough and
    // needs no escaping.
    const bool any_speaker =
        std::any_of(lines.begin(), lines.end(), [](const DisplayLine& line) { return line.speaker.has_value(); });
    if (!any_speaker) {
      w.text->setPlainText(qs(text));
    } else {
      QString html;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) html += "<br>";
        const auto& line = lines[i];
        if (line.speaker) {
          const QString color = qs(std::string(speaker_color(*line.speaker)));
          // Label and text are escaped because dictated characters such as < or & would otherwise
          // be read as markup.
          html += "<span style=\"color:" + color + "\"><b>" + qs(line.label).toHtmlEscaped() + "</b>" +
                  qs(line.text).toHtmlEscaped() + "</span>";
        } else {
          html += qs(line.text).toHtmlEscaped();
        }
      }
      w.text->setHtml(html);
    }
    w.text->verticalScrollBar()->setValue(w.text->verticalScrollBar()->maximum());
    std::lock_guard lock(text_mutex);
    // Stored only after the widget is updated, so get_text() reports what was last rendered and
    // not commands still waiting in the queue.
    last_text = text;
  }
};

TranscriptionOverlay::TranscriptionOverlay(OverlayStyle style) : impl_(std::make_shared<Impl>(std::move(style))) {}

TranscriptionOverlay::~TranscriptionOverlay() = default;

// Starts a fresh session: text and status set by earlier commands are reset, and an empty on_close
// replaces the previous callback. Content for the new session must therefore be queued after
// show().
void TranscriptionOverlay::show(std::function<void()> on_close) {
  impl_->enqueue([on_close = std::move(on_close)](Impl& d) {
    d.on_close = on_close;
    d.model.clear();
    d.render();
    d.apply_status(OverlayState::RECORDING, "");
    d.place();
    d.window->show();
    d.window->raise();
    d.visible = true;
  });
  // Waiting here on the GUI thread would block the very drain being waited for, so the queue is
  // applied directly.
  if (on_gui_thread()) {
    flush();
    return;
  }
  for (int i = 0; i < SHOW_POLLS && !impl_->visible; ++i) std::this_thread::sleep_for(SHOW_POLL);
}

// Keeps the window and the model, so later text commands go on updating the hidden window.
void TranscriptionOverlay::hide() {
  impl_->enqueue([](Impl& d) {
    if (d.window) d.window->hide();
    d.visible = false;
  });
}

void TranscriptionOverlay::set_text(const std::string& text) {
  impl_->enqueue([text](Impl& d) {
    d.model.set_text(text);
    d.render();
  });
}

void TranscriptionOverlay::clear() {
  impl_->enqueue([](Impl& d) {
    d.model.clear();
    d.render();
  });
}

void TranscriptionOverlay::add_chunk(std::optional<int> speaker, const std::string& text) {
  impl_->enqueue([speaker, text](Impl& d) {
    d.model.add_chunk(speaker, text);
    d.render();
  });
}

void TranscriptionOverlay::set_committed_lines(const std::vector<std::string>& lines) {
  impl_->enqueue([lines](Impl& d) {
    d.model.set_committed_lines(lines);
    d.render();
  });
}

void TranscriptionOverlay::set_tail(const std::string& text, std::optional<int> speaker_hint) {
  impl_->enqueue([text, speaker_hint](Impl& d) {
    d.model.set_tail(text, speaker_hint);
    d.render();
  });
}

void TranscriptionOverlay::set_state(OverlayState state, const std::string& status_text) {
  impl_->enqueue([state, status_text](Impl& d) { d.apply_status(state, status_text); });
}

std::string TranscriptionOverlay::get_text() const {
  std::lock_guard lock(impl_->text_mutex);
  return impl_->last_text;
}

bool TranscriptionOverlay::is_visible() const { return impl_->visible; }

// Also queued, so commands issued earlier are applied first. The model and the last text survive
// it.
void TranscriptionOverlay::shutdown() {
  impl_->enqueue([](Impl& d) { d.destroy_window(); });
}

void TranscriptionOverlay::flush() { impl_->drain(); }

std::string TranscriptionOverlay::status_label() const {
  return impl_->window ? impl_->window->label->text().toStdString() : "";
}

std::string TranscriptionOverlay::status_color() const {
  return impl_->window ? impl_->window->dot->color().name().toStdString() : "";
}

// Null before a command has created the window and after it is destroyed. The overlay keeps
// ownership, so the pointer must not be deleted or held across commands.
QWidget* TranscriptionOverlay::widget() const { return impl_->window; }

}  // namespace delvanook
