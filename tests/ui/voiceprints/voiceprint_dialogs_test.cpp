// The voice-print windows on the offscreen platform: driven through their widgets, and
// screenshots left in the build's artifact folder for a person to look at.
#include "ui/voiceprints/voiceprint_dialogs.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

#include "common/atomic_file.h"
#include "common/jsonl_file.h"
#include "common/wav_file.h"
#include "common/turn_embeddings.h"
#include "core/i18n/i18n.h"
#include "core/meeting/meeting_harness.h"
#include "core/meeting/meeting_session.h"
#include "support/temp_dir.h"
#include "ui/voiceprints/fake_audio_output.h"

namespace delvanook {
namespace {

// Writes a picture of the widget to the artifact folder. A failed ASSERT here returns from this
// helper only: the test is marked as failed but carries on.
void save_shot(QWidget* w, const std::string& name) {
  std::filesystem::create_directories(DELVANOOK_ARTIFACT_DIR);
  const std::string path = std::string(DELVANOOK_ARTIFACT_DIR) + "/" + name;
  ASSERT_TRUE(w->grab().toImage().save(QString::fromStdString(path)));
  std::cout << "screenshot: " << path << "\n";
}

// Finds the first button below `root`, at any depth, whose text matches exactly, or null. Child
// windows are searched too, so pass the innermost window when several have a button with the same
// label.
template <typename T>
T* find_button(QWidget* root, const QString& text) {
  for (auto* b : root->findChildren<T*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Keeps the Qt event loop turning while it waits, since window updates and callbacks queued for
// this thread would not arrive during a plain sleep. The condition is evaluated once more at the
// end, so it must bear repeated calls, even after it has come true.
bool wait_until(const std::function<bool()>& done, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(VoicePrintDialogsTest, EnrolmentRecordsWithALevelMeterAndStoresTheVoice) {
  test::TempDir dir;
  auto store = std::make_shared<VoicePrintStore>(dir / "vp.db", 8);
  auto mic = std::make_shared<test::PushSource::Channel>();
  const auto functions = test::synthetic_speech_functions();
  std::optional<Speaker> enrolled;
  // QPointer turns null when the dialog is destroyed, which is how the end of the test sees it
  // close. The callback writes to `enrolled`, which is declared earlier and so outlives this
  // pointer.
  QPointer<QDialog> d = open_enroll_dialog(nullptr, store, functions.embed, test::push_source_factory(mic), 2,
                                           dir / "samples", 4.0, [&](const Speaker& s) { enrolled = s; });
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), "Запись нового голоса");
  auto* name = d->findChild<QLineEdit*>();
  ASSERT_TRUE(name);
  // The spaces around the name must be gone in the stored speaker.
  name->setText("  Анна ");
  QLabel* status = nullptr;
  // The label is found by its initial text and the pointer kept, because the text changes as the
  // recording proceeds.
  for (auto* l : d->findChildren<QLabel*>())
    if (l->text() == "Готово к записи") status = l;
  ASSERT_TRUE(status);
  auto bars = d->findChildren<QProgressBar*>();
  ASSERT_EQ(bars.size(), 2);
  // Under load several updates may reach the window in one go, so the highest values seen are
  // kept rather than sampled.
  int most_progress = 0, loudest = 0;
  // The first bar is taken as the progress and the second as the sound level, so this relies on
  // the order in which the dialog creates them.
  QObject::connect(bars[0], &QProgressBar::valueChanged, [&](int v) { most_progress = std::max(most_progress, v); });
  QObject::connect(bars[1], &QProgressBar::valueChanged, [&](int v) { loudest = std::max(loudest, v); });
  find_button<QPushButton>(d.data(), "Записать")->click();
  // No audio is pushed until the channel has its ring, which appears after the click has started
  // the recording.
  ASSERT_TRUE(wait_until([&] { return mic->ring.load() != nullptr; }));
  std::thread feeder([&] {
    const auto audio = test::render({{0, 1.5}, {0, 1.5}}, nullptr, 0.1);
    // Pushes 1600 samples, 0.1 s at 16 kHz, about every 30 ms, so the speech arrives roughly three
    // times faster than real time. The last piece is cut to what remains, and a refused push ends
    // the thread.
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
      if (!mic->push(std::span<const float>(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  // A failed ASSERT returns from the test at once, and destroying a thread that is still joinable
  // ends the whole process. This guard is declared after `feeder`, so it is destroyed first and
  // joins it; after the explicit join below it does nothing.
  struct JoinAtExit {
    std::thread& t;
    ~JoinAtExit() {
      if (t.joinable()) t.join();
    }
  } join_feeder{feeder};
  bool saw_recording = false;
  // The condition also notes whether the recording text was ever seen, since the status may
  // already have moved on when the wait ends.
  ASSERT_TRUE(wait_until([&] {
    saw_recording = saw_recording || status->text().startsWith("Запись… ");
    return most_progress >= 10 && loudest > 0;
  })) << "progress " << most_progress << ", level " << loudest;
  EXPECT_TRUE(saw_recording || status->text().startsWith("Запись… "));
  // On a slow machine the recording may be over by now, so a finished status is accepted in place
  // of the stop button.
  EXPECT_TRUE(find_button<QPushButton>(d.data(), "Остановить") || status->text().startsWith("Записан"));
  save_shot(d.data(), "enroll_dialog.png");
  feeder.join();
  ASSERT_TRUE(wait_until([&] { return enrolled.has_value(); }));
  EXPECT_EQ(enrolled->name, "Анна");
  EXPECT_TRUE(status->text().startsWith("Записан 'Анна' ("));
  ASSERT_TRUE(wait_until([&] { return d.isNull(); }, 4000)) << "the window closes after a success";
}

TEST(VoicePrintDialogsTest, SpeakerListShowsEveryVoice) {
  test::TempDir dir;
  auto store = std::make_shared<VoicePrintStore>(dir / "vp.db", 8);
  const auto functions = test::synthetic_speech_functions();
  // Stored first but expected second in the table. By plain code points the capital Б would also
  // come before the small а, so neither storage order nor a case-sensitive sort gives the expected
  // rows.
  ASSERT_TRUE(store->enroll("Борис", {test::voice_embedding(functions, 1)}).ok());
  const auto wav = dir / "anna.wav";
  // Half a second at 16 kHz is 8000 samples, the length expected from playback below. Both samples
  // of this voice point to the same file.
  atomic_write_file(wav, wav_pcm16_bytes(test::render({{0, 0.5}}, nullptr, 0.0), 16000));
  ASSERT_TRUE(store->enroll("анна", {test::voice_embedding(functions, 0), test::voice_embedding(functions, 0)},
                            std::vector<std::optional<std::string>>{wav.string(), wav.string()})
                  .ok());
  auto output = std::make_shared<test::FakeAudioOutput>();
  QPointer<QDialog> d = open_speaker_list_dialog(nullptr, store, output);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), "Голосовые отпечатки");
  auto* table = d->findChild<QTableWidget*>();
  ASSERT_TRUE(table);
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(table->item(0, 0)->text(), "анна");
  EXPECT_EQ(table->item(0, 1)->text(), "2");
  EXPECT_EQ(table->item(1, 2)->text(), "0.50");
  for (const char* b : {"Переименовать", "Записи…", "Порог…", "Удалить", "Экспорт…", "Импорт…", "Закрыть"})
    EXPECT_TRUE(find_button<QPushButton>(d.data(), b)) << b;
  table->selectRow(0);
  save_shot(d.data(), "speaker_list.png");
  find_button<QPushButton>(d.data(), "Записи…")->click();
  QDialog* samples = nullptr;
  // The samples window is a child of the speaker list and is picked by its title, which carries
  // the name from the selected row.
  for (auto* w : d->findChildren<QDialog*>())
    if (w->windowTitle() == "Записи: анна") samples = w;
  ASSERT_TRUE(samples);
  auto* sample_table = samples->findChild<QTableWidget*>();
  EXPECT_EQ(sample_table->rowCount(), 2);
  EXPECT_EQ(sample_table->item(0, 4)->text(), "✓");
  auto* listen = find_button<QPushButton>(samples, "Прослушать");
  ASSERT_TRUE(listen);
  listen->click();
  EXPECT_TRUE(output->played.empty()) << "no row selected: nothing plays";
  sample_table->selectRow(0);
  listen->click();
  ASSERT_EQ(output->played.size(), 1u);
  EXPECT_EQ(output->played[0].size(), 8000u) << "the whole enrolment recording";
  EXPECT_EQ(output->rates[0], 16000);
  save_shot(samples, "sample_list.png");
  // Earlier actions may have stopped playback as well, so only the increase caused by closing is
  // checked.
  const int stops = output->stops;
  find_button<QPushButton>(samples, "Закрыть")->click();
  EXPECT_GT(output->stops, stops) << "closing stops playback";
  d->close();
}

TEST(VoicePrintDialogsTest, CorrectionOffersTheTopVoicesPerSpeaker) {
  set_language("ru");
  test::TempDir dir;
  auto store = std::make_shared<VoicePrintStore>(dir / "vp.db", 8);
  const auto functions = test::synthetic_speech_functions();
  ASSERT_TRUE(store->enroll("Анна", {test::voice_embedding(functions, 0)}).ok());
  ASSERT_TRUE(store->enroll("Борис", {test::voice_embedding(functions, 1)}).ok());
  // A one-segment session with three speakers, the third unknown.
  SegmentEvent ev;
  ev.wav_path = (dir / "seg000.wav").string();
  atomic_write_file(ev.wav_path, wav_pcm16_bytes(test::render({{0, 12.0}}, nullptr, 0.0), 16000));
  TurnEmbeddings te;
  // Six turns of 1.5 s start every 2 s, with speakers 0, 1, 2, 0, 1, 2. The last runs from 10 to
  // 11.5 s and so fits the 12 s recording. Each embedding is tied to its turn by the index, and
  // voice 2 is never enrolled, which makes the third speaker unknown.
  for (int i = 0; i < 6; ++i) {
    ev.turns.push_back({i * 2.0, i * 2.0 + 1.5, i % 3, "text"});
    te.indices.push_back(i);
    te.embeddings.push_back(test::voice_embedding(functions, i % 3));
  }
  // The path must be set before the event is turned into JSON, or the transcript line would not
  // lead to the embeddings.
  ev.raw_embeddings_path = (dir / "seg000.embeddings.npz").string();
  write_turn_embeddings(*ev.raw_embeddings_path, te);
  append_jsonl(dir / TRANSCRIPT_JSONL_NAME, segment_event_to_json(ev));
  auto output = std::make_shared<test::FakeAudioOutput>();
  QPointer<QDialog> d = open_correction_dialog(nullptr, store, dir.path(), {}, output);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), "Уточнение спикеров встречи");
  std::vector<QPushButton*> listen;
  for (auto* b : d->findChildren<QPushButton*>())
    if (b->text() == "Прослушать") listen.push_back(b);
  ASSERT_EQ(listen.size(), 3u) << "one per speaker";
  // Only the speaker's turn is played: 1.5 s at 16 kHz is 24000 samples, while the whole file has
  // 192000.
  listen[1]->click();
  ASSERT_EQ(output->played.size(), 1u);
  EXPECT_EQ(output->played[0].size(), 24000u) << "speaker 2's 1.5 s turn";
  const auto combos = d->findChildren<QComboBox*>();
  ASSERT_EQ(combos.size(), 3);
  // The turns carry the same synthetic embedding as the enrolled voice, hence the full score of
  // 1.00, and the best match is preselected.
  EXPECT_TRUE(combos[0]->currentText().startsWith("Анна  (1.00)")) << combos[0]->currentText().toStdString();
  EXPECT_TRUE(combos[1]->currentText().startsWith("Борис  (1.00)"));
  // The unknown speaker still gets a full list: with two voices enrolled, the entry for a new
  // voice is third, at index 2, and one more follows.
  EXPECT_EQ(combos[2]->count(), 4);
  EXPECT_EQ(combos[2]->itemText(2), "Новый голос…");
  save_shot(d.data(), "correction_dialog.png");
  d->close();
}

}  // namespace
}  // namespace delvanook
