#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Renders speaker turns as Markdown, plain text, SRT and WebVTT subtitles, JSON and the two
// clipboard forms. Pure functions from data to text; the caller decides where the text goes.
// Thread-safe.

namespace delvanook {

// One speaker turn as the file transcriber and the meeting recorder produce it.
struct TranscriptTurn {
  // Start, seconds from the start of the audio.
  double start_sec = 0.0;
  // End, seconds; absent = the start.
  std::optional<double> end_sec;
  // Speaker number; SELF_SPEAKER_ID (-1) is the user.
  int speaker_id = 0;
  // The words.
  std::string text;
  // Voice-print name of the speaker; absent = not named.
  std::optional<std::string> speaker_name;
  // Render the text without any speaker label or time; absent = false.
  std::optional<bool> omit_speaker_label;
  // Median voice pitch of the turn, Hz (0.0 = unknown); absent on turns that carry none.
  std::optional<double> f0_hz;

  bool operator==(const TranscriptTurn&) const = default;
};

// The record as a JSON object: "start_sec", "end_sec", "speaker_id", "text", "speaker_name"
// (null when not named), then "f0_hz" and "omit_speaker_label" when present.
nlohmann::ordered_json turn_to_json(const TranscriptTurn& turn);

// "Transcript", "Me": the defaults of the title and the user's label.
inline constexpr const char* DEFAULT_TRANSCRIPT_TITLE = "Transcript";
inline constexpr const char* DEFAULT_SELF_LABEL = "Me";

// The label of a turn: the self label for the user, else the name, else "Speaker {id}".
std::string speaker_label(const TranscriptTurn& turn, const std::string& self_label = DEFAULT_SELF_LABEL);

// "hh:mm:ss" (whole seconds, halves to even) and "hh:mm:ss,mmm" (milliseconds, halves to even).
std::string format_hms(double seconds);
std::string format_srt_time(double seconds);

std::string export_markdown(const std::vector<TranscriptTurn>& turns, const std::string& title = DEFAULT_TRANSCRIPT_TITLE,
                            const std::optional<std::string>& started_at_iso = std::nullopt,
                            const std::string& self_label = DEFAULT_SELF_LABEL);
std::string export_plain(const std::vector<TranscriptTurn>& turns);
std::string export_with_speakers(const std::vector<TranscriptTurn>& turns,
                                 const std::string& self_label = DEFAULT_SELF_LABEL);
std::string export_with_timestamps(const std::vector<TranscriptTurn>& turns,
                                   const std::string& self_label = DEFAULT_SELF_LABEL);
// Cue texts never hold a blank line or "-->", so a turn cannot end its cue early.
std::string export_srt(const std::vector<TranscriptTurn>& turns, const std::string& self_label = DEFAULT_SELF_LABEL);
// As SRT; cue texts and voice labels also have "&", "<" and ">" escaped.
std::string export_vtt(const std::vector<TranscriptTurn>& turns, const std::string& self_label = DEFAULT_SELF_LABEL);
// {"metadata": ..., "turns": [...]} indented by 2, every turn as given.
std::string export_json(const std::vector<TranscriptTurn>& turns,
                        const std::optional<nlohmann::ordered_json>& metadata = std::nullopt);

// By format "md", "txt", "srt", "vtt", "json" (anything else: Markdown): (text, extension).
std::pair<std::string, std::string> render_file(const std::vector<TranscriptTurn>& turns, const std::string& fmt,
                                                const std::string& title = DEFAULT_TRANSCRIPT_TITLE,
                                                const std::optional<std::string>& started_at_iso = std::nullopt,
                                                const std::string& self_label = DEFAULT_SELF_LABEL,
                                                const std::optional<nlohmann::ordered_json>& metadata = std::nullopt);
// By format "with_timestamps", "with_speakers", "plain" (anything else: with speakers).
std::string render_clipboard(const std::vector<TranscriptTurn>& turns, const std::string& fmt,
                             const std::string& self_label = DEFAULT_SELF_LABEL);

}  // namespace delvanook
