// Every format of the exporter against exact expected texts, and ffmpeg reading our subtitle
// files as subtitle streams.
#include "core/files/transcript_exporter.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/speech_synth.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

// Fields this helper doesn't take, such as `f0_hz` and `omit_speaker_label`, keep their defaults,
// and a case that needs them sets them on the returned turn. A nullopt `end` stands for a turn
// with no known end. Without a name, the expected labels come from the speaker id.
TranscriptTurn turn(double start, std::optional<double> end, int speaker, std::string text,
                    std::optional<std::string> name = std::nullopt) {
  TranscriptTurn t;
  t.start_sec = start;
  t.end_sec = end;
  t.speaker_id = speaker;
  t.text = std::move(text);
  t.speaker_name = std::move(name);
  return t;
}

// One input with its expected texts. A format left out of `expected` is not checked for that
// input: "speakers" has no JSON text, and "multiline" has only Markdown, SRT and VTT. The ffmpeg
// test picks cases by `name`, so renaming one of those three drops its turns there and breaks the
// packet count.
struct Case {
  const char* name;
  std::vector<TranscriptTurn> turns;
  // Format ("md", "txt", "srt", "vtt", "json", "with_speakers", "with_timestamps") → exact text.
  std::map<std::string, std::string> expected;
};

// The cases are shared: the exact-text test walks all of them, and the ffmpeg test takes the turns
// of three. Adding a turn to "speakers", "markup" or "multiline" therefore also changes the number
// of cues expected from ffprobe.
std::vector<Case> cases() {
  std::vector<Case> out;
  // With no turns, the formats that have a fixed frame still write it: the Markdown heading, the
  // WEBVTT line, and both JSON keys. The others give an empty string.
  out.push_back({"empty",
                 {},
                 {{"md", "# Transcript\n\n"},
                  {"txt", ""},
                  {"srt", ""},
                  {"vtt", "WEBVTT\n"},
                  {"json", "{\n  \"metadata\": {},\n  \"turns\": []\n}"},
                  {"with_speakers", ""},
                  {"with_timestamps", ""}}});

  // Speaker 2 stays "Speaker 2"; the user is the self label even with a name; a blank turn
  // takes no cue number; 0.5 s and 2.5 s round to the even second; 3725.4 s is past an hour.
  out.push_back({"speakers",
                 {turn(0.5, 2.0, 0, "Hello there."), turn(2.5, 4.0, 2, "  Hi  "), turn(5.0, 6.0, 1, " \n "),
                  turn(3725.4, 3730.0, -1, "My turn.", "Bob")},
                 {{"md",
                   "# Transcript\n\n**[00:00:00] Speaker 0:** Hello there.\n\n**[00:00:02] Speaker 2:** Hi\n\n"
                   "**[01:02:05] Me:** My turn.\n\n"},
                  {"txt", "Hello there. Hi My turn."},
                  {"srt",
                   "1\n00:00:00,500 --> 00:00:02,000\nSpeaker 0: Hello there.\n\n"
                   "2\n00:00:02,500 --> 00:00:04,000\nSpeaker 2: Hi\n\n"
                   "3\n01:02:05,400 --> 01:02:10,000\nMe: My turn.\n"},
                  {"vtt",
                   "WEBVTT\n\n00:00:00.500 --> 00:00:02.000\n<v Speaker 0>Hello there.\n\n"
                   "00:00:02.500 --> 00:00:04.000\n<v Speaker 2>Hi\n\n"
                   "01:02:05.400 --> 01:02:10.000\n<v Me>My turn.\n"},
                  {"with_speakers", "[Speaker 0]: Hello there.\n[Speaker 2]: Hi\n[Me]: My turn."},
                  {"with_timestamps",
                   "[00:00:00] [Speaker 0]: Hello there.\n[00:00:02] [Speaker 2]: Hi\n[01:02:05] [Me]: My turn."}}});

  // A typed name with markup, times past 99 minutes, a turn without an end, non-ASCII text,
  // and a pitch that only JSON writes.
  TranscriptTurn named = turn(6000.0, 6001.5, 1, "a < b & c > d", "<Ann> & Bo");
  // The pitch is set on the first turn only, so the JSON text shows both forms: `f0_hz` after the
  // name here, and no such key at all in the second turn.
  named.f0_hz = 182.5;
  // The second turn has no end: SRT and VTT repeat its start as the end, while JSON leaves
  // `end_sec` out. Its start of 6001.5 s becomes 01:40:02 in the whole-second stamps (a tie goes
  // to the even 6002) but stays 01:40:01,500 in a cue. Only VTT escapes `<`, `>` and `&`, in the
  // name as well as in the text.
  out.push_back({"markup",
                 {named, turn(6001.5, std::nullopt, 0, "Привет")},
                 {{"md", "# Transcript\n\n**[01:40:00] <Ann> & Bo:** a < b & c > d\n\n**[01:40:02] Speaker 0:** Привет\n\n"},
                  {"txt", "a < b & c > d Привет"},
                  {"srt",
                   "1\n01:40:00,000 --> 01:40:01,500\n<Ann> & Bo: a < b & c > d\n\n"
                   "2\n01:40:01,500 --> 01:40:01,500\nSpeaker 0: Привет\n"},
                  {"vtt",
                   "WEBVTT\n\n01:40:00.000 --> 01:40:01.500\n<v &lt;Ann&gt; &amp; Bo>a &lt; b &amp; c &gt; d\n\n"
                   "01:40:01.500 --> 01:40:01.500\n<v Speaker 0>Привет\n"},
                  {"json",
                   "{\n  \"metadata\": {},\n  \"turns\": [\n    {\n      \"start_sec\": 6000.0,\n"
                   "      \"end_sec\": 6001.5,\n      \"speaker_id\": 1,\n      \"text\": \"a < b & c > d\",\n"
                   "      \"speaker_name\": \"<Ann> & Bo\",\n      \"f0_hz\": 182.5\n    },\n    {\n"
                   "      \"start_sec\": 6001.5,\n      \"speaker_id\": 0,\n      \"text\": \"Привет\",\n"
                   "      \"speaker_name\": null\n    }\n  ]\n}"},
                  {"with_timestamps", "[01:40:00] [<Ann> & Bo]: a < b & c > d\n[01:40:02] [Speaker 0]: Привет"}}});

  // A blank line and "-->" inside a turn cannot end a subtitle cue; a name typed over two
  // lines stays on the cue's first line. Markdown keeps the text as it is.
  out.push_back({"multiline",
                 {turn(10.0, 12.0, 0, "first line\n\nsecond --> third\r\nend", "Ann\nLee"),
                  turn(12.0, 13.0, 1, "next")},
                 {{"md", "# Transcript\n\n**[00:00:10] Ann\nLee:** first line\n\nsecond --> third\r\nend\n\n"
                         "**[00:00:12] Speaker 1:** next\n\n"},
                  {"srt",
                   "1\n00:00:10,000 --> 00:00:12,000\nAnn Lee: first line\nsecond -> third\nend\n\n"
                   "2\n00:00:12,000 --> 00:00:13,000\nSpeaker 1: next\n"},
                  {"vtt",
                   "WEBVTT\n\n00:00:10.000 --> 00:00:12.000\n<v Ann Lee>first line\nsecond -&gt; third\nend\n\n"
                   "00:00:12.000 --> 00:00:13.000\n<v Speaker 1>next\n"}}});

  // The single turn of a file transcribed without diarization: no label, no time, cue times kept.
  TranscriptTurn whole = turn(0.0, 15.0, 0, " Whole file text. ");
  // The flag removes the label and the bracketed time from Markdown and from both clipboard
  // formats. JSON writes the flag itself, and keeps the outer spaces of the text that the other
  // formats trim.
  whole.omit_speaker_label = true;
  out.push_back({"omitted",
                 {whole},
                 {{"md", "# Transcript\n\nWhole file text.\n\n"},
                  {"txt", "Whole file text."},
                  {"srt", "1\n00:00:00,000 --> 00:00:15,000\nWhole file text.\n"},
                  {"vtt", "WEBVTT\n\n00:00:00.000 --> 00:00:15.000\nWhole file text.\n"},
                  {"json",
                   "{\n  \"metadata\": {},\n  \"turns\": [\n    {\n      \"start_sec\": 0.0,\n      \"end_sec\": 15.0,\n"
                   "      \"speaker_id\": 0,\n      \"text\": \" Whole file text. \",\n      \"speaker_name\": null,\n"
                   "      \"omit_speaker_label\": true\n    }\n  ]\n}"},
                  {"with_speakers", "Whole file text."},
                  {"with_timestamps", "Whole file text."}}});
  return out;
}

// Lets one table cover both entry points: the two clipboard names go to `render_clipboard`, every
// other name to `render_file`, whose pair holds the text first and the extension second.
std::string render(const std::vector<TranscriptTurn>& turns, const std::string& format) {
  if (format == "with_speakers" || format == "with_timestamps") return render_clipboard(turns, format);
  return render_file(turns, format).first;
}

TEST(TranscriptExporter, EveryFormatGivesTheExactText) {
  for (const auto& c : cases())
    for (const auto& [format, text] : c.expected) EXPECT_EQ(render(c.turns, format), text) << c.name << " / " << format;
}

// An unknown name is not an error. For a file, "docx" gives the Markdown text with ".md"; for the
// clipboard, "fancy" gives the same labelled lines as "with_speakers".
TEST(TranscriptExporter, FormatNamesChooseRendererAndExtension) {
  const std::vector<TranscriptTurn> turns = {turn(1.0, 2.0, 3, "Text")};
  const std::map<std::string, std::string> extensions = {
      {"md", ".md"}, {"txt", ".txt"}, {"srt", ".srt"}, {"vtt", ".vtt"}, {"json", ".json"}, {"docx", ".md"}};
  for (const auto& [format, ext] : extensions) EXPECT_EQ(render_file(turns, format).second, ext) << format;
  EXPECT_EQ(render_file(turns, "docx").first, export_markdown(turns));
  EXPECT_EQ(render_clipboard(turns, "fancy"), "[Speaker 3]: Text");
  EXPECT_EQ(render_clipboard(turns, "plain"), "Text");
  // The self label applies to speaker -1 only, so speaker 3 keeps its own label although "Я" is
  // passed.
  EXPECT_EQ(render_clipboard(turns, "with_speakers", "Я"), "[Speaker 3]: Text");
  const std::vector<TranscriptTurn> mine = {turn(1.0, 2.0, -1, "Text")};
  EXPECT_EQ(render_clipboard(mine, "with_speakers", "Я"), "[Я]: Text");

  // A given title takes the place of "Transcript" in the heading, and the start time adds a line
  // of its own below it.
  EXPECT_EQ(render_file(turns, "md", "call", "2026-01-31T09:05:07").first,
            "# call\n\n_Started: 2026-01-31T09:05:07_\n\n**[00:00:01] Speaker 3:** Text\n\n");
  // `ordered_json` writes keys in the order they were inserted, so the expected text below depends
  // on the order of these assignments.
  nlohmann::ordered_json metadata;
  metadata["source_path"] = "/x/Встреча.mp3";
  metadata["speaker_names"] = nlohmann::ordered_json::object();
  metadata["speaker_names"]["3"] = "Ann";
  const std::string json = render_file(turns, "json", "t", std::nullopt, "Me", metadata).first;
  // `rfind` with position 0 can match only at the very start, which makes this a prefix check. The
  // turns that follow are left to the exact-text cases.
  EXPECT_EQ(json.rfind("{\n  \"metadata\": {\n    \"source_path\": \"/x/Встреча.mp3\",\n    \"speaker_names\": {\n"
                       "      \"3\": \"Ann\"\n    }\n  },\n  \"turns\": [\n",
                       0),
            0u)
      << json;
}

// Runs a command; returns its exit status and puts its standard output (and error) into `out`.
int run(const std::string& command, std::string& out) {
  // Error output is merged into the same pipe, so a failed command's message appears in the test's
  // failure text.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  // -1 differs from the 0 that callers require, so a pipe that can't be opened fails the test as a
  // failed command does.
  if (!pipe) return -1;
  char buffer[4096];
  std::size_t n = 0;
  // Callers reuse one string for several commands, so the earlier output has to go first.
  out.clear();
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // `pclose` returns a wait status rather than the bare exit code. A command that exits with 0
  // still gives 0, the one value the callers test for.
  return pclose(pipe);
}

// Checks the files with an independent reader: ffprobe counts the cues, then ffmpeg converts the
// file to SRT and the text of the hardest cue is looked for in the result.
TEST(TranscriptExporter, FfmpegReadsOurSubtitleFiles) {
  if (!test::tool_available("ffmpeg") || !test::tool_available("ffprobe")) GTEST_SKIP() << "needs ffmpeg";
  test::TempDir dir;
  std::vector<TranscriptTurn> turns;
  for (const auto& c : cases())
    if (std::string(c.name) == "speakers" || std::string(c.name) == "markup" || std::string(c.name) == "multiline")
      for (auto t : c.turns) {
        // Cues in time order, as a player expects them.
        t.start_sec = static_cast<double>(turns.size()) * 2.0;
        // The start is taken from the number of turns collected so far, giving 0, 2, 4 and so on,
        // and each cue ends 0.5 s before the next begins. This also gives an end to the turn that
        // had none.
        t.end_sec = t.start_sec + 1.5;
        turns.push_back(t);
      }
  for (const std::string format : {"srt", "vtt"}) {
    const auto path = dir / ("t." + format);
    test::write_text(path, render_file(turns, format).first);
    std::string out;
    // Prints one line with the time for each subtitle packet, and a cue is read as one packet.
    ASSERT_EQ(run("ffprobe -v error -select_streams s -show_entries packet=pts_time -of csv=p=0 '" + path.string() + "'",
                  out),
              0)
        << format << ": " << out;
    int packets = 0;
    // The comparison adds 1 for each newline and 0 for other characters, so this counts lines. An
    // error message in the merged output would be counted too.
    for (const char c : out) packets += c == '\n';
    EXPECT_EQ(packets, 7) << format << ":\n" << out;  // 8 turns; the blank one is not a cue
    // Converting to SRT brings both formats to the same plain form: the `-&gt;` of the VTT file
    // must come back as `->` for the search below to succeed.
    ASSERT_EQ(run("ffmpeg -v error -i '" + path.string() + "' -f srt -", out), 0) << format << ": " << out;
    EXPECT_NE(out.find("second -> third"), std::string::npos) << format << ":\n" << out;
    // "end" is the last line of the multi-line cue, after the place where the turn had its blank
    // line, so finding it shows that the cue was not cut short.
    EXPECT_NE(out.find("end"), std::string::npos) << format << ":\n" << out;
  }
}

}  // namespace
}  // namespace delvanook
