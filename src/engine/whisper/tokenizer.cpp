/*
 * Turns text into token ids and token ids back into bytes, using a vocabulary spelled in
 * byte-level characters. Encoding cuts the text into pieces, spells each byte of a piece as a
 * visible character, merges neighbouring characters by rank and looks the results up in the
 * vocabulary; decoding maps each character of a token back to its byte. Both directions share one
 * table, built on first use. The vocabulary is enough for decoding, while encode throws until
 * load_bpe has run, which from_folder does when the folder holds tokenizer.json.
 */
#include "engine/whisper/tokenizer.h"

#include <array>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "common/text.h"
#include "engine/whisper/model_file.h"
#include "engine/whisper/model_folder.h"

namespace delvanook {

namespace {

struct ByteTables {
  std::array<std::string, 256> encode;
  std::unordered_map<char32_t, int> decode;
};

const ByteTables& byte_tables() {
  // A function-local static is initialized once, even when several threads call first, and the
  // reference stays usable until the program exits.
  static const ByteTables tables = [] {
    ByteTables t;
    // Printable bytes stand for themselves; the others are shifted to 256 + n
    // so that every byte has a visible, non-space character.
    int n = 0;
    // n counts the unprintable bytes met so far, so byte order fixes the mapping and must not
    // change. Bytes 0 to 32 are all unprintable, so a space gets 256 + 32 = 288, which is U+0120
    // "Ġ", and a newline gets 266.
    for (int b = 0; b < 256; ++b) {
      // 0xad is left out of the printable range because it is the soft hyphen, which is normally
      // invisible.
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff);
      const char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      text::append_utf8(t.encode[static_cast<std::size_t>(b)], c);
      t.decode[c] = b;
    }
    return t;
  }();
  return tables;
}

// Decodes one code point; returns false on malformed input (advancing one byte).
bool next_code_point(std::string_view s, std::size_t& i, char32_t& out) {
  const text::Codepoint c = text::decode_at(s, i);
  i = c.next;
  out = c.value;
  return c.valid;
}

bool is_letter(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & U_GC_L_MASK) != 0;
}
// Covers all Unicode number categories, so letter numbers and fractions such as ½ count as well as
// digits.
bool is_number(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & U_GC_N_MASK) != 0;
}
// Uses the Unicode White_Space property, so no-break and ideographic spaces count too.
bool is_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

// Splits text like GPT-2's pre-tokenizer pattern:
// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
std::vector<std::string> pre_tokenize(std::string_view text) {
  // cps[k] starts at byte offsets[k]. Matching works on code points, while emit cuts the original
  // bytes through the offsets.
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    char32_t c;
    // The replacement value serves classification alone: it is neither letter, number nor space,
    // and the piece still receives the original malformed byte.
    if (!next_code_point(text, i, c))
      c = 0xfffd;
    cps.push_back(c);
  }
  // One extra offset marks the end of the text, so emit can take b == n.
  offsets.push_back(text.size());
  const std::size_t n = cps.size();
  std::vector<std::string> pieces;
  auto emit = [&](std::size_t a, std::size_t b) { pieces.emplace_back(text.substr(offsets[a], offsets[b] - offsets[a])); };
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = cps[i];
    // Suffixes match in lower case and where a piece starts. "don't" gives "don" and "'t", while
    // "DON'T" gives "DON", "'" and "T".
    if (c == '\'' && i + 1 < n) {
      static const std::array<std::u32string_view, 7> suffixes = {U"s", U"t", U"re", U"ve", U"m", U"ll", U"d"};
      bool matched = false;
      for (const auto& suffix : suffixes) {
        // The length is tested first so that std::equal does not read past the end of cps.
        if (i + 1 + suffix.size() <= n &&
            std::equal(suffix.begin(), suffix.end(), cps.begin() + static_cast<std::ptrdiff_t>(i + 1))) {
          emit(i, i + 1 + suffix.size());
          i += 1 + suffix.size();
          matched = true;
          break;
        }
      }
      if (matched)
        continue;
    }
    std::size_t j = i;
    // A space joins the piece after it. As the last character it has nothing to join and is
    // handled as white space below, which also keeps cps[body] in range.
    const bool lead_space = (c == ' ' && i + 1 < n);
    const std::size_t body = lead_space ? i + 1 : i;
    const char32_t d = cps[body];
    if (!(lead_space && is_space(d))) {
      if (is_letter(d)) {
        j = body;
        while (j < n && is_letter(cps[j])) ++j;
        emit(i, j);
        i = j;
        continue;
      }
      if (is_number(d)) {
        j = body;
        while (j < n && is_number(cps[j])) ++j;
        emit(i, j);
        i = j;
        continue;
      }
      if (!is_space(d)) {
        j = body;
        while (j < n && !is_space(cps[j]) && !is_letter(cps[j]) && !is_number(cps[j])) ++j;
        emit(i, j);
        i = j;
        continue;
      }
    }
    // A run of white space; when followed by a non-space, the last space is
    // left to start the next piece.
    j = i;
    while (j < n && is_space(cps[j])) ++j;
    // For "a  b" the run holds two spaces: the first becomes a piece of its own and the second
    // starts " b". A run of one, such as a newline before a word, is emitted whole, otherwise i
    // would not advance.
    if (j < n && j - i > 1) {
      emit(i, j - 1);
      i = j - 1;
    } else {
      emit(i, j);
      i = j;
    }
  }
  return pieces;
}

}  // namespace

int byte_level_decode_char(char32_t c) {
  const auto& decode = byte_tables().decode;
  const auto it = decode.find(c);
  return it == decode.end() ? -1 : it->second;
}

const std::string& byte_level_encode_byte(uint8_t b) { return byte_tables().encode[b]; }

Tokenizer::Tokenizer(std::vector<std::string> vocabulary) : tokens_(std::move(vocabulary)) {
  ids_.reserve(tokens_.size());
  // emplace keeps the first id when a token occurs twice. The map must be filled before the
  // lookups by name below.
  for (std::size_t i = 0; i < tokens_.size(); ++i)
    ids_.emplace(tokens_[i], static_cast<int>(i));
  auto find = [&](std::string_view name) { return token_to_id(name); };
  const auto sot = find("<|startoftranscript|>");
  const auto eot = find("<|endoftext|>");
  if (!sot || !eot)
    throw WhisperError("vocabulary lacks <|startoftranscript|> or <|endoftext|>; not a Whisper vocabulary");
  sot_ = *sot;
  eot_ = *eot;
  transcribe_ = find("<|transcribe|>");
  translate_ = find("<|translate|>");
  sot_prev_ = find("<|startofprev|>");
  sot_lm_ = find("<|startoflm|>");
  no_speech_ = find("<|nospeech|>");
  // The no-speech token goes by either of two names; the first is preferred when both exist.
  if (!no_speech_)
    no_speech_ = find("<|nocaptions|>");
  no_timestamps_ = find("<|notimestamps|>");
  timestamp_begin_ = find("<|0.00|>");
}

Tokenizer Tokenizer::from_folder(const std::filesystem::path& folder) {
  const auto vocabulary_path = find_vocabulary(folder);
  std::vector<std::string> vocabulary = read_vocabulary(vocabulary_path);
  // The optional lets the constructor run inside the try block, so its error can be rethrown with
  // the file's path, while the object outlives the block.
  std::optional<Tokenizer> tokenizer;
  try {
    tokenizer.emplace(std::move(vocabulary));
  } catch (const WhisperError& e) {
    throw WhisperError(fmt::format("{}: {}", vocabulary_path.string(), e.what()));
  }
  const auto bpe = folder / "tokenizer.json";
  if (std::filesystem::exists(bpe))
    tokenizer->load_bpe(bpe);
  // Without std::move the dereferenced optional would be copied, vocabulary and maps included.
  return std::move(*tokenizer);
}

void Tokenizer::load_bpe(const std::filesystem::path& tokenizer_json) {
  std::ifstream in(tokenizer_json, std::ios::binary);
  if (!in)
    throw WhisperError(fmt::format("{}: no such file or cannot be opened", tokenizer_json.string()), ErrorKind::not_found);
  std::stringstream buffer;
  buffer << in.rdbuf();
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(buffer.str());
  } catch (const nlohmann::json::exception& e) {
    throw WhisperError(fmt::format("{}: not valid JSON: {}", tokenizer_json.string(), e.what()));
  }
  if (!json.is_object() || !json.contains("model") || !json["model"].is_object() ||
      !json["model"].contains("merges") || !json["model"]["merges"].is_array())
    throw WhisperError(fmt::format("{}: no BPE model with merges found", tokenizer_json.string()));
  std::map<std::pair<std::string, std::string>, int> ranks;
  int rank = 0;
  for (const auto& merge : json["model"]["merges"]) {
    std::string a, b;
    // A merge is written either as "a b" or as ["a", "b"]. Byte-level spelling writes a space as
    // "Ġ", so the first plain space is the separator.
    if (merge.is_string()) {
      const auto text = merge.get<std::string>();
      const auto space = text.find(' ');
      if (space == std::string::npos)
        throw WhisperError(fmt::format("{}: merge {} has no space", tokenizer_json.string(), rank));
      a = text.substr(0, space);
      b = text.substr(space + 1);
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
      a = merge[0].get<std::string>();
      b = merge[1].get<std::string>();
    } else {
      throw WhisperError(fmt::format("{}: merge {} is malformed", tokenizer_json.string(), rank));
    }
    // The position in the list is the rank, lower merging earlier. A repeated pair keeps its first
    // rank, though the counter still advances.
    ranks.emplace(std::make_pair(std::move(a), std::move(b)), rank++);
  }
  // Assigned after the whole list has parsed, so a failed load leaves the earlier merges in place.
  // The flag makes an empty merge list count as loaded.
  merge_ranks_ = std::move(ranks);
  bpe_loaded_ = true;
}

std::optional<int> Tokenizer::token_to_id(std::string_view token) const {
  const auto it = ids_.find(std::string(token));
  if (it == ids_.end())
    return std::nullopt;
  return it->second;
}

std::optional<int> Tokenizer::language_token(std::string_view code) const {
  return token_to_id(fmt::format("<|{}|>", code));
}

// Starts from single characters and repeatedly joins the adjacent pair with the lowest rank until
// no pair has one. With (o, w) ranked 2 and (l, o) ranked 5, "low" becomes "l" "ow"; it becomes
// "low" if (l, ow) is ranked too.
std::vector<std::string> Tokenizer::bpe_word(const std::string& mapped) const {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < mapped.size();) {
    const std::size_t start = i;
    char32_t c;
    next_code_point(mapped, i, c);
    parts.push_back(mapped.substr(start, i - start));
  }
  while (parts.size() > 1) {
    int best_rank = -1;
    std::size_t best = 0;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      const auto it = merge_ranks_.find({parts[k], parts[k + 1]});
      if (it != merge_ranks_.end() && (best_rank < 0 || it->second < best_rank)) {
        best_rank = it->second;
        best = k;
      }
    }
    if (best_rank < 0)
      break;
    // Merge every occurrence of the best pair, left to right.
    const std::string a = parts[best], b = parts[best + 1];
    std::vector<std::string> merged;
    for (std::size_t k = 0; k < parts.size();) {
      // A joined pair is stepped over whole, so its second half is not reused: "aaa" with the pair
      // (a, a) gives "aa" and "a".
      if (k + 1 < parts.size() && parts[k] == a && parts[k + 1] == b) {
        merged.push_back(a + b);
        k += 2;
      } else {
        merged.push_back(parts[k]);
        ++k;
      }
    }
    parts = std::move(merged);
  }
  return parts;
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
  if (!has_bpe())
    throw WhisperError("no tokenizer.json was loaded, so text cannot be encoded");
  std::vector<int> ids;
  for (const auto& piece : pre_tokenize(text)) {
    // Mapping goes byte by byte, so malformed UTF-8 can be spelled as well. "é" is the bytes C3 A9
    // and becomes the two characters "Ã" and "©".
    std::string mapped;
    for (const unsigned char b : piece)
      mapped += byte_level_encode_byte(b);
    for (const auto& part : bpe_word(mapped)) {
      if (const auto id = token_to_id(part)) {
        ids.push_back(*id);
      } else {
        // Unknown merged piece: fall back to its single byte tokens.
        for (std::size_t i = 0; i < part.size();) {
          const std::size_t start = i;
          char32_t c;
          next_code_point(part, i, c);
          const auto byte_id = token_to_id(part.substr(start, i - start));
          if (!byte_id)
            throw WhisperError(fmt::format("byte token '{}' is missing from the vocabulary", part.substr(start, i - start)));
          ids.push_back(*byte_id);
        }
      }
    }
  }
  return ids;
}

std::string Tokenizer::decode_bytes(const std::vector<int>& ids) const {
  std::string out;
  for (const int id : ids) {
    // Ids outside the vocabulary add nothing to the output and raise no error.
    if (id < 0 || id >= size())
      continue;
    const auto& token = tokens_[static_cast<std::size_t>(id)];
    for (std::size_t i = 0; i < token.size();) {
      const std::size_t start = i;
      char32_t c;
      if (!next_code_point(token, i, c)) {
        out += token[start];
        continue;
      }
      // Characters outside the mapping, such as a plain space, are copied as they are spelled.
      // Special tokens like <|en|> consist of printable ASCII, which maps to itself.
      const int b = byte_level_decode_char(c);
      if (b >= 0)
        out += static_cast<char>(b);
      else
        out.append(token, start, i - start);
    }
  }
  return out;
}

std::string Tokenizer::decode_text_bytes(const std::vector<int>& ids) const {
  std::vector<int> text_ids;
  text_ids.reserve(ids.size());
  for (const int id : ids)
    if (id >= 0 && id < eot_)
      text_ids.push_back(id);
  return decode_bytes(text_ids);
}

// Repair runs on the joined bytes, so a character spread over several tokens of one call comes out
// whole.
std::string Tokenizer::decode(const std::vector<int>& ids) const { return text::valid_utf8(decode_text_bytes(ids)); }

}  // namespace delvanook
