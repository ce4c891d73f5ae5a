/*
 * Exercises voice enrolment, speaker correction and sample playback on files in temporary
 * directories. Embeddings are hand-made vectors from a small helper, so who matches whom is known
 * in advance, and sound goes to a fake output that records what it was given. Enrolment tests go
 * from audio through windows and embeddings into the store and back out as list rows. Correction
 * tests write a session directory, let the model cluster its turns, and then apply choices to the
 * store or play a clip. Steps inside a test build on each other, so the expected sample counts
 * depend on their order.
 */
#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/jsonl_file.h"
#include "common/turn_embeddings.h"
#include "common/wav_file.h"
#include "core/diarization/voiceprint_store.h"
#include "core/i18n/i18n.h"
#include "core/meeting/meeting_session.h"
#include "support/temp_dir.h"
#include "ui/voiceprints/fake_audio_output.h"
#include "ui/voiceprints/sample_player.h"
#include "ui/voiceprints/correction_model.h"
#include "ui/voiceprints/enroll_model.h"

namespace delvanook {
namespace {

// Eight components match the dimension given to each store here. The lean goes into component 7,
// which no test uses as a main axis, so it changes a vector without turning it towards another
// speaker. The result isn't normalised: unit(0, 0.1f) has a cosine of about 0.995 with unit(0),
// and 0 with unit(1).
std::vector<float> unit(int axis, float lean = 0.0f) {
  std::vector<float> v(8, 0.0f);
  v[static_cast<std::size_t>(axis)] = 1.0f;
  v[7] = lean;
  return v;
}

// Lengths are chosen around the end of the last 3 s window (48000 samples at 16 kHz). 31 s leaves
// a 1 s tail, which is kept as an eleventh window; 30.5 s leaves 0.5 s, which is dropped. 2 s
// becomes one short window, and 0.7 s gives none at all.
TEST(EnrollModelTest, WindowsOfThreeSecondsDropShortTails) {
  const std::vector<std::pair<double, std::size_t>> cases = {{30.0, 10}, {31.0, 11}, {30.5, 10}, {2.0, 1}, {0.7, 0}};
  for (const auto& [seconds, windows] : cases) {
    SCOPED_TRACE(seconds);
    const auto w = enrollment_windows(static_cast<std::size_t>(seconds * 16000));
    EXPECT_EQ(w.size(), windows);
    for (const auto& [a, b] : w) EXPECT_GE(b - a, ENROLL_MIN_WINDOW_SAMPLES);
  }
  // Ten full windows end at 480000, so the kept tail runs from there to the true end of the audio,
  // without padding.
  EXPECT_EQ(enrollment_windows(31 * 16000).back(), (std::pair<std::size_t, std::size_t>{480000, 496000}));
  // Outer spaces are trimmed first, then the hyphen, inner spaces and slash each become one
  // underscore, while Cyrillic letters stay. The next case shows that dots and slashes can't
  // survive to form a path, and a name with nothing left falls back to a fixed word.
  EXPECT_EQ(safe_voice_name("  Анна-Мария / QA "), "Анна_Мария___QA");
  EXPECT_EQ(safe_voice_name("../"), "___");
  EXPECT_EQ(safe_voice_name(" "), "voice");
  EXPECT_EQ(level_percent(std::vector<float>(160, 0.0f)), 0);
  EXPECT_EQ(level_percent(std::vector<float>(160, 1.0f)), 100);
  // A very quiet signal rounds down to 0 instead of showing a minimum level.
  EXPECT_EQ(level_percent(std::vector<float>(160, 0.001f)), 0);
}

// Runs the failing enrolments first and checks that the store is still empty, then enrols once and
// reads that speaker back through the store, the sample rows and the speaker rows.
TEST(EnrollModelTest, FinishingAnEnrolmentStoresOneSamplePerWindow) {
  test::TempDir dir;
  VoicePrintStore store(dir / "vp.db", 8);
  // Answers only for pieces longer than 20000 samples. A full window of 48000 gets a lean of 0.1,
  // while the 16000-sample tail of a 31 s recording gets nothing, which is how one window fails
  // without failing the enrolment.
  const ExtractEmbeddingFn embed = [](std::span<const float> a) -> std::optional<std::vector<float>> {
    return a.size() > 20000 ? std::optional(unit(0, 0.1f * a.size() / 48000)) : std::nullopt;
  };
  // 1.5 s is 24000 samples, enough for the embedder above, so the refusal comes from the length
  // check and not from a lack of embeddings.
  const std::vector<float> short_audio(static_cast<std::size_t>(1.5 * 16000), 0.1f);
  EXPECT_EQ(finish_enrollment(store, "Anna", short_audio, embed, dir / "samples").message,
            "Слишком короткая запись (<2 с)");
  const std::vector<float> audio(31 * 16000, 0.1f);
  // With no embedder no window yields a vector, and the enrolment ends with a message instead of a
  // call through an empty function.
  EXPECT_EQ(finish_enrollment(store, "Anna", audio, nullptr, dir / "samples").message, "Не удалось получить эмбеддинги");
  EXPECT_TRUE(store.list_speakers()->empty());
  // The spaces around the name are trimmed before it's stored, shown in the message and used for
  // the file name.
  const auto done = finish_enrollment(store, " Anna ", audio, embed, dir / "samples");
  ASSERT_TRUE(done.ok) << done.message;
  EXPECT_EQ(done.message, "Записан 'Anna' (10 фрагментов)") << "the 1 s tail gives no embedding here";
  ASSERT_TRUE(done.wav_path.has_value());
  EXPECT_EQ(done.wav_path->parent_path(), dir / "samples");
  EXPECT_TRUE(done.wav_path->filename().string().starts_with("Anna-"));
  // The WAV keeps the whole recording, including the tail that gave no embedding.
  EXPECT_EQ(read_wav(*done.wav_path).samples.size(), audio.size());
  const auto samples = store.get_samples(done.speaker->id);
  ASSERT_EQ(samples->size(), 10u);
  EXPECT_EQ(samples->at(0).audio_path, done.wav_path->string());
  EXPECT_EQ(samples->at(0).duration_sec, 3.0);
  // A taken name: the store's message in the status line, nothing new on disk.
  const auto again = finish_enrollment(store, "Anna", audio, embed, dir / "samples2");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.message, "Ошибка: speaker 'Anna' already exists");
  EXPECT_TRUE(!std::filesystem::exists(dir / "samples2") || std::filesystem::is_empty(dir / "samples2"));

  const auto samples_shown = sample_rows(store, done.speaker->id);
  ASSERT_EQ(samples_shown.size(), 10u);
  EXPECT_EQ(samples_shown[0].duration, "3.0 с");
  EXPECT_EQ(samples_shown[0].audio, "✓");
  EXPECT_EQ(samples_shown[0].text, "enroll");
  EXPECT_EQ(samples_shown[0].confidence.size(), 4u);
  // The last argument is the count before deletion, so the prompt shows one less: 10 gives 9. With
  // 1 it reaches 0 and adds the warning that the voice itself goes too.
  EXPECT_EQ(delete_sample_prompt(samples_shown[0], "Anna", 10),
            "Удалить эту запись (3.0 с, enroll)?\n\nПосле удаления у голоса 'Anna' останется записей: 9.");
  EXPECT_EQ(delete_sample_prompt(samples_shown[0], "Anna", 1),
            "Удалить эту запись (3.0 с, enroll)?\n\nПосле удаления у голоса 'Anna' останется записей: 0.\n\n"
            "Это последняя запись — голос будет удалён полностью.");
  const auto rows = speaker_rows(store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].samples, "10");
  EXPECT_EQ(rows[0].threshold, "0.50");
  // Creation time varies from run to run, so only the length of the text is compared.
  EXPECT_EQ(rows[0].created.size(), std::string("2026-05-27 14:30").size());
  // An imported-looking sample without audio, with a long text.
  ASSERT_TRUE(store.enroll("Boris", {unit(1)}, std::nullopt, std::nullopt, 0.5,
                           std::vector<std::optional<std::string>>{std::string(70, 'x')}).ok());
  const auto boris = sample_rows(store, store.list_speakers()->at(1).id);
  ASSERT_EQ(boris.size(), 1u);
  EXPECT_EQ(boris[0].audio, "—");
  // 70 characters are cut to 57 plus an ellipsis.
  EXPECT_EQ(boris[0].text, std::string(57, 'x') + "…");
  // A decimal comma and outer spaces are accepted. Values just outside the limits (0.29 and 0.9),
  // trailing characters and empty text give no value. "nan" needs its own case because it parses
  // as a number, yet each ordering comparison with it is false.
  for (const auto& [input, value] : std::vector<std::pair<std::string, std::optional<double>>>{
           {"0.5", 0.5}, {"0,45", 0.45}, {" 0.85 ", 0.85}, {"0.29", std::nullopt}, {"0.9", std::nullopt},
           {"abc", std::nullopt}, {"", std::nullopt}, {"nan", std::nullopt}, {"0.5x", std::nullopt}})
    EXPECT_EQ(parse_threshold(input), value) << input;
}

// A session directory as a meeting leaves it: two segments, speakers A (axis 0) and B (axis 1).
struct FakeSession {
  // Declared as a member so that the directory exists before the constructor body writes into it
  // and lasts as long as the session object.
  test::TempDir dir;
  FakeSession() {
    // Segment 1 starts with B while segment 0 starts with A, so speakers can't be matched across
    // segments by order of appearance. In total A has three turns and B two.
    std::vector<std::vector<float>> seg0 = {unit(0), unit(1), unit(0, 0.1f)};
    std::vector<std::vector<float>> seg1 = {unit(1, 0.1f), unit(0, 0.05f)};
    for (int s = 0; s < 2; ++s) {
      const auto& rows = s == 0 ? seg0 : seg1;
      SegmentEvent ev;
      ev.seg_index = s;
      ev.wav_path = (dir / (segment_stem(s) + ".wav")).string();
      ev.seg_start_sec = 60.0 * s;
      // Turns start every 2 s and last 1.5 s. Their third field is 0 for both speakers, so telling
      // A from B has to come from the embeddings.
      for (std::size_t i = 0; i < rows.size(); ++i) ev.turns.push_back({i * 2.0, i * 2.0 + 1.5, 0, "text"});
      ev.raw_embeddings_path = (dir / (segment_stem(s) + ".embeddings.npz")).string();
      TurnEmbeddings te;
      // Each index ties an embedding row to the turn at the same position in the event.
      for (std::size_t i = 0; i < rows.size(); ++i) te.indices.push_back(static_cast<std::int64_t>(i));
      te.embeddings = rows;
      write_turn_embeddings(*ev.raw_embeddings_path, te);
      append_jsonl(dir / TRANSCRIPT_JSONL_NAME, segment_event_to_json(ev));
    }
    // The label with 11 begins with the same text as the one with 1, so a rename that matched only
    // a prefix would damage the third line.
    atomic_write_file(dir / TRANSCRIPT_FINAL_NAME,
                      "# Meeting transcript\n\n**[00:00:00] Спикер 1:** привет\n\n**[00:00:02] Спикер 2:** да\n\n"
                      "**[00:01:00] Спикер 11:** нет\n\n**[00:01:02] Спикер 1:** пока\n");
  }
};

TEST(CorrectionModelTest, ClustersMatchTheRecordersGlobalIdsAndRewriteKeepsOtherLabels) {
  // Labels are expected in Russian below, so the language is set before any cluster is loaded.
  set_language("ru");
  FakeSession s;
  const auto clusters = load_meeting_clusters(s.dir.path());
  ASSERT_EQ(clusters.size(), 2u);
  // Cluster 0 gathers two turns from segment 0 and one from segment 1; cluster 1 gathers one from
  // each. Ids count from 0 and the labels from 1.
  EXPECT_EQ(clusters.at(0).n_samples, 3);
  EXPECT_EQ(clusters.at(1).n_samples, 2);
  EXPECT_EQ(clusters.at(0).label, "Спикер 1");
  // A's vectors all have 1 on axis 0 and lean by at most 0.1, so their centre stays close to that
  // axis.
  EXPECT_GT(clusters.at(0).centroid[0], 0.99f);

  const auto path = rewrite_transcript_with_names(s.dir.path(), {{0, "Анна"}});
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(read_file(*path),
            "# Meeting transcript\n\n**[00:00:00] Анна:** привет\n\n**[00:00:02] Спикер 2:** да\n\n"
            "**[00:01:00] Спикер 11:** нет\n\n**[00:01:02] Анна:** пока\n");
  test::TempDir empty;
  // Without a final transcript there's nothing to rewrite, and the result is empty rather than a
  // new file.
  EXPECT_FALSE(rewrite_transcript_with_names(empty.path(), {{0, "X"}}).has_value());
  EXPECT_TRUE(load_meeting_clusters(empty.path()).empty());
  // A damaged archive is skipped, not read past.
  atomic_write_file(s.dir / "seg001.embeddings.npz", "PK garbage");
  EXPECT_EQ(load_meeting_clusters(s.dir.path()).size(), 2u) << "segment 0 alone still holds both speakers";
}

// Three rounds share one store, so each count includes what the earlier rounds added. Each round
// builds a new model on the same session.
TEST(CorrectionModelTest, ApplyingChoicesFeedsTheStore) {
  set_language("ru");
  FakeSession s;
  auto store = std::make_shared<VoicePrintStore>(s.dir / "vp.db", 8);
  const auto anna = store->enroll("Анна", {unit(0)});
  const auto boris = store->enroll("Борис", {unit(1)});
  {
    CorrectionModel model(store, s.dir.path());
    ASSERT_EQ(model.rows().size(), 2u);
    EXPECT_EQ(model.session_line(), "Сессия: " + s.dir.path().filename().string());
    EXPECT_EQ(model.rows()[0].text, "Спикер 1 (3 фрагм.):");
    const auto& choices = model.rows()[0].choices;
    // Two enrolled speakers as candidates, best match first, followed by the entries for a new
    // voice and for skipping. The select calls below use these positions: 0 is the best candidate,
    // 2 a new voice, 3 skip.
    ASSERT_EQ(choices.size(), 4u);
    EXPECT_EQ(choices[0].text.substr(0, std::string("Анна  (").size()), "Анна  (");
    EXPECT_EQ(choices[2].text, "Новый голос…");
    EXPECT_EQ(choices[3].text, "Пропустить");
    // Nothing changed: every cluster goes to its best candidate.
    const auto r = model.apply(nullptr);
    ASSERT_TRUE(r.ok) << r.error_text;
    EXPECT_EQ(r.names, (std::map<int, std::string>{{0, "Анна"}, {1, "Борис"}}));
    // One enrolled sample plus the three turns of cluster 0 gives 4; for the other voice, 1 + 2
    // gives 3.
    EXPECT_EQ(store->get(anna->id)->n_samples, 4);
    EXPECT_EQ(store->get(boris->id)->n_samples, 3);
  }
  {
    // A new voice under a taken name stops the apply; the rows before it stay applied.
    CorrectionModel model(store, s.dir.path());
    model.select(0, 0);
    model.select(1, 2);
    const auto r = model.apply([](const CorrectionModel::Row&) { return std::optional<std::string>("Анна"); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_title, "Ошибка");
    EXPECT_EQ(r.error_text, "speaker 'Анна' already exists");
    // Row 0 was applied before row 1 failed, so its three turns were added again: 4 + 3 = 7.
    EXPECT_EQ(store->get(anna->id)->n_samples, 7);
  }
  {
    // A new name enrols the cluster; a blank answer or "skip" leaves the store alone.
    CorrectionModel model(store, s.dir.path());
    model.select(0, 3);
    model.select(1, 2);
    auto r = model.apply([](const CorrectionModel::Row&) { return std::optional<std::string>(" Вера "); });
    ASSERT_TRUE(r.ok);
    // The skipped cluster is missing from the names, and the new name is stored without its
    // spaces.
    EXPECT_EQ(r.names, (std::map<int, std::string>{{1, "Вера"}}));
    EXPECT_EQ(store->list_speakers()->size(), 3u);
    r = model.apply([](const CorrectionModel::Row&) { return std::optional<std::string>("  "); });
    EXPECT_TRUE(r.names.empty());
  }
}


// A WAV whose sample i holds about i / 32767 (to one step of 16-bit PCM), at 8 kHz.
std::filesystem::path ramp_wav(const std::filesystem::path& dir, const std::string& name, int n) {
  std::vector<float> x(static_cast<std::size_t>(n));
  // Multiplying a played sample by 32768 gives back its index, which shows where playback began.
  // Values pass full scale after index 32767, so tests read positions no higher than 32000.
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(i) / 32767.0f;
  const auto path = dir / name;
  atomic_write_file(path, wav_pcm16_bytes(x, 8000));
  return path;
}

TEST(SamplePlayerTest, PlaysAFileOrAStretchOfItAndReportsWhatCannotPlay) {
  test::TempDir dir;
  const auto wav = ramp_wav(dir.path(), "a.wav", 8000);
  auto out = std::make_shared<test::FakeAudioOutput>();
  SamplePlayer player(out);
  ASSERT_TRUE(player.play_file(wav).ok());
  ASSERT_EQ(out->played.size(), 1u);
  EXPECT_EQ(out->played[0].size(), 8000u);
  EXPECT_EQ(out->rates[0], 8000) << "played at the file's own rate";
  EXPECT_TRUE(player.is_playing());

  // Expected values are seconds times 8000: the stretch from 0.25 to 0.5 s starts at sample 2000
  // and is 2000 long.
  const struct {
    AudioSpan span;
    std::size_t first, count;
  } spans[] = {
      {{0.25, 0.5}, 2000, 2000},
      {{0.5, 9.0}, 4000, 4000},   // the end clamps to the file
      {{-1.0, 0.1}, 0, 800},      // so does a start before it
  };
  for (const auto& c : spans) {
    ASSERT_TRUE(player.play_file(wav, c.span).ok()) << c.span.start_sec;
    const auto& got = out->played.back();
    ASSERT_EQ(got.size(), c.count) << c.span.start_sec;
    // The tolerance covers 16-bit rounding and the small difference between scaling by 32767 and
    // by 32768.
    EXPECT_NEAR(got.front() * 32768.0f, static_cast<float>(c.first), 1.5f) << c.span.start_sec;
  }
  // The count is taken here because the plays above may already have stopped the output.
  const int stops = out->stops;
  EXPECT_FALSE(player.play_file(wav, AudioSpan{2.0, 3.0}).ok()) << "a stretch past the end is empty";
  EXPECT_FALSE(player.play_file(wav, AudioSpan{0.5, 0.2}).ok()) << "an end before the start is empty";
  EXPECT_EQ(out->stops, stops + 2) << "every attempt stops what played";
  const Status missing = player.play_file(dir / "missing.wav");
  EXPECT_EQ(missing.kind(), ErrorKind::io);
  out->fail = "device busy";
  // The output's own error text reaches the caller unchanged.
  EXPECT_EQ(player.play_file(wav).message(), "device busy");
  // A player without an output can be built and asked to play; it reports the problem as an
  // ordinary failure.
  SamplePlayer silent(nullptr);
  EXPECT_EQ(silent.play_file(wav).message(), "no audio output");
  EXPECT_FALSE(silent.is_playing());
}

TEST(SamplePlayerTest, TheSampleListPlaysKeptAudioAndExplainsTheRest) {
  test::TempDir dir;
  VoicePrintStore store(dir / "vp.db", 8);
  const auto wav = ramp_wav(dir.path(), "anna.wav", 4000);
  const auto speaker = store.enroll("Анна", {unit(0), unit(0, 0.1f)}, std::vector<std::optional<std::string>>{wav.string(), std::nullopt});
  ASSERT_TRUE(speaker.ok());
  const auto rows = sample_rows(store, speaker->id);
  ASSERT_EQ(rows.size(), 2u);
  auto out = std::make_shared<test::FakeAudioOutput>();
  SamplePlayer player(out);
  int kept = 0;
  // Rows are told apart by whether they have a path, not by position, and the final count proves
  // that the branch with audio ran once.
  for (const auto& row : rows) {
    const auto problem = play_sample(player, row);
    if (row.audio_path) {
      ++kept;
      EXPECT_EQ(row.audio, "✓");
      EXPECT_FALSE(problem.has_value());
      ASSERT_EQ(out->played.size(), 1u);
      EXPECT_EQ(out->played[0].size(), 4000u);
    } else {
      EXPECT_EQ(row.audio, "—");
      ASSERT_TRUE(problem.has_value());
      // Missing audio is reported as information, not as an error, unlike the failing device
      // further down.
      EXPECT_FALSE(problem->error);
      EXPECT_EQ(problem->title, "Нет аудио");
      EXPECT_EQ(problem->text,
                "Для этой записи исходный файл не сохранён (автоматически зафиксированный голос или импорт).");
    }
  }
  EXPECT_EQ(kept, 1);
  // A file removed after the list was made, and a failing output.
  std::filesystem::path moved = *std::find_if(rows.begin(), rows.end(), [](const SampleRow& r) { return r.audio_path.has_value(); })->audio_path;
  SampleRow with_audio = *std::find_if(rows.begin(), rows.end(), [](const SampleRow& r) { return r.audio_path.has_value(); });
  out->fail = "Device unavailable";
  const auto failed = play_sample(player, with_audio);
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->error);
  EXPECT_EQ(failed->title, "Ошибка воспроизведения");
  EXPECT_EQ(failed->text, "Device unavailable");
  std::filesystem::remove(moved);
  // The output is still set to fail, so this title shows that the missing file is noticed before
  // the output is tried.
  EXPECT_EQ(play_sample(player, with_audio)->title, "Нет аудио");
}

TEST(SamplePlayerTest, CorrectionPlaysEachSpeakersLongestTurnFromItsTrack) {
  set_language("ru");
  test::TempDir dir;
  // One dual-track segment: remote speakers diarized from the loopback WAV; A's turns are 1.5 s
  // and 14 s long, B's only 1 s.
  SegmentEvent ev;
  ev.wav_path = "/elsewhere/seg000.wav";  // the session was moved: the file is found by name
  ev.loop_wav_path = "/elsewhere/seg000_loop.wav";
  // The third field separates the speakers here. The longest turn of speaker 0 is the last one, so
  // picking the first turn would give the wrong clip.
  ev.turns = {{0.0, 1.5, 0, "a"}, {2.0, 3.0, 1, "b"}, {4.0, 18.0, 0, "a long"}};
  ramp_wav(dir.path(), "seg000.wav", 8000 * 20);
  ramp_wav(dir.path(), "seg000_loop.wav", 8000 * 20);
  TurnEmbeddings te{{0, 1, 2}, {unit(0), unit(1), unit(0, 0.05f)}};
  write_turn_embeddings(dir / "seg000.embeddings.npz", te);
  ev.raw_embeddings_path = (dir / "seg000.embeddings.npz").string();
  append_jsonl(dir / TRANSCRIPT_JSONL_NAME, segment_event_to_json(ev));
  // Clips come from the session alone, so the model works without a store.
  CorrectionModel model(nullptr, dir.path());
  ASSERT_EQ(model.rows().size(), 2u);
  const auto& a = model.rows()[0];
  ASSERT_TRUE(a.clip_wav.has_value());
  EXPECT_EQ(*a.clip_wav, dir / "seg000_loop.wav");
  EXPECT_DOUBLE_EQ(a.clip.start_sec, 4.0);
  // The turn runs from 4 to 18 s and is cut to 4 + 10 = 14.
  EXPECT_DOUBLE_EQ(a.clip.end_sec, 14.0) << "at most the first 10 s of the turn";
  EXPECT_DOUBLE_EQ(model.rows()[1].clip.start_sec, 2.0);
  EXPECT_DOUBLE_EQ(model.rows()[1].clip.end_sec, 3.0);

  auto out = std::make_shared<test::FakeAudioOutput>();
  SamplePlayer player(out);
  EXPECT_FALSE(model.play(player, 0).has_value());
  ASSERT_EQ(out->played.size(), 1u);
  // 10 s at 8000 samples per second.
  EXPECT_EQ(out->played[0].size(), 80000u);
  EXPECT_NEAR(out->played[0][0] * 32768.0f, 32000.0f, 1.5f) << "from 4 s at 8 kHz";
  EXPECT_FALSE(model.play(player, 7).has_value()) << "no such row: nothing happens";
  EXPECT_EQ(out->played.size(), 1u);

  // Without the recordings there is nothing to play.
  std::filesystem::remove(dir / "seg000_loop.wav");
  std::filesystem::remove(dir / "seg000.wav");
  CorrectionModel bare(nullptr, dir.path());
  // The row itself remains, since clusters come from the embeddings; only its clip is missing.
  EXPECT_FALSE(bare.rows()[0].clip_wav.has_value());
  const auto problem = bare.play(player, 0);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->title, "Нет аудио");
}

}  // namespace
}  // namespace delvanook
