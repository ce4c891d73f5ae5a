/*
 * Turns embedding rows into speaker labels by way of pairwise distances and a merge tree.
 * cosine_distances fills a triangular matrix, average_linkage reduces a copy of it to a list of
 * merges sorted by distance, and the label functions replay a prefix of that list with union-find.
 * One tree can therefore be cut at several thresholds or counts without clustering again.
 * silhouette_score rates such a cut and needs the matrix and labels to list the items in the same
 * order.
 */
#include "core/diarization/clustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

namespace delvanook {

DistanceMatrix::DistanceMatrix(std::size_t n) : n_(n), upper_(n < 2 ? 0 : n * (n - 1) / 2, 0.0) {}

std::size_t DistanceMatrix::index(std::size_t i, std::size_t j) const {
  // Swapping makes (i, j) and (j, i) share one slot. Callers must exclude i == j, where j - i - 1
  // would wrap. With n = 4, pair (1, 3) maps to 4 - 1 + 1 = 4, the fifth of six entries.
  if (i > j) std::swap(i, j);
  // Row i of the upper triangle starts after the rows above it: i·n − i(i+1)/2 entries.
  return i * n_ - i * (i + 1) / 2 + (j - i - 1);
}

double DistanceMatrix::at(std::size_t i, std::size_t j) const {
  if (i == j) return 0.0;
  return upper_[index(i, j)];
}

void DistanceMatrix::set(std::size_t i, std::size_t j, double value) {
  if (i == j) return;
  upper_[index(i, j)] = value;
}

void l2_normalize_rows(std::vector<std::vector<float>>& rows) {
  for (auto& row : rows) {
    double sum = 0.0;
    for (float v : row) sum += static_cast<double>(v) * v;
    // A zero row has no direction, and scaling it would divide by zero.
    if (sum <= 0.0) continue;
    const double scale = 1.0 / std::sqrt(sum);
    for (float& v : row) v = static_cast<float>(v * scale);
  }
}

DistanceMatrix cosine_distances(const std::vector<std::vector<float>>& rows) {
  const std::size_t n = rows.size();
  const std::size_t dim = n == 0 ? 0 : rows[0].size();
  std::vector<double> norms(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // The dot product below indexes both rows up to dim, so a shorter row would be read past its
    // end.
    if (rows[i].size() != dim) throw std::invalid_argument("embedding rows differ in length");
    double sum = 0.0;
    for (float v : rows[i]) sum += static_cast<double>(v) * v;
    norms[i] = std::sqrt(sum);
  }
  DistanceMatrix out(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      double similarity = 0.0;
      if (norms[i] > 0.0 && norms[j] > 0.0) {
        double dot = 0.0;
        for (std::size_t d = 0; d < dim; ++d) dot += static_cast<double>(rows[i][d]) * rows[j][d];
        similarity = dot / (norms[i] * norms[j]);
      }
      // Rounding can push the similarity of near-identical rows just above 1, which would give a
      // negative distance.
      out.set(i, j, std::clamp(1.0 - similarity, 0.0, 2.0));
    }
  }
  return out;
}

Dendrogram Dendrogram::average_linkage(const DistanceMatrix& distances) {
  Dendrogram tree;
  const std::size_t n = distances.size();
  tree.n_ = n;
  if (n < 2) return tree;

  // Working copy: slot s holds the cluster that contains item s (a merge keeps the second
  // slot), so a slot index is always a member of its own cluster.
  DistanceMatrix d = distances;
  std::vector<std::size_t> sizes(n, 1);
  std::vector<char> active(n, 1);
  std::vector<std::size_t> chain;
  chain.reserve(n);
  std::size_t remaining = n;
  // Only moves forward, since a slot that a merge made inactive is never activated again.
  std::size_t next_start = 0;

  while (remaining > 1) {
    if (chain.empty()) {
      while (!active[next_start]) ++next_start;
      chain.push_back(next_start);
    }
    for (;;) {
      const std::size_t a = chain.back();
      // n is no valid slot, so it stands for "no previous element" while the chain holds a single
      // cluster.
      const std::size_t previous = chain.size() >= 2 ? chain[chain.size() - 2] : n;
      // Nearest active neighbour of a; the previous chain element wins ties, which is what
      // guarantees the chain ends in a reciprocal pair.
      std::size_t best = previous;
      double best_distance =
          previous < n ? d.at(a, previous) : std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < n; ++c) {
        if (!active[c] || c == a) continue;
        const double value = d.at(a, c);
        if (value < best_distance) {
          best_distance = value;
          best = c;
        }
      }
      if (best != previous) {
        chain.push_back(best);
        continue;
      }
      // Both ends leave the chain because their cluster changes. The elements before them stay
      // valid: under average linkage the merged cluster is no closer to another than the nearer of
      // its two parts was.
      chain.pop_back();
      chain.pop_back();
      // Merge a into previous (Lance-Williams update for average linkage).
      const std::size_t keep = previous;
      const double sa = static_cast<double>(sizes[a]);
      const double sk = static_cast<double>(sizes[keep]);
      for (std::size_t c = 0; c < n; ++c) {
        if (!active[c] || c == a || c == keep) continue;
        // Weighting by size keeps this the mean over all item pairs: sizes 1 and 3 at distances
        // 0.4 and 0.8 give (0.4 + 2.4) / 4 = 0.7.
        d.set(keep, c, (sa * d.at(a, c) + sk * d.at(keep, c)) / (sa + sk));
      }
      active[a] = 0;
      sizes[keep] += sizes[a];
      tree.merges_.push_back({a, keep, best_distance});
      --remaining;
      break;
    }
  }
  // The chain finds merges out of order; average linkage never lowers a merge distance, so
  // sorting (stable, keeping a child before its parent at equal distances) gives the tree.
  std::stable_sort(tree.merges_.begin(), tree.merges_.end(),
                   [](const Merge& x, const Merge& y) { return x.distance < y.distance; });
  return tree;
}

std::vector<int> Dendrogram::labels_after(std::size_t merge_count) const {
  std::vector<std::size_t> parent(n_);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  auto find = [&parent](std::size_t x) {
    while (parent[x] != x) {
      // Path halving: pointing x at its grandparent shortens later lookups.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (std::size_t m = 0; m < merge_count && m < merges_.size(); ++m) {
    // A merge names one member of each cluster, so its current root has to be looked up before
    // joining.
    const std::size_t ra = find(merges_[m].a);
    const std::size_t rb = find(merges_[m].b);
    if (ra != rb) parent[ra] = rb;
  }
  std::vector<int> roots(n_);
  for (std::size_t i = 0; i < n_; ++i) roots[i] = static_cast<int>(find(i));
  return renumber_by_first_appearance(roots);
}

std::vector<int> Dendrogram::labels_below(double threshold) const {
  // Merges are sorted by distance, so those below the threshold form a prefix.
  std::size_t count = 0;
  while (count < merges_.size() && merges_[count].distance < threshold) ++count;
  return labels_after(count);
}

std::vector<int> Dendrogram::labels_for_count(int k) const {
  // A k of zero or less counts as 1, and a k above the number of items is cut to it.
  const std::size_t clusters = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(k, 1)), 1,
                                                       std::max<std::size_t>(n_, 1));
  // Each merge removes one cluster: 5 items cut to 2 clusters replay 3 merges.
  return labels_after(n_ - std::min(clusters, n_));
}

std::optional<double> silhouette_score(const DistanceMatrix& distances, std::span<const int> labels) {
  const std::size_t n = labels.size();
  if (distances.size() != n) return std::nullopt;
  const std::vector<int> dense = renumber_by_first_appearance(labels);
  const int k = count_clusters(dense);
  // Testing k < 2 first also covers empty input, where n - 1 would wrap.
  if (k < 2 || static_cast<std::size_t>(k) > n - 1) return std::nullopt;

  std::vector<std::size_t> cluster_sizes(k, 0);
  for (int label : dense) ++cluster_sizes[label];
  std::vector<double> sums(k);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const int own = dense[i];
    if (cluster_sizes[own] <= 1) continue;  // a lone item scores 0
    std::fill(sums.begin(), sums.end(), 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      if (j != i) sums[dense[j]] += distances.at(i, j);
    }
    // The item itself is not among its neighbours, hence the size minus one.
    const double a = sums[own] / static_cast<double>(cluster_sizes[own] - 1);
    double b = std::numeric_limits<double>::infinity();
    for (int c = 0; c < k; ++c) {
      if (c != own) b = std::min(b, sums[c] / static_cast<double>(cluster_sizes[c]));
    }
    const double denominator = std::max(a, b);
    // With a = 0.2 and b = 0.8 an item scores 0.6 / 0.8 = 0.75. If both are 0, as among
    // duplicates, it adds nothing.
    if (denominator > 0.0) total += (b - a) / denominator;
  }
  return total / static_cast<double>(n);
}

std::vector<int> renumber_by_first_appearance(std::span<const int> labels) {
  std::unordered_map<int, int> seen;
  std::vector<int> out;
  out.reserve(labels.size());
  for (int label : labels) {
    // The size is read before the insertion, so a new label gets the next free number and a known
    // one keeps its own: 7, 3, 7 becomes 0, 1, 0.
    auto [it, inserted] = seen.emplace(label, static_cast<int>(seen.size()));
    out.push_back(it->second);
  }
  return out;
}

int count_clusters(std::span<const int> labels) {
  std::vector<int> sorted(labels.begin(), labels.end());
  std::sort(sorted.begin(), sorted.end());
  return static_cast<int>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

}  // namespace delvanook
