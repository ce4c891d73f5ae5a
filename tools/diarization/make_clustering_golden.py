#!/usr/bin/python3
"""Writes tests/data/diarization/clustering_golden.json: scikit-learn's average-linkage cosine
agglomerative clustering (with the 0.6 distance threshold and with fixed cluster counts) and its
cosine silhouette scores, on small seeded embedding sets shaped like speaker embeddings (a few
speakers, noisy vectors). Zero rows are left out: the library refuses them.

Run with Debian's interpreter: /usr/bin/python3 tools/diarization/make_clustering_golden.py
"""
import json
import os

import numpy as np
from sklearn.cluster import AgglomerativeClustering
from sklearn.metrics import silhouette_score

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "diarization",
                   "clustering_golden.json")


def make_case(rng, speakers, per_speaker, dim, spread, zero_row):
    centres = rng.normal(size=(speakers, dim))
    rows = []
    for s in range(speakers):
        for _ in range(per_speaker):
            rows.append(centres[s] + spread * rng.normal(size=dim) * np.linalg.norm(centres[s]) /
                        np.sqrt(dim))
    rows = np.round(np.array(rows), 4).astype(np.float32)
    rows = rows[rng.permutation(len(rows))]
    if zero_row:
        rows[len(rows) // 2] = 0.0
    return rows


def main():
    rng = np.random.default_rng(20261219)
    cases = []
    specs = [(2, 4, 8, 0.5, False), (3, 5, 16, 0.8, False), (4, 6, 32, 1.0, False),
             (5, 8, 32, 1.2, False), (3, 20, 48, 1.5, False), (1, 6, 16, 0.3, False),
             (6, 10, 24, 2.0, False)]
    for speakers, per, dim, spread, zero in specs:
        x = make_case(rng, speakers, per, dim, spread, zero)
        n = len(x)
        threshold = AgglomerativeClustering(n_clusters=None, metric="cosine", linkage="average",
                                            distance_threshold=0.6).fit(x).labels_
        by_k = {}
        for k in range(2, min(8, n - 1) + 1):
            labels = AgglomerativeClustering(n_clusters=k, metric="cosine",
                                             linkage="average").fit(x).labels_
            by_k[str(k)] = {"labels": labels.tolist(),
                            "silhouette": float(silhouette_score(x, labels, metric="cosine"))}
        cases.append({"rows": np.round(x.astype(np.float64), 4).tolist(), "threshold_0_6": threshold.tolist(), "by_k": by_k})
    with open(OUT, "w") as f:
        json.dump({"cases": cases}, f)
        f.write("\n")


if __name__ == "__main__":
    main()
