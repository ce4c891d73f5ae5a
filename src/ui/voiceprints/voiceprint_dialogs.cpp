/*
 * Builds the Qt windows for recording a new voice, managing saved voices and their samples, and
 * assigning names to a meeting's speakers. The open functions at the end create each window on the
 * heap, and the window deletes itself on close. The list windows keep a vector in the same order
 * as the table rows, so a selected row leads back to a store id, and refresh() reloads both. The
 * enrolment window records on a worker thread, which hands progress and results to the GUI thread
 * through post().
 */
#include "ui/voiceprints/voiceprint_dialogs.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/sample_ring.h"
#include "common/worker_thread.h"
#include "common/text.h"
#include "ui/voiceprints/correction_model.h"
#include "ui/voiceprints/enroll_model.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Returns at once, since show() does not block as exec() would. It comes first because raising and
// activating need a visible window.
void raise_front(QWidget* w) {
  w->show();
  w->raise();
  w->activateWindow();
}

// Records a voice and enrols it. A run goes from on_record() to record() on the worker and ends in
// a posted step: success, which closes the window, or finish_failed(), which readies it for
// another try. The worker reads members set in the constructor and polls stop_; the widgets and
// recording_ belong to the GUI thread.
class EnrollDialog final : public QDialog {
 public:
  EnrollDialog(QWidget* parent, std::shared_ptr<VoicePrintStore> store, ExtractEmbeddingFn embed,
               AudioSourceFactory make_microphone, std::optional<int> device, fs::path samples_dir,
               double seconds, std::function<void(const Speaker&)> on_enrolled)
      : QDialog(parent),
        store_(std::move(store)),
        embed_(std::move(embed)),
        make_microphone_(std::move(make_microphone)),
        device_(device.value_or(0)),
        samples_dir_(std::move(samples_dir)),
        seconds_(seconds),
        on_enrolled_(std::move(on_enrolled)) {
    setWindowTitle("Запись нового голоса");
    resize(420, 300);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    name_ = new QLineEdit(this);
    form->addRow("Имя:", name_);
    layout->addLayout(form);
    layout->addWidget(new QLabel(q(fmt::format("Длительность ≤ {} с. Говорите естественно, разные фразы.",
                                               static_cast<int>(seconds_))),
                                 this));
    status_ = new QLabel("Готово к записи", this);
    layout->addWidget(status_);
    progress_ = new QProgressBar(this);
    // The bar counts tenths of a second: 30 s give a range of 0 to 300, matching the elapsed * 10
    // that record() posts.
    progress_->setRange(0, static_cast<int>(seconds_ * 10));
    progress_->setValue(0);
    progress_->setFormat("%v / %m");
    layout->addWidget(progress_);
    layout->addWidget(new QLabel("Уровень:", this));
    level_ = new QProgressBar(this);
    level_->setRange(0, 100);
    level_->setTextVisible(false);
    level_->setMaximumHeight(12);
    layout->addWidget(level_);
    layout->addStretch();
    auto* buttons = new QHBoxLayout();
    record_ = new QPushButton("Записать", this);
    cancel_ = new QPushButton("Отмена", this);
    buttons->addStretch();
    buttons->addWidget(record_);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    connect(record_, &QPushButton::clicked, this, [this] { on_record(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { on_cancel(); });
    name_->setFocus();
  }

  // The join must happen here, before the members are destroyed, because the worker uses them, and
  // destroying a joinable std::thread terminates the process. Closing in the middle of a run
  // therefore waits until record() returns, including any enrolment work it has started.
  ~EnrollDialog() override {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
  }

 private:
  void on_record() {
    const std::string name(text::trim(name_->text().toStdString()));
    if (name.empty()) {
      QMessageBox::warning(this, "Имя пустое", "Введите имя спикера");
      return;
    }
    // A finished thread stays joinable until joined, and assigning over a joinable std::thread
    // terminates the process. The wait is short: the button is enabled again only by
    // finish_failed(), which the worker posts as its last step.
    if (worker_.joinable()) worker_.join();
    progress_->setValue(0);
    record_->setEnabled(false);
    cancel_->setText("Остановить");
    recording_ = true;
    status_->setText("Подготовка микрофона…");
    // Cleared before the thread starts, because a true left by an earlier stop would end the new
    // recording loop on its first check.
    stop_ = false;
    // The name is captured by value, as the worker must not read the line edit.
    worker_ = std::thread([this, name] { record(name); });
  }

  // The button has two roles. During a recording it only asks the worker to stop and returns
  // without waiting, so the worker still enrols what it has captured. Because recording_ is
  // cleared at once, a second click closes the window, even if that enrolment is still running.
  void on_cancel() {
    if (recording_) {
      stop_ = true;
      recording_ = false;
      cancel_->setText("Закрыть");
      return;
    }
    close();
  }

  // From the recording thread: every widget change goes through the GUI thread.
  void post(std::function<void()> f) {
    // The queued connection runs f later in the GUI thread's event loop, in posting order. With
    // the dialog as context object, Qt drops calls still pending when it is destroyed, so they
    // never touch dead widgets.
    QMetaObject::invokeMethod(this, [f = std::move(f)] { f(); }, Qt::QueuedConnection);
  }

  // Body of the worker thread. The microphone and enrolment work sits inside the try block because
  // an exception leaving a std::thread function terminates the process; here it becomes a status
  // line instead.
  void record(const std::string& name) {
    set_current_thread_name("EnrollRecorder");
    try {
      SampleRing ring(16000 * 4);
      std::unique_ptr<AudioSource> source = make_microphone_ ? make_microphone_(device_) : nullptr;
      // An unset factory and a factory that returns null both end in the same "нет микрофона"
      // failure, so source is not null past the check below.
      const auto info = source ? source->start(ring) : Result<AudioSourceInfo>(Status::error(ErrorKind::unavailable, "нет микрофона"));
      if (!info.ok()) {
        const std::string msg = "Не удалось открыть микрофон: " + info.message();
        post([this, msg] { finish_failed(msg); });
        return;
      }
      // A pass of 0.1 s at 16 kHz brings about 1600 samples. The block holds 6400, so a pass that
      // wakes late can still catch up in one read.
      std::vector<float> audio, block(1600 * 4);
      double elapsed = 0.0;
      // elapsed adds a nominal 0.1 s per pass, so a 30 s limit means about 300 passes. stop_ is
      // checked between passes, so a stop is noticed after roughly 0.1 s at most.
      while (elapsed < seconds_ && !stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        elapsed += 0.1;
        const std::size_t n = ring.read(block);
        audio.insert(audio.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        // Only the first n samples are measured, as the rest of the block still holds data from
        // earlier reads. With nothing read, the span is empty.
        const int level = level_percent(std::span<const float>(block.data(), n));
        // elapsed and level are captured by value, since the worker goes on changing elapsed
        // before the GUI thread gets to run this.
        post([this, elapsed, level] {
          progress_->setValue(static_cast<int>(elapsed * 10));
          level_->setValue(level);
          status_->setText(q(fmt::format("Запись… {:.1f} с", elapsed)));
        });
      }
      // Stopping the source first means the drain loop below works on a finite remainder. It reads
      // block after block until a read returns 0, so the tail captured since the last pass is
      // kept.
      source->stop();
      for (std::size_t n; (n = ring.read(block)) > 0;)
        audio.insert(audio.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
      // Runs on the worker so that computing embeddings does not freeze the window. A recording
      // cut short by the stop button comes through here too, and the too-short check decides
      // whether it is enough.
      const EnrollOutcome outcome = finish_enrollment(*store_, name, audio, embed_, samples_dir_);
      // The outcome is copied into the closure because the worker's local is gone by the time the
      // GUI thread runs it. A failed outcome takes the same path as a microphone failure.
      post([this, outcome] {
        recording_ = false;
        level_->setValue(0);
        if (!outcome.ok) return finish_failed(outcome.message);
        status_->setText(q(outcome.message));
        if (on_enrolled_ && outcome.speaker) {
          // The callback belongs to the caller. Catching here keeps its exception out of Qt's
          // event loop and lets the window go on to close, as the voice is already stored.
          try {
            on_enrolled_(*outcome.speaker);
          } catch (const std::exception& e) {
            get_logger("voiceprints")->error("on_enrolled raised: {}", e.what());
          }
        }
        // Leaves the success message readable for 1.5 s. With the dialog as context, the timer
        // does nothing if the user closes the window sooner.
        QTimer::singleShot(1500, this, [this] { close(); });
      });
    } catch (const std::exception& e) {
      const std::string msg = std::string("Ошибка: ") + e.what();
      post([this, msg] { finish_failed(msg); });
    }
  }

  // Must run on the GUI thread, so record() reaches it only through post(). The name field is left
  // alone, so the user can retry without typing it again.
  void finish_failed(const std::string& message) {
    recording_ = false;
    status_->setText(q(message));
    record_->setEnabled(true);
    cancel_->setText("Отмена");
  }

  std::shared_ptr<VoicePrintStore> store_;
  ExtractEmbeddingFn embed_;
  AudioSourceFactory make_microphone_;
  int device_;
  fs::path samples_dir_;
  double seconds_;
  std::function<void(const Speaker&)> on_enrolled_;
  QLineEdit* name_;
  QLabel* status_;
  QProgressBar* progress_;
  QProgressBar* level_;
  QPushButton* record_;
  QPushButton* cancel_;
  // Used on the GUI thread only, so a plain bool is enough. False does not prove that the worker
  // has ended, because on_cancel() clears it early.
  bool recording_ = false;
  // Set by the GUI thread while the worker polls it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// Plays and deletes the samples of one voice. speaker_ is a copy taken when the window opens, so a
// later rename does not change the title or the delete prompt.
class SampleListDialog final : public QDialog {
 public:
  SampleListDialog(QWidget* parent, std::shared_ptr<VoicePrintStore> store, Speaker speaker,
                   std::function<void()> on_change, std::shared_ptr<AudioOutput> output)
      : QDialog(parent),
        store_(std::move(store)),
        speaker_(std::move(speaker)),
        on_change_(std::move(on_change)),
        player_(std::move(output)) {
    setWindowTitle(q("Записи: " + speaker_.name));
    resize(620, 340);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    table_ = new QTableWidget(0, 5, this);
    table_->setHorizontalHeaderLabels({"Дата", "Длительность", "Достоверность", "Текст", "Аудио"});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    layout->addWidget(table_, 1);
    auto* buttons = new QHBoxLayout();
    auto* listen = new QPushButton("Прослушать", this);
    auto* remove = new QPushButton("Удалить", this);
    auto* close_button = new QPushButton("Закрыть", this);
    buttons->addStretch();
    buttons->addWidget(listen);
    buttons->addWidget(remove);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);
    connect(listen, &QPushButton::clicked, this, [this] { on_listen(); });
    connect(remove, &QPushButton::clicked, this, [this] { on_delete(); });
    connect(close_button, &QPushButton::clicked, this, [this] { close(); });
    refresh();
  }

 protected:
  // Silences playback as soon as the window closes, since deletion follows later from the event
  // loop. A window destroyed together with its parent gets no close event; there the player's
  // destructor does the stopping.
  void closeEvent(QCloseEvent* event) override {
    player_.stop();
    QDialog::closeEvent(event);
  }

 private:
  void on_listen() {
    // currentRow() is -1 when no row is current, which the check below turns into a no-op.
    const int r = table_->currentRow();
    if (r < 0 || r >= static_cast<int>(rows_.size())) return;
    if (const auto problem = play_sample(player_, rows_[static_cast<std::size_t>(r)])) {
      if (!problem->error)
        QMessageBox::information(this, q(problem->title), q(problem->text));
      else
        QMessageBox::critical(this, q(problem->title), q(problem->text));
    }
  }
  // Refills rows_ and the table in the same order, which on_listen() and on_delete() rely on when
  // they use the table row as an index. Enabling sorting in the table would break that match. The
  // table owns the items and deletes the ones it replaces.
  void refresh() {
    rows_ = sample_rows(*store_, speaker_.id);
    table_->setRowCount(static_cast<int>(rows_.size()));
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
      const auto& row = rows_[static_cast<std::size_t>(r)];
      int c = 0;
      for (const auto& v : {row.date, row.duration, row.confidence, row.text, row.audio})
        table_->setItem(r, c++, new QTableWidgetItem(q(v)));
    }
    // Column 3, the text, is left out because it stretches to take the remaining width.
    for (int c : {0, 1, 2, 4}) table_->resizeColumnToContents(c);
  }
  void on_delete() {
    const int r = table_->currentRow();
    if (r < 0 || r >= static_cast<int>(rows_.size())) return;
    const auto& row = rows_[static_cast<std::size_t>(r)];
    if (QMessageBox::question(this, "Удалить запись", q(delete_sample_prompt(row, speaker_.name, rows_.size()))) !=
        QMessageBox::Yes)
      return;
    const auto gone = store_->delete_sample(row.id);
    if (!gone.ok()) return (void)QMessageBox::critical(this, "Ошибка", q(gone.message()));
    // The callback runs before the window closes or reloads, so the opener's list is up to date in
    // both cases. A true result from the store closes the window; otherwise the list is reloaded.
    // row refers into rows_ and must not be used after refresh().
    if (on_change_) on_change_();
    if (*gone) return (void)close();
    refresh();
  }

  std::shared_ptr<VoicePrintStore> store_;
  Speaker speaker_;
  std::function<void()> on_change_;
  SamplePlayer player_;
  QTableWidget* table_;
  std::vector<SampleRow> rows_;
};

// Manages the saved voices. Each action takes the selected row's id to the store and then reloads
// the list, so the table shows what the store holds, not what the user typed.
class SpeakerListDialog final : public QDialog {
 public:
  SpeakerListDialog(QWidget* parent, std::shared_ptr<VoicePrintStore> store, std::shared_ptr<AudioOutput> output)
      : QDialog(parent), store_(std::move(store)), output_(std::move(output)) {
    setWindowTitle("Голосовые отпечатки");
    setGeometry(200, 200, 560, 320);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QHBoxLayout(this);
    table_ = new QTableWidget(0, 4, this);
    table_->setHorizontalHeaderLabels({"Имя", "Образцов", "Порог", "Создан"});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    layout->addWidget(table_, 1);
    auto* buttons = new QVBoxLayout();
    // Captures the local layout by reference, which is fine only because add is called within this
    // constructor. The slots passed to it capture just the dialog, so they can outlive the call.
    const auto add = [&](const char* text, auto slot) {
      auto* b = new QPushButton(text, this);
      connect(b, &QPushButton::clicked, this, slot);
      buttons->addWidget(b);
    };
    add("Переименовать", [this] { on_rename(); });
    add("Записи…", [this] { on_samples(); });
    add("Порог…", [this] { on_threshold(); });
    add("Удалить", [this] { on_delete(); });
    add("Экспорт…", [this] { on_export(); });
    add("Импорт…", [this] { on_import(); });
    buttons->addStretch();
    add("Закрыть", [this] { close(); });
    layout->addLayout(buttons);
    refresh();
  }

  // Replaces rows_, so a pointer obtained from selected() dangles afterwards. The actions
  // therefore finish with their row before calling this.
  void refresh() {
    rows_ = speaker_rows(*store_);
    table_->setRowCount(static_cast<int>(rows_.size()));
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
      const auto& row = rows_[static_cast<std::size_t>(r)];
      int c = 0;
      for (const auto& v : {row.name, row.samples, row.threshold, row.created})
        table_->setItem(r, c++, new QTableWidgetItem(q(v)));
    }
    for (int c = 1; c < 4; ++c) table_->resizeColumnToContents(c);
  }

 private:
  // Returns null when no row is current. The pointer is valid until the next refresh().
  const SpeakerRow* selected() const {
    const int r = table_->currentRow();
    return r >= 0 && r < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(r)] : nullptr;
  }
  void on_rename() {
    const SpeakerRow* row = selected();
    if (!row) return;
    bool ok = false;
    const QString answer = QInputDialog::getText(this, "Переименовать", q(fmt::format("Новое имя для '{}':", row->name)),
                                                 QLineEdit::Normal, q(row->name), &ok);
    const std::string name(text::trim(answer.toStdString()));
    // Cancelling, a name of nothing but blanks and an unchanged name all leave the store alone.
    // The comparison uses the trimmed text, so adding a space after the old name counts as no
    // change.
    if (!ok || name.empty() || name == row->name) return;
    // The list is reloaded after a failure too, which brings it back in line with the store if the
    // voice has changed or gone in the meantime.
    if (const Status s = store_->rename(row->id, name); !s.ok()) QMessageBox::critical(this, "Ошибка", q(s.message()));
    refresh();
  }
  void on_samples() {
    const SpeakerRow* row = selected();
    if (!row) return;
    // A row holds only an id and display texts, so the full Speaker is fetched again from the
    // store.
    const auto speaker = store_->get(row->id);
    if (!speaker.ok()) return (void)QMessageBox::critical(this, "Ошибка", q(speaker.message()));
    // The new window is a child of this one and is destroyed with it, so the captured this stays
    // valid for as long as its callback can be invoked.
    auto* d = new SampleListDialog(this, store_, *speaker, [this] { refresh(); }, output_);
    raise_front(d);
  }
  void on_threshold() {
    const SpeakerRow* row = selected();
    if (!row) return;
    bool ok = false;
    // The input box itself limits the value to 0.30 to 0.85 with two decimals, so v needs no range
    // check here.
    const double v = QInputDialog::getDouble(
        this, "Порог сходства",
        q(fmt::format("Порог cosine-сходства для '{}' (0.30..0.85, выше = строже):", row->name)),
        std::stod(row->threshold), 0.3, 0.85, 2, &ok);
    if (!ok) return;
    if (const Status s = store_->set_threshold(row->id, v); !s.ok()) QMessageBox::critical(this, "Ошибка", q(s.message()));
    refresh();
  }
  void on_delete() {
    const SpeakerRow* row = selected();
    if (!row) return;
    if (QMessageBox::question(this, "Удалить", q(fmt::format("Удалить голос '{}'?", row->name))) != QMessageBox::Yes)
      return;
    if (const Status s = store_->delete_speaker(row->id); !s.ok()) QMessageBox::critical(this, "Ошибка", q(s.message()));
    refresh();
  }
  void on_export() {
    const QString path = QFileDialog::getSaveFileName(this, "Экспорт голосовых отпечатков", "voiceprints.json",
                                                      "JSON (*.json);;All files (*.*)");
    // An empty path means the file dialog was cancelled.
    if (path.isEmpty()) return;
    const auto r = store_->export_to_json(path.toStdString());
    if (!r.ok()) return (void)QMessageBox::critical(this, "Ошибка", q(r.message()));
    // The export hands back the JSON document, and the size of its "speakers" array gives the
    // count shown.
    QMessageBox::information(this, "Готово",
                             q(fmt::format("Экспортировано {} голосов в:\n{}", (*r)["speakers"].size(), path.toStdString())));
  }
  void on_import() {
    const QString path =
        QFileDialog::getOpenFileName(this, "Импорт голосовых отпечатков", QString(), "JSON (*.json);;All files (*.*)");
    if (path.isEmpty()) return;
    const auto r = store_->import_from_json(path.toStdString());
    if (!r.ok()) return (void)QMessageBox::critical(this, "Ошибка", q(r.message()));
    QMessageBox::information(this, "Готово",
                             q(fmt::format("Импорт завершён:\n  создано: {}\n  объединено: {}\n  пропущено: {}",
                                           r->created, r->merged, r->skipped)));
    // Reached only after a successful import, since the error branch returns earlier.
    refresh();
  }

  std::shared_ptr<VoicePrintStore> store_;
  // Shared by the sample lists opened from here, so starting a sample in one of them stops what
  // another is playing.
  std::shared_ptr<AudioOutput> output_;
  QTableWidget* table_;
  std::vector<SpeakerRow> rows_;
};

// Shows one row per speaker of the meeting, with a choice of names and a clip to listen to. The
// choices live in the model: the combo boxes report changes through select(), and on_apply() asks
// the model to carry them out.
class CorrectionDialog final : public QDialog {
 public:
  CorrectionDialog(QWidget* parent, std::unique_ptr<CorrectionModel> model,
                   std::function<void(const std::map<int, std::string>&)> on_applied, std::shared_ptr<AudioOutput> output)
      : QDialog(parent), model_(std::move(model)), on_applied_(std::move(on_applied)), player_(std::move(output)) {
    setWindowTitle("Уточнение спикеров встречи");
    resize(620, 440);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    for (const char* grey : {"", "Для каждого кластера выберите enrolled имя, создайте новый голос или пропустите."}) {
      // An empty entry is replaced by the model's session line, so both labels get the same style
      // and word wrap from one loop.
      auto* l = new QLabel(*grey ? QString(grey) : q(model_->session_line()), this);
      l->setStyleSheet("color: grey");
      l->setWordWrap(true);
      layout->addWidget(l);
    }
    auto* form = new QFormLayout();
    for (std::size_t r = 0; r < model_->rows().size(); ++r) {
      const auto& row = model_->rows()[r];
      auto* combo = new QComboBox(this);
      for (const auto& c : row.choices) combo->addItem(q(c.text));
      // Set before the signal is connected, so showing the model's own selection does not call
      // select() back.
      combo->setCurrentIndex(row.selected);
      // r is copied into the slot because the loop variable is gone when the signal fires. The
      // combo index equals the index in row.choices, as the items were added in that order.
      connect(combo, &QComboBox::currentIndexChanged, this, [this, r](int i) { model_->select(r, i); });
      auto* line = new QHBoxLayout();
      line->addWidget(combo, 1);
      auto* listen = new QPushButton("Прослушать", this);
      // A row without a clip keeps its button, but disabled.
      listen->setEnabled(row.clip_wav.has_value());
      connect(listen, &QPushButton::clicked, this, [this, r] { on_listen(r); });
      line->addWidget(listen);
      form->addRow(q(row.text), line);
    }
    layout->addLayout(form);
    layout->addStretch();
    auto* buttons = new QHBoxLayout();
    auto* apply = new QPushButton("Применить", this);
    auto* cancel = new QPushButton("Отмена", this);
    buttons->addStretch();
    buttons->addWidget(apply);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(apply, &QPushButton::clicked, this, [this] { on_apply(); });
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    player_.stop();
    QDialog::closeEvent(event);
  }

 private:
  void on_listen(std::size_t row) {
    if (const auto problem = model_->play(player_, row)) QMessageBox::warning(this, q(problem->title), q(problem->text));
  }
  void on_apply() {
    // The model calls back when it needs a name for a new voice. A cancelled prompt gives nullopt,
    // while a confirmed empty field gives an empty string, so the model can tell the two apart.
    const auto result = model_->apply([this](const CorrectionModel::Row&) -> std::optional<std::string> {
      bool ok = false;
      const QString name = QInputDialog::getText(this, "Новый голос", "Имя нового спикера:", QLineEdit::Normal, "", &ok);
      if (!ok) return std::nullopt;
      return name.toStdString();
    });
    // The window stays open after a failure, so the user's choices are kept for another try.
    if (!result.ok) {
      QMessageBox::critical(this, q(result.error_title), q(result.error_text));
      return;
    }
    // With no names to report, the callback is skipped and the window still closes. An exception
    // from the callback is only logged, as the model has already applied the corrections.
    if (!result.names.empty() && on_applied_) {
      try {
        on_applied_(result.names);
      } catch (const std::exception& e) {
        get_logger("voiceprints")->error("on_corrections_applied raised: {}", e.what());
      }
    }
    close();
  }

  std::unique_ptr<CorrectionModel> model_;
  std::function<void(const std::map<int, std::string>&)> on_applied_;
  SamplePlayer player_;
};

}  // namespace

// The returned pointer is owned by Qt and dangles once the window has closed, so a caller that
// keeps it should use a QPointer.
QDialog* open_enroll_dialog(QWidget* parent, std::shared_ptr<VoicePrintStore> store, ExtractEmbeddingFn embed,
                            AudioSourceFactory make_microphone, std::optional<int> audio_device, fs::path samples_dir,
                            double record_seconds, std::function<void(const Speaker&)> on_enrolled) {
  auto* d = new EnrollDialog(parent, std::move(store), std::move(embed), std::move(make_microphone), audio_device,
                             std::move(samples_dir), record_seconds, std::move(on_enrolled));
  raise_front(d);
  return d;
}

QDialog* open_speaker_list_dialog(QWidget* parent, std::shared_ptr<VoicePrintStore> store,
                                  std::shared_ptr<AudioOutput> output) {
  auto* d = new SpeakerListDialog(parent, std::move(store), std::move(output));
  raise_front(d);
  return d;
}

QDialog* open_sample_details_dialog(QWidget* parent, std::shared_ptr<VoicePrintStore> store, Speaker speaker,
                                    std::function<void()> on_change, std::shared_ptr<AudioOutput> output) {
  auto* d = new SampleListDialog(parent, std::move(store), std::move(speaker), std::move(on_change), std::move(output));
  raise_front(d);
  return d;
}

QDialog* open_correction_dialog(QWidget* parent, std::shared_ptr<VoicePrintStore> store, fs::path session_dir,
                                std::function<void(const std::map<int, std::string>&)> on_applied,
                                std::shared_ptr<AudioOutput> output) {
  // The model is built before any window exists, so a session without data shows just the message
  // box. Callers must be ready for the null this returns.
  auto model = std::make_unique<CorrectionModel>(std::move(store), std::move(session_dir));
  if (model->empty()) {
    QMessageBox::information(parent, "Нет данных", "В сессии не найдено эмбеддингов для коррекции");
    return nullptr;
  }
  auto* d = new CorrectionDialog(parent, std::move(model), std::move(on_applied), std::move(output));
  raise_front(d);
  return d;
}

}  // namespace delvanook
