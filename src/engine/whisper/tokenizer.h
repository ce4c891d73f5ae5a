#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace delvanook {

// Whisper's byte-level tokenizer: ids to UTF-8 text from the model folder's
// vocabulary, and byte-level BPE encoding when tokenizer.json is present.
// Special tokens are found by name. Immutable after construction; thread-safe.
class Tokenizer {
 public:
  // `vocabulary` lists the tokens in id order (byte-level spelling, "Ġ" for a space).
  explicit Tokenizer(std::vector<std::string> vocabulary);

  // Loads vocabulary.json / vocabulary.txt and, when present, tokenizer.json.
  static Tokenizer from_folder(const std::filesystem::path& folder);

  // Reads the BPE merges of a tokenizer.json. Throws WhisperError naming the file.
  void load_bpe(const std::filesystem::path& tokenizer_json);
  bool has_bpe() const { return !merge_ranks_.empty() || bpe_loaded_; }

  // Byte-level BPE encoding of plain text (no special tokens). Throws
  // WhisperError when no tokenizer.json was loaded.
  std::vector<int> encode(std::string_view text) const;
  // UTF-8 text of the text tokens among `ids` (ids at or above <|endoftext|>
  // are skipped); bytes that do not form valid UTF-8 become U+FFFD.
  std::string decode(const std::vector<int>& ids) const;
  // The raw bytes of the text tokens among `ids`, without UTF-8 repair: a character whose
  // bytes are split across tokens decoded apart stays split.
  std::string decode_text_bytes(const std::vector<int>& ids) const;
  // The raw bytes of the tokens, special tokens included, without UTF-8 repair.
  std::string decode_bytes(const std::vector<int>& ids) const;

  int size() const { return static_cast<int>(tokens_.size()); }
  // The stored token; throws std::out_of_range for a bad id.
  const std::string& token(int id) const { return tokens_.at(static_cast<std::size_t>(id)); }
  std::optional<int> token_to_id(std::string_view token) const;

  int sot() const { return sot_; }
  int eot() const { return eot_; }
  std::optional<int> transcribe() const { return transcribe_; }
  std::optional<int> translate() const { return translate_; }
  std::optional<int> sot_prev() const { return sot_prev_; }
  std::optional<int> sot_lm() const { return sot_lm_; }
  std::optional<int> no_speech() const { return no_speech_; }
  std::optional<int> no_timestamps() const { return no_timestamps_; }
  // First timestamp token (<|0.00|>); empty for vocabularies without timestamps.
  std::optional<int> timestamp_begin() const { return timestamp_begin_; }
  // "<|en|>" for "en"; empty when the vocabulary lacks it.
  std::optional<int> language_token(std::string_view code) const;
  // True for ids of the form <|...|> at or above <|endoftext|>.
  bool is_special(int id) const { return id >= eot_; }

 private:
  std::vector<std::string> bpe_word(const std::string& mapped) const;

  std::vector<std::string> tokens_;
  std::unordered_map<std::string, int> ids_;
  std::map<std::pair<std::string, std::string>, int> merge_ranks_;
  bool bpe_loaded_ = false;
  int sot_ = -1;
  int eot_ = -1;
  std::optional<int> transcribe_, translate_, sot_prev_, sot_lm_, no_speech_, no_timestamps_, timestamp_begin_;
};

// The byte that a byte-level character stands for (GPT-2's printable mapping);
// -1 for characters outside the mapping.
int byte_level_decode_char(char32_t c);
// The UTF-8 spelling of byte `b` in byte-level form.
const std::string& byte_level_encode_byte(uint8_t b);

}  // namespace delvanook
