#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"

// The enrolled voices: one SQLite database ("voiceprints.db") of speakers (name, centroid,
// match threshold) and their samples (one embedding each). Names anonymous diarization clusters,
// proposes candidates for the correction dialog, learns from corrections by lowering a
// speaker's threshold, and exports and imports its content as JSON.
//
// Thread-safety: thread-safe. One connection is shared by all threads and one re-entrant mutex
// is held for the whole of every operation; no operation calls back into the caller.

namespace delvanook {

inline constexpr int DEFAULT_EMBED_DIM = 256;
inline constexpr double DEFAULT_MATCH_THRESHOLD = 0.5;
inline constexpr std::size_t MAX_SAMPLES_PER_SPEAKER = 300;
inline constexpr double MIN_AUTOTUNE_THRESHOLD = 0.3;
inline constexpr double AUTOTUNE_MARGIN = 0.03;
inline constexpr int EXPORT_VERSION = 1;
// The file name of the store inside the application-data directory.
inline constexpr const char* VOICEPRINTS_DB_NAME = "voiceprints.db";

// An enrolled voice.
struct Speaker {
  std::int64_t id = 0;
  // Display name, trimmed.
  std::string name;
  // Unix time in seconds.
  double created_at = 0.0;
  // Number of samples the centroid was last built from.
  int n_samples = 0;
  // Unit-length mean of the sample embeddings.
  std::vector<float> centroid;
  // Minimum cosine similarity for a match.
  double threshold = DEFAULT_MATCH_THRESHOLD;
};

// One enrolment sample, without its embedding.
struct Sample {
  std::int64_t id = 0;
  std::int64_t speaker_id = 0;
  // WAV file holding the sample's audio, if kept.
  std::optional<std::string> audio_path;
  // Audio length the embedding came from (0 when unknown).
  double duration_sec = 0.0;
  // "enroll", "correction", or "import-" followed by the exported source.
  std::string source;
  double created_at = 0.0;
  // Transcript snippet of the sample.
  std::optional<std::string> text;
  // Cosine of the sample to the centroid at enrolment.
  std::optional<double> confidence;
};

// The speaker chosen for one cluster centroid.
struct IdentifyResult {
  // Position of the cluster in the query.
  int cluster_idx = 0;
  std::optional<std::int64_t> speaker_id;
  std::optional<std::string> name;
  // Similarity to the chosen speaker, or the best similarity to any speaker when none matched.
  double similarity = 0.0;
};

// Counts of an import.
struct ImportSummary {
  int created = 0;
  int merged = 0;
  int skipped = 0;
  int replaced = 0;
  bool operator==(const ImportSummary&) const = default;
};

// What import_from_json does with an entry whose name is already enrolled.
enum class NameConflict { merge, skip, replace };

// The database path: the application-data directory of the paths port, or, without a platform
// adapter, $APPDATA/DelvaNook or ~/.delvanook.
std::filesystem::path default_voiceprints_db_path();

// Cosine similarity; 0 when either norm is below 1e-12, and 0 with a warning for vectors of
// different length.
double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

class VoicePrintStore {
 public:
  // Opens (creating) the database at `db_path`, or at default_voiceprints_db_path() when
  // absent, for vectors of `embed_dim` values. Throws StatusError when it cannot be opened.
  explicit VoicePrintStore(std::optional<std::filesystem::path> db_path = std::nullopt,
                           int embed_dim = DEFAULT_EMBED_DIM);
  ~VoicePrintStore();
  VoicePrintStore(const VoicePrintStore&) = delete;
  VoicePrintStore& operator=(const VoicePrintStore&) = delete;

  // Closes the connection; later operations fail with "voice-print store is closed".
  void close();

  int embed_dim() const { return embed_dim_; }
  const std::filesystem::path& db_path() const { return db_path_; }

  // Enrols a new voice from one or more embeddings; the optional lists hold one entry per
  // embedding. Keeps at most MAX_SAMPLES_PER_SPEAKER samples (the most typical ones).
  Result<Speaker> enroll(const std::string& name, const std::vector<std::vector<float>>& embeddings,
                         const std::optional<std::vector<std::optional<std::string>>>& audio_paths = std::nullopt,
                         const std::optional<std::vector<double>>& durations_sec = std::nullopt,
                         double threshold = DEFAULT_MATCH_THRESHOLD,
                         const std::optional<std::vector<std::optional<std::string>>>& texts = std::nullopt);
  // Adds a sample and rebuilds the centroid; a "correction…" sample that matched poorly lowers
  // the threshold (never below MIN_AUTOTUNE_THRESHOLD) when `auto_tune_threshold` is on.
  Result<Speaker> add_sample(std::int64_t speaker_id, const std::vector<float>& embedding,
                             const std::optional<std::string>& audio_path = std::nullopt,
                             double duration_sec = 0.0, const std::string& source = "correction",
                             bool auto_tune_threshold = true);
  // Removes a speaker with its samples; a missing id is not an error.
  Status delete_speaker(std::int64_t speaker_id);
  // Removes a sample: true when its speaker went with its last sample.
  Result<bool> delete_sample(std::int64_t sample_id);
  // Newest first, without embeddings.
  Result<std::vector<Sample>> get_samples(std::int64_t speaker_id);
  Status rename(std::int64_t speaker_id, const std::string& new_name);
  Status set_threshold(std::int64_t speaker_id, double threshold);
  Result<Speaker> get(std::int64_t speaker_id);
  // Ordered by name, case-insensitively. Rows with a corrupt centroid are skipped with a warning.
  Result<std::vector<Speaker>> list_speakers();

  // One result per centroid, in input order; each voice names at most one cluster, the most
  // similar one. Each speaker's own threshold applies unless `global_threshold` is given.
  Result<std::vector<IdentifyResult>> identify_clusters(const std::vector<std::vector<float>>& cluster_centroids,
                                                        std::optional<double> global_threshold = std::nullopt);
  // Up to k (speaker, similarity) pairs, best first.
  Result<std::vector<std::pair<Speaker, double>>> top_k_candidates(const std::vector<float>& cluster_centroid,
                                                                   int k = 3);

  // Writes every speaker with its sample embeddings; returns the payload written.
  Result<nlohmann::ordered_json> export_to_json(const std::filesystem::path& out_path);
  // Reads an export; refuses a foreign, other-version or other-dimension file before writing
  // anything. Entries before a failing entry stay imported.
  Result<ImportSummary> import_from_json(const std::filesystem::path& in_path,
                                         NameConflict on_name_conflict = NameConflict::merge);

  // The connection and its operations (opaque; public only so the .cpp's helpers can name it).
  class Impl;

 private:
  std::filesystem::path db_path_;
  int embed_dim_;
  std::unique_ptr<Impl> impl_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace delvanook
