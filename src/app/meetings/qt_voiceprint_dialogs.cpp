/*
 * Implements the voice-print dialog interface with Qt windows, so callers reach enrolment, the
 * speaker list, correction, file pickers and message boxes without touching Qt. The object holds
 * just the two audio dependencies and hands them to the window functions, while stores, callbacks
 * and paths pass straight through. Text arrives as std::string and is converted to and from
 * QString here. The factory function fills in a missing audio output before it builds the object.
 */
#include "app/meetings/qt_voiceprint_dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

#include "ui/voiceprints/voiceprint_dialogs.h"

namespace delvanook {
namespace {

class QtVoicePrintDialogs final : public VoicePrintDialogs {
 public:
  QtVoicePrintDialogs(AudioSourceFactory make_microphone, std::shared_ptr<AudioOutput> output)
      : make_microphone_(std::move(make_microphone)), output_(std::move(output)) {}

  void open_enroll(std::shared_ptr<VoicePrintStore> store, ExtractEmbeddingFn embed, std::optional<int> audio_device,
                   std::filesystem::path samples_dir) override {
    // make_microphone_ is passed without std::move, unlike the arguments, because the next
    // enrolment window needs it again.
    open_enroll_dialog(nullptr, std::move(store), std::move(embed), make_microphone_, audio_device,
                       std::move(samples_dir));
  }
  void open_speaker_list(std::shared_ptr<VoicePrintStore> store) override {
    open_speaker_list_dialog(nullptr, std::move(store), output_);
  }
  void open_correction(std::shared_ptr<VoicePrintStore> store, std::filesystem::path session_dir,
                       std::function<void(const std::map<int, std::string>&)> on_applied) override {
    open_correction_dialog(nullptr, std::move(store), std::move(session_dir), std::move(on_applied), output_);
  }
  std::optional<std::filesystem::path> ask_save_json(const std::string& title, const std::string& suggested) override {
    const QString path = QFileDialog::getSaveFileName(nullptr, QString::fromStdString(title),
                                                      QString::fromStdString(suggested), "JSON (*.json);;All files (*.*)");
    // Qt returns an empty string when the user cancels, which becomes nullopt so that callers
    // cannot mistake it for a path.
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  }
  std::optional<std::filesystem::path> ask_open_json(const std::string& title) override {
    const QString path = QFileDialog::getOpenFileName(nullptr, QString::fromStdString(title), QString(),
                                                      "JSON (*.json);;All files (*.*)");
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  }
  void show_info(const std::string& title, const std::string& text) override {
    // The static call is modal: it returns once the user has closed the box.
    QMessageBox::information(nullptr, QString::fromStdString(title), QString::fromStdString(text));
  }
  void show_error(const std::string& title, const std::string& text) override {
    QMessageBox::critical(nullptr, QString::fromStdString(title), QString::fromStdString(text));
  }

 private:
  AudioSourceFactory make_microphone_;
  // One output for every window: a new sample stops the one playing.
  std::shared_ptr<AudioOutput> output_;
};

}  // namespace

std::shared_ptr<VoicePrintDialogs> make_qt_voiceprint_dialogs(AudioSourceFactory make_microphone,
                                                              std::shared_ptr<AudioOutput> output) {
  // Settled before construction, so the object keeps one output for its whole life instead of
  // creating a default per window.
  if (!output) output = make_portaudio_output();
  return std::make_shared<QtVoicePrintDialogs>(std::move(make_microphone), std::move(output));
}

}  // namespace delvanook
