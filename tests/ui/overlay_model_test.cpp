/*
 * Checks how the overlay's text model merges chunks into speaker turns and renders them as lines.
 * A chunk from the active speaker extends the active turn, while one from another speaker commits
 * it and opens a new turn. The tail is provisional text shown after the active turn and dropped at
 * the next chunk. Speakers count from 0 in code and from 1 in text, so 0 reads "[Speaker 1]".
 */
#include "ui/overlay_model.h"

#include <gtest/gtest.h>

namespace delvanook {
namespace {

TEST(OverlayModel, SameSpeakerContinuesAcrossAFalseSentenceEnd) {
  OverlayTurnModel model;
  model.add_chunk(0, "hello.");
  model.add_chunk(0, "world");
  EXPECT_EQ(model.render(), "[Speaker 1]: hello world");
  model.add_chunk(1, "Next speaker here");
  EXPECT_EQ(model.render(), "[Speaker 1]: hello world\n[Speaker 2]: Next speaker here");
  // Both turns are rendered, but only the first is committed; the second stays active and can
  // still grow.
  ASSERT_EQ(model.committed().size(), 1u);
  EXPECT_EQ(model.committed()[0], (Turn{0, "hello world"}));
}

TEST(OverlayModel, StitchingCases) {
  struct Case {
    const char* first;
    const char* second;
    const char* joined;
  };
  // The closing mark goes only when the second text starts with a lower-case letter, Cyrillic
  // included; a capital or a digit keeps it. Outer spaces are trimmed, and a blank side leaves the
  // other one as it is, so "text." keeps its stop.
  const Case cases[] = {
      {"hello.", "world", "hello world"},
      {"Hello.", "World", "Hello. World"},
      {"wait!", "and then", "wait and then"},
      {"really?", "yes", "really yes"},
      {"so…", "then", "so then"},
      {"конец.", "дальше", "конец дальше"},
      {"конец.", "Дальше", "конец. Дальше"},
      {"ends.", "42 apples", "ends. 42 apples"},
      {"one  ", "  two", "one two"},
      {"", "second", "second"},
      {"first", "", "first"},
      {"   ", "tail", "tail"},
      {"text.", "   ", "text."},
  };
  for (const auto& c : cases) EXPECT_EQ(stitch_texts(c.first, c.second), c.joined) << c.first << "|" << c.second;
}

// Two missing speakers count as the same one, so the chunks join in a single turn without a label.
TEST(OverlayModel, UnlabelledChunksShareOneTurn) {
  OverlayTurnModel model;
  model.add_chunk(std::nullopt, "  first part.  ");
  model.add_chunk(std::nullopt, "second part");
  EXPECT_EQ(model.render(), "first part second part");
  model.add_chunk(0, "labelled");
  EXPECT_EQ(model.render(), "first part second part\n[Speaker 1]: labelled");
}

TEST(OverlayModel, TailJoinsTheActiveTurnOrStandsAlone) {
  OverlayTurnModel model;
  model.set_tail("live words", 2);
  EXPECT_EQ(model.render(), "[Speaker 3]: live words");
  model.add_chunk(0, "Done.");
  EXPECT_EQ(model.tail(), "");
  // The tail names speaker 1 but joins speaker 0's turn: its own number counts only when no turn
  // is active. The stop after "Done" goes by the stitching rule.
  model.set_tail("and more", 1);
  EXPECT_EQ(model.render(), "[Speaker 1]: Done and more");
}

TEST(OverlayModel, EmptyChunkChangesNoTurnButClearsTheTail) {
  OverlayTurnModel model;
  model.add_chunk(0, "kept");
  model.set_tail("preview", std::nullopt);
  // A blank chunk from another speaker must not commit the active turn, though it still removes
  // the preview.
  model.add_chunk(1, "   ");
  EXPECT_EQ(model.render(), "[Speaker 1]: kept");
  EXPECT_TRUE(model.committed().empty());
  ASSERT_TRUE(model.active().has_value());
  EXPECT_EQ(model.active()->speaker, 0);
}

TEST(OverlayModel, SetTextReplacesEverything) {
  OverlayTurnModel model;
  model.add_chunk(0, "one");
  model.add_chunk(1, "two");
  model.set_text("3");
  EXPECT_EQ(model.render(), "3");
  model.clear();
  EXPECT_EQ(model.render(), "");
}

TEST(OverlayModel, CommittedLinesAreParsed) {
  OverlayTurnModel model;
  model.add_chunk(0, "dropped");
  model.set_tail("dropped too", std::nullopt);
  // Replaces the active turn and the tail as well. The empty line is skipped, so four lines give
  // three turns.
  model.set_committed_lines({"[Speaker 2]: hi there", "", "plain line", "[Speaker 7]: seven"});
  ASSERT_EQ(model.committed().size(), 3u);
  EXPECT_EQ(model.committed()[0], (Turn{1, "hi there"}));
  EXPECT_EQ(model.committed()[1], (Turn{std::nullopt, "plain line"}));
  EXPECT_EQ(model.committed()[2], (Turn{6, "seven"}));
  EXPECT_FALSE(model.active().has_value());
  EXPECT_EQ(model.render(), "[Speaker 2]: hi there\nplain line\n[Speaker 7]: seven");
}

TEST(OverlayModel, SpeakerLines) {
  EXPECT_EQ(parse_speaker_line("[Speaker 12]: text")->speaker, 11);
  EXPECT_EQ(parse_speaker_line("[Speaker 12]: text")->text, "text");
  // A label counts only at the very start of the line and with a number in it; anything else
  // yields no result.
  EXPECT_FALSE(parse_speaker_line("[Speaker x]: text"));
  EXPECT_FALSE(parse_speaker_line(" [Speaker 1]: late start"));
  EXPECT_FALSE(parse_speaker_line("[Speaker ]: no number"));
  EXPECT_EQ(speaker_label(0), "[Speaker 1]: ");
  EXPECT_EQ(speaker_label(-1), "");
  EXPECT_EQ(speaker_label(std::nullopt), "");
}

TEST(OverlayModel, SpeakerColours) {
  EXPECT_EQ(speaker_color(0), "#4FC3F7");
  EXPECT_EQ(speaker_color(1), "#81C784");
  EXPECT_EQ(speaker_color(6), "#FFB74D");  // "[Speaker 7]"
  EXPECT_EQ(speaker_color(7), "#F06292");
  // A negative index is accepted and takes the same colour as index 7.
  EXPECT_EQ(speaker_color(-1), "#F06292");
}

TEST(OverlayModel, DisplayLines) {
  // With no speaker label the text stays one piece, blank lines included. Once a label occurs it
  // is split by line and blank lines are dropped.
  const auto plain = display_lines("just text\n\nwith an empty line");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].text, "just text\n\nwith an empty line");

  const auto mixed = display_lines("[Speaker 7]: seven\n\nplain");
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0], (DisplayLine{6, "[Speaker 7]: ", "seven"}));
  EXPECT_EQ(mixed[1], (DisplayLine{std::nullopt, "", "plain"}));
}

}  // namespace
}  // namespace delvanook
