#pragma once

#include <optional>
#include <string>
#include <vector>

// The program's command line: which mode to run and with what, read before anything is
// initialised or written, so that a typo or a request for help never starts the tray.

namespace delvanook {

struct CommandLine {
  bool help = false;
  bool version = false;
  bool settings_subprocess = false;
  bool fetch_models = false;
  // Demo mode: present when "--demo-dictation" was given; the recording is optional.
  bool demo = false;
  std::optional<std::string> demo_recording;
  std::optional<std::string> demo_model;
  std::optional<std::string> demo_language;
  std::optional<std::string> demo_report;
  // "whisper", "gigaam" or "hybrid".
  std::optional<std::string> demo_backend;
  // "--demo-diarization": the demo take is diarized with the bundled small models.
  bool demo_diarization = false;
  // "--transcribe FILE": transcribe FILE without the tray and end.
  std::optional<std::string> transcribe;
  // "--format md|txt|srt|vtt|json" and "--out PATH" of --transcribe.
  std::optional<std::string> format;
  std::optional<std::string> out;
  // Demo mode started by the spoken wake word in this recording instead of the keys.
  std::optional<std::string> demo_wakeword;
  // Arguments that do not begin with "-": candidate files to transcribe.
  std::vector<std::string> files;
  // Why the command line cannot be used; empty when it can.
  std::string error;
};

// Reads the arguments after the program name. Qt's own display options ("-platform NAME",
// "-style NAME", "-display NAME", "-reverse", ...) and the launcher's "-psn_..." are passed
// over; any other argument that begins with "-" is an error, as is a missing value, a
// value given to demo options outside demo mode, or a demo language that is not one of
// "auto", "ru", "en", "ru+en" and "ru-en"; so are --format and --out without --transcribe, a
// format other than md, txt, srt, vtt and json, and --transcribe with --demo-dictation.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The usage text: every option, the demo and maintenance modes.
std::string usage_text(const std::string& program);

}  // namespace delvanook
