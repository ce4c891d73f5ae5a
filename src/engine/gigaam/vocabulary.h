#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace delvanook::gigaam {

// A model's token list, read from lines "token id". "▁" stands for a space (the
// character models' space token and SentencePiece's word-start mark alike); the
// blank is "<blk>", or the last id when no token is named so.
// Thread-safe: immutable after construction.
class Vocabulary {
 public:
  // Throws std::runtime_error on a missing file, a malformed line or ids with gaps.
  static Vocabulary load(const std::filesystem::path& path);
  explicit Vocabulary(std::vector<std::string> tokens);

  std::size_t size() const { return tokens_.size(); }
  int blank_id() const { return blank_; }
  const std::string& token(int id) const { return tokens_.at(static_cast<std::size_t>(id)); }
  // The text of token ids: pieces joined, "▁" turned into spaces, runs of spaces
  // collapsed, trimmed; the blank and other "<...>" markers are left out.
  std::string decode(std::span<const int> ids) const;

 private:
  std::vector<std::string> tokens_;
  int blank_ = -1;
};

}  // namespace delvanook::gigaam
