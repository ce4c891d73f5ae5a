#include "engine/whisper/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/whisper/model_file.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

using ::testing::HasSubstr;

// 256 byte tokens, a few merged ones, then Whisper's special tokens.
std::vector<std::string> small_vocabulary() {
  std::vector<std::string> v;
  for (int b = 0; b < 256; ++b)
    v.push_back(byte_level_encode_byte(static_cast<uint8_t>(b)));
  v.push_back("\xc4\xa0h");          // 256 "Ġh"
  v.push_back("\xc4\xa0he");         // 257 "Ġhe"
  v.push_back("ll");                 // 258
  v.push_back("\xc4\xa0hell");       // 259
  v.push_back("\xc3\x90" "a");        // 260: byte 0xD0 (first half of a Cyrillic letter) then "a"
  for (const char* s : {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|ru|>", "<|translate|>", "<|transcribe|>",
                        "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>", "<|0.00|>", "<|0.02|>"})
    v.emplace_back(s);
  return v;
}

TEST(Tokenizer, FindsSpecialTokensByName) {
  const Tokenizer tok(small_vocabulary());
  EXPECT_EQ(tok.eot(), 261);
  EXPECT_EQ(tok.sot(), 262);
  EXPECT_EQ(tok.language_token("ru"), 264);
  EXPECT_EQ(tok.language_token("xx"), std::nullopt);
  EXPECT_EQ(tok.translate(), 265);
  EXPECT_EQ(tok.transcribe(), 266);
  EXPECT_EQ(tok.sot_lm(), 267);
  EXPECT_EQ(tok.sot_prev(), 268);
  EXPECT_EQ(tok.no_speech(), 269);
  EXPECT_EQ(tok.no_timestamps(), 270);
  EXPECT_EQ(tok.timestamp_begin(), 271);
  EXPECT_TRUE(tok.is_special(271));
  EXPECT_FALSE(tok.is_special(260));
}

TEST(Tokenizer, OlderNoSpeechNameAndMissingCoreTokens) {
  auto v = small_vocabulary();
  v[269] = "<|nocaptions|>";
  EXPECT_EQ(Tokenizer(v).no_speech(), 269);
  v[262] = "<|sot|>";
  EXPECT_THAT([&] { Tokenizer t(v); }, ::testing::ThrowsMessage<WhisperError>(HasSubstr("<|startoftranscript|>")));
}

struct DecodeCase {
  const char* name;
  std::vector<int> ids;
  std::string text;
};

class TokenizerDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TokenizerDecode, GivesUtf8Text) {
  const Tokenizer tok(small_vocabulary());
  EXPECT_EQ(tok.decode(GetParam().ids), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizerDecode,
    ::testing::Values(
        DecodeCase{"MergedTokens", {259, 'o'}, " hello"},
        DecodeCase{"SpecialTokensSkipped", {262, 263, 257, 261}, " he"},
        // "П" is D0 9F: 0xD0 is byte token "Ð", 0x9F lives in another token.
        DecodeCase{"CharacterSplitAcrossTokens", {0xD0, 0x9F, 0xD1, 0x80}, "\xd0\x9f\xd1\x80"},
        DecodeCase{"IncompleteCharacterBecomesReplacement", {0xD0}, "\xef\xbf\xbd"},
        DecodeCase{"TokenEndingInsideACharacter", {0xD0, 0x9F, 260}, "\xd0\x9f\xef\xbf\xbd" "a"},
        DecodeCase{"OutOfRangeIgnored", {-1, 'a', 100000}, "a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tokenizer, DecodeBytesKeepsSpecialTokens) {
  const Tokenizer tok(small_vocabulary());
  EXPECT_EQ(tok.decode_bytes({262, 256}), "<|startoftranscript|> h");
}

TEST(Tokenizer, BpeEncodingNeedsTokenizerJson) {
  test::TempDir dir;
  auto v = small_vocabulary();
  std::string json = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    json += i ? "," : "";
    std::string e;
    for (const char c : v[i]) {
      if (c == '"' || c == '\\') e += '\\';
      e += c;
    }
    json += "\"" + e + "\"";
  }
  json += "]";
  test::write_text(dir / "vocabulary.json", json);
  const auto without = Tokenizer::from_folder(dir.path());
  EXPECT_FALSE(without.has_bpe());
  EXPECT_THAT([&] { without.encode("hello"); }, ::testing::ThrowsMessage<WhisperError>(HasSubstr("tokenizer.json")));

  test::write_text(dir / "tokenizer.json",
                   R"({"model": {"type": "BPE", "merges": ["Ġ h", "Ġh e", "l l", ["Ġhe", "ll"]]}})");
  const auto tok = Tokenizer::from_folder(dir.path());
  ASSERT_TRUE(tok.has_bpe());
  EXPECT_EQ(tok.encode(" hello"), (std::vector<int>{259, 'o'}));
  EXPECT_EQ(tok.encode("hello"), (std::vector<int>{'h', 'e', 258, 'o'}));
  // Pieces split like GPT-2: contractions, letters, digits, punctuation, spaces.
  EXPECT_EQ(tok.encode("he's 42!"), (std::vector<int>{'h', 'e', '\'', 's', ' ', '4', '2', '!'}));
  const auto ru = tok.encode("\xd0\x9f");
  EXPECT_EQ(ru, (std::vector<int>{0xD0, 0x9F}));
  EXPECT_EQ(tok.decode(tok.encode(" hello  world\n")), " hello  world\n");

  test::write_text(dir / "tokenizer.json", R"({"model": {"type": "BPE"}})");
  EXPECT_THAT([&] { Tokenizer::from_folder(dir.path()); },
              ::testing::ThrowsMessage<WhisperError>(HasSubstr("no BPE model with merges")));
}

}  // namespace
}  // namespace delvanook
