// Dictation sessions through the real pipeline on a scripted audio library: starting, the
// stop triggers, the live preview's gates and the return to rest.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/support/app_fixture.h"

namespace delvanook {
namespace {

// A 440 Hz sine at 16000 samples per second. The sample counts expected below rest on that rate:
// tone(0.5) gives 8000 samples and tone(1.5) gives 24000.
std::vector<float> tone(double seconds, float amplitude = 0.3f) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  return s;
}

// Settings go into config before start_loaded(), since the app is started from them. Tests that
// loop over cases call stop_app() at the end of each case, so the next start_loaded() begins with
// a new run.
class SessionTest : public test::AppFixture {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it. The wait for the
  // listener is needed because tests read its counters right after this returns.
  void start_loaded() {
    start_and_wait_for_load();
    ASSERT_TRUE(app->model_loaded().is_set());
    // The listener comes up on the loader thread after the idle state.
    if (config.wakeword_enabled) {
      ASSERT_TRUE(test::wait_until([this] { return app->context().wakeword_listener() == listener; }));
    }
  }
  // Starts a take and checks that its pipeline records.
  void press() {
    app->session().on_hotkey_activate();
    ASSERT_TRUE(app->session().pipeline() && app->session().pipeline()->is_running());
  }
};

TEST_F(SessionTest, PressBeforeTheModelIsLoadedDoesNothing) {
  config.asr_backend = "gigaam";  // not in this build: the model never loads
  start_and_wait_for_load();
  // Both halves of the key press are sent. The release must be as inert as the press, or the power
  // counters would go out of step.
  app->session().on_hotkey_activate();
  app->session().on_hotkey_deactivate();
  EXPECT_EQ(pipelines_made, 0);
  EXPECT_EQ(power->acquired, 0);
  EXPECT_EQ(power->released, 0);
  EXPECT_FALSE(tray->has_state(TrayState::RECORDING));
  EXPECT_EQ(take_count(), 0u);
  EXPECT_TRUE(app_log->contains("Model not loaded yet, ignoring hotkey"));
}

TEST_F(SessionTest, TakeIsRecordedOnTheCpuAsRecordOnlyAndFinalisedWithItsAudio) {
  start_loaded();
  press();
  EXPECT_TRUE(last_options.record_only);
  EXPECT_EQ(last_options.min_silence_ms, 500);
  EXPECT_EQ(last_options.min_chunk_ms, 1000);
  EXPECT_DOUBLE_EQ(last_options.silence_threshold, 0.01);
  EXPECT_EQ(tray->last_state()->first, TrayState::RECORDING);
  EXPECT_TRUE(overlay->visible);
  play(tone(0.5));
  app->session().on_hotkey_deactivate();
  ASSERT_EQ(take_count(), 1u);
  // 0.5 s at 16000 samples per second: no sample is lost at the start or at the stop.
  EXPECT_EQ(takes[0].audio.size(), 8000u);
  EXPECT_FALSE(takes[0].ended_by_stop_word);
  EXPECT_FALSE(app->session().pipeline()->is_running());
  // Each take pairs one acquire with one release; the tests below check the same pair on their own
  // ways of ending a take.
  EXPECT_EQ(power->acquired, 1);
  EXPECT_EQ(power->released, 1);
}

// A key held past the maximum length ends the take by itself, with exactly the allowed audio;
// the late release finds nothing to stop.
TEST_F(SessionTest, TakeEndsAtTheMaximumDurationWhileTheKeyIsHeld) {
  config.max_duration_sec = 1;
  start_loaded();
  press();
  EXPECT_DOUBLE_EQ(last_options.max_duration_sec, 1.0);
  // 24000 samples are played against a limit of 1 s, so the take has to be cut at 16000 and end
  // without a release of the key.
  play(tone(1.5));
  ASSERT_TRUE(test::wait_until([this] { return take_count() == 1; }));
  EXPECT_EQ(takes[0].audio.size(), 16000u);
  EXPECT_TRUE(app_log->contains("Maximum recording duration reached"));
  app->session().on_hotkey_deactivate();
  EXPECT_EQ(take_count(), 1u);
  EXPECT_EQ(power->released, 1);
}

TEST_F(SessionTest, TwoReleasesFinaliseOnceAndResumeTheListenerOnce) {
  config.wakeword_enabled = true;
  start_loaded();
  // The loader registers the listener before it starts it.
  ASSERT_TRUE(test::wait_until([this] { return listener->running.load(); }));
  press();
  EXPECT_EQ(listener->pauses, 1);
  EXPECT_EQ(listener->released, 1);
  // Two threads release at the same moment, so stopping must be claimed by exactly one of them. If
  // both went through, there would be a second take, a second resume and an extra power release.
  std::thread first([this] { app->session().on_hotkey_deactivate(); });
  std::thread second([this] { app->session().on_hotkey_deactivate(); });
  first.join();
  second.join();
  app->session().on_hotkey_deactivate();  // a late trigger finds nothing to stop
  EXPECT_EQ(take_count(), 1u);
  EXPECT_EQ(listener->resume_count(), 1u);
  EXPECT_EQ(listener->resumes[0], std::vector<std::string>{"zapis"});
  EXPECT_EQ(power->acquired, 1);
  EXPECT_EQ(power->released, 1);
}

TEST_F(SessionTest, StoppedListenerStartsAgainAfterTheTake) {
  config.wakeword_enabled = true;
  start_loaded();
  press();
  // A paused listener is resumed after a take, but one that is no longer running cannot be. The
  // session has to call start again, which gives starts a second entry and leaves the resume count
  // at zero.
  listener->running = false;  // e.g. its stream was lost during the take
  app->session().on_hotkey_deactivate();
  ASSERT_TRUE(test::wait_until([this] {
    // starts is filled from another thread, so the poll reads it under the listener's own mutex.
    std::lock_guard lock(listener->mutex);
    return listener->starts.size() == 2;
  }));
  EXPECT_EQ(listener->starts[1], std::make_pair(std::vector<std::string>{"zapis"}, true));
  EXPECT_EQ(listener->resume_count(), 0u);
}

TEST_F(SessionTest, PipelineThatCannotStartReturnsToRestOnTheNextTriggerOnce) {
  start_loaded();
  // Set after loading, so the model is ready and the press gets as far as opening the stream,
  // which is then refused for any request.
  audio->open_rule = [](const BackendStreamRequest&) { return test::PA_DEVICE_UNAVAILABLE; };
  app->session().on_hotkey_activate();
  ASSERT_TRUE(tray->last_state());
  EXPECT_EQ(tray->last_state()->first, TrayState::ERROR);
  EXPECT_THAT(tray->last_state()->second, testing::HasSubstr("Recording could not start"));
  // The error stays visible after the failed press. The first release brings the tray to IDLE and
  // hides the overlay; the second finds nothing left to undo, hence one hide and one power release
  // for two calls.
  app->session().on_hotkey_deactivate();
  app->session().on_hotkey_deactivate();
  EXPECT_EQ(take_count(), 0u);
  EXPECT_EQ(tray->last_state()->first, TrayState::IDLE);
  EXPECT_FALSE(overlay->visible);
  EXPECT_EQ(overlay->hides, 1);
  EXPECT_EQ(power->acquired, 1);
  EXPECT_EQ(power->released, 1);
}

// The rows sit on the edges of the conditions. A language probability of 0.3 passes and 0.29 does
// not; a log probability of -0.99 passes and -1.0 does not. The keyword must be a whole last word,
// with case and trailing punctuation ignored, so "автостопом" does not count. With the wake word
// switched off nothing stops.
TEST_F(SessionTest, StopKeywordInAChunk) {
  struct Case {
    const char* text;
    double lang_prob;
    double logprob;
    bool wakeword;
    bool stops;
  };
  const Case cases[] = {
      {"Открой файл стоп", 0.29, 0.0, true, false}, {"Открой файл стоп", 0.3, 0.0, true, true},
      {"Открой файл стоп.", 0.9, -0.4, true, true},  {"Открой файл стоп.", 0.9, -0.4, false, false},
      {"and then STOP!? ", 0.8, -0.99, true, true},  {"and then stop", 0.8, -1.0, true, false},
      {"автостопом", 0.9, 0.0, true, false},         {"", 0.9, 0.0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + std::string(" p=") + std::to_string(c.lang_prob) + " l=" + std::to_string(c.logprob));
    config.wakeword_enabled = c.wakeword;
    {
      // takes is also written by the finalising side, hence the lock. Clearing it makes takes[0]
      // belong to the current case.
      std::lock_guard lock(mutex);
      takes.clear();
    }
    start_loaded();
    press();
    app->session().on_chunk_transcribed(std::nullopt, c.text, c.text, c.lang_prob, c.logprob);
    EXPECT_EQ(app->session().progressive_stop().is_set(), c.stops);
    // A recognised stop word ends the take without a key release, away from this call, so the test
    // waits for it. In the other rows the take is still running and needs the release.
    if (c.stops)
      EXPECT_TRUE(test::wait_until([this] { return take_count() == 1; }));
    else
      app->session().on_hotkey_deactivate();
    EXPECT_EQ(take_count(), 1u);
    stop_app();
    // Checked again after shutdown: stopping the app must not finalise the same take a second
    // time.
    EXPECT_EQ(take_count(), 1u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(takes[0].ended_by_stop_word, c.stops) << "the stop word is left out of the text";
  }
}

TEST_F(SessionTest, LivePreviewGates) {
  struct Case {
    const char* mode;
    TranscriptionResult result;
    bool shown;
    const char* log;
  };
  const Case cases[] = {
      {"en", test::recognised("open the file", "ru"), false, "gate=lang ('ru'∉{'en'})"},
      {"en", test::recognised("open the file", "en"), true, ""},
      {"ru", test::recognised("open the file", "en"), false, "gate=lang ('en'∉{'ru'})"},
      {"ru+en", test::recognised("open the file", "en"), true, ""},
      {"auto", test::recognised("open the file", "de"), true, ""},
      {"en", test::recognised("open the file", "en", 0.4), false, "gate=lang_prob (0.40<0.5)"},
      {"en", test::recognised("open the file", "en", 0.9, -0.7), false, "gate=logprob (-0.70<-0.5)"},
      {"en", test::recognised("open the file", "en", 0.9, 0.0), true, ""},
      {"en", test::recognised("Thank you.", "en"), false, "gate=hallucination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.result.detected_language + " " + c.result.text);
    config.progressive_gigaam_enabled = true;
    config.progressive_gigaam_interval_sec = 0.02;
    config.language_mode = c.mode;
    // Both text steps are switched off so that the shown tail can be compared with the scripted
    // text character for character.
    config.term_replacements_enabled = false;
    config.text_normalization_enabled = false;
    start_loaded();
    auto recognizer = std::dynamic_pointer_cast<test::FakeRecognizer>(app->context().recognizer.current());
    ASSERT_NE(recognizer, nullptr);
    // Loading may already have called the recogniser. Remembering the count makes
    // calls()[warm_up_calls] the preview's first call.
    const std::size_t warm_up_calls = recognizer->calls().size();
    recognizer->set_script({c.result});
    press();
    play(tone(1.5));
    ASSERT_TRUE(test::wait_until([&] { return recognizer->calls().size() > warm_up_calls; }));
    app->session().on_hotkey_deactivate();  // joins the preview: every effect of the tick is in
    const auto call = recognizer->calls()[warm_up_calls];
    // The recogniser is asked for "ru" in each row, whatever the mode; the mode takes effect
    // later, in the language gate.
    EXPECT_EQ(call.language, "ru");
    // 12800 samples are 0.8 s at 16000 per second, well within the 24000 that were played.
    EXPECT_GE(call.samples, 12800u);
    const auto tails = overlay->tail_list();
    if (c.shown) {
      ASSERT_FALSE(tails.empty());
      for (const auto& tail : tails) EXPECT_EQ(tail, c.result.text);
    } else {
      EXPECT_TRUE(tails.empty());
    }
    // An empty string in the row means that no log line is expected, so there is nothing to look
    // for.
    if (*c.log) {
      EXPECT_TRUE(text_log->contains(c.log));
    }
    stop_app();
  }
}

// No key is released here: the take can end only because the preview saw the keyword. The log
// shows "Вот" with a capital where the script has "вот", so the match runs on text that was
// already processed after recognition.
TEST_F(SessionTest, SpokenStopInTheLivePreviewEndsTheTake) {
  config.progressive_gigaam_enabled = true;
  config.progressive_gigaam_interval_sec = 0.02;
  config.wakeword_enabled = true;
  config.language_mode = "ru";
  start_loaded();
  auto recognizer = std::dynamic_pointer_cast<test::FakeRecognizer>(app->context().recognizer.current());
  recognizer->set_script({test::recognised("вот и всё, стоп.", "ru")});
  press();
  play(tone(1.5));
  ASSERT_TRUE(test::wait_until([this] { return take_count() == 1; }));
  EXPECT_TRUE(text_log->contains("Keyword 'стоп/stop' detected at end of: 'Вот и всё, стоп.'"))
      << testing::PrintToString(text_log->lines());
}

// One score is used per frame. Two frames in a row at 0.5 or more stop the take, and a lower one
// starts the count again: in 0.5, 0.49, 0.5, 0.5 the stop comes at frame 4. A single 0.95 is
// enough alone, while a single 0.6 is not.
TEST_F(SessionTest, StopWatcherScores) {
  struct Case {
    std::vector<double> scores;
    std::size_t stop_after;  // frames scored when it fires; 0 = never
  };
  const Case cases[] = {{{0.6, 0.4, 0.6}, 0}, {{0.6, 0.6}, 2}, {{0.95}, 1}, {{0.5, 0.49, 0.5, 0.5}, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.scores));
    config.wakeword_enabled = true;
    config.wakeword_gain = 15.0;
    // A new listener for each case, because predictions, resets and first samples are counted from
    // its creation.
    listener = std::make_shared<test::FakeWakeWord>();
    listener->scores.assign(c.scores.begin(), c.scores.end());
    {
      std::lock_guard lock(mutex);
      takes.clear();
    }
    start_loaded();
    press();
    // Frame 1 at 0.001 (x15x32767 = 491.5 -> 491), frame 2 at -1.0 (clipped), then quiet.
    std::vector<float> samples(1280, 0.001f);
    // 15 x 32767 x -1.0 lies far below the 16-bit range, so the value must be held at -32768 and
    // not wrap round.
    samples.insert(samples.end(), 1280, -1.0f);
    samples.insert(samples.end(), 1280 * 3, 0.0f);
    play(samples);
    if (c.stop_after) {
      ASSERT_TRUE(test::wait_until([this] { return take_count() == 1; }));
      EXPECT_EQ(listener->predictions(), c.stop_after);
    } else {
      // Five frames were played: one soft, one loud and three quiet. Waiting for all five shows
      // that none of them fired before the key is released.
      ASSERT_TRUE(test::wait_until([&] { return listener->predictions() == 5; }));
      app->session().on_hotkey_deactivate();
      EXPECT_FALSE(app_log->contains("OWW stop detected"));
    }
    EXPECT_EQ(take_count(), 1u);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(takes[0].ended_by_stop_word, c.stop_after != 0);
    }
    EXPECT_EQ(listener->resets, 1);
    EXPECT_EQ(listener->first_samples[0], 491);
    // With the 0.95 score the watcher may be done after frame 1, so a second frame is not certain
    // to exist.
    if (listener->first_samples.size() > 1) {
      EXPECT_EQ(listener->first_samples[1], -32768);
    }
    stop_app();
  }
}

TEST_F(SessionTest, WakeWordCallbacks) {
  config.wakeword_enabled = true;
  start_loaded();
  // The same word is tried at rest and during a take. At rest "stop" is only logged, and during a
  // take a second "zapis" is, so one pipeline is made in total.
  app->session().on_wakeword_detected("stop");
  EXPECT_TRUE(app_log->contains("Ignoring 'stop' wake word — not recording"));
  app->session().on_wakeword_detected("zapis");
  ASSERT_TRUE(app->session().pipeline() && app->session().pipeline()->is_running());
  app->session().on_wakeword_detected("zapis");
  EXPECT_TRUE(app_log->contains("Ignoring 'zapis' wake word — already recording"));
  EXPECT_EQ(pipelines_made, 1);
  // Ends the take before the callback returns, which is why the count is read without waiting.
  app->session().on_wakeword_detected("stop");
  EXPECT_EQ(take_count(), 1u);
  EXPECT_FALSE(app->session().pipeline()->is_running());
  std::lock_guard lock(mutex);
  EXPECT_TRUE(takes[0].ended_by_stop_word);
}

}  // namespace
}  // namespace delvanook
