/*
 * Keeps named voices in an SQLite database and matches new vectors against them. A speaker row
 * holds a match threshold and a centroid, the unit-length mean of its samples' vectors; the sample
 * rows hold the vectors themselves, so the centroid can be rebuilt when one is added or removed.
 * Calls on the data pass through guarded(), which holds the mutex, refuses a closed store and
 * turns exceptions into a Status, while Impl does the SQL and simply throws. Matching loads the
 * speakers through list() and compares cosines in memory. Export writes the vectors to JSON, and
 * import feeds them back through the same enrolment code.
 */
#include "core/diarization/voiceprint_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/json_writer.h"
#include "common/logging.h"
#include "common/text.h"
#include "core/diarization/sqlite_database.h"
#include "ports/registry.h"

namespace delvanook {
namespace {

// Vectors shorter than this are treated as having no direction, which keeps divisions by their
// length away from zero.
constexpr double NORM_EPS = 1e-12;
// Written by export and required by import; a changed value makes existing export files
// unreadable.
constexpr const char* EXPORT_FORMAT = "delvanook.voiceprints";

std::shared_ptr<spdlog::logger> logger() { return get_logger("voiceprints"); }

// Wall-clock seconds with a fraction. The system clock can be set back, so these times do not
// prove the order of insertion; row ids do.
double now_unix() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

StatusError invalid(const std::string& message) { return StatusError(message, ErrorKind::invalid_argument); }

// Summed in double: the square of a large float would overflow a float, and long sums would lose
// digits.
double norm(const std::vector<float>& v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

// Scales to length 1, (3, 4) becoming (0.6, 0.8); a vector of almost no length stays as it is.
void normalize(std::vector<float>& v) {
  const double n = norm(v);
  if (n < NORM_EPS) return;
  for (float& x : v) x = static_cast<float>(x / n);
}

// The lengths are not checked, so callers must pass equal ones. For two unit vectors the result is
// their cosine.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

bool all_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Needs at least one row, since it divides by their number, and every row must have `dim` values.
// Rows (1, 0) and (0, 1) average to (0.5, 0.5) and come out as about (0.707, 0.707). Rows that
// cancel out give a zero vector, which cosine_similarity scores 0 against anything of its length.
std::vector<float> mean_normalized(const std::vector<std::vector<float>>& rows, std::size_t dim) {
  std::vector<double> sum(dim, 0.0);
  for (const auto& r : rows)
    for (std::size_t i = 0; i < dim; ++i) sum[i] += r[i];
  std::vector<float> mean(dim);
  for (std::size_t i = 0; i < dim; ++i) mean[i] = static_cast<float>(sum[i] / static_cast<double>(rows.size()));
  normalize(mean);
  return mean;
}

// Raw little-endian float32 bytes (this program only builds for little-endian machines).
std::string to_blob(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// A dimension of 4 needs exactly 16 bytes; another length gives nothing rather than a shortened or
// padded vector. The bytes are copied because a string's buffer need not be aligned for floats.
std::optional<std::vector<float>> from_blob(const std::string& bytes, std::size_t dim) {
  if (bytes.size() != dim * sizeof(float)) return std::nullopt;
  std::vector<float> v(dim);
  std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

// Similarities sorted highest first; NaN (which enrolment refuses, but a foreign database may
// hold) sorts last so the order stays total.
double sort_key(double similarity) {
  return std::isnan(similarity) ? -std::numeric_limits<double>::infinity() : similarity;
}

}  // namespace

std::filesystem::path default_voiceprints_db_path() {
  try {
    // A null adapter falls through to the environment just as an exception does.
    if (auto paths = get_paths()) return paths->app_data_dir() / VOICEPRINTS_DB_NAME;
  } catch (const std::exception&) {
    // No platform adapter: fall back below.
  }
  // An APPDATA that is set but empty is passed over, as it would give a path relative to the
  // working directory.
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata)
    return std::filesystem::path(appdata) / "DelvaNook" / VOICEPRINTS_DB_NAME;
  const char* home = std::getenv("HOME");
  // Without HOME the database lands in .delvanook under the working directory.
  return std::filesystem::path(home ? home : ".") / ".delvanook" / VOICEPRINTS_DB_NAME;
}

// Two vectors of equal length give a value from -1 to 1, apart from rounding. A NaN component
// passes both length tests below and makes the result NaN, which is why callers that rank
// similarities go through sort_key.
double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) {
    logger()->warn("cosine of vectors of different length ({} and {}): similarity 0", a.size(), b.size());
    return 0.0;
  }
  const double na = norm(a), nb = norm(b);
  if (na < NORM_EPS || nb < NORM_EPS) return 0.0;
  return dot(a, b) / (na * nb);
}

// Does no locking of its own: its methods expect the caller to hold the store's mutex, which
// guarded() sees to. They report failure by throwing.
class VoicePrintStore::Impl {
 public:
  Impl(const std::filesystem::path& path, int dim) : db(path), dim(static_cast<std::size_t>(dim)) {
    // Write-ahead logging lets other connections go on reading while one writes.
    db.exec("PRAGMA journal_mode=WAL");
    // Runs at every opening; IF NOT EXISTS leaves tables that are already there untouched.
    db.exec(
        "CREATE TABLE IF NOT EXISTS speakers ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " name TEXT NOT NULL UNIQUE,"
        " created_at REAL NOT NULL,"
        " n_samples INTEGER NOT NULL DEFAULT 0,"
        " centroid BLOB NOT NULL,"
        " threshold REAL NOT NULL DEFAULT 0.50,"
        " embed_dim INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS samples ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " speaker_id INTEGER NOT NULL REFERENCES speakers(id) ON DELETE CASCADE,"
        " audio_path TEXT,"
        " embedding BLOB NOT NULL,"
        " duration_sec REAL NOT NULL,"
        " source TEXT NOT NULL DEFAULT 'enroll',"
        " created_at REAL NOT NULL,"
        " text TEXT,"
        " confidence REAL);"
        "CREATE INDEX IF NOT EXISTS idx_samples_speaker_id ON samples(speaker_id);");
    // For the same reason a table created without these two columns has to gain them here. The
    // check comes first because adding a column that exists is an error; rows already stored read
    // as NULL.
    if (!db.has_column("samples", "text")) db.exec("ALTER TABLE samples ADD COLUMN text TEXT");
    if (!db.has_column("samples", "confidence")) db.exec("ALTER TABLE samples ADD COLUMN confidence REAL");
  }

  // The gate for vectors about to be stored: wrong length or a non-finite value throws, and the
  // copy returned has unit length. One bad component would otherwise turn the speaker's whole
  // centroid into NaN.
  std::vector<float> checked_embedding(const std::vector<float>& embedding) const {
    if (embedding.size() != dim) throw invalid(fmt::format("embedding dim {} != store dim {}", embedding.size(), dim));
    if (!all_finite(embedding)) throw invalid("embedding has non-finite values");
    std::vector<float> v = embedding;
    normalize(v);
    return v;
  }

  // A speaker row (id, name, created_at, n_samples, centroid, threshold, embed_dim); absent
  // when the stored centroid does not have the length its row declares.
  static std::optional<Speaker> read_speaker(const SqliteStatement& st) {
    // The column numbers follow the SELECT lists in find() and list(), so the three must change
    // together.
    Speaker s;
    s.id = st.column_int(0);
    s.name = st.column_text(1);
    s.created_at = st.column_double(2);
    s.n_samples = static_cast<int>(st.column_int(3));
    s.threshold = st.column_double(5);
    const std::int64_t row_dim = st.column_int(6);
    const std::string blob = st.column_blob(4);
    // The sign test comes first because a negative dimension cast to an unsigned size would become
    // huge. The row's own dimension is used, not the store's; a centroid of another length is
    // still listed and then scores 0 in cosine_similarity.
    auto centroid = row_dim > 0 ? from_blob(blob, static_cast<std::size_t>(row_dim)) : std::nullopt;
    if (!centroid) {
      logger()->warn("speaker id={}: centroid of {} bytes does not hold {} floats, skipping", s.id, blob.size(),
                     row_dim);
      return std::nullopt;
    }
    s.centroid = std::move(*centroid);
    return s;
  }

  // Nothing is returned both for an unknown id and for a row whose centroid cannot be read.
  std::optional<Speaker> find(std::int64_t id) {
    SqliteStatement st(db, "SELECT id, name, created_at, n_samples, centroid, threshold, embed_dim FROM speakers WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_speaker(st);
  }

  // Also serves as the existence check before updates, since an UPDATE that matches no row
  // succeeds silently.
  Speaker get(std::int64_t id) {
    auto s = find(id);
    if (!s) throw StatusError(fmt::format("speaker id={} not found", id), ErrorKind::not_found);
    return *s;
  }

  std::vector<Speaker> list() {
    SqliteStatement st(db,
                       "SELECT id, name, created_at, n_samples, centroid, threshold, embed_dim FROM speakers "
                       "ORDER BY name COLLATE NOCASE");
    std::vector<Speaker> out;
    while (st.step())
      if (auto s = read_speaker(st)) out.push_back(std::move(*s));
    // NOCASE folds ASCII only; names in other scripts are ordered case-insensitively too.
    std::vector<std::pair<std::string, std::size_t>> keys;
    // The folded name is computed once per speaker instead of at every comparison. The stable sort
    // leaves names that fold alike in the order the query gave.
    for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(text::fold_utf8(out[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Speaker> sorted;
    sorted.reserve(out.size());
    // Each index occurs once in the keys, so moving the speaker out is sound.
    for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
    return sorted;
  }

  // Unreadable rows are left out of the result, and so out of the centroid and sample count that
  // update_centroid derives from it.
  std::vector<std::vector<float>> sample_embeddings(std::int64_t speaker_id) {
    SqliteStatement st(db, "SELECT id, embedding FROM samples WHERE speaker_id = ?1 ORDER BY id");
    st.bind(1, speaker_id);
    std::vector<std::vector<float>> out;
    while (st.step()) {
      const std::string blob = st.column_blob(1);
      auto v = from_blob(blob, dim);
      if (!v || !all_finite(*v)) {
        logger()->warn("sample id={}: embedding of {} bytes is not {} finite floats, skipping", st.column_int(0),
                       blob.size(), dim);
        continue;
      }
      out.push_back(std::move(*v));
    }
    return out;
  }

  Speaker enroll(const std::string& raw_name, const std::vector<std::vector<float>>& embeddings,
                 const std::optional<std::vector<std::optional<std::string>>>& audio_paths,
                 const std::optional<std::vector<double>>& durations,
                 double threshold, const std::optional<std::vector<std::optional<std::string>>>& texts,
                 const std::string& source) {
    // Trimmed before the checks, so a name of blanks is refused and " Anna " collides with "Anna".
    const std::string name(text::trim(raw_name));
    if (name.empty()) throw invalid("speaker name must be non-empty");
    if (embeddings.empty()) throw invalid("enroll() requires at least one embedding");
    const std::size_t n = embeddings.size();
    if ((audio_paths && audio_paths->size() != n) || (durations && durations->size() != n) ||
        (texts && texts->size() != n))
      throw invalid("enroll(): optional lists must have one entry per embedding");
    std::vector<std::vector<float>> rows;
    rows.reserve(n);
    // One bad embedding throws here, before the transaction starts, and nothing is stored.
    for (const auto& e : embeddings) rows.push_back(checked_embedding(e));
    // Computed from all the vectors given, including those the cap below drops.
    const std::vector<float> centroid = mean_normalized(rows, dim);
    std::vector<double> confidence(n);
    // Both sides have unit length, so this is the cosine between the sample and the centroid, kept
    // as the sample's confidence.
    for (std::size_t i = 0; i < n; ++i) confidence[i] = dot(rows[i], centroid);

    std::vector<std::size_t> kept(n);
    std::iota(kept.begin(), kept.end(), 0);
    // Keeps the samples closest to the centroid. With a cap of 2, confidences 0.9, 0.4 and 0.8
    // rank as indexes 0, 2, 1 and are cut to 0 and 2; ties go to the earlier sample.
    if (n > MAX_SAMPLES_PER_SPEAKER) {
      std::stable_sort(kept.begin(), kept.end(),
                       [&](std::size_t a, std::size_t b) { return sort_key(confidence[a]) > sort_key(confidence[b]); });
      kept.resize(MAX_SAMPLES_PER_SPEAKER);
      // Back to input order, so row ids follow the order in which the samples were given.
      std::sort(kept.begin(), kept.end());
      logger()->info("enroll({}): {} samples → capped to top-{} by confidence", name, kept.size(),
                     MAX_SAMPLES_PER_SPEAKER);
    }

    // One time for the speaker and its samples, which is why get_samples needs the id to order
    // them.
    const double now = now_unix();
    SqliteTransaction tx(db);
    {
      // The column is UNIQUE anyway; asking first gives a readable message. Checking inside the
      // transaction keeps the question and the insert together, and the block ends the query
      // before the writing starts.
      SqliteStatement exists(db, "SELECT 1 FROM speakers WHERE name = ?1");
      exists.bind(1, name);
      if (exists.step()) throw invalid(fmt::format("speaker '{}' already exists", name));
    }
    SqliteStatement ins(db,
                        "INSERT INTO speakers (name, created_at, n_samples, centroid, threshold, embed_dim) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ins.bind(1, name).bind(2, now).bind(3, static_cast<std::int64_t>(kept.size())).bind_blob(4, to_blob(centroid));
    ins.bind(5, threshold).bind(6, static_cast<std::int64_t>(dim));
    ins.run();
    // Must be read before the sample inserts, which change the last row id.
    const std::int64_t id = db.last_insert_rowid();
    for (std::size_t i : kept) {
      SqliteStatement s(db,
                        "INSERT INTO samples (speaker_id, audio_path, embedding, duration_sec, source, created_at, "
                        "text, confidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      s.bind(1, id);
      // The index is the sample's original position, so paths, durations and texts stay with their
      // vector after the cap.
      s.bind(2, audio_paths ? (*audio_paths)[i] : std::nullopt);
      s.bind_blob(3, to_blob(rows[i]));
      // The column is NOT NULL, so an unknown duration is stored as 0; a missing path or text is
      // stored as NULL.
      s.bind(4, durations ? (*durations)[i] : 0.0);
      s.bind(5, std::string_view(source));
      s.bind(6, now);
      s.bind(7, texts ? (*texts)[i] : std::nullopt);
      s.bind(8, confidence[i]);
      s.run();
    }
    tx.commit();
    logger()->info("enrolled speaker '{}' id={} ({} samples)", name, id, kept.size());
    return get(id);
  }

  Speaker add_sample(std::int64_t speaker_id, const std::vector<float>& embedding,
                     const std::optional<std::string>& audio_path, double duration_sec, const std::string& source,
                     bool auto_tune) {
    const std::vector<float> v = checked_embedding(embedding);
    SqliteTransaction tx(db);
    // Read before the insert: it throws for an unknown speaker, and it keeps the centroid and
    // threshold that the tuning below compares with.
    const Speaker before = get(speaker_id);
    SqliteStatement ins(db,
                        "INSERT INTO samples (speaker_id, audio_path, embedding, duration_sec, source, created_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ins.bind(1, speaker_id).bind(2, audio_path).bind_blob(3, to_blob(v)).bind(4, duration_sec);
    ins.bind(5, std::string_view(source)).bind(6, now_unix());
    ins.run();
    // The same connection sees its own uncommitted insert, so the new sample is part of these
    // rows.
    const auto rows = sample_embeddings(speaker_id);
    update_centroid(speaker_id, rows);
    // True when the source starts with "correction".
    if (auto_tune && source.rfind("correction", 0) == 0) {
      // Measured against the old centroid, because the rebuilt one already leans towards this
      // sample and would flatter it.
      const double c = cosine_similarity(v, before.centroid);
      if (c < before.threshold) {
        // Lowers the threshold until this sample would have matched, within a floor. Were the
        // margin 0.02 and the floor 0.30, a cosine of 0.42 under a threshold of 0.50 would give
        // 0.40, and a cosine of 0.10 would give 0.30.
        const double tuned = std::max(MIN_AUTOTUNE_THRESHOLD, c - AUTOTUNE_MARGIN);
        // A threshold set by hand below the floor would otherwise be raised by the maximum above.
        if (tuned < before.threshold) {
          SqliteStatement up(db, "UPDATE speakers SET threshold = ?1 WHERE id = ?2");
          up.bind(1, tuned).bind(2, speaker_id).run();
          logger()->info("voiceprint id={}: auto-tuned threshold {:.3f} -> {:.3f} (correction cos={:.3f})", speaker_id,
                         before.threshold, tuned, c);
        }
      }
    }
    tx.commit();
    return get(speaker_id);
  }

  void update_centroid(std::int64_t speaker_id, const std::vector<std::vector<float>>& rows) {
    // With no readable rows there is nothing to average, so the stored centroid and count stay.
    if (rows.empty()) return;
    SqliteStatement up(db, "UPDATE speakers SET centroid = ?1, n_samples = ?2 WHERE id = ?3");
    up.bind_blob(1, to_blob(mean_normalized(rows, dim))).bind(2, static_cast<std::int64_t>(rows.size()));
    up.bind(3, speaker_id).run();
  }

  // Samples are deleted explicitly because SQLite obeys ON DELETE CASCADE only where foreign keys
  // are switched on, and they go first so that no sample points to a missing speaker. An unknown
  // id deletes nothing and is no error.
  void delete_speaker(std::int64_t speaker_id) {
    SqliteTransaction tx(db);
    SqliteStatement(db, "DELETE FROM samples WHERE speaker_id = ?1").bind(1, speaker_id).run();
    SqliteStatement(db, "DELETE FROM speakers WHERE id = ?1").bind(1, speaker_id).run();
    tx.commit();
  }

  // Returns true when the speaker went along with its last sample. False covers both a speaker
  // that remains and a sample id that does not exist.
  bool delete_sample(std::int64_t sample_id) {
    SqliteTransaction tx(db);
    SqliteStatement q(db, "SELECT speaker_id FROM samples WHERE id = ?1");
    q.bind(1, sample_id);
    if (!q.step()) return false;
    const std::int64_t speaker_id = q.column_int(0);
    SqliteStatement(db, "DELETE FROM samples WHERE id = ?1").bind(1, sample_id).run();
    // Counts rows, readable or not, so a speaker whose remaining samples are damaged is kept with
    // its old centroid.
    SqliteStatement count(db, "SELECT COUNT(*) FROM samples WHERE speaker_id = ?1");
    count.bind(1, speaker_id);
    count.step();
    if (count.column_int(0) == 0) {
      SqliteStatement(db, "DELETE FROM speakers WHERE id = ?1").bind(1, speaker_id).run();
      tx.commit();
      logger()->info("delete_sample: removed last sample, dropped speaker id={}", speaker_id);
      return true;
    }
    const auto rows = sample_embeddings(speaker_id);
    update_centroid(speaker_id, rows);
    tx.commit();
    logger()->info("delete_sample: speaker id={} centroid rebuilt from {} samples", speaker_id, rows.size());
    return false;
  }

  SqliteDatabase db;
  std::size_t dim;
};

VoicePrintStore::VoicePrintStore(std::optional<std::filesystem::path> db_path, int embed_dim)
    : db_path_(db_path ? *db_path : default_voiceprints_db_path()), embed_dim_(embed_dim) {
  // Checked before Impl casts the dimension to an unsigned size. The constructor throws; there is
  // no Result to carry the error.
  if (embed_dim <= 0) throw StatusError("embedding dimension must be positive", ErrorKind::invalid_argument);
  impl_ = std::make_unique<Impl>(db_path_, embed_dim);
}

VoicePrintStore::~VoicePrintStore() = default;

// Destroying Impl closes the database; later calls get the "unavailable" status from guarded().
void VoicePrintStore::close() {
  std::lock_guard lock(mutex_);
  impl_.reset();
}

namespace {

// Runs `body` under the store's lock, turning an exception into the Status of the result.
template <typename F>
auto guarded(std::recursive_mutex& mutex, std::unique_ptr<VoicePrintStore::Impl>& impl, F&& body)
    -> Result<decltype(body(*impl))> {
  // Taken before the null test, so close() on another thread cannot destroy Impl between the test
  // and the end of the body.
  std::lock_guard lock(mutex);
  try {
    if (!impl) return Status::error(ErrorKind::unavailable, "voice-print store is closed");
    return body(*impl);
  } catch (const std::exception& e) {
    return status_from_exception(e);
  }
}

// Bodies with nothing to return yield true, since a Result needs a value; only success or the
// error is passed on.
Status as_status(const Result<bool>& r) { return r.ok() ? Status::success() : r.status(); }

}  // namespace

Result<Speaker> VoicePrintStore::enroll(const std::string& name, const std::vector<std::vector<float>>& embeddings,
                                        const std::optional<std::vector<std::optional<std::string>>>& audio_paths,
                                        const std::optional<std::vector<double>>& durations_sec, double threshold,
                                        const std::optional<std::vector<std::optional<std::string>>>& texts) {
  return guarded(mutex_, impl_, [&](Impl& s) {
    return s.enroll(name, embeddings, audio_paths, durations_sec, threshold, texts, "enroll");
  });
}

Result<Speaker> VoicePrintStore::add_sample(std::int64_t speaker_id, const std::vector<float>& embedding,
                                            const std::optional<std::string>& audio_path, double duration_sec,
                                            const std::string& source, bool auto_tune_threshold) {
  return guarded(mutex_, impl_, [&](Impl& s) {
    return s.add_sample(speaker_id, embedding, audio_path, duration_sec, source, auto_tune_threshold);
  });
}

Status VoicePrintStore::delete_speaker(std::int64_t speaker_id) {
  return as_status(guarded(mutex_, impl_, [&](Impl& s) {
    s.delete_speaker(speaker_id);
    return true;
  }));
}

Result<bool> VoicePrintStore::delete_sample(std::int64_t sample_id) {
  return guarded(mutex_, impl_, [&](Impl& s) { return s.delete_sample(sample_id); });
}

Result<std::vector<Sample>> VoicePrintStore::get_samples(std::int64_t speaker_id) {
  return guarded(mutex_, impl_, [&](Impl& s) {
    // Newest first, with the id deciding among samples enrolled together, which share one time.
    // The vectors are not loaded, and an unknown speaker gives an empty list, not an error.
    SqliteStatement st(s.db,
                       "SELECT id, speaker_id, audio_path, duration_sec, source, created_at, text, confidence "
                       "FROM samples WHERE speaker_id = ?1 ORDER BY created_at DESC, id DESC");
    st.bind(1, speaker_id);
    std::vector<Sample> out;
    while (st.step()) {
      Sample x;
      x.id = st.column_int(0);
      x.speaker_id = st.column_int(1);
      x.audio_path = st.column_optional_text(2);
      x.duration_sec = st.column_double(3);
      x.source = st.column_text(4);
      x.created_at = st.column_double(5);
      x.text = st.column_optional_text(6);
      x.confidence = st.column_optional_double(7);
      out.push_back(std::move(x));
    }
    return out;
  });
}

Status VoicePrintStore::rename(std::int64_t speaker_id, const std::string& new_name) {
  return as_status(guarded(mutex_, impl_, [&](Impl& s) {
    const std::string name(text::trim(new_name));
    if (name.empty()) throw invalid("new name must be non-empty");
    SqliteTransaction tx(s.db);
    // Called for its exception when the speaker does not exist.
    s.get(speaker_id);
    // Leaving out the speaker itself lets it be renamed to the name it already has.
    SqliteStatement taken(s.db, "SELECT 1 FROM speakers WHERE name = ?1 AND id != ?2");
    taken.bind(1, name).bind(2, speaker_id);
    if (taken.step()) throw invalid(fmt::format("name '{}' already in use", name));
    SqliteStatement(s.db, "UPDATE speakers SET name = ?1 WHERE id = ?2").bind(1, name).bind(2, speaker_id).run();
    tx.commit();
    return true;
  }));
}

Status VoicePrintStore::set_threshold(std::int64_t speaker_id, double threshold) {
  return as_status(guarded(mutex_, impl_, [&](Impl& s) {
    SqliteTransaction tx(s.db);
    // Turns an unknown id into a not_found error before the update.
    s.get(speaker_id);
    SqliteStatement(s.db, "UPDATE speakers SET threshold = ?1 WHERE id = ?2").bind(1, threshold).bind(2, speaker_id).run();
    tx.commit();
    return true;
  }));
}

Result<Speaker> VoicePrintStore::get(std::int64_t speaker_id) {
  return guarded(mutex_, impl_, [&](Impl& s) { return s.get(speaker_id); });
}

Result<std::vector<Speaker>> VoicePrintStore::list_speakers() {
  return guarded(mutex_, impl_, [&](Impl& s) { return s.list(); });
}

// Assigns voices to clusters one to one and greedily: all pairs are ranked by similarity, and a
// pair is accepted if both sides are still free and the threshold is met. Say A-X scores 0.8, B-X
// 0.7 and B-Y 0.6, with thresholds of 0.5: A takes X, B-X is passed over, and B takes Y.
Result<std::vector<IdentifyResult>> VoicePrintStore::identify_clusters(
    const std::vector<std::vector<float>>& cluster_centroids, std::optional<double> global_threshold) {
  return guarded(mutex_, impl_, [&](Impl& s) {
    const std::vector<Speaker> speakers = s.list();
    const std::size_t nc = cluster_centroids.size(), ns = speakers.size();
    std::vector<IdentifyResult> results(nc);
    // Results stand in input order, one per cluster, matched or not.
    for (std::size_t c = 0; c < nc; ++c) results[c].cluster_idx = static_cast<int>(c);
    if (ns == 0) return results;
    struct Pair {
      std::size_t cluster, speaker;
      double similarity;
    };
    std::vector<Pair> pairs;
    pairs.reserve(nc * ns);
    // The best score of each cluster against any speaker, reported when the cluster ends up
    // without a match.
    std::vector<double> best(nc, -std::numeric_limits<double>::infinity());
    for (std::size_t c = 0; c < nc; ++c)
      for (std::size_t k = 0; k < ns; ++k) {
        const double sim = cosine_similarity(cluster_centroids[c], speakers[k].centroid);
        pairs.push_back({c, k, sim});
        best[c] = std::max(best[c], sort_key(sim));
      }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) { return sort_key(a.similarity) > sort_key(b.similarity); });
    std::vector<bool> cluster_taken(nc, false), speaker_taken(ns, false);
    for (const Pair& p : pairs) {
      if (cluster_taken[p.cluster] || speaker_taken[p.speaker]) continue;
      const double threshold = global_threshold ? *global_threshold : speakers[p.speaker].threshold;
      // Written as a negation so that NaN is refused too. The loop goes on instead of stopping,
      // because a later pair may belong to a speaker with a lower threshold.
      if (!(p.similarity >= threshold)) continue;
      auto& r = results[p.cluster];
      r.speaker_id = speakers[p.speaker].id;
      r.name = speakers[p.speaker].name;
      r.similarity = p.similarity;
      cluster_taken[p.cluster] = speaker_taken[p.speaker] = true;
    }
    // The score may belong to a voice another cluster took: without Y in the example above, B
    // reports 0.7 and no name. If every similarity was NaN, the best is still minus infinity and 0
    // is reported.
    for (std::size_t c = 0; c < nc; ++c)
      if (!cluster_taken[c]) results[c].similarity = std::isfinite(best[c]) ? best[c] : 0.0;
    return results;
  });
}

// A plain ranking: thresholds play no part, so the list can hold voices that identify_clusters
// would refuse.
Result<std::vector<std::pair<Speaker, double>>> VoicePrintStore::top_k_candidates(
    const std::vector<float>& cluster_centroid, int k) {
  return guarded(mutex_, impl_, [&](Impl& s) {
    std::vector<std::pair<Speaker, double>> out;
    for (auto& sp : s.list()) {
      // Computed before the speaker is moved into the list, which empties its centroid.
      const double sim = cosine_similarity(cluster_centroid, sp.centroid);
      out.emplace_back(std::move(sp), sim);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return sort_key(a.second) > sort_key(b.second); });
    // A negative k counts as 0 and gives an empty list.
    if (out.size() > static_cast<std::size_t>(std::max(k, 0))) out.resize(static_cast<std::size_t>(std::max(k, 0)));
    return out;
  });
}

Result<nlohmann::ordered_json> VoicePrintStore::export_to_json(const std::filesystem::path& out_path) {
  return guarded(mutex_, impl_, [&](Impl& s) {
    nlohmann::ordered_json payload;
    payload["format"] = EXPORT_FORMAT;
    payload["version"] = EXPORT_VERSION;
    payload["exported_at_unix"] = now_unix();
    payload["embed_dim"] = embed_dim_;
    auto speakers = nlohmann::ordered_json::array();
    std::size_t sample_count = 0;
    // Read straight from the table and not through list(), so a speaker whose centroid is damaged
    // is still exported with its samples. The centroid itself is not written, because import
    // computes it again from the vectors.
    SqliteStatement sp(s.db, "SELECT id, name, created_at, threshold, embed_dim FROM speakers ORDER BY id");
    while (sp.step()) {
      nlohmann::ordered_json entry;
      entry["name"] = sp.column_text(1);
      entry["created_at_unix"] = sp.column_double(2);
      entry["threshold"] = sp.column_double(3);
      entry["embed_dim"] = sp.column_int(4);
      auto samples = nlohmann::ordered_json::array();
      SqliteStatement sm(s.db,
                         "SELECT id, embedding, duration_sec, source, created_at FROM samples WHERE speaker_id = ?1 "
                         "ORDER BY id");
      sm.bind(1, sp.column_int(0));
      while (sm.step()) {
        const std::string blob = sm.column_blob(1);
        // Only the length is tested here; import rejects non-finite values itself.
        if (blob.size() != s.dim * sizeof(float)) {
          logger()->warn("export: sample id={} has {} bytes, not {} floats, skipping", sm.column_int(0), blob.size(),
                         s.dim);
          continue;
        }
        nlohmann::ordered_json x;
        // The blob's raw little-endian float32 bytes, which import decodes and reads back with
        // from_blob.
        x["embedding_b64"] = base64_encode(blob);
        x["duration_sec"] = sm.column_double(2);
        x["source"] = sm.column_text(3);
        x["created_at_unix"] = sm.column_double(4);
        samples.push_back(std::move(x));
        ++sample_count;
      }
      entry["samples"] = std::move(samples);
      speakers.push_back(std::move(entry));
    }
    // Taken before the move below leaves the array empty.
    const std::size_t speaker_count = speakers.size();
    payload["speakers"] = std::move(speakers);
    JsonStyle style;
    style.indent = 1;
    atomic_write_file(out_path, dump_json(payload, style));
    logger()->info("exported {} speakers ({} samples) to {}", speaker_count, sample_count, out_path.string());
    return payload;
  });
}

namespace {

// A missing or null field takes the fallback, but one of the wrong type throws, which ends the
// whole import and not just the entry.
double number_or(const nlohmann::json& obj, const char* key, double fallback) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_number()) throw invalid(fmt::format("voice-print export: \"{}\" is not a number", key));
  return it->get<double>();
}

std::string text_or(const nlohmann::json& obj, const char* key, const std::string& fallback) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw invalid(fmt::format("voice-print export: \"{}\" is not a text", key));
  return it->get<std::string>();
}

}  // namespace

Result<ImportSummary> VoicePrintStore::import_from_json(const std::filesystem::path& in_path,
                                                        NameConflict on_name_conflict) {
  return guarded(mutex_, impl_, [&](Impl& s) {
    nlohmann::json doc;
    try {
      // JSON errors are reworded to name the file; a failure to read it passes on to guarded() as
      // it is.
      doc = nlohmann::json::parse(read_file(in_path));
    } catch (const nlohmann::json::exception& e) {
      throw invalid(fmt::format("not a voice-print export: {} (invalid JSON: {})", in_path.string(), e.what()));
    }
    // The tests must stay in this order: the lookup by key needs an object, and on a missing key
    // it would insert a null.
    if (!doc.is_object() || !doc.contains("format") || doc["format"] != EXPORT_FORMAT)
      throw invalid(fmt::format("not a voice-print export: {}", in_path.string()));
    const auto version_it = doc.find("version");
    // A missing version reads as 0 and one that is not an integer, such as 1.5 or a text, as -1;
    // the comparison below then decides.
    const long long version = version_it == doc.end() ? 0 : (version_it->is_number_integer() ? version_it->get<long long>() : -1);
    if (version != EXPORT_VERSION)
      throw invalid(fmt::format("export version {} != supported version {}; upgrade the app or downgrade the export",
                                version, EXPORT_VERSION));
    const auto dim_it = doc.find("embed_dim");
    // The -1 for a missing or non-integer dimension cannot equal the store's, which the
    // constructor requires to be positive.
    const long long dim = dim_it == doc.end() ? -1 : (dim_it->is_number_integer() ? dim_it->get<long long>() : -1);
    if (dim != embed_dim_)
      throw invalid(fmt::format("export embed_dim {} != store dim {}; incompatible embedder model", dim, embed_dim_));
    const auto speakers_it = doc.find("speakers");
    if (speakers_it == doc.end() || !speakers_it->is_array())
      throw invalid(fmt::format("voice-print export {} has no \"speakers\" list", in_path.string()));

    ImportSummary summary;
    std::map<std::string, std::int64_t> existing;
    for (const auto& sp : s.list()) existing.emplace(sp.name, sp.id);
    // Rows with corrupt centroids are not listed; their names still block new enrolments.

    for (const auto& entry : *speakers_it) {
      if (!entry.is_object()) throw invalid("voice-print export: a speaker entry is not an object");
      // Trimmed the same way as in enroll(), so the lookup below compares like with like.
      const std::string name(text::trim(text_or(entry, "name", "")));
      const double threshold = number_or(entry, "threshold", DEFAULT_MATCH_THRESHOLD);
      std::vector<std::vector<float>> embeddings;
      std::vector<double> durations;
      std::vector<std::string> sources;
      const auto samples_it = entry.find("samples");
      if (samples_it != entry.end() && samples_it->is_array()) {
        for (const auto& sample : *samples_it) {
          if (!sample.is_object()) continue;
          const std::string b64 = text_or(sample, "embedding_b64", "");
          const auto bytes = base64_decode(b64);
          if (!bytes) {
            logger()->warn("import '{}': sample is not valid Base64, skipping", name);
            continue;
          }
          // Also makes the unchecked dereference of from_blob below valid, as the length is then
          // known to fit.
          if (bytes->size() != s.dim * sizeof(float)) {
            logger()->warn("import '{}': sample dim {} != {}, skipping", name,
                           bytes->size() % sizeof(float) == 0 ? fmt::to_string(bytes->size() / sizeof(float))
                                                              : fmt::format("{} bytes", bytes->size()),
                           s.dim);
            continue;
          }
          auto v = *from_blob(*bytes, s.dim);
          if (!all_finite(v)) {
            logger()->warn("import '{}': sample has non-finite values, skipping", name);
            continue;
          }
          // Vectors, durations and sources grow together, so one index addresses the same sample
          // in all three.
          embeddings.push_back(std::move(v));
          durations.push_back(number_or(sample, "duration_sec", 0.0));
          sources.push_back(text_or(sample, "source", "import"));
        }
      }
      // Decided before the name conflict, so an entry without usable samples cannot cause an
      // existing voice to be deleted or changed.
      if (embeddings.empty()) {
        logger()->warn("import '{}': no valid samples, skipping", name);
        ++summary.skipped;
        continue;
      }
      const auto found = existing.find(name);
      if (found != existing.end()) {
        if (on_name_conflict == NameConflict::skip) {
          ++summary.skipped;
        } else if (on_name_conflict == NameConflict::replace) {
          // The old speaker has to go first, because enroll() refuses a name that is in use.
          s.delete_speaker(found->second);
          const Speaker sp = s.enroll(name, embeddings, std::nullopt, durations, threshold, std::nullopt, "enroll");
          // The new row has a new id, and a later entry of the same name must find that one.
          found->second = sp.id;
          ++summary.replaced;
        } else {
          // The prefix keeps a sample's origin visible, "correction" becoming "import-correction".
          // Tuning is off because the file's threshold is set right after; each call rebuilds the
          // centroid from the old and new samples together.
          for (std::size_t i = 0; i < embeddings.size(); ++i)
            s.add_sample(found->second, embeddings[i], std::nullopt, durations[i], "import-" + sources[i], false);
          SqliteStatement(s.db, "UPDATE speakers SET threshold = ?1 WHERE id = ?2")
              .bind(1, threshold)
              .bind(2, found->second)
              .run();
          ++summary.merged;
        }
        continue;
      }
      // New voices take the ordinary enrolment path, with its sample cap and confidences; the
      // sources read from the file are used only when merging.
      s.enroll(name, embeddings, std::nullopt, durations, threshold, std::nullopt, "enroll");
      ++summary.created;
    }
    // Doubled braces print as single ones, giving for example {'created': 2, 'merged': 0,
    // 'skipped': 1, 'replaced': 0}.
    logger()->info("imported {} entries from {}: {{'created': {}, 'merged': {}, 'skipped': {}, 'replaced': {}}}",
                   speakers_it->size(), in_path.filename().string(), summary.created, summary.merged, summary.skipped,
                   summary.replaced);
    return summary;
  });
}

}  // namespace delvanook
