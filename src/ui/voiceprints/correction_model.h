#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/voiceprints/sample_player.h"

// The logic of the post-meeting correction dialog, without widgets: the meeting's global
// speakers re-derived from the embeddings a session directory holds (a meeting's or a file
// session's), the candidate voices per speaker, applying the user's choices to the voice-print
// store, and rewriting the final transcript with the chosen names.
//
// Thread-safety: CorrectionModel is not thread-safe (the dialog's thread); the free functions
// are pure apart from the files they read and write.

namespace delvanook {

class VoicePrintStore;

struct MeetingCluster {
  // Unit vectors, in the order of the segments and turns.
  std::vector<std::vector<float>> embeddings;
  // (segment index, turn position) of each embedding.
  std::vector<std::pair<int, int>> keys;
  std::vector<float> centroid;
  int n_samples = 0;
  // The anonymous label the final transcript uses for the speaker.
  std::string label;
};

// Global speaker id → cluster; empty when the directory holds no embeddings or no
// "transcript.jsonl". Archives that fail validation are skipped.
std::map<int, MeetingCluster> load_meeting_clusters(const std::filesystem::path& session_dir);

// Replaces "{label}:" of every named speaker in "transcript-final.md" by "{name}:"; the path, or
// absent when there is no final transcript.
std::optional<std::filesystem::path> rewrite_transcript_with_names(const std::filesystem::path& session_dir,
                                                                   const std::map<int, std::string>& new_names);

class CorrectionModel {
 public:
  struct Choice {
    enum class Kind { voice, new_voice, skip };
    Kind kind = Kind::skip;
    std::int64_t speaker_id = 0;
    std::string name;
    // As the drop-down shows it.
    std::string text;
  };
  struct Row {
    int global_id = 0;
    // "{label} ({n} фрагм.):"
    std::string text;
    std::vector<Choice> choices;
    int selected = 0;
    // The speaker's longest turn (its first 10 s at most) in the track it was diarized from;
    // absent when no turn of it can be found on disk.
    std::optional<std::filesystem::path> clip_wav;
    AudioSpan clip;
  };
  struct ApplyResult {
    // False when a store operation failed; the rows before it stay applied.
    bool ok = true;
    std::string error_title;
    std::string error_text;
    // Global id → chosen name, for the rows applied.
    std::map<int, std::string> names;
  };

  CorrectionModel(std::shared_ptr<VoicePrintStore> store, std::filesystem::path session_dir);

  bool empty() const { return rows_.empty(); }
  // "Сессия: {directory name}"
  std::string session_line() const;
  const std::vector<Row>& rows() const { return rows_; }
  void select(std::size_t row, int choice);
  // Plays the row's clip (stopping what played before); the problem to show, if any.
  std::optional<PlayProblem> play(SamplePlayer& player, std::size_t row) const;
  // Applies every row in ascending id; `ask_new_name` is asked for each "new voice" row (absent
  // or blank: the row is skipped).
  ApplyResult apply(const std::function<std::optional<std::string>(const Row&)>& ask_new_name);

 private:
  std::shared_ptr<VoicePrintStore> store_;
  std::filesystem::path session_dir_;
  std::map<int, MeetingCluster> clusters_;
  std::vector<Row> rows_;
};

}  // namespace delvanook
