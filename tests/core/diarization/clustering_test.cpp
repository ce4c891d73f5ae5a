/*
 * Checks average-linkage clustering of embedding rows by cosine distance. Rows become a distance
 * matrix, the matrix becomes a merge tree, and the tree is cut either below a distance or into a
 * wanted number of clusters; the silhouette score then rates a labelling against the same matrix.
 * Results are compared with stored reference tables and with a simple implementation written out
 * in the test. Where cluster numbers may differ between implementations, only the grouping is
 * compared.
 */
#include "core/diarization/clustering.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

namespace delvanook {
namespace {

using Rows = std::vector<std::vector<float>>;

// Two labellings describe the same partition when their label pairs map one to one.
bool same_partition(const std::vector<int>& a, const std::vector<int>& b) {
  if (a.size() != b.size()) return false;
  // Both directions are needed. For a = {0, 0, 1} and b = {5, 5, 5}, the map ab accepts 0→5 and
  // 1→5, but ba already holds 5→0 when the last pair brings 1, so the result is false.
  std::map<int, int> ab, ba;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // emplace leaves an existing entry alone, so x->second is the partner first seen for this
    // label.
    auto [x, x_new] = ab.emplace(a[i], b[i]);
    auto [y, y_new] = ba.emplace(b[i], a[i]);
    if (x->second != b[i] || y->second != a[i]) return false;
  }
  return true;
}

TEST(ClusteringTest, MatchesTheNumericalLibraryOnGoldenTables) {
  std::ifstream in(std::string(DELVANOOK_TEST_DATA_DIR) + "/diarization/clustering_golden.json");
  ASSERT_TRUE(in) << "golden file missing";
  const auto golden = nlohmann::json::parse(in);
  // Guards against a golden file with few or no cases, which would let the loop pass without
  // checking much.
  ASSERT_GE(golden["cases"].size(), 5u);
  int case_index = 0;
  for (const auto& c : golden["cases"]) {
    SCOPED_TRACE("case " + std::to_string(case_index++));
    Rows rows;
    for (const auto& r : c["rows"]) rows.push_back(r.get<std::vector<float>>());
    const DistanceMatrix distances = cosine_distances(rows);
    const Dendrogram tree = Dendrogram::average_linkage(distances);
    // Each merge reduces the number of clusters by one, so joining n rows into one takes n - 1
    // merges.
    EXPECT_EQ(tree.merges().size(), rows.size() - 1);

    const auto expected_threshold = c["threshold_0_6"].get<std::vector<int>>();
    EXPECT_TRUE(same_partition(tree.labels_below(0.6), expected_threshold));

    for (const auto& [k, entry] : c["by_k"].items()) {
      SCOPED_TRACE("k=" + k);
      const auto expected = entry["labels"].get<std::vector<int>>();
      const auto labels = tree.labels_for_count(std::stoi(k));
      EXPECT_EQ(count_clusters(labels), std::stoi(k));
      EXPECT_TRUE(same_partition(labels, expected));
      // Scored on the reference labels instead of the computed ones, so a clustering mismatch
      // cannot also upset this check.
      const auto score = silhouette_score(distances, expected);
      ASSERT_TRUE(score.has_value());
      EXPECT_NEAR(*score, entry["silhouette"].get<double>(), 1e-5);
    }
  }
}

TEST(ClusteringTest, ThresholdKeepsClustersAtTheLimitApart) {
  // Three unit vectors: a and b at cosine distance 0.6 exactly (as close as floats allow), c far
  // away. At the threshold they stay apart; just above it they merge.
  const double angle = std::acos(0.4);
  Rows rows = {{1.0f, 0.0f, 0.0f},
               {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)), 0.0f},
               {0.0f, 0.0f, 1.0f}};
  const DistanceMatrix distances = cosine_distances(rows);
  // The measured distance is used as the threshold because float rounding may move it slightly off
  // 0.6.
  const double ab = distances.at(0, 1);
  const Dendrogram tree = Dendrogram::average_linkage(distances);
  EXPECT_EQ(tree.labels_below(ab), (std::vector<int>{0, 1, 2}));
  // nextafter gives the smallest double above ab, so this cut differs from the previous one by a
  // single step. Vector c is at distance 1 from both others and stays alone.
  EXPECT_EQ(tree.labels_below(std::nextafter(ab, 1.0)), (std::vector<int>{0, 0, 1}));
}

TEST(ClusteringTest, DegenerateInputs) {
  // Empty input gives empty labels, and a single item gives one cluster even when three are asked
  // for.
  EXPECT_TRUE(Dendrogram::average_linkage(DistanceMatrix(0)).labels_below(0.6).empty());
  EXPECT_EQ(Dendrogram::average_linkage(DistanceMatrix(1)).labels_for_count(3), (std::vector<int>{0}));

  // A zero row is at distance 1 from everything, so it never joins at the usual thresholds.
  Rows rows = {{1.0f, 0.0f}, {0.0f, 0.0f}, {0.9f, 0.1f}};
  const DistanceMatrix distances = cosine_distances(rows);
  EXPECT_DOUBLE_EQ(distances.at(0, 1), 1.0);
  // Rows 0 and 2 point almost the same way, at a distance of about 0.006, so they share label 0
  // around the zero row.
  EXPECT_EQ(Dendrogram::average_linkage(distances).labels_below(0.6), (std::vector<int>{0, 1, 0}));
  // More clusters asked for than items gives one per item.
  EXPECT_EQ(Dendrogram::average_linkage(distances).labels_for_count(9), (std::vector<int>{0, 1, 2}));

  // The silhouette is undefined for one cluster or one cluster per item.
  EXPECT_FALSE(silhouette_score(distances, std::vector<int>{0, 0, 0}).has_value());
  EXPECT_FALSE(silhouette_score(distances, std::vector<int>{0, 1, 2}).has_value());
  // Labels need not start at 0 or be consecutive: 4 and 7 are two clusters over three items, which
  // is enough for a score.
  EXPECT_TRUE(silhouette_score(distances, std::vector<int>{4, 7, 4}).has_value());

  // Rows of different lengths cannot be compared and are rejected with an exception.
  EXPECT_THROW(cosine_distances(Rows{{1.0f, 0.0f}, {1.0f}}), std::invalid_argument);
}

TEST(ClusteringTest, NormalisingLeavesZeroRowsAlone) {
  Rows rows = {{3.0f, 4.0f}, {0.0f, 0.0f}};
  // Works in place. The first row has length 5, giving 3/5 = 0.6 and 4/5 = 0.8; dividing the zero
  // row by its length would give NaN.
  l2_normalize_rows(rows);
  EXPECT_FLOAT_EQ(rows[0][0], 0.6f);
  EXPECT_FLOAT_EQ(rows[0][1], 0.8f);
  EXPECT_EQ(rows[1], (std::vector<float>{0.0f, 0.0f}));
}

TEST(ClusteringTest, ChainAgreesWithNaiveAverageLinkageOnRandomSets) {
  // A direct O(n³) average linkage, merging the closest pair each step, as the reference for the
  // chain's partitions at every cluster count.
  std::mt19937 rng(7);
  // Continuous random values make equal distances very unlikely, so the order of merges is not
  // left to how each method breaks ties.
  std::normal_distribution<float> normal;
  for (int trial = 0; trial < 20; ++trial) {
    // The sets grow from 5 to 24 rows.
    const int n = 5 + trial;
    Rows rows(n, std::vector<float>(6));
    for (auto& r : rows)
      for (float& v : r) v = normal(rng);
    const DistanceMatrix distances = cosine_distances(rows);
    const Dendrogram tree = Dendrogram::average_linkage(distances);

    std::vector<std::vector<int>> clusters;
    for (int i = 0; i < n; ++i) clusters.push_back({i});
    // Averages the original distances over all cross pairs, so each item weighs the same however
    // its cluster was built up.
    auto average = [&](const std::vector<int>& x, const std::vector<int>& y) {
      double sum = 0.0;
      for (int i : x)
        for (int j : y) sum += distances.at(i, j);
      return sum / static_cast<double>(x.size() * y.size());
    };
    // The partition is compared before each merge, so the counts checked run from n down to 2.
    while (clusters.size() > 1) {
      std::vector<int> labels(n);
      for (std::size_t c = 0; c < clusters.size(); ++c)
        for (int i : clusters[c]) labels[i] = static_cast<int>(c);
      EXPECT_TRUE(same_partition(tree.labels_for_count(static_cast<int>(clusters.size())), labels))
          << "n=" << n << " k=" << clusters.size();
      // The search starts from the pair (0, 1), which exists because at least two clusters remain.
      std::size_t bi = 0, bj = 1;
      double best = average(clusters[0], clusters[1]);
      for (std::size_t i = 0; i < clusters.size(); ++i)
        for (std::size_t j = i + 1; j < clusters.size(); ++j)
          if (const double d = average(clusters[i], clusters[j]); d < best) best = d, bi = i, bj = j;
      // bj is greater than bi, so erasing bj afterwards does not shift the merged cluster.
      clusters[bi].insert(clusters[bi].end(), clusters[bj].begin(), clusters[bj].end());
      clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(bj));
    }
  }
}

TEST(ClusteringTest, RenumbersByFirstAppearance) {
  // 5 is seen first and becomes 0, then 2 becomes 1 and 9 becomes 2; the grouping is unchanged.
  EXPECT_EQ(renumber_by_first_appearance(std::vector<int>{5, 5, 2, 9, 2}), (std::vector<int>{0, 0, 1, 2, 1}));
  EXPECT_EQ(count_clusters(std::vector<int>{3, 1, 3}), 2);
}

}  // namespace
}  // namespace delvanook
