/*
 * Checks how a vocabulary turns token ids into text and how it reads its token file, using
 * temporary files for valid and broken input.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "engine/gigaam/vocabulary.h"
#include "support/temp_dir.h"

namespace delvanook::gigaam {
namespace {

TEST(Vocabulary, JoinsWordPiecesAndCharacterSpaces) {
  const Vocabulary pieces({"<unk>", "▁при", "вет", "▁мир", ",", "▁", "а", "<blk>"});
  EXPECT_EQ(pieces.blank_id(), 7);
  // Blanks (7) and <unk> (0) add nothing, and the word marker becomes a space that is dropped at
  // the start.
  const std::vector<int> ids{7, 1, 2, 7, 4, 3, 0, 7};
  EXPECT_EQ(pieces.decode(ids), "привет, мир");
  // The character vocabulary's space token, doubled and at the edges.
  const std::vector<int> chars{5, 6, 5, 5, 6, 5};
  EXPECT_EQ(pieces.decode(chars), "а а");
  EXPECT_EQ(pieces.decode(std::vector<int>{7, 7}), "");
}

TEST(Vocabulary, ReadsTokenIdLinesAndFindsTheBlank) {
  test::TempDir dir;
  const auto path = dir.path() / "v.txt";
  {
    std::ofstream out(path);
    // The lines are out of id order and one ends in CRLF, so tokens must be placed by id, not by
    // line.
    out << "▁ 0\nа 1\r\n<blk> 3\nб 2\n";
  }
  const Vocabulary v = Vocabulary::load(path);
  EXPECT_EQ(v.size(), 4u);
  EXPECT_EQ(v.blank_id(), 3);
  EXPECT_EQ(v.token(2), "б");
}

TEST(Vocabulary, RejectsBrokenFiles) {
  test::TempDir dir;
  const auto path = dir.path() / "v.txt";
  for (const char* text : {"а 0\nб 2\n", "а x\n", "а\n", "а 0\nб 0\n", ""}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load.
    std::ofstream(path) << text;
    EXPECT_THROW(Vocabulary::load(path), std::runtime_error) << text;
  }
  EXPECT_THROW(Vocabulary::load(dir.path() / "missing.txt"), std::runtime_error);
}

}  // namespace
}  // namespace delvanook::gigaam
