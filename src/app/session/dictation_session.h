#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/context/app_context.h"
#include "app/context/components.h"
#include "app/dictation/dictation_finalizer.h"
#include "common/event.h"
#include "common/logging.h"
#include "common/timer.h"
#include "core/audio/streaming_pipeline.h"

namespace delvanook {

// Settings of the dictation session group.
struct SessionOptions {
  // Recording kept after a stop trigger so the last word is not cut, seconds.
  double stop_tail_sec = 1.0;
  // Wait before a stopped wake-word listener is started again after a take, seconds.
  double wakeword_restart_delay_sec = 1.5;
};

// The dictation pipeline of one take (not yet started).
using PipelineFactory =
    std::function<std::shared_ptr<StreamingPipeline>(std::shared_ptr<Recognizer>, StreamingPipelineOptions)>;

// One dictation take at a time: start on the hotkey or the wake word, the countdown, the live
// preview, the spoken-stop watcher, the stop of the pipeline and the hand-over to
// finalisation, and the return of the microphone to the wake-word listener.
// Callers: the hotkey manager calls activate and deactivate on its dispatcher thread, one
// after the other in key order; the pipeline calls the chunk callbacks on its worker; the recorder calls
// on_max_duration; the wake-word listener calls on_wakeword_detected; the shell calls
// stop_threads(), stop_pipeline() and release_finalizer() during cleanup.
// Thread-safety: thread-safe. pipeline_lock_ serialises starting and stopping a pipeline;
// threads_mutex_ guards the session threads; restart_timer_mutex_ the listener restart timer.
class DictationSession {
 public:
  // `finalize_take`, when set, replaces the built-in finaliser (tests, other builds).
  DictationSession(AppContext& context, PipelineFactory make_pipeline, SessionOptions options,
                   std::function<void(FinalizeInput)> finalize_take = {});
  // Stops and joins the session threads.
  ~DictationSession();
  DictationSession(const DictationSession&) = delete;
  DictationSession& operator=(const DictationSession&) = delete;

  // Installs the finaliser every take is handed to; call before the first take.
  void set_finalizer(std::unique_ptr<DictationFinalizer> finalizer);

  void on_hotkey_activate();
  void on_hotkey_deactivate();
  void on_chunk_transcribed(std::optional<int> speaker_id, const std::string& text, const std::string& full_text,
                            double lang_prob = 0.0, double avg_logprob = 0.0);
  void on_partial_transcription(const std::string& text);
  void countdown_loop();
  void progressive_recognition_loop();
  void stop_watcher_loop();
  void on_wakeword_detected(const std::string& name);
  // End of a take: releases the power hint and gives the microphone back to the listener.
  void resume_wakeword_listening();
  void on_max_duration();

  // The pipeline of the current or last take; null before the first.
  std::shared_ptr<StreamingPipeline> pipeline() const;
  const Event& progressive_stop() const { return progressive_stop_; }

  // Stops a running pipeline and forgets it (a backend change before any model loaded).
  void drop_pipeline();
  // Cleanup: no listener restart from now on.
  void cancel_wakeword_restart();
  // Cleanup: signals the session threads and joins them (an overstaying one is buried).
  void stop_threads();
  // Cleanup: stops a running pipeline and closes the session.
  void stop_pipeline();
  // Cleanup, after every thread that may finalise has been joined.
  void release_finalizer();

 private:
  struct SessionThread {
    std::thread thread;
    std::shared_ptr<Event> finished;
  };
  SessionThread spawn_session_thread(const char* name, void (DictationSession::*body)());
  void join_or_bury(SessionThread& t, double timeout_sec);
  void spawn_deactivation();
  void finalize_take(FinalizeInput take);
  void close_session_to_rest(const std::shared_ptr<StreamingPipeline>& pipeline);
  void set_pipeline(std::shared_ptr<StreamingPipeline> pipeline);

  AppContext& context_;
  PipelineFactory make_pipeline_;
  SessionOptions options_;
  std::function<void(FinalizeInput)> finalize_override_;
  std::unique_ptr<DictationFinalizer> finalizer_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<spdlog::logger> text_log_;  // lines that carry recognised text

  std::mutex threads_mutex_;
  SessionThread countdown_thread_;
  SessionThread progressive_thread_;
  SessionThread stop_watcher_thread_;
  Event countdown_stop_;
  Event progressive_stop_;
  Event stop_watcher_event_;

  mutable std::mutex pipeline_lock_;       // serialises starting and stopping a pipeline
  mutable std::mutex pipeline_ref_mutex_;  // guards the pipeline_ pointer for readers
  std::shared_ptr<StreamingPipeline> pipeline_;
  // A session has started and not yet been handed to finalisation or put back to rest;
  // written under pipeline_lock_.
  std::atomic<bool> session_open_ = false;
  // A spoken stop word (the watcher, the live text or the listener) ended the open session.
  std::atomic<bool> stop_word_heard_ = false;

  std::mutex restart_timer_mutex_;
  OneShotTimer wakeword_restart_timer_;
};

// The built-in finaliser of a session: it reads the settings, recogniser, overlay, tray and
// inserter from `context` for every take, hands each finished take back to `session`, and
// keeps debug takes under `config_dir`. `audio_processor`, when given, is the processor it
// uses (the caller keeps it to change its settings); otherwise one is made from the record.
std::unique_ptr<DictationFinalizer> make_session_finalizer(AppContext& context, DictationSession& session,
                                                           const std::filesystem::path& config_dir,
                                                           std::shared_ptr<AudioProcessor> audio_processor = nullptr);

}  // namespace delvanook
