/*
 * Exercises the voice-print store against real SQLite files in a temporary directory. Vectors with
 * known cosines go in through enrolment, added samples or JSON import; the tests then read back
 * centroids, thresholds, samples and cluster matches. Some tests open a second SqliteDatabase on
 * the same file, to inspect the schema or to plant old tables and damaged blobs that the public
 * methods would not write. Store calls return results whose ok, kind and message tell success from
 * the different failures, so a result must be checked before its value is used.
 */
#include "core/diarization/voiceprint_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "common/base64.h"
#include "core/diarization/sqlite_database.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

// Small enough to write vectors by hand; tests that need more orthogonal voices than this would
// have to raise it.
constexpr int DIM = 8;

// Unit vector along axis `i`.
std::vector<float> axis(int i, int dim = DIM) {
  std::vector<float> v(static_cast<std::size_t>(dim), 0.0f);
  v[static_cast<std::size_t>(i)] = 1.0f;
  return v;
}

// A unit vector at cosine `c` to axis i, leaning towards axis j.
std::vector<float> at_cosine(double c, int i, int j) {
  std::vector<float> v(DIM, 0.0f);
  v[static_cast<std::size_t>(i)] = static_cast<float>(c);
  // The second component brings the length to 1, so the cosine to axis i is exactly c: for 0.80 it
  // is 0.60. This needs c within -1..1, and i and j must differ or this line overwrites the first
  // component.
  v[static_cast<std::size_t>(j)] = static_cast<float>(std::sqrt(1.0 - c * c));
  return v;
}

// Normally distributed components scaled to length 1 give a direction with no preferred axis. The
// caller owns the generator, so successive calls give different vectors and a fixed seed repeats
// them.
std::vector<float> random_unit(std::mt19937& rng, int dim = DIM) {
  std::normal_distribution<float> n;
  std::vector<float> v(static_cast<std::size_t>(dim));
  double s = 0;
  for (auto& x : v) {
    x = n(rng);
    s += x * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

class VoicePrintStoreTest : public ::testing::Test {
 protected:
  // The test does not create the data directory itself; opening the store has to.
  std::filesystem::path db_path() const { return dir_ / "data" / "voiceprints.db"; }
  test::TempDir dir_;
  // Declared after dir_, because its initialiser calls db_path(), which reads dir_; members are
  // built in declaration order.
  VoicePrintStore store_{db_path(), DIM};
};

TEST_F(VoicePrintStoreTest, CreatesTheSchemaAsDeclared) {
  // dflt holds the default as SQL text, which is why the expected values include 0.50 with its
  // trailing zero and 'enroll' with its quotes.
  struct Column {
    std::string table, name, type;
    bool notnull;
    std::optional<std::string> dflt;
    bool pk;
  };
  const std::vector<Column> expected = {
      {"speakers", "id", "INTEGER", false, std::nullopt, true},
      {"speakers", "name", "TEXT", true, std::nullopt, false},
      {"speakers", "created_at", "REAL", true, std::nullopt, false},
      {"speakers", "n_samples", "INTEGER", true, "0", false},
      {"speakers", "centroid", "BLOB", true, std::nullopt, false},
      {"speakers", "threshold", "REAL", true, "0.50", false},
      {"speakers", "embed_dim", "INTEGER", true, std::nullopt, false},
      {"samples", "id", "INTEGER", false, std::nullopt, true},
      {"samples", "speaker_id", "INTEGER", true, std::nullopt, false},
      {"samples", "audio_path", "TEXT", false, std::nullopt, false},
      {"samples", "embedding", "BLOB", true, std::nullopt, false},
      {"samples", "duration_sec", "REAL", true, std::nullopt, false},
      {"samples", "source", "TEXT", true, "'enroll'", false},
      {"samples", "created_at", "REAL", true, std::nullopt, false},
      {"samples", "text", "TEXT", false, std::nullopt, false},
      {"samples", "confidence", "REAL", false, std::nullopt, false},
  };
  SqliteDatabase db(db_path());
  std::vector<Column> actual;
  for (const char* table : {"speakers", "samples"}) {
    // notnull is quoted because it is an SQL keyword. Ordering by cid gives the declaration order,
    // which the comparison by index below relies on.
    SqliteStatement st(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
    st.bind(1, std::string_view(table));
    while (st.step())
      actual.push_back({table, st.column_text(0), st.column_text(1), st.column_int(2) != 0,
                        st.column_optional_text(3), st.column_int(4) != 0});
  }
  // Must stop the test on a mismatch, since the loop below indexes both lists up to the expected
  // size.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].table + "." + expected[i].name);
    EXPECT_EQ(actual[i].name, expected[i].name);
    EXPECT_EQ(actual[i].type, expected[i].type);
    EXPECT_EQ(actual[i].notnull, expected[i].notnull);
    EXPECT_EQ(actual[i].dflt, expected[i].dflt);
    EXPECT_EQ(actual[i].pk, expected[i].pk);
  }
  SqliteStatement idx(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_samples_speaker_id'");
  EXPECT_TRUE(idx.step());
  // WAL mode is recorded in the database file, so this separate connection sees what the store
  // set.
  SqliteStatement mode(db, "PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.column_text(0), "wal");
  SqliteStatement fk(db, "SELECT sql FROM sqlite_master WHERE name = 'samples'");
  ASSERT_TRUE(fk.step());
  EXPECT_NE(fk.column_text(0).find("REFERENCES speakers(id) ON DELETE CASCADE"), std::string::npos);
}

TEST(VoicePrintStoreUpgradeTest, AddsMissingSampleColumnsToAnOldDatabase) {
  test::TempDir dir;
  const auto path = dir / "old.db";
  {
    // The inner scope closes this connection before the store opens the file. The samples table
    // here has neither text nor confidence, the two columns the store must add.
    SqliteDatabase db(path);
    db.exec(
        "CREATE TABLE speakers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, created_at REAL NOT "
        "NULL, n_samples INTEGER NOT NULL DEFAULT 0, centroid BLOB NOT NULL, threshold REAL NOT NULL DEFAULT 0.50, "
        "embed_dim INTEGER NOT NULL);"
        "CREATE TABLE samples (id INTEGER PRIMARY KEY AUTOINCREMENT, speaker_id INTEGER NOT NULL, audio_path TEXT, "
        "embedding BLOB NOT NULL, duration_sec REAL NOT NULL, source TEXT NOT NULL DEFAULT 'enroll', created_at REAL "
        "NOT NULL);");
  }
  VoicePrintStore store(path, DIM);
  ASSERT_TRUE(store.enroll("Anna", {axis(0)}, std::nullopt, std::nullopt, 0.5,
                           std::vector<std::optional<std::string>>{"hello"}).ok());
  const auto samples = store.get_samples(store.list_speakers()->at(0).id);
  ASSERT_TRUE(samples.ok());
  EXPECT_EQ(samples->at(0).text, "hello");
  // The caller passed no confidence, so the enrolment itself filled the added column.
  EXPECT_TRUE(samples->at(0).confidence.has_value());
}

TEST_F(VoicePrintStoreTest, EnrolValidatesNamesAndEmbeddings) {
  const auto anna = store_.enroll("  Anna \t", {axis(0), axis(1)});
  ASSERT_TRUE(anna.ok()) << anna.message();
  EXPECT_EQ(anna->name, "Anna");
  EXPECT_EQ(anna->n_samples, 2);
  // The centroid is the mean scaled back to length 1: (0.5, 0.5) has length 0.7071, which gives
  // 0.7071 in both components.
  EXPECT_NEAR(anna->centroid[0], 1.0 / std::sqrt(2.0), 1e-6);
  EXPECT_NEAR(anna->centroid[1], 1.0 / std::sqrt(2.0), 1e-6);
  EXPECT_TRUE(store_.enroll("ANNA", {axis(2)}).ok()) << "uniqueness is case-sensitive";

  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_nan = axis(0);
  with_nan[3] = nan;
  std::vector<float> with_inf = axis(0);
  with_inf[1] = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    std::vector<std::vector<float>> embeddings;
    std::string message;
  };
  // The case with a valid vector before the NaN one shows that a single bad embedding refuses the
  // whole enrolment. The blank name is refused because names are trimmed first.
  const std::vector<Case> cases = {
      {"Anna", {axis(3)}, "speaker 'Anna' already exists"},
      {"   ", {axis(3)}, "speaker name must be non-empty"},
      {"Boris", {}, "enroll() requires at least one embedding"},
      {"Boris", {axis(0, 5)}, "embedding dim 5 != store dim 8"},
      {"Boris", {axis(0), with_nan}, "embedding has non-finite values"},
      {"Boris", {with_inf}, "embedding has non-finite values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = store_.enroll(c.name, c.embeddings);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.kind(), ErrorKind::invalid_argument);
  }
  // The two are Anna and ANNA from above.
  EXPECT_EQ(store_.list_speakers()->size(), 2u) << "failed enrolments write nothing";
  const auto missing = store_.get(999);
  EXPECT_EQ(missing.message(), "speaker id=999 not found");
  EXPECT_EQ(missing.kind(), ErrorKind::not_found);
}

TEST_F(VoicePrintStoreTest, EnrolmentOfMoreThanTheCapKeepsTheMostTypicalSamples) {
  std::mt19937 rng(7);
  std::vector<std::vector<float>> embeddings;
  std::vector<double> durations;
  for (int i = 0; i < 300; ++i) {
    auto v = axis(0);
    auto noise = random_unit(rng);
    // The noise has length 0.2, so a vector can turn from axis 0 by at most about 11.5 degrees and
    // keeps a cosine of at least 0.98. The outlier on axis 7 is therefore clearly the least
    // typical.
    for (int k = 0; k < DIM; ++k) v[k] += 0.2f * noise[k];
    embeddings.push_back(v);
    durations.push_back(i);
  }
  // Placed in the middle, so that keeping simply the first 300 or the last 300 of the 301 vectors
  // would retain it and fail the test.
  embeddings.insert(embeddings.begin() + 150, axis(7));  // the outlier
  // Inserted at the same index to keep both lists aligned. The other durations are 0 to 299, so
  // -1.0 marks the outlier when the samples are read back.
  durations.insert(durations.begin() + 150, -1.0);
  const auto sp = store_.enroll("Crowd", embeddings, std::nullopt, durations);
  ASSERT_TRUE(sp.ok()) << sp.message();
  EXPECT_EQ(sp->n_samples, 300);
  // The centroid still includes the outlier.
  std::vector<double> mean(DIM, 0.0);
  // Repeats the centroid calculation over all 301 vectors: each is scaled to length 1, then
  // summed, and the sum is scaled again. The outlier adds 1 to component 7, a share of roughly
  // 1/301, far above the tolerance of 1e-5.
  for (const auto& e : embeddings) {
    double n = 0;
    for (float x : e) n += x * x;
    for (int k = 0; k < DIM; ++k) mean[k] += e[k] / std::sqrt(n);
  }
  double n = 0;
  for (double x : mean) n += x * x;
  EXPECT_NEAR(sp->centroid[7], mean[7] / std::sqrt(n), 1e-5);
  const auto samples = store_.get_samples(sp->id);
  ASSERT_EQ(samples->size(), 300u);
  for (const auto& s : *samples) EXPECT_NE(s.duration_sec, -1.0);
}

TEST_F(VoicePrintStoreTest, CorrectionsLowerTheThresholdWithinLimits) {
  struct Case {
    double cosine;
    std::string source;
    bool auto_tune;
    double expected;
  };
  // A correction lowers the threshold to its cosine minus 0.03, but not below 0.30 and without
  // raising it: 0.40 gives 0.37, 0.31 gives 0.28 and so 0.30, and 0.55 gives 0.52, which leaves
  // 0.50 in place. Other sources, or auto_tune set to false, change nothing.
  const std::vector<Case> cases = {
      {0.40, "correction", true, 0.37},       {0.31, "correction", true, 0.30},
      {0.55, "correction", true, 0.50},       {0.40, "correction-dialog", true, 0.37},
      {0.10, "import-enroll", true, 0.50},    {0.10, "correction", false, 0.50},
      {0.20, "enroll", true, 0.50},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + std::to_string(c.cosine));
    // Names must be unique, so the counter gives each case a new speaker with an untouched
    // threshold.
    const auto sp = store_.enroll("S" + std::to_string(n++), {axis(0)});
    ASSERT_TRUE(sp.ok());
    test::LogCapture log("voiceprints");
    // The cosine is taken to the centroid before the new sample joins it. Afterwards the centroid
    // would lie between the two vectors, and a sample at 0.40 would score about 0.84 and lower
    // nothing.
    const auto updated = store_.add_sample(sp->id, at_cosine(c.cosine, 0, 1), std::nullopt, 1.5, c.source, c.auto_tune);
    ASSERT_TRUE(updated.ok()) << updated.message();
    EXPECT_NEAR(updated->threshold, c.expected, 1e-6);
    EXPECT_EQ(updated->n_samples, 2);
    // The message must appear exactly when the threshold changed.
    EXPECT_EQ(log.contains("auto-tuned threshold 0.500 ->"), c.expected != 0.50);
  }
  const auto missing = store_.add_sample(12345, axis(0));
  EXPECT_EQ(missing.message(), "speaker id=12345 not found");
  std::vector<float> bad = axis(0);
  bad[0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(store_.add_sample(store_.list_speakers()->at(0).id, bad).message(), "embedding has non-finite values");
}

TEST_F(VoicePrintStoreTest, IdentifyGivesEachVoiceAtMostOneCluster) {
  // One voice, two clusters at 0.80 and 0.70.
  const auto anna = store_.enroll("Anna", {axis(0)});
  // Both clusters exceed the threshold of 0.5, but the better one claims Anna. The other stays
  // unnamed and still reports its similarity of 0.70.
  auto r = store_.identify_clusters({at_cosine(0.80, 0, 1), at_cosine(0.70, 0, 2)});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].speaker_id, anna->id);
  EXPECT_EQ((*r)[0].name, "Anna");
  EXPECT_NEAR((*r)[0].similarity, 0.80, 1e-6);
  EXPECT_FALSE((*r)[1].speaker_id.has_value());
  EXPECT_FALSE((*r)[1].name.has_value());
  EXPECT_NEAR((*r)[1].similarity, 0.70, 1e-6);
  EXPECT_EQ((*r)[1].cluster_idx, 1);

  // A pair below its threshold does not stop a later, weaker pair from matching.
  ASSERT_TRUE(store_.delete_speaker(anna->id).ok());
  // Anna is gone, so axis 0 now belongs to High alone.
  const auto high = store_.enroll("High", {axis(0)}, std::nullopt, std::nullopt, 0.6);
  const auto low = store_.enroll("Low", {axis(1)}, std::nullopt, std::nullopt, 0.4);
  std::vector<float> cluster = {0.55f, 0.45f, 0, 0, 0, 0, 0, 0};
  // Fills the vector up to length 1: 1 - 0.3025 - 0.2025 leaves 0.495, whose root is about 0.704.
  // No speaker lies on axis 2, so the cosines stay 0.55 to High and 0.45 to Low.
  cluster[2] = static_cast<float>(std::sqrt(1 - 0.55 * 0.55 - 0.45 * 0.45));
  r = store_.identify_clusters({cluster});
  // High scores best, but 0.55 is under its 0.6; Low is tried next and 0.45 passes its 0.4.
  EXPECT_EQ((*r)[0].speaker_id, low->id);
  EXPECT_NEAR((*r)[0].similarity, 0.45, 1e-6);
  // A global threshold replaces the speakers' own.
  r = store_.identify_clusters({cluster}, 0.65);
  EXPECT_FALSE((*r)[0].speaker_id.has_value());
  // With no match, the best score among the speakers is reported, here the one to High.
  EXPECT_NEAR((*r)[0].similarity, 0.55, 1e-6);

  const auto top = store_.top_k_candidates(cluster, 1);
  ASSERT_EQ(top->size(), 1u);
  // Thresholds play no part in the ranking: High comes first although 0.55 would not identify it.
  EXPECT_EQ(top->at(0).first.id, high->id);
  EXPECT_EQ(store_.top_k_candidates(cluster, 5)->size(), 2u);

  VoicePrintStore empty(dir_ / "empty.db", DIM);
  r = empty.identify_clusters({axis(0), axis(1)});
  // Even an empty store returns one entry per cluster, so callers can index the result by cluster.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_FALSE((*r)[1].speaker_id.has_value());
  EXPECT_EQ((*r)[1].similarity, 0.0);
}

TEST_F(VoicePrintStoreTest, CosineOfDifferentLengthsIsZeroWithAWarning) {
  test::LogCapture log("voiceprints");
  EXPECT_EQ(cosine_similarity(axis(0, 8), axis(0, 4)), 0.0);
  EXPECT_TRUE(log.contains("different length"));
  // A zero vector has no direction; the result is 0 and not the NaN that dividing by its length
  // would give.
  EXPECT_EQ(cosine_similarity(axis(0), std::vector<float>(DIM, 0.0f)), 0.0);
  ASSERT_TRUE(store_.enroll("Anna", {axis(0)}).ok());
  // A query of the wrong length is no error here: its cosine counts as 0 and the cluster stays
  // unnamed.
  const auto r = store_.identify_clusters({axis(0, 192)});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)[0].speaker_id.has_value());
}

TEST_F(VoicePrintStoreTest, DeletingSamplesRebuildsOrDropsTheSpeaker) {
  const auto sp = store_.enroll("Anna", {axis(0), axis(1)});
  auto samples = store_.get_samples(sp->id);
  ASSERT_EQ(samples->size(), 2u);
  // The returned value tells whether the speaker was removed too. It is false while a sample
  // remains and true below, when the last one goes.
  EXPECT_EQ(*store_.delete_sample(samples->at(0).id), false);
  const auto after = store_.get(sp->id);
  EXPECT_EQ(after->n_samples, 1);
  // Which of the two vectors remains is left open. A centroid on a single axis sums to 1, while
  // the old one of both axes would give about 1.41.
  EXPECT_NEAR(std::abs(after->centroid[0]) + std::abs(after->centroid[1]), 1.0, 1e-6);
  EXPECT_EQ(*store_.delete_sample(samples->at(1).id), true);
  EXPECT_EQ(store_.get(sp->id).kind(), ErrorKind::not_found);
  // An unknown sample id succeeds with false, and deleting an unknown speaker succeeds as well,
  // unlike get or rename.
  EXPECT_EQ(*store_.delete_sample(424242), false);
  EXPECT_TRUE(store_.delete_speaker(424242).ok());
}

TEST_F(VoicePrintStoreTest, RenameAndThreshold) {
  const auto a = store_.enroll("Anna", {axis(0)});
  const auto b = store_.enroll("Boris", {axis(1)});
  EXPECT_EQ(store_.rename(a->id, "  ").message(), "new name must be non-empty");
  // The message shows the trimmed name, so the conflict check runs after trimming.
  EXPECT_EQ(store_.rename(a->id, " Boris ").message(), "name 'Boris' already in use");
  EXPECT_TRUE(store_.rename(b->id, " Boris ").ok()) << "its own name is no conflict";
  EXPECT_TRUE(store_.rename(a->id, " anna maria ").ok());
  EXPECT_EQ(store_.get(a->id)->name, "anna maria");
  EXPECT_EQ(store_.rename(999, "X").kind(), ErrorKind::not_found);
  ASSERT_TRUE(store_.set_threshold(a->id, 0.9).ok());
  EXPECT_DOUBLE_EQ(store_.get(a->id)->threshold, 0.9);
  // Case-insensitive name order.
  const auto list = store_.list_speakers();
  ASSERT_EQ(list->size(), 2u);
  // Plain byte order would put Boris first, since capital letters sort before small ones in ASCII.
  EXPECT_EQ(list->at(0).name, "anna maria");
  EXPECT_EQ(list->at(1).name, "Boris");
  // Case-insensitive beyond ASCII as well.
  ASSERT_TRUE(store_.enroll("Борис", {axis(2)}).ok());
  ASSERT_TRUE(store_.enroll("анна", {axis(3)}).ok());
  const auto mixed = store_.list_speakers();
  ASSERT_EQ(mixed->size(), 4u);
  // In code point order Б comes before а, so this order needs case folding for Cyrillic too. Both
  // follow the Latin names.
  EXPECT_EQ(mixed->at(2).name, "анна");
  EXPECT_EQ(mixed->at(3).name, "Борис");
}

TEST_F(VoicePrintStoreTest, CorruptBlobsAreSkippedNotReadPast) {
  const auto a = store_.enroll("Anna", {axis(0), axis(1)});
  const auto b = store_.enroll("Boris", {axis(2)});
  {
    SqliteDatabase db(db_path());
    // Three bytes cannot hold a vector of 4-byte floats, so Boris has no usable centroid.
    SqliteStatement(db, "UPDATE speakers SET centroid = ?1 WHERE id = ?2").bind_blob(1, "abc").bind(2, b->id).run();
    // The length is 34 bytes, two more than eight floats need, so a reader that only checked for
    // enough bytes would accept it. MIN(id) damages just one of Anna's two samples.
    SqliteStatement(db, "UPDATE samples SET embedding = ?1 WHERE id = (SELECT MIN(id) FROM samples WHERE speaker_id = ?2)")
        .bind_blob(1, std::string(4 * DIM + 2, '\0'))
        .bind(2, a->id)
        .run();
  }
  test::LogCapture log("voiceprints");
  const auto list = store_.list_speakers();
  // Boris is left out of the list, while Anna remains because only a sample of hers is damaged and
  // not her centroid.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).name, "Anna");
  EXPECT_TRUE(log.contains("does not hold"));
  const auto updated = store_.add_sample(a->id, axis(3), std::nullopt, 0.0, "enroll");
  ASSERT_TRUE(updated.ok());
  // Three rows exist, but the count covers the intact sample and the new one.
  EXPECT_EQ(updated->n_samples, 2) << "the corrupt sample does not count";
  EXPECT_TRUE(log.contains("skipping"));
}

TEST_F(VoicePrintStoreTest, ExportThenImportOnAFreshDatabaseGivesTheSameMatches) {
  std::mt19937 rng(3);
  std::vector<std::vector<float>> voices;
  for (int s = 0; s < 4; ++s) {
    voices.push_back(random_unit(rng));
    std::vector<std::vector<float>> samples;
    for (int i = 0; i < 3; ++i) {
      auto v = voices.back();
      auto noise = random_unit(rng);
      // The noise has length 0.3, so the samples differ from one another but keep a cosine of at
      // least 0.95 to their voice.
      for (int k = 0; k < DIM; ++k) v[k] += 0.3f * noise[k];
      samples.push_back(v);
    }
    ASSERT_TRUE(store_.enroll("Voice " + std::to_string(s) + " é", samples, std::nullopt,
                              std::vector<double>{1.0, 2.0, 3.0}, 0.4 + 0.05 * s).ok());
  }
  const auto payload = store_.export_to_json(dir_ / "out" / "export.json");
  ASSERT_TRUE(payload.ok()) << payload.message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload->items()) keys.push_back(k);
  // The comparison includes the order, so the JSON object has to keep its keys as they were
  // inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "exported_at_unix", "embed_dim", "speakers"}));
  const std::string text = test::read_text(dir_ / "out" / "export.json");
  EXPECT_NE(text.find("\n \"format\": \"delvanook.voiceprints\""), std::string::npos) << text.substr(0, 200);
  EXPECT_NE(text.find("Voice 0 é"), std::string::npos) << "non-ASCII written as it is";
  const auto& sample = (*payload)["speakers"][0]["samples"][0];
  std::vector<std::string> sample_keys;
  for (const auto& [k, v] : sample.items()) sample_keys.push_back(k);
  EXPECT_EQ(sample_keys, (std::vector<std::string>{"embedding_b64", "duration_sec", "source", "created_at_unix"}));

  VoicePrintStore fresh(dir_ / "fresh.db", DIM);
  const auto summary = fresh.import_from_json(dir_ / "out" / "export.json");
  ASSERT_TRUE(summary.ok()) << summary.message();
  EXPECT_EQ(*summary, (ImportSummary{.created = 4}));
  std::vector<std::vector<float>> queries = voices;
  // The random queries may or may not match a voice; what counts is that both stores give the same
  // answer.
  for (int i = 0; i < 6; ++i) queries.push_back(random_unit(rng));
  const auto before = store_.identify_clusters(queries);
  const auto after = fresh.identify_clusters(queries);
  ASSERT_EQ(before->size(), after->size());
  for (std::size_t i = 0; i < before->size(); ++i) {
    EXPECT_EQ((*before)[i].name, (*after)[i].name);
    EXPECT_NEAR((*before)[i].similarity, (*after)[i].similarity, 1e-6);
  }
  for (int s = 0; s < 4; ++s) EXPECT_EQ((*after)[s].name, "Voice " + std::to_string(s) + " é");
  const auto imported = fresh.list_speakers();
  // Thresholds were set to 0.40, 0.45, 0.50 and 0.55 by voice number, so the fourth speaker has
  // 0.55.
  EXPECT_NEAR(imported->at(3).threshold, 0.55, 1e-9);
  EXPECT_EQ(fresh.get_samples(imported->at(0).id)->at(0).source, "enroll");

  // Again: merge by default, skip, replace.
  EXPECT_EQ(*fresh.import_from_json(dir_ / "out" / "export.json", NameConflict::skip), (ImportSummary{.skipped = 4}));
  // Replacing leaves three samples per speaker again, which the count of 6 after the merge below
  // depends on.
  EXPECT_EQ(*fresh.import_from_json(dir_ / "out" / "export.json", NameConflict::replace),
            (ImportSummary{.replaced = 4}));
  // Lowered below the exported 0.4, so the merge has to raise it to pass the check further down.
  ASSERT_TRUE(fresh.set_threshold(fresh.list_speakers()->at(0).id, 0.2).ok());
  EXPECT_EQ(*fresh.import_from_json(dir_ / "out" / "export.json"), (ImportSummary{.merged = 4}));
  const auto merged = fresh.list_speakers()->at(0);
  EXPECT_EQ(merged.n_samples, 6);
  EXPECT_NEAR(merged.threshold, 0.4, 1e-9) << "merging takes the imported threshold, even if higher";
  const auto merged_samples = fresh.get_samples(merged.id);
  // Merged samples get the prefix import- on their source, while those of a newly created speaker
  // keep it unchanged. Three of the six therefore carry it.
  EXPECT_EQ(std::count_if(merged_samples->begin(), merged_samples->end(),
                          [](const Sample& s) { return s.source == "import-enroll"; }),
            3);
}

TEST_F(VoicePrintStoreTest, MalformedImportsAreRefusedClearly) {
  // Eight floats as 32 raw bytes. The temporary vector lives until the end of the full expression,
  // so its bytes are copied before it goes.
  const std::string good_b64 = base64_encode(std::string(reinterpret_cast<const char*>(axis(0).data()), 4 * DIM));
  struct Case {
    std::string what, content, message;
  };
  // The version 2 and dim 192 cases carry a valid 32-byte sample, so only the header check can
  // refuse them. A missing version is reported as 0 and a missing embed_dim as -1, and both are
  // then refused as mismatches.
  const std::vector<Case> cases = {
      {"not json", "{oops", "not a voice-print export: "},
      {"foreign", R"({"format": "other", "version": 1, "embed_dim": 8, "speakers": []})", "not a voice-print export: "},
      {"no format", R"([1, 2])", "not a voice-print export: "},
      {"version 2", R"({"format": "delvanook.voiceprints", "version": 2, "embed_dim": 8, "speakers": [{"name": "X", "samples": [{"embedding_b64": ")" + good_b64 + R"("}]}]})",
       "export version 2 != supported version 1; upgrade the app or downgrade the export"},
      {"no version", R"({"format": "delvanook.voiceprints", "embed_dim": 8, "speakers": []})",
       "export version 0 != supported version 1; upgrade the app or downgrade the export"},
      {"dim 192", R"({"format": "delvanook.voiceprints", "version": 1, "embed_dim": 192, "speakers": [{"name": "X", "samples": [{"embedding_b64": ")" + good_b64 + R"("}]}]})",
       "export embed_dim 192 != store dim 8; incompatible embedder model"},
      {"no dim", R"({"format": "delvanook.voiceprints", "version": 1, "speakers": []})",
       "export embed_dim -1 != store dim 8; incompatible embedder model"},
      {"speakers not a list", R"({"format": "delvanook.voiceprints", "version": 1, "embed_dim": 8, "speakers": 3})",
       "has no \"speakers\" list"},
      {"name not text", R"({"format": "delvanook.voiceprints", "version": 1, "embed_dim": 8, "speakers": [{"name": 5}]})",
       "\"name\" is not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir_ / (c.what + ".json");
    test::write_text(path, c.content);
    const auto r = store_.import_from_json(path);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.message().find(c.message), std::string::npos) << r.message();
    // Refused files write nothing, which also leaves the store empty for the next case.
    EXPECT_EQ(store_.list_speakers()->size(), 0u);
  }
  // A file that cannot be read is a different kind of error from one with bad content.
  EXPECT_EQ(store_.import_from_json(dir_ / "missing.json").kind(), ErrorKind::failed);

  // Samples of the wrong length, bad Base64 or non-finite values are skipped with a warning.
  std::vector<float> nan_vec = axis(0);
  nan_vec[2] = std::numeric_limits<float>::quiet_NaN();
  const std::string nan_b64 = base64_encode(std::string(reinterpret_cast<const char*>(nan_vec.data()), 4 * DIM));
  const std::string short_b64 = base64_encode(std::string(4 * DIM - 2, 'a'));
  const std::string path = (dir_ / "partial.json").string();
  // Anna has four samples: 30 bytes, invalid Base64, a NaN and one good vector; only the last is
  // kept. Empty has no usable sample, so the whole speaker is skipped, which gives one created and
  // one skipped.
  test::write_text(path, R"({"format": "delvanook.voiceprints", "version": 1, "embed_dim": 8, "speakers": [
    {"name": "Anna", "threshold": 0.6, "samples": [{"embedding_b64": ")" + short_b64 + R"("},
      {"embedding_b64": "***"}, {"embedding_b64": ")" + nan_b64 + R"("}, {"embedding_b64": ")" + good_b64 + R"(", "duration_sec": 2.5}]},
    {"name": "Empty", "samples": [{"embedding_b64": ")" + short_b64 + R"("}]}]})");
  test::LogCapture log("voiceprints");
  const auto r = store_.import_from_json(path);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, (ImportSummary{.created = 1, .skipped = 1}));
  EXPECT_TRUE(log.contains("import 'Anna': sample dim 30 bytes != 8, skipping"));
  EXPECT_TRUE(log.contains("import 'Anna': sample has non-finite values, skipping"));
  EXPECT_TRUE(log.contains("import 'Empty': no valid samples, skipping"));
  const auto anna = store_.list_speakers()->at(0);
  EXPECT_EQ(anna.n_samples, 1);
  EXPECT_NEAR(anna.threshold, 0.6, 1e-9);
  EXPECT_DOUBLE_EQ(store_.get_samples(anna.id)->at(0).duration_sec, 2.5);
}

TEST_F(VoicePrintStoreTest, FourThreadsEnrolAndMatchConcurrently) {
  constexpr int PER_THREAD = 25;
  std::vector<std::thread> threads;
  // The threads only count their failures; the main thread checks the total after joining them.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // A seed per thread gives the threads different vectors and repeats them from run to run.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < PER_THREAD; ++i) {
        const auto v = random_unit(rng);
        const auto sp = store_.enroll("T" + std::to_string(t) + "-" + std::to_string(i), {v});
        if (!sp.ok()) ++failures;
        // The thread's own voice scores about 1 and passes 0.999, while another random direction
        // is very unlikely to come that close. A miss would mean that the enrolment just made is
        // not yet visible.
        const auto r = store_.identify_clusters({v}, 0.999);
        if (!r.ok() || !(*r)[0].speaker_id) ++failures;
        // Adding the same vector again leaves the centroid's direction unchanged, so other
        // threads' matches are not disturbed.
        if (sp.ok() && !store_.add_sample(sp->id, v, std::nullopt, 1.0, "enroll").ok()) ++failures;
        if (!store_.top_k_candidates(v).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto list = store_.list_speakers();
  ASSERT_EQ(list->size(), 4u * PER_THREAD);
  // One sample from the enrolment and one added; a lost update would leave 1.
  for (const auto& s : *list) EXPECT_EQ(s.n_samples, 2);
}

TEST_F(VoicePrintStoreTest, ClosedStoreReportsUnavailable) {
  // Later calls must come back as error results and not reach the closed database.
  store_.close();
  EXPECT_EQ(store_.list_speakers().kind(), ErrorKind::unavailable);
  EXPECT_EQ(store_.enroll("A", {axis(0)}).message(), "voice-print store is closed");
}

}  // namespace
}  // namespace delvanook
