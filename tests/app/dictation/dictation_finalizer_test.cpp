#include "app/dictation/dictation_finalizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "platform/reference/in_memory_inserter.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

using namespace std::chrono_literals;

constexpr auto WAIT_LIMIT = 10s;

struct RecognizerCall {
  std::string method;
  std::string mode;
  std::string quality;
  bool internal_vad = false;
  std::size_t samples = 0;
  std::vector<HintedSegment> hints;
};

// Returns a configured result and records every call.
class FakeRecognizer final : public Recognizer {
 public:
  bool gpu = false;
  TranscriptionResult result = ok("распознанный текст");
  // (segment text, full text) reported through the segment callback before returning.
  std::vector<std::pair<std::string, std::string>> emitted;

  static TranscriptionResult ok(std::string text) {
    TranscriptionResult r;
    r.success = true;
    r.text = std::move(text);
    return r;
  }

  Status load_model() override { return Status::success(); }
  Status load_fallback_model(const std::string&) override { return Status::success(); }
  TranscriptionResult transcribe(std::span<const float> audio, const std::optional<std::string>&, Task, bool,
                                 QualityMode, bool) override {
    return record({"transcribe", "", "", false, audio.size(), {}});
  }
  TranscriptionResult transcribe_with_mode(std::span<const float> audio, LanguageMode mode,
                                           const std::optional<std::vector<std::string>>&, bool vad,
                                           QualityMode quality) override {
    return record({"transcribe_with_mode", std::string(to_string(mode)), std::string(to_string(quality)), vad,
                   audio.size(), {}});
  }
  TranscriptionResult transcribe_streaming_with_mode(std::span<const float> audio, LanguageMode mode,
                                                     const std::optional<std::vector<std::string>>&,
                                                     const SegmentCallback& on_segment, bool vad) override {
    for (const auto& [seg, full] : emitted)
      if (on_segment) on_segment(seg, full);
    return record({"transcribe_streaming_with_mode", std::string(to_string(mode)), "", vad, audio.size(), {}});
  }
  TranscriptionResult transcribe_with_hints(const std::vector<HintedSegment>& segments,
                                            const SegmentCallback& on_segment) override {
    for (const auto& [seg, full] : emitted)
      if (on_segment) on_segment(seg, full);
    return record({"transcribe_with_hints", "", "", false, 0, segments});
  }
  bool is_loaded() const override { return true; }
  bool is_using_gpu() const override { return gpu; }
  std::string prompt_context() const override {
    std::lock_guard lock(mutex_);
    return prompt_;
  }
  void set_prompt_context(std::string context) override {
    std::lock_guard lock(mutex_);
    prompt_ = std::move(context);
  }

  std::vector<RecognizerCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  TranscriptionResult record(RecognizerCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return result;
  }
  mutable std::mutex mutex_;
  std::vector<RecognizerCall> calls_;
  std::string prompt_;
};

// Records overlay calls as short strings ("state:done:label", "text:...", "lines:a|b", "hide").
class FakeOverlay final : public Overlay {
 public:
  void show(std::function<void()>) override { add("show"); }
  void hide() override { add("hide"); }
  void set_text(const std::string& text) override { add("text:" + text); }
  void clear() override { add("clear"); }
  void add_chunk(std::optional<int>, const std::string& text) override { add("chunk:" + text); }
  void set_committed_lines(const std::vector<std::string>& lines) override {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "|" : "") + lines[i];
    add("lines:" + joined);
  }
  void set_tail(const std::string& text, std::optional<int>) override { add("tail:" + text); }
  void set_state(OverlayState state, const std::string& label) override {
    add("state:" + std::string(overlay_state_value(state)) + ":" + label);
  }
  std::string get_text() const override { return ""; }
  bool is_visible() const override { return true; }
  void shutdown() override {}

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }
  bool wait_for_hide() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, WAIT_LIMIT, [&] { return std::count(events_.begin(), events_.end(), "hide") > 0; });
  }

 private:
  void add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class FakeTray final : public Tray {
 public:
  void run(SetupCallback) override {}
  void stop() override {}
  void set_state(TrayState state, const std::string& message) override {
    {
      std::lock_guard lock(mutex_);
      states_.push_back(std::string(tray_state_value(state)) + (message.empty() ? "" : ":" + message));
    }
    cv_.notify_all();
  }
  void notify(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mutex_);
    notifications_.push_back(title + "|" + message);
  }
  void update_meeting_state(bool) override {}
  void update_settings(const TraySettingsUpdate&) override {}

  std::vector<std::string> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<std::string> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  // Waits until the last state is idle and `count` states were set.
  bool wait_for_idle_after(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, WAIT_LIMIT, [&] { return states_.size() >= count && states_.back() == "idle"; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
  std::vector<std::string> notifications_;
};

std::vector<float> take_of(int samples) { return std::vector<float>(static_cast<std::size_t>(samples), 0.1f); }
std::vector<float> seconds(double sec) { return take_of(static_cast<int>(sec * 16000)); }

class FinalizerTest : public ::testing::Test {
 protected:
  FinalizerTest() {
    config.hallucination_filter_enabled = false;
    config.term_replacements_enabled = false;
    config.text_normalization_enabled = false;
    recognizer = std::make_shared<FakeRecognizer>();
  }

  FinalizerDeps deps() {
    FinalizerDeps d;
    d.config = [this] { return config; };
    d.recognizer = [this]() -> std::shared_ptr<Recognizer> { return recognizer; };
    d.overlay = [this] { return &overlay; };
    d.tray = [this] { return &tray; };
    d.inserter = [this]() -> std::shared_ptr<TextInserter> { return inserter; };
    d.resume_wakeword_listening = [this] { ++resumes; };
    d.config_dir = dir.path();
    d.audio_processor = processor;
    d.done_hide_delay_sec = 0.01;
    d.error_reset_delay_sec = 0.01;
    return d;
  }
  DictationFinalizer& finalizer() {
    if (!finalizer_) finalizer_ = std::make_unique<DictationFinalizer>(deps());
    return *finalizer_;
  }
  std::vector<std::string> inserted() const { return inserter->inserted_log(); }

  // The overlay is hidden (at once or by its timer) and the tray ends idle.
  void expect_rest_once() {
    EXPECT_TRUE(overlay.wait_for_hide());
    EXPECT_TRUE(tray.wait_for_idle_after(1));
    finalizer_.reset();  // joins the timers
    EXPECT_EQ(resumes.load(), 1);
    EXPECT_EQ(overlay.count("hide"), 1);
  }

  test::TempDir dir;
  Config config;
  std::shared_ptr<FakeRecognizer> recognizer;
  std::shared_ptr<AudioProcessor> processor;
  FakeOverlay overlay;
  FakeTray tray;
  std::shared_ptr<reference::InMemoryInserter> inserter = std::make_shared<reference::InMemoryInserter>();
  std::atomic<int> resumes{0};
  std::unique_ptr<DictationFinalizer> finalizer_;
};

// ---------------------------------------------------------------- routes

enum class Route { DROPPED, RELABEL, RESCUE, CPU, GPU_FAST, FULL, NONE };

struct RouteCase {
  std::string name;
  int samples;
  std::string streaming;
  bool diarization = false;
  bool gpu = true;
  std::string mode = "auto";
  // Re-clustering: absent text, or a throw when `recluster_throws`.
  std::optional<std::string> recluster_text;
  bool recluster_throws = false;
  bool has_recognizer = true;
  Route route;
  std::optional<std::string> inserted;
};

class RouteTest : public FinalizerTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, ChoosesPathAndReturnsToRestOnce) {
  const RouteCase& c = GetParam();
  config.diarization_enabled = c.diarization;
  config.language_mode = c.mode;
  recognizer->gpu = c.gpu;
  if (!c.has_recognizer) recognizer.reset();
  std::vector<bool> recluster_flags;

  FinalizeInput take;
  take.audio = take_of(c.samples);
  take.streaming_text = c.streaming;
  take.get_reclustered_text = [&](const std::vector<float>& audio, bool retranscribe) -> std::optional<std::string> {
    EXPECT_EQ(audio.size(), static_cast<std::size_t>(c.samples));
    recluster_flags.push_back(retranscribe);
    if (c.recluster_throws) throw std::runtime_error("no embeddings");
    return c.recluster_text;
  };
  auto* fake = recognizer.get();
  finalizer().finalize(std::move(take));

  const auto calls = fake ? fake->calls() : std::vector<RecognizerCall>{};
  switch (c.route) {
    case Route::DROPPED:
    case Route::GPU_FAST:
    case Route::NONE:
      EXPECT_TRUE(calls.empty());
      break;
    case Route::RELABEL:
      EXPECT_EQ(recluster_flags, std::vector<bool>{false});
      EXPECT_TRUE(calls.empty());
      break;
    case Route::RESCUE:
      EXPECT_EQ(recluster_flags, std::vector<bool>{true});
      EXPECT_TRUE(calls.empty());
      break;
    case Route::CPU:
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].method, "transcribe_with_mode");
      EXPECT_EQ(calls[0].quality, "cpu_fast");
      EXPECT_TRUE(calls[0].internal_vad);
      EXPECT_EQ(calls[0].mode, c.mode);
      break;
    case Route::FULL:
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].method, "transcribe_streaming_with_mode");
      EXPECT_EQ(calls[0].mode, c.mode);
      break;
  }
  if (c.route != Route::RELABEL && c.route != Route::RESCUE && !c.diarization) {
    EXPECT_TRUE(recluster_flags.empty());
  }
  if (c.inserted)
    EXPECT_EQ(inserted(), std::vector<std::string>{*c.inserted});
  else
    EXPECT_TRUE(inserted().empty());
  expect_rest_once();
}

const std::string RECOGNISED = "распознанный текст";

INSTANTIATE_TEST_SUITE_P(
    Decision, RouteTest,
    ::testing::Values(
        RouteCase{"too_short_299ms", 4784, "hello", false, false, "auto", {}, false, true, Route::DROPPED, {}},
        RouteCase{"kept_300ms_cpu", 4800, "", false, false, "auto", {}, false, true, Route::CPU, RECOGNISED},
        RouteCase{"rescue_5_chars_in_4s", 64000, "abcde", true, true, "auto", "[Speaker 1]: rescued", false, true,
                  Route::RESCUE, "[Speaker 1]: rescued"},
        RouteCase{"relabel_10_chars_in_4s", 64000, "abcdefghij", true, true, "auto", "[Speaker 2]: relabelled", false,
                  true, Route::RELABEL, "[Speaker 2]: relabelled"},
        RouteCase{"relabel_without_recluster_keeps_live", 64000, " abcdefghij ", true, true, "auto", {}, false, true,
                  Route::RELABEL, "abcdefghij"},
        RouteCase{"relabel_recluster_throws_keeps_live", 64000, "abcdefghij", true, true, "auto", {}, true, true,
                  Route::RELABEL, "abcdefghij"},
        RouteCase{"density_400ms_counts_complete", 6400, "a", true, true, "auto", "[Speaker 1]: a", false, true,
                  Route::RELABEL, "[Speaker 1]: a"},
        RouteCase{"rescue_without_text_falls_to_gpu_fast", 64000, "abcde", true, true, "auto", {}, false, true,
                  Route::RESCUE, "abcde"},
        RouteCase{"rescue_empty_text_falls_to_gpu_fast", 64000, "abcde", true, true, "auto", "", false, true,
                  Route::RESCUE, "abcde"},
        RouteCase{"rescue_throws_falls_to_cpu", 64000, "abcde", true, false, "auto", {}, true, true, Route::CPU,
                  RECOGNISED},
        RouteCase{"ru_en_on_gpu_takes_full_path", 32000, "live text", false, true, "ru+en", {}, false, true,
                  Route::FULL, RECOGNISED},
        RouteCase{"ru_en_on_cpu_takes_full_path", 32000, "", false, false, "ru+en", {}, false, true, Route::FULL,
                  RECOGNISED},
        RouteCase{"cpu_path", 32000, "ignored live text", false, false, "ru", {}, false, true, Route::CPU, RECOGNISED},
        RouteCase{"gpu_fast_path", 32000, "  live text  ", false, true, "auto", {}, false, true, Route::GPU_FAST,
                  "live text"},
        RouteCase{"gpu_blank_live_text_full_path", 32000, "   ", false, true, "en", {}, false, true, Route::FULL,
                  RECOGNISED},
        RouteCase{"no_recognizer_full_path_rests", 32000, "", false, true, "auto", {}, false, false, Route::NONE, {}},
        RouteCase{"empty_take_dropped", 0, "", false, true, "auto", {}, false, true, Route::DROPPED, {}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- endings

struct FailureCase {
  std::string name;
  bool gpu;
  bool notifications;
  bool expect_notification;
};

class FailureTest : public FinalizerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ShowsErrorThenIdle) {
  const FailureCase& c = GetParam();
  config.notifications = c.notifications;
  recognizer->gpu = c.gpu;
  recognizer->result = TranscriptionResult::failure(TranscriptionError::TRANSCRIPTION_FAILED, "decoder broke");
  FinalizeInput take;
  take.audio = seconds(2);
  finalizer().finalize(std::move(take));

  EXPECT_TRUE(tray.wait_for_idle_after(2));
  const auto states = tray.states();
  EXPECT_EQ(states, (std::vector<std::string>{"error:decoder broke", "idle"}));
  EXPECT_EQ(overlay.count("text:Error: decoder broke"), 1);
  EXPECT_EQ(overlay.count("state:done:Error"), 1);
  const auto notes = tray.notifications();
  if (c.expect_notification)
    EXPECT_EQ(notes, std::vector<std::string>{"DelvaNook Error|decoder broke"});
  else
    EXPECT_TRUE(notes.empty());
  EXPECT_TRUE(inserted().empty());
  expect_rest_once();
}

INSTANTIATE_TEST_SUITE_P(Recognition, FailureTest,
                         ::testing::Values(FailureCase{"cpu_never_notifies", false, true, false},
                                           FailureCase{"full_notifies", true, true, true},
                                           FailureCase{"full_notifications_off", true, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FinalizerTest, CpuBlankResultRestsWithoutInsertion) {
  recognizer->result = FakeRecognizer::ok("   ");
  finalizer().finalize_cpu_fast(seconds(2), 2000);
  EXPECT_TRUE(inserted().empty());
  expect_rest_once();
}

TEST_F(FinalizerTest, CpuLowConfidenceResultCountsAsHallucination) {
  config.hallucination_filter_enabled = true;
  recognizer->result = FakeRecognizer::ok("обычный текст");
  recognizer->result.avg_logprob = -2.0;  // the result's own scores reach the judgement
  finalizer().finalize_cpu_fast(seconds(2), 2000);
  EXPECT_TRUE(inserted().empty());
  expect_rest_once();
}

TEST_F(FinalizerTest, DoneDisplayShowsTextAndHidesAfterDelay) {
  recognizer->result = FakeRecognizer::ok("первая строка\nвторая");
  finalizer().finalize_cpu_fast(seconds(2), 2000);
  EXPECT_EQ(inserted(), std::vector<std::string>{"первая строка\nвторая"});
  const auto events = overlay.events();
  const auto lines = std::find(events.begin(), events.end(), "lines:первая строка|вторая");
  const auto done = std::find(events.begin(), events.end(), "state:done:");
  ASSERT_NE(lines, events.end());
  ASSERT_NE(done, events.end());
  EXPECT_LT(done - events.begin(), lines - events.begin());
  EXPECT_EQ(events.front(), "state:processing:Transcribing...");
  expect_rest_once();
}

TEST_F(FinalizerTest, NewSessionCancelsPendingHide) {
  FinalizerDeps d = deps();
  d.done_hide_delay_sec = 600.0;
  DictationFinalizer f(d);
  f.finalize_text("готово", 1000, {}, {});
  EXPECT_EQ(inserted(), std::vector<std::string>{"готово"});
  EXPECT_TRUE(f.overlay_hide_pending());
  f.cancel_overlay_hide();
  EXPECT_FALSE(f.overlay_hide_pending());
  EXPECT_EQ(overlay.count("hide"), 0);
  EXPECT_EQ(resumes.load(), 1);
}

TEST_F(FinalizerTest, ConcurrentTakesEachEndOnce) {
  recognizer->gpu = true;
  auto& f = finalizer();
  auto run = [&](std::string text) {
    FinalizeInput take;
    take.audio = seconds(1);
    take.streaming_text = std::move(text);
    f.finalize(std::move(take));
  };
  std::thread a(run, "первый");
  std::thread b(run, "второй");
  a.join();
  b.join();
  auto got = inserted();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"второй", "первый"}));
  finalizer_.reset();
  EXPECT_EQ(resumes.load(), 2);
}

// ---------------------------------------------------------------- common tail

TEST_F(FinalizerTest, TakeEndedBySpokenStopWordLeavesTheWordOut) {
  struct Case {
    const char* recognised;
    bool ended_by_stop_word;
    const char* expected;
  };
  for (const Case c : {Case{"У нас 20 тестов стоп", true, "У нас 20 тестов"},
                       Case{"Сделай это, Стоп.", true, "Сделай это"}, Case{"push it, STOP!", true, "push it"},
                       Case{"поедем автостоп", true, "поедем автостоп"},
                       Case{"подай знак стоп", false, "подай знак стоп"}}) {
    SCOPED_TRACE(c.recognised);
    const std::size_t before = inserted().size();
    recognizer->result = FakeRecognizer::ok(c.recognised);
    FinalizeInput take;
    take.audio = seconds(2);
    take.ended_by_stop_word = c.ended_by_stop_word;
    finalizer().finalize(std::move(take));
    const auto got = inserted();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back(), c.expected);
  }
}

TEST_F(FinalizerTest, TailAppliesTermsAndNormalisationWhenEnabled) {
  config.term_replacements_enabled = true;
  config.text_normalization_enabled = true;
  finalizer().finalize_text("пишу на питон пять строк", 2000, {}, {});
  ASSERT_EQ(inserted().size(), 1u);
  const std::string out = inserted()[0];
  EXPECT_NE(out.find("Python"), std::string::npos) << out;
  EXPECT_NE(out.find('5'), std::string::npos) << out;
  EXPECT_EQ(out.find("пять"), std::string::npos) << out;
  // The overlay keeps what was shown last; the filtered text never reaches it.
  for (const auto& e : overlay.events()) EXPECT_EQ(e.find("Python"), std::string::npos) << e;
  expect_rest_once();
}

TEST_F(FinalizerTest, TailKeepsTextWhenFiltersDisabled) {
  finalizer().finalize_text("пишу на питон пять строк", 2000, {}, {});
  EXPECT_EQ(inserted(), std::vector<std::string>{"пишу на питон пять строк"});
  expect_rest_once();
}

// What reaches the focused program never holds a replacement character, whichever path
// the take went.
TEST_F(FinalizerTest, BrokenCharactersNeverReachTheInserter) {
  recognizer->result = FakeRecognizer::ok("pus\xd0\xef\xbf\xbd\xd1\x80ой");
  finalizer().finalize_cpu_fast(seconds(2), 2000);
  finalizer().finalize_text("гото\xef\xbf\xbdво \xe2\x82", 1000, {}, {});
  finalizer().finalize_text("\xef\xbf\xbd \xff", 1000, {}, {});
  EXPECT_EQ(inserted(), (std::vector<std::string>{"pusрой", "готово "}));
}

TEST_F(FinalizerTest, TailDropsLikelyHallucination) {
  config.hallucination_filter_enabled = true;
  finalizer().finalize_text("Субтитры сделал DimaTorzok", 2000, {}, {});
  EXPECT_TRUE(inserted().empty());
  expect_rest_once();
}

struct SpeakerTailCase {
  std::string name;
  std::string mode;
  std::string text;
  std::optional<std::string> inserted;
};

class SpeakerTailTest : public FinalizerTest, public ::testing::WithParamInterface<SpeakerTailCase> {};

TEST_P(SpeakerTailTest, FiltersSpeakerLinesBeforeInsertion) {
  const auto& c = GetParam();
  config.diarization_enabled = true;
  config.diarization_filter_mode = c.mode;
  finalizer().finalize_text(c.text, 3000, {}, {});
  if (c.inserted)
    EXPECT_EQ(inserted(), std::vector<std::string>{*c.inserted});
  else
    EXPECT_TRUE(inserted().empty());
  EXPECT_EQ(overlay.count("state:processing:Filtering speakers..."), c.mode == "off" ? 0 : 1);
  expect_rest_once();
}

INSTANTIATE_TEST_SUITE_P(
    Diarized, SpeakerTailTest,
    ::testing::Values(
        SpeakerTailCase{"monologue", "monologue", "[Speaker 1]: раз два\n[Speaker 2]: три", "раз два"},
        SpeakerTailCase{"off_keeps_labels", "off", "[Speaker 1]: раз\n[Speaker 2]: три", "[Speaker 1]: раз\n[Speaker 2]: три"},
        SpeakerTailCase{"all_noise", "auto", "[Speaker 1]: <unk>\n[Speaker 2]:  <unk> ", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- full path details

TEST_F(FinalizerTest, FullPathPrimesWithLastLiveTextAndShowsProgress) {
  recognizer->gpu = true;
  config.language_mode = "en";
  recognizer->emitted = {{"one", "one"}, {"two", "one two"}};
  const std::string live = "   " + std::string(250, 'x') + " tail  ";
  finalizer().finalize_with_retranscription(seconds(2), live, {}, 2000, 0.0);
  // Last 200 characters of the live text, trimmed.
  EXPECT_EQ(recognizer->prompt_context(), std::string(193, 'x') + " tail");
  EXPECT_EQ(overlay.count("lines:one"), 1);
  EXPECT_EQ(overlay.count("lines:one two"), 1);
  expect_rest_once();
}

SegmentInfo segment(double sec, std::string language, double prob, int chunk) {
  SegmentInfo s;
  s.audio = seconds(sec);
  s.language = std::move(language);
  s.lang_prob = prob;
  s.chunk_id = chunk;
  return s;
}

TEST_F(FinalizerTest, RuEnWithCoveringSegmentsUsesMergedHints) {
  recognizer->gpu = true;
  config.language_mode = "ru+en";
  recognizer->emitted = {{"привет", "привет"}};
  std::vector<SegmentInfo> segments = {segment(3, "ru", 0.9, 0), segment(0.5, "en", 0.3, 1), segment(2, "ru", 0.8, 2)};
  finalizer().finalize_with_retranscription(seconds(5.5), "live", segments, 5500, 0.0);
  const auto calls = recognizer->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "transcribe_with_hints");
  ASSERT_EQ(calls[0].hints.size(), 1u);
  EXPECT_EQ(calls[0].hints[0].language, "ru");
  EXPECT_EQ(calls[0].hints[0].audio.size(), seconds(5.5).size());
  EXPECT_EQ(recognizer->prompt_context(), "");  // no priming in "ru+en"
  EXPECT_EQ(overlay.count("lines:привет"), 1);
  expect_rest_once();
}

TEST_F(FinalizerTest, RuEnWithSparseSegmentsUsesFullAudio) {
  recognizer->gpu = true;
  config.language_mode = "ru+en";
  std::vector<SegmentInfo> segments = {segment(1, "ru", 0.9, 0)};
  finalizer().finalize_with_retranscription(seconds(4), "", segments, 4000, 0.0);  // 25 % coverage
  const auto calls = recognizer->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "transcribe_streaming_with_mode");
  EXPECT_EQ(calls[0].mode, "ru+en");
  EXPECT_EQ(calls[0].samples, seconds(4).size());
  expect_rest_once();
}

TEST_F(FinalizerTest, ProcessorConditionsTakeBeforeRecognition) {
  AudioProcessorOptions options;
  options.normalize = false;
  options.high_pass_filter = false;
  processor = std::make_shared<AudioProcessor>(options);
  std::vector<float> take(16000, 0.0f);
  for (std::size_t i = 6000; i < 10000; ++i) take[i] = (i % 2) ? 0.5f : -0.5f;
  finalizer().finalize_cpu_fast(take, 1000);
  const auto calls = recognizer->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_LT(calls[0].samples, take.size());  // silence trimmed before recognition
  expect_rest_once();
}

// ---------------------------------------------------------------- language majority

struct MajorityCase {
  std::string name;
  std::vector<SegmentInfo> segments;
  std::vector<std::string> languages_after;
  std::vector<std::string> merged_languages;
};

class MajorityTest : public ::testing::TestWithParam<MajorityCase> {};

TEST_P(MajorityTest, CorrectsAndMerges) {
  auto segments = GetParam().segments;
  correct_segment_languages(segments);
  std::vector<std::string> langs;
  for (const auto& s : segments) langs.push_back(s.language);
  EXPECT_EQ(langs, GetParam().languages_after);
  std::vector<std::string> merged;
  std::size_t samples = 0;
  for (const auto& p : merge_segments_by_language(segments)) {
    merged.push_back(p.language);
    samples += p.audio.size();
  }
  EXPECT_EQ(merged, GetParam().merged_languages);
  std::size_t expected_samples = 0;
  for (const auto& s : segments) expected_samples += s.audio.size();
  EXPECT_EQ(samples, expected_samples);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, MajorityTest,
    ::testing::Values(
        MajorityCase{"low_confidence_outlier_reassigned",
                     {segment(3, "ru", 0.9, 0), segment(0.5, "en", 0.3, 1), segment(2, "ru", 0.8, 2)},
                     {"ru", "ru", "ru"},
                     {"ru"}},
        MajorityCase{"confident_outlier_kept",
                     {segment(3, "ru", 0.9, 0), segment(0.5, "en", 0.6, 1), segment(2, "ru", 0.8, 2)},
                     {"ru", "en", "ru"},
                     {"ru", "en", "ru"}},
        MajorityCase{"two_segments_untouched",
                     {segment(3, "ru", 0.9, 0), segment(0.5, "en", 0.3, 1)},
                     {"ru", "en"},
                     {"ru", "en"}},
        MajorityCase{"share_of_exactly_075_is_no_majority",
                     {segment(2, "ru", 0.9, 0), segment(1, "en", 0.1, 1), segment(1, "ru", 0.9, 2)},
                     {"ru", "en", "ru"},
                     {"ru", "en", "ru"}},
        MajorityCase{"english_majority",
                     {segment(0.5, "ru", 0.2, 0), segment(3, "en", 0.9, 1), segment(2, "en", 0.9, 2)},
                     {"en", "en", "en"},
                     {"en"}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- speaker-text filter

struct SpeakerFilterCase {
  std::string name;
  std::string mode;
  std::string input;
  std::string expected;
};

class SpeakerFilterTest : public ::testing::TestWithParam<SpeakerFilterCase> {};

TEST_P(SpeakerFilterTest, Filters) {
  EXPECT_EQ(DictationFinalizer::filter_diarized_text(GetParam().input, GetParam().mode), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SpeakerFilterTest,
    ::testing::Values(
        SpeakerFilterCase{"monologue_dominant_speaker", "monologue",
                          "[Speaker 1]: a b c\n[Speaker 2]: d\n[Speaker 1]: e", "a b c e"},
        SpeakerFilterCase{"monologue_tie_first_seen", "monologue", "[Speaker 2]: x y\n[Speaker 1]: z w", "x y"},
        SpeakerFilterCase{"monologue_unk_not_counted", "monologue",
                          "[Speaker 1]: <unk> <unk> <unk> a\n[Speaker 2]: b c", "b c"},
        SpeakerFilterCase{"monologue_keeps_unk_in_kept_text", "monologue", "[Speaker 1]:  a <unk> b ", "a <unk> b"},
        SpeakerFilterCase{"monologue_drops_unlabelled", "monologue", "plain words here\n[Speaker 3]: one", "one"},
        SpeakerFilterCase{"monologue_nothing_labelled", "monologue", "plain\n[Speaker 1]: <unk>", ""},
        SpeakerFilterCase{"auto_drops_unk_only_keeps_plain", "auto",
                          "[Speaker 1]: <unk> <unk>\nno label here\n[Speaker 2]: ok", "no label here\n[Speaker 2]: ok"},
        SpeakerFilterCase{"auto_trims_and_drops_blank_lines", "auto", "[Speaker 1]:   hi there  \n\n   \n[Speaker 2]:",
                          "[Speaker 1]: hi there"},
        SpeakerFilterCase{"auto_label_must_start_line", "auto", " [Speaker 1]: <unk>", " [Speaker 1]: <unk>"},
        SpeakerFilterCase{"other_mode_unchanged", "off", "[Speaker 1]: <unk>\n\n", "[Speaker 1]: <unk>\n\n"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- gain notice

struct GainCase {
  std::string name;
  double gain_db;
  std::optional<std::string> notice;
};

class GainNoticeTest : public FinalizerTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(GainNoticeTest, ShowsNoticeFromThreshold) {
  finalizer().notify_if_high_agc(GetParam().gain_db);
  std::vector<std::string> texts;
  for (const auto& e : overlay.events())
    if (e.rfind("text:", 0) == 0) texts.push_back(e.substr(5));
  if (GetParam().notice)
    EXPECT_EQ(texts, std::vector<std::string>{*GetParam().notice});
  else
    EXPECT_TRUE(texts.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, GainNoticeTest,
    ::testing::Values(GainCase{"below", 14.9, std::nullopt}, GainCase{"at_notice", 15.0, "Mic gain auto +15 dB"},
                      GainCase{"rounds_below_hint", 24.6, "Mic gain auto +25 dB"},
                      GainCase{"at_hint", 25.0, "Mic gain auto +25 dB (поднимите громкость микрофона в Windows)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FinalizerTest, GainNoticeReadsProcessorWhenNoGainGiven) {
  processor = std::make_shared<AudioProcessor>();  // no call yet: last gain 0 dB
  finalizer().notify_if_high_agc();
  EXPECT_TRUE(overlay.events().empty());
}

// ---------------------------------------------------------------- debug takes

class DebugTakeTest : public FinalizerTest {
 protected:
  void SetUp() override { tzset(); }
  void TearDown() override {
    tz_.reset();
    tzset();
  }
  std::unique_ptr<test::ScopedEnv> tz_ = std::make_unique<test::ScopedEnv>("TZ", "UTC");
};

TEST_F(DebugTakeTest, WritesWavAndJson) {
  // 2024-01-02 03:04:05 UTC
  ManualClock clock(std::chrono::system_clock::from_time_t(1704164645));
  config.debug_save_audio = true;
  config.min_duration_ms = 300;
  FinalizerDeps d = deps();
  d.clock = &clock;
  auto f = std::make_unique<DictationFinalizer>(d);
  FinalizeInput take;
  take.audio = {0.5f, -0.5f, 1.5f, -2.0f, 0.0f, 0.99999f};
  take.streaming_text = "привет \"мир\"";
  f->finalize(std::move(take));  // far too short: saved, then dropped
  f.reset();

  const auto base = dir.path() / "debug-sessions" / "session-20240102-030405";
  const std::string wav = test::read_text(base.string() + ".wav");
  ASSERT_EQ(wav.size(), 44u + 12u);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, wav.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, wav.data() + at, 2);
    return v;
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16(20), 1u);   // PCM
  EXPECT_EQ(u16(22), 1u);   // mono
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u16(34), 16u);  // bits
  EXPECT_EQ(u32(40), 12u);
  std::vector<std::int16_t> pcm(6);
  std::memcpy(pcm.data(), wav.data() + 44, 12);
  // Clipped, scaled by 32767 and truncated toward zero.
  EXPECT_EQ(pcm, (std::vector<std::int16_t>{16383, -16383, 32767, -32767, 0, 32766}));

  const std::string expected_json =
      "{\n"
      "  \"timestamp\": \"20240102-030405\",\n"
      "  \"duration_ms\": 0,\n"
      "  \"sample_rate\": 16000,\n"
      "  \"samples\": 6,\n"
      "  \"backend_config\": \"auto\",\n"
      "  \"model\": \"large-v3-turbo\",\n"
      "  \"device\": \"cuda\",\n"
      "  \"language_mode\": \"auto\",\n"
      "  \"compute_type\": \"int8_float16\",\n"
      "  \"audio_preprocessing\": true,\n"
      "  \"hallucination_filter_enabled\": false,\n"
      "  \"term_replacements_enabled\": false,\n"
      "  \"text_normalization_enabled\": false,\n"
      "  \"diarization_enabled\": false,\n"
      "  \"min_duration_ms\": 300,\n"
      "  \"streaming_partial_text\": \"привет \\\"мир\\\"\"\n"
      "}";
  EXPECT_EQ(test::read_text(base.string() + ".json"), expected_json);
  EXPECT_EQ(resumes.load(), 1);
  EXPECT_TRUE(inserted().empty());
}

TEST_F(DebugTakeTest, FailedSaveDoesNotStopFinalisation) {
  config.debug_save_audio = true;
  test::write_text(dir.path() / "debug-sessions", "a file where the folder should be");
  recognizer->gpu = true;
  FinalizeInput take;
  take.audio = seconds(1);
  take.streaming_text = "текст";
  finalizer().finalize(std::move(take));
  EXPECT_EQ(inserted(), std::vector<std::string>{"текст"});
  expect_rest_once();
}

TEST_F(DebugTakeTest, EmptyTakeIsNotSaved) {
  config.debug_save_audio = true;
  finalizer().finalize(FinalizeInput{});
  expect_rest_once();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "debug-sessions"));
}

}  // namespace
}  // namespace delvanook
