/*
 * Turns the argument list into a CommandLine record and builds the help text. One pass sorts the
 * arguments into flags, values and files; checks on combinations and allowed values follow once
 * all options are known. A problem does not stop the pass: the first one is kept in `error`, which
 * the caller has to look at before using the rest. Options meant for Qt are recognised and
 * skipped, so they are not reported as unknown.
 */
#include "app/command_line.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/values/recognition_values.h"

namespace delvanook {
namespace {

// Options Qt reads from the same command line; those of the first list take a value.
constexpr std::array<std::string_view, 8> QT_VALUE_OPTIONS = {
    "-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-style", "-stylesheet", "-display", "-session"};
constexpr std::array<std::string_view, 3> QT_FLAG_OPTIONS = {"-reverse", "-nograb", "-dograb"};
// The same list is spelled out in the format error message and in usage_text(), so a new format
// has to be added in all three places.
constexpr std::array<std::string_view, 5> TRANSCRIPT_FORMATS = {"md", "txt", "srt", "vtt", "json"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view arg) {
  return std::find(names.begin(), names.end(), arg) != names.end();
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  // Keeps only the first message, so a follow-on error cannot hide the cause.
  auto fail = [&](std::string message) {
    if (line.error.empty()) line.error = std::move(message);
  };
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_next = i + 1 < args.size();
    // Takes the next argument as the value and moves `i` past it. One that starts with "-" is
    // refused and not consumed: `--out --version` reports the missing value and then still sets
    // `version`. A repeated option overwrites the earlier value.
    auto value = [&](std::optional<std::string>& into) {
      if (!has_next || args[i + 1].rfind("-", 0) == 0) {
        fail(fmt::format("option {} needs a value", arg));
        return;
      }
      into = args[++i];
    };
    // After "--" everything is a file, so `-- -take.wav` adds "-take.wav". The empty test has to
    // come before arg[0]; an empty argument is stored as a file too. A lone "-" is not a file and
    // ends up as an unknown option.
    if (options_ended || arg.empty() || arg[0] != '-') {
      line.files.push_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (arg == "--settings-subprocess") {
      line.settings_subprocess = true;
    } else if (arg == "--fetch-models") {
      line.fetch_models = true;
    } else if (arg == "--demo-dictation") {
      // `--demo-dictation a.wav b.wav` takes a.wav as the recording and leaves b.wav in `files`;
      // with `--demo-dictation -- a.wav` the recording stays unset and a.wav goes to `files`.
      line.demo = true;
      // The recording is optional: a following argument that is not an option names it.
      if (has_next && args[i + 1].rfind("-", 0) != 0) line.demo_recording = args[++i];
    } else if (arg == "--demo-model") {
      value(line.demo_model);
    } else if (arg == "--demo-language") {
      value(line.demo_language);
    } else if (arg == "--demo-report") {
      value(line.demo_report);
    } else if (arg == "--demo-backend") {
      value(line.demo_backend);
    } else if (arg == "--demo-diarization") {
      line.demo_diarization = true;
    } else if (arg == "--transcribe") {
      value(line.transcribe);
    } else if (arg == "--format") {
      value(line.format);
    } else if (arg == "--out") {
      value(line.out);
    } else if (arg == "--demo-wakeword") {
      value(line.demo_wakeword);
    } else if (one_of(QT_VALUE_OPTIONS, arg)) {
      // The value is skipped so that it is not taken for a file: `-style fusion a.wav` leaves only
      // a.wav. Unlike value(), this accepts text that starts with a dash. When the value is
      // missing, `i` runs past the end and the loop stops.
      if (!has_next) fail(fmt::format("option {} needs a value", arg));
      ++i;
    } else if (one_of(QT_FLAG_OPTIONS, arg) || arg.rfind("-psn_", 0) == 0) {
      // Qt's or the launcher's; nothing for us.
    } else {
      fail(fmt::format("unknown option '{}'", arg));
    }
  }
  // Help and version skip the checks below, so `--version --out x` gives no error; an error found
  // in the loop is still returned.
  if (line.help || line.version) return line;
  // Checking after the loop makes the order of options irrelevant: `--demo-model d
  // --demo-dictation` passes.
  if (!line.demo && (line.demo_model || line.demo_language || line.demo_report || line.demo_backend ||
                     line.demo_wakeword))
    fail("--demo-model, --demo-language, --demo-report, --demo-backend and --demo-wakeword need --demo-dictation");
  if (!line.demo && line.demo_diarization)
    fail("--demo-diarization needs --demo-dictation");
  // The comparison is exact, so "Whisper" is refused. An absent backend passes and stays absent;
  // no default is filled in here.
  if (line.demo_backend && *line.demo_backend != "whisper" && *line.demo_backend != "gigaam" &&
      *line.demo_backend != "hybrid")
    fail(fmt::format("unknown demo backend '{}' (expected whisper, gigaam or hybrid)", *line.demo_backend));
  if (!line.transcribe && (line.format || line.out)) fail("--format and --out need --transcribe");
  if (line.transcribe && line.demo) fail("--transcribe and --demo-dictation cannot be combined");
  if (line.format && !one_of(TRANSCRIPT_FORMATS, *line.format))
    fail(fmt::format("unknown transcript format '{}' (expected md, txt, srt, vtt or json)", *line.format));
  // Only validity is tested: the parsed mode is dropped and the text stays as typed.
  if (line.demo_language && !parse_language_mode(*line.demo_language))
    fail(fmt::format("unknown demo language '{}' (expected auto, ru, en, ru+en or ru-en)", *line.demo_language));
  return line;
}

std::string usage_text(const std::string& program) {
  // The text is a format string: {0} becomes the program name, and a literal brace added to the
  // help would have to be doubled.
  return fmt::format(
      "Usage: {0} [OPTION]... [FILE]...\n"
      "Voice input from the tray: hold both Shift keys (or say the wake word), speak, and the\n"
      "text is typed into the focused window. Media FILEs given on the command line are\n"
      "transcribed once the speech model is loaded.\n"
      "\n"
      "Options:\n"
      "  -h, --help               show this help and exit\n"
      "      --version            print the version and exit\n"
      "\n"
      "File transcription (for scripts; no tray):\n"
      "      --transcribe FILE    transcribe an audio or video FILE with the configured speech\n"
      "                           model, showing progress on the terminal; the transcript goes\n"
      "                           to FILE's folder as NAME.transcript.EXT\n"
      "      --format md|txt|srt|vtt|json\n"
      "                           transcript format (default: the configured one, else md)\n"
      "      --out PATH           write the transcript to PATH (a folder: NAME.transcript.EXT\n"
      "                           inside it)\n"
      "\n"
      "Maintenance:\n"
      "      --fetch-models       download the speech models the settings need, then exit\n"
      "      --settings-subprocess\n"
      "                           run only the settings window\n"
      "\n"
      "Demo mode (a scripted dictation: press, play a recording, release):\n"
      "      --demo-dictation [FILE.wav]\n"
      "                           dictate FILE.wav (default: the bundled sample) and print\n"
      "                           the inserted text\n"
      "      --demo-language auto|ru|en|ru+en|ru-en\n"
      "                           language of the demo take (default: auto)\n"
      "      --demo-model DIR     speech model folder for the demo\n"
      "      --demo-backend whisper|gigaam|hybrid\n"
      "                           recogniser of the demo take (default: whisper)\n"
      "      --demo-diarization   label the speakers of the demo take\n"
      "      --demo-report FILE.json\n"
      "                           write what happened (inserted text, tray states, timing)\n"
      "      --demo-wakeword FILE.wav\n"
      "                           start the take with the wake word spoken in FILE.wav\n"
      "                           instead of the keys; end it with a spoken stop word\n"
      "\n"
      "Exit status: 0 on success (for --transcribe: the transcript was written), 1 on failure,\n"
      "2 for a command-line error.\n",
      program);
}

}  // namespace delvanook
