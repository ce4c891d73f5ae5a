#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

// Agglomerative clustering of speaker embeddings (average linkage on cosine distance) and the
// silhouette score used to choose a speaker count. Shared by live and batch diarization, the
// meeting recorder's re-clustering across segments and the post-meeting dialog.
//
// Thread-safety: free functions without shared state, and `Dendrogram` is an immutable value once
// built; all of it may be used from any thread.

namespace delvanook {

// Pairwise distances of n items, stored as the upper triangle without the diagonal.
class DistanceMatrix {
 public:
  DistanceMatrix() = default;
  explicit DistanceMatrix(std::size_t n);

  std::size_t size() const { return n_; }
  // Distance between items i and j (0 for i == j).
  double at(std::size_t i, std::size_t j) const;
  void set(std::size_t i, std::size_t j, double value);

 private:
  std::size_t index(std::size_t i, std::size_t j) const;

  std::size_t n_ = 0;
  std::vector<double> upper_;
};

// Scales each row to unit length in place; an all-zero row is left as it is.
void l2_normalize_rows(std::vector<std::vector<float>>& rows);

// 1 − cosine similarity for every pair, clipped to [0, 2]. A zero row has similarity 0 with
// everything (distance 1), as the usual numerical libraries define it. Rows must have one length.
DistanceMatrix cosine_distances(const std::vector<std::vector<float>>& rows);

// The merge tree of average-linkage agglomerative clustering. Built in O(n²) time with the
// nearest-neighbour chain, so hours of meeting turns stay cheap; merges are kept in order of
// distance. The order of merges at equal distances is unspecified.
class Dendrogram {
 public:
  struct Merge {
    // Items (representatives of the two clusters joined).
    std::size_t a = 0;
    std::size_t b = 0;
    // Average distance between the two clusters.
    double distance = 0.0;
  };

  static Dendrogram average_linkage(const DistanceMatrix& distances);

  std::size_t size() const { return n_; }
  const std::vector<Merge>& merges() const { return merges_; }

  // Clusters that result from merging while the distance is below `threshold` (clusters at
  // `threshold` or farther stay apart). Labels 0, 1, … in order of first appearance.
  std::vector<int> labels_below(double threshold) const;
  // Exactly min(k, n) clusters (k ≥ 1), labels numbered by first appearance.
  std::vector<int> labels_for_count(int k) const;

 private:
  std::vector<int> labels_after(std::size_t merge_count) const;

  std::size_t n_ = 0;
  std::vector<Merge> merges_;
};

// Mean silhouette coefficient of a labelling. Absent unless the labels form between 2 and n − 1
// clusters (the score is undefined otherwise). Items alone in their cluster count as 0.
std::optional<double> silhouette_score(const DistanceMatrix& distances, std::span<const int> labels);

// Renumbers labels 0, 1, … in order of first appearance.
std::vector<int> renumber_by_first_appearance(std::span<const int> labels);

// Number of distinct labels.
int count_clusters(std::span<const int> labels);

}  // namespace delvanook
