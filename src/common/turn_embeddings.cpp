/*
 * Converts between per-turn vectors in memory and a two-array archive on disk. Writing packs the
 * rows into one flat block whose shape restores them; reading checks the arrays' types and shapes
 * before converting their values, then slices the block back into rows. The two report trouble
 * differently: writing throws, while reading turns standard exceptions into an error status.
 */
#include "common/turn_embeddings.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "common/npz_file.h"

namespace delvanook {

void write_turn_embeddings(const std::filesystem::path& path, const TurnEmbeddings& data, bool wide_indices) {
  if (data.indices.size() != data.embeddings.size()) throw std::invalid_argument("one embedding per index expected");
  // With no rows there is no first row to ask, so the width is 0 and the stored shape becomes 0 by
  // 0.
  const std::size_t dim = data.embeddings.empty() ? 0 : data.embeddings.front().size();
  std::vector<float> flat;
  flat.reserve(dim * data.embeddings.size());
  for (const auto& row : data.embeddings) {
    if (row.size() != dim) throw std::invalid_argument("embeddings of different length");
    flat.insert(flat.end(), row.begin(), row.end());
  }
  NpyArray indices;
  if (wide_indices) {
    indices = NpyArray::from_int64(data.indices);
  } else {
    std::vector<std::int32_t> narrow(data.indices.begin(), data.indices.end());
    indices = NpyArray::from_int32(narrow);
  }
  write_npz(path, {{"indices", indices}, {"embeddings", NpyArray::from_float32(flat, {data.embeddings.size(), dim})}});
}

Result<TurnEmbeddings> read_turn_embeddings(const std::filesystem::path& path, std::optional<std::size_t> turn_count) {
  try {
    auto arrays = read_npz(path);
    const auto bad = [&](const std::string& why) {
      return Status::error(ErrorKind::invalid_argument, fmt::format("{}: {}", path.string(), why));
    };
    const auto idx = arrays.find("indices");
    const auto emb = arrays.find("embeddings");
    if (idx == arrays.end() || emb == arrays.end()) return bad("needs the arrays 'indices' and 'embeddings'");
    if (idx->second.shape.size() != 1) return bad("'indices' is not one-dimensional");
    if (idx->second.type != NpyType::int32 && idx->second.type != NpyType::int64) return bad("'indices' are not integers");
    if (emb->second.type != NpyType::float32) return bad("'embeddings' are not float32");
    if (emb->second.shape.size() != 2) return bad("'embeddings' is not two-dimensional");
    TurnEmbeddings out;
    out.indices = idx->second.to_int64();
    const std::size_t rows = emb->second.shape[0], dim = emb->second.shape[1];
    // Must hold before the rows are used, since row r belongs to indices[r].
    if (rows != out.indices.size())
      return bad(fmt::format("{} embeddings for {} indices", rows, out.indices.size()));
    std::set<std::int64_t> seen;
    for (std::int64_t i : out.indices) {
      // The negative test comes first, because the cast to an unsigned type would turn -1 into a
      // huge number. With a turn count of 5, index 4 passes and 5 is refused; without a count
      // there is no upper limit.
      if (i < 0 || (turn_count && static_cast<std::size_t>(i) >= *turn_count))
        return bad(fmt::format("index {} outside the turn list", i));
      if (!seen.insert(i).second) return bad(fmt::format("index {} appears twice", i));
    }
    const std::vector<float> flat = emb->second.to_float32();
    out.embeddings.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      // With dim 3, row 2 takes the flat values from 6 up to but not including 9.
      std::vector<float> row(flat.begin() + static_cast<std::ptrdiff_t>(r * dim),
                             flat.begin() + static_cast<std::ptrdiff_t>((r + 1) * dim));
      for (float x : row)
        if (!std::isfinite(x)) return bad(fmt::format("embedding {} has non-finite values", r));
      out.embeddings.push_back(std::move(row));
    }
    return out;
  } catch (const std::exception& e) {
    return status_from_exception(e);
  }
}

}  // namespace delvanook
