/*
 * Turns speaker turns into finished text and keeps no state between calls. render_file() and
 * render_clipboard() pick an exporter by format name. The exporters other than JSON first pass the
 * turns through written(), which trims the text and drops blank turns, while JSON goes through
 * turn_to_json() and keeps them. The subtitle exporters also run text and labels through
 * cue_safe() so that nothing spoken or typed can break the cue structure.
 */
#include "core/files/transcript_exporter.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/py_format.h"
#include "common/text.h"
#include "core/diarization/speech_functions.h"

namespace delvanook {

namespace {

// An absent flag counts as false, so a turn shows its label unless told otherwise.
bool omitted(const TranscriptTurn& turn) { return turn.omit_speaker_label.value_or(false); }

// A turn without an end gives a subtitle cue whose start and end times are equal.
double end_of(const TranscriptTurn& turn) { return turn.end_sec.value_or(turn.start_sec); }

// The turns that are written (trimmed text not empty), with their trimmed text.
std::vector<std::pair<const TranscriptTurn*, std::string>> written(const std::vector<TranscriptTurn>& turns) {
  // The pairs point into the caller's vector instead of copying turns, so that vector must outlive
  // the result and stay unmodified while it is used.
  std::vector<std::pair<const TranscriptTurn*, std::string>> out;
  for (const auto& turn : turns) {
    std::string text(text::trim(turn.text));
    if (!text.empty()) out.emplace_back(&turn, std::move(text));
  }
  return out;
}

// One pass from left to right that resumes after the inserted text, so a replacement is never
// searched again. `from` must not be empty. A single pass can leave a new match behind: shortening
// "-->" inside "--->" yields "-->" again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Text that cannot end a cue: blank lines dropped, "-->" shortened until none is left.
std::string cue_safe(std::string text) {
  // Pairs go first so that a Windows line end becomes one break; a '\r' still present afterwards
  // stands alone and becomes a break too.
  replace_all(text, "\r\n", "\n");
  for (char& c : text)
    if (c == '\r') c = '\n';
  // A blank line ends a cue in both SRT and WebVTT, so only lines with content are kept.
  std::vector<std::string> lines;
  for (const auto line : text::split_lines(text))
    if (!text::is_blank(line)) lines.emplace_back(line);
  // Repeats because one pass may form a new arrow: "--->" becomes "-->", then "->". Each
  // replacement removes a character, so the loop ends.
  std::string out = text::join(lines, "\n");
  while (out.find("-->") != std::string::npos) replace_all(out, "-->", "->");
  return out;
}

// A label stays on the cue's first line: line breaks in a typed name become spaces.
std::string one_line(std::string label) {
  // Breaks must go before cue_safe(), which would keep them as line breaks.
  for (char& c : label)
    if (c == '\n' || c == '\r') c = ' ';
  return cue_safe(label);
}

// Works character by character on the input, so the '&' of an entity just written is not escaped a
// second time.
std::string vtt_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

// Exact halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
std::int64_t rounded(double value) { return static_cast<std::int64_t>(round_half_even(value)); }

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// keys in the output.
nlohmann::ordered_json turn_to_json(const TranscriptTurn& turn) {
  nlohmann::ordered_json j;
  j["start_sec"] = turn.start_sec;
  // An absent end is left out here, while the subtitle exporters replace it with the start.
  if (turn.end_sec) j["end_sec"] = *turn.end_sec;
  j["speaker_id"] = turn.speaker_id;
  j["text"] = turn.text;
  // The key is written even without a name, as null. An empty name stays an empty string here,
  // although speaker_label() treats it as no name.
  j["speaker_name"] = turn.speaker_name ? nlohmann::ordered_json(*turn.speaker_name) : nlohmann::ordered_json();
  if (turn.f0_hz) j["f0_hz"] = *turn.f0_hz;
  if (turn.omit_speaker_label) j["omit_speaker_label"] = *turn.omit_speaker_label;
  return j;
}

// The user check comes first, so a name set on the user's own turn is ignored.
std::string speaker_label(const TranscriptTurn& turn, const std::string& self_label) {
  if (turn.speaker_id == SELF_SPEAKER_ID) return self_label;
  if (turn.speaker_name && !turn.speaker_name->empty()) return *turn.speaker_name;
  return fmt::format("Speaker {}", turn.speaker_id);
}

// Rounds before splitting so that the carry reaches minutes and hours: 59.6 becomes 60 and prints
// "00:01:00". Hours do not wrap at 24 and may take more than two digits.
std::string format_hms(double seconds) {
  const std::int64_t s = rounded(seconds);
  return fmt::format("{:02d}:{:02d}:{:02d}", s / 3600, (s % 3600) / 60, s % 60);
}

// Rounds once to whole milliseconds, then splits: 3661.25 gives 3661250 and prints "01:01:01,250".
// export_vtt() relies on the comma being fourth from the end.
std::string format_srt_time(double seconds) {
  const std::int64_t total = rounded(seconds * 1000.0);
  return fmt::format("{:02d}:{:02d}:{:02d},{:03d}", total / 3600000, (total / 60000) % 60, (total / 1000) % 60,
                     total % 1000);
}

std::string export_markdown(const std::vector<TranscriptTurn>& turns, const std::string& title,
                            const std::optional<std::string>& started_at_iso, const std::string& self_label) {
  std::string out = "# " + title + "\n\n";
  if (started_at_iso && !started_at_iso->empty()) out += "_Started: " + *started_at_iso + "_\n\n";
  for (const auto& [turn, text] : written(turns)) {
    // Omitting the label drops the time as well.
    if (omitted(*turn))
      out += text + "\n\n";
    else
      out += fmt::format("**[{}] {}:** {}\n\n", format_hms(turn->start_sec), speaker_label(*turn, self_label), text);
  }
  return out;
}

std::string export_plain(const std::vector<TranscriptTurn>& turns) {
  std::vector<std::string> texts;
  // The strings belong to the temporary list from written(), which lives until the loop ends, so
  // they can be moved out without touching the caller's turns.
  for (auto& [turn, text] : written(turns)) texts.push_back(std::move(text));
  return text::join(texts, " ");
}

std::string export_with_speakers(const std::vector<TranscriptTurn>& turns, const std::string& self_label) {
  std::vector<std::string> lines;
  for (const auto& [turn, text] : written(turns))
    lines.push_back(omitted(*turn) ? text : fmt::format("[{}]: {}", speaker_label(*turn, self_label), text));
  return text::join(lines, "\n");
}

std::string export_with_timestamps(const std::vector<TranscriptTurn>& turns, const std::string& self_label) {
  std::vector<std::string> lines;
  for (const auto& [turn, text] : written(turns))
    lines.push_back(omitted(*turn) ? text
                                   : fmt::format("[{}] [{}]: {}", format_hms(turn->start_sec),
                                                 speaker_label(*turn, self_label), text));
  return text::join(lines, "\n");
}

std::string export_srt(const std::vector<TranscriptTurn>& turns, const std::string& self_label) {
  std::vector<std::string> cues;
  int number = 0;
  for (const auto& [turn, text] : written(turns)) {
    const std::string body = cue_safe(text);
    // Skipped before the counter moves, so cue numbers run from 1 without gaps.
    if (body.empty()) continue;
    const std::string line = omitted(*turn) ? body : one_line(speaker_label(*turn, self_label)) + ": " + body;
    // Each cue ends with a newline and the join adds another, which makes the blank line that
    // separates cues.
    cues.push_back(fmt::format("{}\n{} --> {}\n{}\n", ++number, format_srt_time(turn->start_sec),
                               format_srt_time(end_of(*turn)), line));
  }
  return text::join(cues, "\n");
}

std::string export_vtt(const std::vector<TranscriptTurn>& turns, const std::string& self_label) {
  // The newline here plus the one from the join leaves the required blank line after the header.
  // With no turns the result is the header alone.
  std::vector<std::string> blocks = {"WEBVTT\n"};
  for (const auto& [turn, text] : written(turns)) {
    // cue_safe() must run first because it looks for a raw '>', which escaping would already have
    // replaced.
    const std::string body = vtt_escape(cue_safe(text));
    if (body.empty()) continue;
    std::string start = format_srt_time(turn->start_sec), end = format_srt_time(end_of(*turn));
    // WebVTT wants a dot before the milliseconds: in "00:00:01,500" the size is 12 and index 8 is
    // the comma.
    start[start.size() - 4] = '.';
    end[end.size() - 4] = '.';
    // The label sits inside a voice tag, so an unescaped '>' in a name would close the tag early.
    const std::string line =
        omitted(*turn) ? body : "<v " + vtt_escape(one_line(speaker_label(*turn, self_label))) + ">" + body;
    blocks.push_back(fmt::format("{} --> {}\n{}\n", start, end, line));
  }
  return text::join(blocks, "\n");
}

std::string export_json(const std::vector<TranscriptTurn>& turns, const std::optional<nlohmann::ordered_json>& metadata) {
  nlohmann::ordered_json doc;
  // Without metadata the key holds an empty object, not null.
  doc["metadata"] = metadata ? *metadata : nlohmann::ordered_json::object();
  doc["turns"] = nlohmann::ordered_json::array();
  for (const auto& turn : turns) doc["turns"].push_back(turn_to_json(turn));
  return dump_json(doc);
}

// Format names match exactly, in lower case. The title and start time reach only Markdown, the
// metadata only JSON, and the self label has no effect on "txt" or "json".
std::pair<std::string, std::string> render_file(const std::vector<TranscriptTurn>& turns, const std::string& fmt,
                                                const std::string& title,
                                                const std::optional<std::string>& started_at_iso,
                                                const std::string& self_label,
                                                const std::optional<nlohmann::ordered_json>& metadata) {
  if (fmt == "txt") return {export_plain(turns), ".txt"};
  if (fmt == "srt") return {export_srt(turns, self_label), ".srt"};
  if (fmt == "vtt") return {export_vtt(turns, self_label), ".vtt"};
  if (fmt == "json") return {export_json(turns, metadata), ".json"};
  return {export_markdown(turns, title, started_at_iso, self_label), ".md"};
}

// "with_speakers" has no test of its own and arrives through the final return, as does an unknown
// name.
std::string render_clipboard(const std::vector<TranscriptTurn>& turns, const std::string& fmt,
                             const std::string& self_label) {
  if (fmt == "with_timestamps") return export_with_timestamps(turns, self_label);
  if (fmt == "plain") return export_plain(turns);
  return export_with_speakers(turns, self_label);
}

}  // namespace delvanook
