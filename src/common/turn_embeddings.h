#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/status.h"

// The per-segment embeddings archive shared by meetings, file sessions and the post-meeting
// dialog: "indices" (the turn's position in the segment's turn list; int32 from meetings, int64
// from file sessions) and "embeddings" (float32, one row per index, same order).
//
// Thread-safety: pure functions; distinct files may be used from any thread.

namespace delvanook {

struct TurnEmbeddings {
  std::vector<std::int64_t> indices;
  std::vector<std::vector<float>> embeddings;
};

// Writes the archive (through a temporary name); `wide_indices` stores int64 instead of int32.
void write_turn_embeddings(const std::filesystem::path& path, const TurnEmbeddings& data, bool wide_indices = false);

// Reads and validates an archive: both arrays present, indices 1-D integers, embeddings 2-D
// float32 of one row per index, every value finite, every index in [0, turn_count) and none
// twice (when `turn_count` is given). Failures are invalid_argument (not_found for a missing
// file) with a message naming the file.
Result<TurnEmbeddings> read_turn_embeddings(const std::filesystem::path& path,
                                            std::optional<std::size_t> turn_count = std::nullopt);

}  // namespace delvanook
