/*
 * Loads a token list from text and turns token ids back into readable text. The loader parses and
 * checks each line, then passes the tokens in id order to the constructor, which settles the blank
 * id. Decoding relies on that order, because a token's position in the vector is its id.
 */
#include "engine/gigaam/vocabulary.h"

#include <fstream>
#include <map>
#include <stdexcept>

namespace delvanook::gigaam {

namespace {

constexpr std::string_view WORD_MARK = "\xE2\x96\x81";  // U+2581

// The size test keeps "<>" as ordinary text, while "<unk>" counts as a marker.
bool is_marker(const std::string& token) { return token.size() > 2 && token.front() == '<' && token.back() == '>'; }

}  // namespace

Vocabulary Vocabulary::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("vocabulary file not found: " + path.string());
  std::map<int, std::string> by_id;
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // Splitting at the last space lets a token contain spaces: "a b 7" gives token "a b" with id
    // 7.
    const auto space = line.rfind(' ');
    if (space == std::string::npos || space == 0 || space + 1 == line.size())
      throw std::runtime_error(path.filename().string() + ": malformed line " + std::to_string(line_no));
    int id = 0;
    try {
      std::size_t used = 0;
      id = std::stoi(line.substr(space + 1), &used);
      // stoi stops at the first non-digit, so "12x" would pass as 12 without comparing the
      // characters used.
      if (used != line.size() - space - 1 || id < 0) throw std::invalid_argument("id");
    } catch (const std::exception&) {
      throw std::runtime_error(path.filename().string() + ": bad id on line " + std::to_string(line_no));
    }
    if (!by_id.emplace(id, line.substr(0, space)).second)
      throw std::runtime_error(path.filename().string() + ": id " + std::to_string(id) + " given twice");
  }
  std::vector<std::string> tokens;
  for (const auto& [id, token] : by_id) {
    // The map iterates in ascending id, so file order is irrelevant; ids 0, 1, 3 fail at 3, when
    // two tokens are stored.
    if (id != static_cast<int>(tokens.size()))
      throw std::runtime_error(path.filename().string() + ": ids are not 0..n-1");
    tokens.push_back(token);
  }
  if (tokens.empty()) throw std::runtime_error(path.filename().string() + ": empty vocabulary");
  return Vocabulary(std::move(tokens));
}

Vocabulary::Vocabulary(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {
  blank_ = static_cast<int>(tokens_.size()) - 1;
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    if (tokens_[i] == "<blk>") blank_ = static_cast<int>(i);
  }
}

std::string Vocabulary::decode(std::span<const int> ids) const {
  std::string joined;
  for (int id : ids) {
    if (id == blank_ || id < 0 || static_cast<std::size_t>(id) >= tokens_.size()) continue;
    const std::string& t = tokens_[static_cast<std::size_t>(id)];
    if (is_marker(t)) continue;
    joined += t;
  }
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < joined.size();) {
    if (joined.compare(i, WORD_MARK.size(), WORD_MARK) == 0 || joined[i] == ' ') {
      // A space is only noted here and written before the next character, so trailing ones vanish.
      pending_space = !out.empty();
      i += joined[i] == ' ' ? 1 : WORD_MARK.size();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += joined[i++];
  }
  return out;
}

}  // namespace delvanook::gigaam
