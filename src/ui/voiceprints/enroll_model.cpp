/*
 * Turns a recording into a stored voice and prepares stored voices and samples for display.
 * finish_enrollment() cuts the audio into windows, embeds each one, saves the WAV and then enrolls
 * all the embeddings under one name. The row builders turn store records into ready-made strings,
 * and play_sample() and delete_sample_prompt() work on such a sample row. Store failures come back
 * as a message or an empty list.
 */
#include "ui/voiceprints/enroll_model.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "common/wav_file.h"
#include "common/atomic_file.h"
#include "common/text.h"

namespace delvanook {

// Returns adjacent, non-overlapping [start, end) sample offsets. The last window may be shorter
// than the others, and a tail below ENROLL_MIN_WINDOW_SAMPLES yields none.
std::vector<std::pair<std::size_t, std::size_t>> enrollment_windows(std::size_t length) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // The minimum is added to start rather than subtracted from length, because the unsigned
  // subtraction would wrap around for a very short recording.
  for (std::size_t start = 0; start + ENROLL_MIN_WINDOW_SAMPLES < length; start += ENROLL_WINDOW_SAMPLES) {
    const std::size_t end = std::min(start + ENROLL_WINDOW_SAMPLES, length);
    if (end - start >= ENROLL_MIN_WINDOW_SAMPLES) out.emplace_back(start, end);
  }
  return out;
}

// Makes a name usable as part of a file name: separators, dots, spaces and other characters
// outside the kept ranges each become "_", so " Anna K. " gives "Anna_K_". A blank name gives
// "voice".
std::string safe_voice_name(const std::string& name) {
  std::string out;
  for (char32_t cp : text::decode(text::trim(name))) {
    // The range check must come first, since std::isalnum is undefined for values that do not fit
    // an unsigned char.
    const bool alnum = (cp < 128 && std::isalnum(static_cast<int>(cp))) || (cp >= 0x400 && cp <= 0x4FF) ||
                       (cp >= 0xC0 && cp <= 0x24F);
    if (alnum)
      text::append_utf8(out, cp);
    else
      out += '_';
  }
  return out.empty() ? "voice" : out;
}

int level_percent(std::span<const float> block) {
  if (block.empty()) return 0;
  double s = 0;
  for (float x : block) s += double(x) * x;
  // The 1e-9 floor keeps log10 finite for silence; it gives -180 dB, which the clamp turns into 0.
  const double db = 20.0 * std::log10(std::max(std::sqrt(s / block.size()), 1e-9));
  // Maps -60 dB to 0 and 0 dB to 100, cutting off the fraction: an RMS of 0.1 is -20 dB, which
  // gives 66.
  return static_cast<int>(std::clamp((db + 60.0) / 60.0 * 100.0, 0.0, 100.0));
}

namespace {

// The rate is fixed at 16000 and nothing is resampled here, so the samples must already be at that
// rate.
void write_pcm16(const std::filesystem::path& path, std::span<const float> samples) {
  atomic_write_file(path, wav_pcm16_bytes(samples, 16000));
}

}  // namespace

EnrollOutcome finish_enrollment(VoicePrintStore& store, const std::string& name, std::span<const float> audio,
                                const ExtractEmbeddingFn& embed, const std::filesystem::path& samples_dir,
                                std::chrono::system_clock::time_point now) {
  EnrollOutcome out;
  try {
    if (audio.size() < ENROLL_MIN_SAMPLES) {
      out.message = "Слишком короткая запись (<2 с)";
      return out;
    }
    std::vector<std::vector<float>> embeddings;
    for (const auto& [a, b] : enrollment_windows(audio.size())) {
      std::optional<std::vector<float>> e;
      try {
        // A window whose embedding is absent, empty or throws is left out and the rest go on;
        // enrollment fails only when no window yields a vector.
        e = embed ? embed(audio.subspan(a, b - a)) : std::nullopt;
      } catch (const std::exception&) {
        e.reset();
      }
      if (e && !e->empty()) embeddings.push_back(std::move(*e));
    }
    if (embeddings.empty()) {
      out.message = "Не удалось получить эмбеддинги";
      return out;
    }
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    // The WAV is written only after at least one embedding exists, so a recording that cannot be
    // used leaves no file behind.
    const auto wav = samples_dir / (safe_voice_name(name) + "-" + stamp + ".wav");
    write_pcm16(wav, audio);
    // All embeddings point to the same WAV of the whole recording. paths and durations need one
    // entry per embedding, in the same order.
    const std::vector<std::optional<std::string>> paths(embeddings.size(), wav.string());
    const std::vector<double> durations(embeddings.size(), 3.0);
    auto sp = store.enroll(name, embeddings, paths, durations);
    if (!sp.ok()) {
      std::error_code ec;
      // The error_code overload does not throw on a failed removal, so the store's own message
      // still reaches the user.
      std::filesystem::remove(wav, ec);
      out.message = "Ошибка: " + sp.message();
      return out;
    }
    out.ok = true;
    out.message = fmt::format("Записан '{}' ({} фрагментов)", sp->name, embeddings.size());
    out.speaker = *sp;
    out.wav_path = wav;
  } catch (const std::exception& e) {
    // Reset because an exception may come after ok was set, while the speaker or path is being
    // copied.
    out.ok = false;
    out.message = std::string("Ошибка: ") + e.what();
  }
  return out;
}

std::vector<SpeakerRow> speaker_rows(VoicePrintStore& store) {
  std::vector<SpeakerRow> rows;
  const auto list = store.list_speakers();
  // A store error looks the same to the caller as a store without speakers.
  if (!list.ok()) return rows;
  for (const auto& s : *list) {
    const std::time_t t = static_cast<std::time_t>(s.created_at);
    std::tm tm{};
    localtime_r(&t, &tm);
    char created[32];
    std::strftime(created, sizeof created, "%Y-%m-%d %H:%M", &tm);
    rows.push_back({s.id, s.name, std::to_string(s.n_samples), fmt::format("{:.2f}", s.threshold), created});
  }
  return rows;
}

std::vector<SampleRow> sample_rows(VoicePrintStore& store, std::int64_t speaker_id) {
  std::vector<SampleRow> rows;
  const auto samples = store.get_samples(speaker_id);
  if (!samples.ok()) return rows;
  for (const auto& s : *samples) {
    SampleRow r;
    r.id = s.id;
    const std::time_t t = static_cast<std::time_t>(s.created_at);
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &tm);
    r.date = date;
    r.duration = fmt::format("{:.1f} с", s.duration_sec);
    r.confidence = s.confidence ? fmt::format("{:.2f}", *s.confidence) : "—";
    // Shows the sample's text, or its source when the text is absent or blank.
    std::string label(text::trim(s.text && !text::trim(*s.text).empty() ? *s.text : s.source));
    // 61 characters become 57 plus the ellipsis, while 60 stay whole.
    if (text::codepoint_length(label) > 60) label = text::truncate_codepoints(label, 57) + "…";
    r.text = label;
    std::error_code ec;
    // Set only if the file exists now, so the audio mark reflects the disk and not just the stored
    // path.
    if (s.audio_path && std::filesystem::exists(*s.audio_path, ec)) r.audio_path = std::filesystem::path(*s.audio_path);
    r.audio = r.audio_path ? "✓" : "—";
    r.duration_sec = s.duration_sec;
    r.source = s.source;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::optional<PlayProblem> play_sample(SamplePlayer& player, const SampleRow& row) {
  player.stop();
  std::error_code ec;
  // Checked again because the file may have vanished since the row was built.
  if (!row.audio_path || !std::filesystem::exists(*row.audio_path, ec))
    return PlayProblem{"Нет аудио",
                       "Для этой записи исходный файл не сохранён (автоматически зафиксированный голос или импорт).",
                       false};
  if (const Status s = player.play_file(*row.audio_path); !s.ok()) return PlayProblem{"Ошибка воспроизведения", s.message()};
  return std::nullopt;
}

std::string delete_sample_prompt(const SampleRow& row, const std::string& voice_name, std::size_t rows) {
  // rows counts the sample about to be deleted, so 3 gives 2 remaining; the guard keeps 0 from
  // wrapping around.
  const std::size_t remaining = rows > 0 ? rows - 1 : 0;
  std::string text = fmt::format("Удалить эту запись ({:.1f} с, {})?\n\nПосле удаления у голоса '{}' останется записей: {}.",
                                 row.duration_sec, row.source, voice_name, remaining);
  if (remaining == 0) text += "\n\nЭто последняя запись — голос будет удалён полностью.";
  return text;
}

std::optional<double> parse_threshold(const std::string& text) {
  std::string s(text::trim(text));
  // Accepts a decimal comma, so "0,55" is read as 0.55.
  for (char& c : s)
    if (c == ',') c = '.';
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The end check refuses trailing characters such as "0.5x", and isfinite refuses the "nan" and
  // "inf" that strtod accepts. Both bounds, 0.3 and 0.85, are allowed.
  if (end != s.c_str() + s.size() || !std::isfinite(v) || v < 0.3 || v > 0.85) return std::nullopt;
  return v;
}

}  // namespace delvanook
