/*
 * Builds a modal settings dialog from the page list of a SettingsModel and passes what the user
 * changes back to that model. A choice, tick, slider move or folder goes through set_value, and a
 * refused value is reported in a message box. Save and Reset hand the stored commit callback to
 * the model, whose outcome says whether the dialog closes. A half-second timer keeps the update
 * controls in step with the model. The dialog deletes itself on closing, and one shared QPointer
 * lets the free functions at the end find it while it exists.
 */
#include "ui/settings/settings_window.h"

#include <cmath>
#include <exception>
#include <map>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "common/logging.h"

namespace delvanook {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("settings"); }

QString q(const std::string& text) { return QString::fromStdString(text); }

// Label columns are 22 'n' widths wide and slider values about 8 average characters. QSlider holds
// integers only, so a fractional setting is stored in hundredths: 0.25 sits at position 25.
constexpr int LABEL_CHARS = 22;
constexpr int VALUE_CHARS = 8;
constexpr int SLIDER_STEPS_PER_UNIT = 100;

class SettingsDialog final : public QDialog {
 public:
  // The order of the body matters: build() creates the stack, the buttons and the lookup maps that
  // show_page and refresh_update_area then use. The first refresh is made directly, so the update
  // controls are right at once and not only after the first timer tick.
  SettingsDialog(QWidget* parent, SettingsWindowRequest request)
      : QDialog(parent, Qt::Window),
        model_(std::move(request.record), std::move(request.environment), std::move(request.callbacks)),
        commit_(std::move(request.commit)),
        on_closed_(std::move(request.on_closed)) {
    // Closing destroys the object, so the dialog must be created with new and a plain pointer to
    // it must not be kept past the close.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromUtf8(settings_text::WINDOW_TITLE));
    setWindowModality(Qt::ApplicationModal);
    setMinimumSize(760, 580);
    resize(820, 640);
    build();
    show_page(0);
    refresh_update_area();
    update_timer_ = new QTimer(this);
    QObject::connect(update_timer_, &QTimer::timeout, this, [this] { refresh_update_area(); });
    update_timer_->start(500);
  }

  // Runs on_closed_ here so that each way of closing reaches it once. A destructor must not let an
  // exception out, or the program terminates, hence the catch. The members are still alive at this
  // point, and the shared QPointer is not yet cleared, because the base class destructors do that
  // later.
  ~SettingsDialog() override {
    if (on_closed_) {
      try {
        on_closed_();
      } catch (const std::exception& e) {
        logger()->warn("settings: close notification failed: {}", e.what());
      }
    }
  }

  SettingsModel& model() { return model_; }

  // An index outside the stack is ignored. The button of the current page is disabled, which both
  // marks it and makes a second click on it impossible.
  void show_page(int index) {
    if (index < 0 || index >= stack_->count()) return;
    stack_->setCurrentIndex(index);
    for (int i = 0; i < static_cast<int>(tab_buttons_.size()); ++i) tab_buttons_[i]->setEnabled(i != index);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // The frame's close button is Cancel: nothing is saved.
    event->accept();
  }

 private:
  // The running index ties three things together: the position in the page list, the tab button
  // and the page in the stack. They must be added in the same order.
  void build() {
    auto* outer = new QVBoxLayout(this);
    auto* tabs = new QGridLayout();
    tabs->setSpacing(4);
    stack_ = new QStackedWidget(this);
    int index = 0;
    for (const auto& page : model_.pages()) {
      auto* b = new QPushButton(q(page.title), this);
      b->setObjectName(QString("tab_%1").arg(index));
      // Five buttons fit in a row, so the page with index 7 gets row 1, column 2.
      const int row = index / 5;
      const int column = index % 5;
      tabs->addWidget(b, row, column);
      // The index is captured by value, since the loop goes on changing the variable and it is
      // gone when the click comes.
      QObject::connect(b, &QPushButton::clicked, this, [this, index] { show_page(index); });
      tab_buttons_.push_back(b);
      stack_->addWidget(build_page(page));
      ++index;
    }
    outer->addLayout(tabs);
    outer->addWidget(stack_, 1);

    auto* bar = new QHBoxLayout();
    // Buttons appear from left to right in the order of these calls. The helper captures the local
    // bar by reference, which is fine only because it is used within build(). The slots themselves
    // capture nothing but this.
    auto add = [&](const char* text, const char* name, auto slot) {
      auto* b = new QPushButton(QString::fromUtf8(text), this);
      b->setObjectName(name);
      QObject::connect(b, &QPushButton::clicked, this, slot);
      bar->addWidget(b);
      return b;
    };
    add("Сбросить к умолчаниям", "reset", [this] { on_reset(); });
    add("Открыть config.json", "open_config", [this] { open_file(model_.environment().config_path); });
    add("Открыть папку логов", "open_logs", [this] { open_folder(model_.environment().config_dir / "logs"); });
    bar->addStretch(1);
    auto* save = add("Сохранить", "save", [this] { on_save(); });
    // Enter presses Save unless another button that can act as default has the focus.
    save->setDefault(true);
    add("Отмена", "cancel", [this] { close(); });
    outer->addLayout(bar);
  }

  // A section with a title gets its own group box, which becomes the parent of its controls, while
  // one without a title puts its rows straight into the page layout. The scroll area has no parent
  // yet and is owned by the stack once build() adds it.
  QWidget* build_page(const SettingsPage& page) {
    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget();
    auto* layout = new QVBoxLayout(body);
    for (const auto& section : page.sections) {
      QWidget* holder = body;
      QVBoxLayout* rows = layout;
      if (!section.title.empty()) {
        auto* box = new QGroupBox(q(section.title), body);
        rows = new QVBoxLayout(box);
        layout->addWidget(box);
        holder = box;
      }
      for (const auto& c : section.controls) add_control(holder, rows, c);
    }
    // The stretch takes up the spare height, so a short page keeps its rows at the top.
    layout->addStretch(1);
    scroll->setWidget(body);
    return scroll;
  }

  // The same fixed width for each label makes the controls beside them line up, and a longer text
  // wraps instead of pushing its control aside.
  QLabel* row_label(QWidget* parent, const std::string& text) {
    auto* label = new QLabel(q(text), parent);
    label->setFixedWidth(label->fontMetrics().horizontalAdvance(QString(LABEL_CHARS, QChar('n'))));
    label->setWordWrap(true);
    return label;
  }

  QLabel* grey(QWidget* parent, const std::string& text, const char* color = "#666") {
    auto* label = new QLabel(q(text), parent);
    label->setWordWrap(true);
    label->setStyleSheet(QString("color: %1;").arg(color));
    return label;
  }

  void refuse(const Status& status) {
    QMessageBox::warning(this, QString::fromUtf8("Недопустимое значение"), q(status.message()));
  }

  // Turns one control description into widgets. Initial values are set before the signals are
  // connected, so filling a page does not write back to the model. The handlers keep their own
  // copies of the field name or id, because they run long after the reference c has gone.
  void add_control(QWidget* parent, QVBoxLayout* rows, const SettingsControl& c) {
    switch (c.kind) {
      case ControlKind::dropdown: {
        auto* row = new QHBoxLayout();
        row->addWidget(row_label(parent, c.label));
        auto* combo = new QComboBox(parent);
        combo->setObjectName(q(c.field));
        for (const auto& o : c.options) combo->addItem(q(o.label));
        combo->setCurrentIndex(static_cast<int>(model_.shown_option(c.field)));
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(20);
        row->addWidget(combo, 1);
        rows->addLayout(row);
        QLabel* description = nullptr;
        if (c.with_descriptions) {
          description = grey(parent, model_.description(c.field));
          rows->addWidget(description);
        }
        const std::string field = c.field;
        // The activated signal comes from a user's choice and not from setCurrentIndex, so putting
        // back the old option after a refusal does not start this handler again. The options are
        // looked up in the model at that moment, and an index that no longer fits them is dropped.
        QObject::connect(combo, QOverload<int>::of(&QComboBox::activated), this, [this, combo, description, field](int i) {
          const SettingsControl* bound = model_.control(field);
          if (!bound || i < 0 || i >= static_cast<int>(bound->options.size())) return;
          const Status s = model_.set_value(field, bound->options[static_cast<std::size_t>(i)].value);
          if (!s.ok()) {
            refuse(s);
            combo->setCurrentIndex(static_cast<int>(model_.shown_option(field)));
          }
          if (description) description->setText(q(model_.description(field)));
          // A dropdown choice may change the answer of loudspeaker_warning(), so the warning is
          // shown or hidden again after each one.
          refresh_warning();
        });
        break;
      }
      case ControlKind::check: {
        auto* box = new QCheckBox(q(c.label), parent);
        box->setObjectName(q(c.field));
        // Comparing with a JSON true leaves the box unticked for a null or a value of another
        // type, where a conversion to bool would throw.
        box->setChecked(model_.value(c.field) == json(true));
        const std::string field = c.field;
        QObject::connect(box, &QCheckBox::toggled, this, [this, field](bool on) {
          const Status s = model_.set_value(field, on);
          if (!s.ok()) refuse(s);
        });
        // Kept so that the consent step in on_button can tick the box later.
        checks_[c.field] = box;
        rows->addWidget(box);
        break;
      }
      case ControlKind::slider: {
        auto* row = new QHBoxLayout();
        row->addWidget(row_label(parent, c.label));
        auto* slider = new QSlider(Qt::Horizontal, parent);
        slider->setObjectName(q(c.field));
        // An integer setting maps one to one to positions, while a fractional one uses hundredths:
        // a range of 0.5 to 2.0 becomes 50 to 200. Rounding is needed because 0.29 * 100 is
        // slightly below 29 in floating point and would be cut to 28.
        const int scale = c.integer ? 1 : SLIDER_STEPS_PER_UNIT;
        slider->setRange(static_cast<int>(std::lround(c.min * scale)), static_cast<int>(std::lround(c.max * scale)));
        const json v = model_.value(c.field);
        // A stored value outside the range is shown at the nearest end but kept until moved.
        if (v.is_number()) {
          const QSignalBlocker block(slider);
          slider->setValue(static_cast<int>(std::lround(v.get<double>() * scale)));
        }
        auto* value = new QLabel(q(model_.slider_label(c.field)), parent);
        value->setFixedWidth(value->fontMetrics().averageCharWidth() * VALUE_CHARS + 8);
        row->addWidget(slider, 1);
        row->addWidget(value);
        rows->addLayout(row);
        const std::string field = c.field;
        QObject::connect(slider, &QSlider::valueChanged, this, [this, field, scale, value](int position) {
          // Reverses the scaling, so position 29 gives 0.29. With scale 1 an int is passed, which
          // keeps an integer setting from being handed over as a floating-point number.
          const double number = static_cast<double>(position) / scale;
          const Status s = scale == 1 ? model_.set_value(field, static_cast<int>(position)) : model_.set_value(field, number);
          if (!s.ok()) refuse(s);
          value->setText(q(model_.slider_label(field)));
        });
        break;
      }
      case ControlKind::directory: {
        auto* row = new QHBoxLayout();
        row->addWidget(row_label(parent, c.label));
        // A value that is not a string is shown as an empty field, since get<std::string>() would
        // throw on it.
        auto* entry = new QLineEdit(q(model_.value(c.field).is_string() ? model_.value(c.field).get<std::string>() : ""),
                                    parent);
        entry->setObjectName(q(c.field));
        auto* choose = new QToolButton(parent);
        choose->setText(QString::fromUtf8("…"));
        row->addWidget(entry, 1);
        row->addWidget(choose);
        rows->addLayout(row);
        const std::string field = c.field;
        // Shared by typing and by the folder picker. After a refusal the field goes back to the
        // value the model still holds, so the screen does not show a path that was not accepted.
        auto take = [this, entry, field] {
          const Status s = model_.set_value(field, entry->text().toStdString());
          if (!s.ok()) {
            refuse(s);
            const json kept = model_.value(field);
            entry->setText(q(kept.is_string() ? kept.get<std::string>() : ""));
          }
        };
        QObject::connect(entry, &QLineEdit::editingFinished, this, take);
        QObject::connect(choose, &QToolButton::clicked, this, [this, entry, take] {
          QString start = entry->text();
          // The picker starts in the typed folder if it exists, else in the configuration folder.
          // The test for an empty text is needed because QDir takes an empty path as the current
          // directory, which exists.
          if (start.isEmpty() || !QDir(start).exists()) start = q(model_.environment().config_dir.string());
          const QString chosen = QFileDialog::getExistingDirectory(this, QString(), start);
          if (chosen.isEmpty()) return;
          // setText does not emit editingFinished, so the chosen folder has to be handed to the
          // model explicitly.
          entry->setText(chosen);
          take();
        });
        break;
      }
      case ControlKind::note: {
        auto* label = grey(parent, c.label);
        // Only this note is remembered, because refresh_update_area shows and hides it.
        if (c.id == "update_hint") update_hint_ = label;
        rows->addWidget(label);
        break;
      }
      case ControlKind::warning:
        warning_ = grey(parent, c.label, "#a64a00");
        warning_->setVisible(model_.loudspeaker_warning());
        rows->addWidget(warning_);
        break;
      case ControlKind::heading: {
        auto* label = new QLabel(q(c.label), parent);
        QFont bold = label->font();
        bold.setBold(true);
        label->setFont(bold);
        label->setWordWrap(true);
        rows->addWidget(label);
        break;
      }
      case ControlKind::text: {
        auto* label = new QLabel(q(c.label), parent);
        label->setWordWrap(true);
        rows->addWidget(label);
        break;
      }
      // This field is not bound to a setting: nothing is sent to the model while typing, and the
      // contact text is read when feedback is sent.
      case ControlKind::entry: {
        auto* row = new QHBoxLayout();
        row->addWidget(row_label(parent, c.label));
        auto* entry = new QLineEdit(parent);
        entry->setObjectName(q(c.id));
        row->addWidget(entry, 1);
        rows->addLayout(row);
        if (c.id == "feedback_contact") contact_ = entry;
        break;
      }
      case ControlKind::multiline: {
        rows->addWidget(new QLabel(q(c.label), parent));
        auto* edit = new QPlainTextEdit(parent);
        edit->setObjectName(q(c.id));
        edit->setFixedHeight(edit->fontMetrics().lineSpacing() * 10 + 12);
        rows->addWidget(edit);
        if (c.id == "feedback_message") message_ = edit;
        break;
      }
      case ControlKind::button: {
        auto* b = new QPushButton(q(c.label), parent);
        b->setObjectName(q(c.id));
        // Keeps the button at its natural width, where the vertical layout would otherwise stretch
        // it across the page.
        b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        const std::string id = c.id;
        QObject::connect(b, &QPushButton::clicked, this, [this, id] { on_button(id); });
        // Availability of reporting is looked up once, while the page is built.
        if ((id == "feedback_send" || id == "test_send") && !model_.reporting_available()) b->setEnabled(false);
        buttons_[id] = b;
        rows->addWidget(b);
        break;
      }
      case ControlKind::status: {
        // Starts empty; refresh_update_area or set_status finds the label by its id and fills it
        // in.
        auto* label = grey(parent, "");
        label->setObjectName(q(c.id));
        statuses_[c.id] = label;
        rows->addWidget(label);
        break;
      }
    }
  }

  void refresh_warning() {
    if (warning_) warning_->setVisible(model_.loudspeaker_warning());
  }

  // Reads one snapshot of the state and applies it to the text, both buttons and the hint, so they
  // agree with each other. Using find() instead of operator[] lets a page list without one of
  // these controls work and adds no null entries to the maps.
  void refresh_update_area() {
    const UpdateAreaState s = model_.update_area();
    if (auto it = statuses_.find("update_status"); it != statuses_.end()) it->second->setText(q(s.status));
    if (auto it = buttons_.find("apply_update"); it != buttons_.end()) it->second->setVisible(s.show_apply);
    if (auto it = buttons_.find("download_update"); it != buttons_.end()) it->second->setVisible(s.show_download);
    if (update_hint_) update_hint_->setVisible(s.show_hint);
  }

  // An empty title means that there is nothing to tell, so callers can pass a model's answer on
  // without checking it.
  void show_box(const std::pair<std::string, std::string>& box, bool error) {
    if (box.first.empty()) return;
    if (error) QMessageBox::critical(this, q(box.first), q(box.second));
    else QMessageBox::information(this, q(box.first), q(box.second));
  }

  bool ask(const char* title, const char* question) {
    return QMessageBox::question(this, QString::fromUtf8(title), QString::fromUtf8(question),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  }

  // An id without a label is ignored, and an empty colour falls back to grey, which also removes
  // the colour of an earlier message.
  void set_status(const std::string& id, const StatusText& s) {
    auto it = statuses_.find(id);
    if (it == statuses_.end()) return;
    it->second->setText(q(s.text));
    it->second->setStyleSheet(QString("color: %1;").arg(q(s.color.empty() ? "#666666" : s.color)));
  }

  // Dispatches on the control id from the model's page list, and an id not named here does
  // nothing. Questions to the user are passed to the model as callbacks, so the model decides
  // whether and when to ask.
  void on_button(const std::string& id) {
    auto consent = [this] {
      const bool yes = ask(settings_text::CONSENT_TITLE, settings_text::CONSENT_QUESTION);
      if (yes) {
        if (auto it = checks_.find("crash_reports_enabled"); it != checks_.end()) {
          // Only the picture of the checkbox is brought up to date here. Without the blocker,
          // setChecked would emit toggled and its handler would call set_value as well.
          const QSignalBlocker block(it->second);
          it->second->setChecked(true);
        }
      }
      return yes;
    };
    if (id == "check_updates") {
      const auto box = model_.check_updates_clicked();
      // rfind with position 0 tests whether the text starts with these words, which selects the
      // error icon. The choice therefore depends on the model's exact wording.
      show_box(box, box.second.rfind("Не удалось", 0) == 0);
    } else if (id == "download_update") {
      show_box(model_.download_update_clicked(), true);
    } else if (id == "apply_update") {
      const auto box = model_.apply_update_clicked(
          [this] { return ask(settings_text::APPLY_TITLE, settings_text::APPLY_QUESTION); });
      show_box(box, box.second.rfind("Ошибка", 0) == 0);
    } else if (id == "open_reports") {
      open_folder(model_.report_folder());
    } else if (id == "open_debug") {
      open_folder(model_.environment().config_dir / "debug-sessions");
    } else if (id == "feedback_send") {
      std::string box;
      // A page list without these fields sends empty strings. A text returned through box is shown
      // as a message and ends the action, leaving the status line and the typed message as they
      // were.
      const StatusText s = model_.send_feedback(contact_ ? contact_->text().toStdString() : "",
                                                message_ ? message_->toPlainText().toStdString() : "", consent, &box);
      if (!box.empty()) {
        QMessageBox::information(this, QString::fromUtf8("Обратная связь"), q(box));
        return;
      }
      // The message is cleared only on this exact success text, so after any other result it stays
      // for another try. The contact is kept in either case.
      if (s.text == "Отправлено. Спасибо!" && message_) message_->clear();
      set_status("feedback_status", s);
    } else if (id == "test_send") {
      set_status("test_status", model_.test_send(consent));
    }
  }

  void open_file(const fs::path& path) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(q(path.string()))))
      QMessageBox::critical(this, QString::fromUtf8("Ошибка"),
                            QString::fromUtf8("Не удалось открыть файл:\n") + q(path.string()));
  }

  // Creates the folder first, so that one never used before can still be opened; an existing
  // folder is no error. The error_code form keeps a failure from throwing into Qt. The box then
  // shows the system's reason, or the path if only the opening failed.
  void open_folder(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec || !QDesktopServices::openUrl(QUrl::fromLocalFile(q(path.string())))) {
      const std::string why = ec ? ec.message() : path.string();
      QMessageBox::critical(this, QString::fromUtf8("Ошибка"), QString::fromUtf8("Не удалось открыть папку:\n") + q(why));
    }
  }

  // The message and the closing are independent: an outcome may show a box and still close the
  // window.
  void on_save() {
    const SettingsSaveOutcome out = model_.save(commit_);
    if (!out.box_title.empty()) QMessageBox::critical(this, q(out.box_title), q(out.box_text));
    if (out.close) close();
  }

  void on_reset() {
    if (!ask(settings_text::RESET_TITLE, settings_text::RESET_QUESTION)) return;
    const SettingsSaveOutcome out = model_.reset(commit_);
    if (!out.close) {
      QMessageBox::critical(this, q(out.box_title), q(out.box_text));
      return;
    }
    // After close() the dialog is due for deletion, so its parent and both texts are taken
    // beforehand and nothing of this object is used afterwards. The message belongs to the parent
    // window, as it has to outlast the dialog.
    QWidget* parent = parentWidget();
    const QString title = q(out.box_title);
    const QString text = q(out.box_text);
    close();
    QMessageBox::information(parent, title, text);
  }

  SettingsModel model_;
  SettingsCommit commit_;
  std::function<void()> on_closed_;
  QStackedWidget* stack_ = nullptr;
  // Entry i belongs to page i of stack_. The pointers here and in the maps below are for lookup
  // only, since Qt's parent widgets own the objects.
  std::vector<QPushButton*> tab_buttons_;
  std::map<std::string, QPushButton*> buttons_;
  std::map<std::string, QLabel*> statuses_;
  std::map<std::string, QCheckBox*> checks_;
  // This and the pointers below stay null if the page list has no matching control, so each use
  // checks first.
  QLabel* warning_ = nullptr;
  QLabel* update_hint_ = nullptr;
  QLineEdit* contact_ = nullptr;
  QPlainTextEdit* message_ = nullptr;
  QTimer* update_timer_ = nullptr;
};

// The QPointer becomes null by itself when the dialog is destroyed, so a closed window is not
// mistaken for an open one.
QPointer<SettingsDialog>& instance() {
  static QPointer<SettingsDialog> window;
  return window;
}

}  // namespace

QWidget* open_settings(QWidget* root, SettingsWindowRequest request) {
  if (SettingsDialog* open = instance().data()) {
    open->show();
    open->raise();
    open->activateWindow();
    return open;
  }
  auto* window = new SettingsDialog(root, std::move(request));
  instance() = window;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // Centres within the area left free by panels. With an area of 1920 x 1040 at the origin the
    // centre is (959, 519), so a window of 820 x 640 moves to (549, 199).
    window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
  }
  // show() returns at once, even for a modal window, so the caller goes on running while the
  // dialog is open.
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

QWidget* current_settings_window() { return instance().data(); }

// The model is a member of the dialog, so the pointer is good only until the window is destroyed.
SettingsModel* current_settings_model() {
  SettingsDialog* window = instance().data();
  return window ? &window->model() : nullptr;
}

// True means that a window is open, not that the page changed: show_page silently ignores an index
// out of range.
bool show_settings_page(int index) {
  SettingsDialog* window = instance().data();
  if (!window) return false;
  window->show_page(index);
  return true;
}

}  // namespace delvanook
