#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Removal of personal data from every string a crash event carries off the machine.
// Pure functions apart from reading the user's home directory; thread-safe.

namespace delvanook {

// Cap of a message or log line, in characters (code points).
inline constexpr std::size_t SCRUB_MAX_CHARS = 2000;
// Cap of an exception argument, a tag value and a frame's function name.
inline constexpr std::size_t SCRUB_ARG_MAX_CHARS = 200;
// Cap of a frame's source line.
inline constexpr std::size_t SCRUB_CODE_MAX_CHARS = 300;

// One stack frame as events carry it.
struct CrashFrame {
  // Source or module file.
  std::string file;
  // Line number, 0 when unknown.
  int line = 0;
  // Function name.
  std::string func;
  // Source line text, empty when unknown.
  std::string code;

  bool operator==(const CrashFrame&) const = default;
};

// The rules for one user. Thread-safe: immutable.
class Scrubber {
 public:
  // `home` is the user's home directory ("", "~" and "/" disable that step); on Windows
  // (`windows`) it is matched ignoring case.
  Scrubber(std::string home, bool windows);
  // The current user's home directory and this system's rules.
  static Scrubber for_current_user();

  // Home directory, user names in home paths, e-mail addresses, long blobs, secrets,
  // tokens, IP addresses, long digit runs (phones, cards), quoted phrases and Cyrillic
  // text removed; then capped to `max_chars` (the last kept character becomes "…").
  std::string text(std::string_view value, std::size_t max_chars = SCRUB_MAX_CHARS) const;
  // Only the home directory, user-path, e-mail and blob rules, uncapped: for collected
  // machine descriptions whose device names must stay readable.
  std::string machine_text(std::string_view value) const;
  // text() with the 200-character cap.
  std::string arg(std::string_view value) const { return text(value, SCRUB_ARG_MAX_CHARS); }
  // Trailing CR/LF removed, then text().
  std::string log_line(std::string_view line) const;
  // A frame with a normalised file, the function and source line scrubbed and capped.
  CrashFrame frame(const CrashFrame& frame) const;
  // Home and user names removed, "/" separators, and everything up to the installation's
  // "_internal" folder dropped, so paths compare across installations.
  std::string frame_path(std::string_view path) const;

 private:
  std::string replace_home(std::string value) const;
  std::string home_;
  bool windows_;
};

// `value` cut to `max_chars` code points: the first max_chars - 1 and "…" when longer.
std::string cap_chars(std::string_view value, std::size_t max_chars);

// Scrubber::for_current_user() shortcuts.
std::string scrub_text(std::string_view value, std::size_t max_chars = SCRUB_MAX_CHARS);
std::string scrub_arg(std::string_view value);
CrashFrame scrub_frame(const CrashFrame& frame);
std::string scrub_log_line(std::string_view line);

}  // namespace delvanook
