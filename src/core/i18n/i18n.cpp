/*
 * Looks up interface strings by key in English or Russian and fills in their named placeholders.
 * One process-wide atomic holds the active language: set_language() changes it, and t() reads it
 * on each lookup, so text fetched before a switch keeps its old language. The "auto" choice asks
 * the bound locale provider, or the environment when none is bound, and settles on one of the two
 * languages. Missing translations and unknown keys fall back to other text instead of failing.
 */
#include "core/i18n/i18n.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>

#include "common/logging.h"
#include "common/text.h"
#include "ports/registry.h"

namespace delvanook {

namespace {

// Each row holds the key, the English text and the Russian text. The row count is part of the
// type: a new row needs a higher number or the table will not compile, and a number too high
// leaves blank entries at the end. Keys should be unique, since the lookup stops at the first
// match. Use the same placeholder names in both texts, because callers supply one set of values
// for either language.
const std::array<StringEntry, 69> TABLE{{
    {"status_prefix", "Status: {state}",
     "Состояние: {state}"},
    {"state_loading", "Loading model...",
     "Загрузка модели..."},
    {"state_idle", "Ready ({hotkey})",
     "Готов ({hotkey})"},
    {"state_recording", "Recording...",
     "Запись..."},
    {"state_processing", "Transcribing...",
     "Расшифровка..."},
    {"state_error", "Error",
     "Ошибка"},
    {"tooltip_loading", "DelvaNook - Loading model...",
     "DelvaNook - Загрузка модели..."},
    {"tooltip_idle", "DelvaNook - Ready ({hotkey})",
     "DelvaNook - Готов ({hotkey})"},
    {"tooltip_recording", "DelvaNook - Recording...",
     "DelvaNook - Запись..."},
    {"tooltip_processing", "DelvaNook - Transcribing...",
     "DelvaNook - Расшифровка..."},
    {"tooltip_error", "DelvaNook - Error",
     "DelvaNook - Ошибка"},
    {"menu_language", "Language",
     "Язык"},
    {"lang_auto", "Auto-detect",
     "Автоопределение"},
    {"lang_ru", "Russian",
     "Русский"},
    {"lang_en", "English",
     "Английский"},
    {"lang_ruen", "RU + EN",
     "Русский + английский"},
    {"lang_translate", "RU -> EN (translate)",
     "RU -> EN (перевод)"},
    {"menu_audio_device", "Audio Device",
     "Микрофон"},
    {"audio_default", "Default device",
     "Устройство по умолчанию"},
    {"audio_error", "Error loading devices",
     "Ошибка загрузки устройств"},
    {"menu_asr_backend", "ASR Backend",
     "Модель распознавания"},
    {"asr_auto", "Auto",
     "Авто"},
    {"asr_hybrid", "Hybrid (GigaAM+Whisper)",
     "Гибрид (GigaAM+Whisper)"},
    {"asr_cascade", "Cascade AO (AI+GigaAM router)",
     "Каскад AO (AI+GigaAM роутер)"},
    {"asr_whisper", "Whisper (multilingual)",
     "Whisper (многоязычная)"},
    {"asr_gigaam", "GigaAM (Russian)",
     "GigaAM (русский)"},
    {"menu_wakeword", "Wake Word (voice activation)",
     "Голосовая активация"},
    {"menu_meeting", "Meeting recording (continuous)",
     "Запись встречи (непрерывно)"},
    {"menu_voices", "Voice prints",
     "Голосовые отпечатки"},
    {"menu_voice_enroll", "Enrol new voice…",
     "Записать новый голос…"},
    {"menu_voice_list", "Manage voices…",
     "Управление голосами…"},
    {"menu_voice_correct", "Correct last meeting…",
     "Уточнить последнюю встречу…"},
    {"menu_voice_export", "Export voices…",
     "Экспорт голосов…"},
    {"menu_voice_import", "Import voices…",
     "Импорт голосов…"},
    {"menu_settings", "Settings...",
     "Настройки..."},
    {"menu_exit", "Exit",
     "Выход"},
    {"speaker_self", "Me",
     "Я"},
    {"speaker_unknown", "Speaker {n}",
     "Спикер {n}"},
    {"onboarding_mic_title", "Microphone access",
     "Доступ к микрофону"},
    {"onboarding_mic_body", "DelvaNook needs microphone access to transcribe your voice. Open System Settings → Privacy & Security → Microphone and enable DelvaNook.",
     "DelvaNook нужен доступ к микрофону для распознавания речи. Откройте System Settings → Privacy & Security → Microphone и включите DelvaNook."},
    {"onboarding_accessibility_title", "Accessibility access",
     "Доступ к Accessibility"},
    {"onboarding_accessibility_body", "DelvaNook needs Accessibility access to auto-paste transcribed text (Cmd+V emulation). Without it, text lands in the clipboard but you'll have to paste it manually.",
     "DelvaNook нужен доступ Accessibility для авто-вставки текста (эмуляция Cmd+V). Без него текст попадёт в буфер, но придётся вставлять вручную."},
    {"onboarding_screen_title", "Screen Recording (optional)",
     "Запись экрана (по желанию)"},
    {"onboarding_screen_body", "Only needed if you want to record meetings with system audio (Zoom/Meet/etc participants). You can grant this later from Settings.",
     "Нужно только для записи встреч с системным звуком (участники Zoom/Meet). Можно предоставить позже из Настроек."},
    {"menu_bug_report", "Send bug report…",
     "Отправить отчёт об ошибке…"},
    {"bug_report_title", "Send bug report",
     "Отчёт об ошибке"},
    {"bug_report_body", "Send anonymous diagnostics (system info, audio devices, recent log tail) to the DelvaNook team? No audio, no transcripts, no personal data.",
     "Отправить анонимную диагностику (информация о системе, аудиоустройства, последние строки лога) команде DelvaNook? Без аудио, без транскрипта, без личных данных."},
    {"bug_report_sent", "Bug report queued for upload. Thanks!",
     "Отчёт поставлен в очередь на отправку. Спасибо!"},
    {"bug_report_failed", "Could not send bug report (telemetry disabled?). Logs in {path}",
     "Не удалось отправить отчёт (телеметрия отключена?). Логи: {path}"},
    {"overlay_recording", "Recording...",
     "Запись..."},
    {"overlay_transcribing", "Transcribing...",
     "Расшифровка..."},
    {"overlay_finalizing", "Finalizing...",
     "Завершение..."},
    {"overlay_filtering", "Filtering speakers...",
     "Фильтрация спикеров..."},
    {"overlay_done", "Done",
     "Готово"},
    {"overlay_error", "Error",
     "Ошибка"},
    {"overlay_error_with", "Error: {msg}",
     "Ошибка: {msg}"},
    {"overlay_countdown_go", "Speak!",
     "Говори!"},
    {"menu_transcribe_file", "Transcribe file...",
     "Распознать файл..."},
    {"file_picker_title", "Choose audio or video file",
     "Выберите аудио- или видеофайл"},
    {"file_started_title", "Transcription started",
     "Распознавание запущено"},
    {"file_started_body", "{name} — processing in background",
     "{name} — обработка в фоне"},
    {"file_done_title", "Transcription done",
     "Распознавание готово"},
    {"file_done_body", "{name} ({duration}) — saved to {dest}",
     "{name} ({duration}) — сохранено в {dest}"},
    {"file_done_clipboard", "{name} ({duration}) — copied to clipboard",
     "{name} ({duration}) — скопировано в буфер"},
    {"file_failed_title", "Transcription failed",
     "Ошибка распознавания"},
    {"file_failed_body", "{name}: {error}",
     "{name}: {error}"},
    {"config_damaged_title", "Settings file damaged",
     "Файл настроек повреждён"},
    {"config_damaged_body", "Default settings are in use. The damaged file was kept as {path}",
     "Используются настройки по умолчанию. Повреждённый файл сохранён как {path}"},
    {"config_damaged_unmoved", "Default settings are in use and will not be saved over {path}",
     "Используются настройки по умолчанию; они не будут записаны поверх {path}"},
}};

enum class Language { EN, RU };

// English applies until set_language() is called. Being atomic, it can be read by t() on one
// thread while another thread switches it.
std::atomic<Language> active_language{Language::EN};

// Gives the same codes that set_language() accepts, so a value from get_language() can be passed
// back to it.
std::string language_text(Language language) { return language == Language::RU ? "ru" : "en"; }

// Compares a lower-cased prefix, so "ru", "ru_RU.UTF-8" and "Russian_Russia" all match. An empty
// tag does not match, which makes English the result when nothing is known.
bool is_russian_tag(const std::string& tag) {
  const std::string lower = text::to_lower(tag);
  return lower.starts_with("ru") || lower.starts_with("russian");
}

// The process's own locale setting, as the C library would take it from the environment.
std::string process_locale_tag() {
  // The order is the precedence: LC_ALL overrides the rest. A variable set to an empty string
  // counts as unset, so an empty LC_ALL still lets LANG decide. LANGUAGE may hold a list such as
  // "ru:en", of which the prefix test sees only the first item.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

// A linear search that returns a pointer into the static table, so it stays valid, or null for an
// unknown key.
const StringEntry* find_entry(std::string_view key) {
  for (const auto& entry : TABLE) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// Tests ASCII ranges directly, so the answer does not depend on the C locale, and the bytes of
// Cyrillic letters in UTF-8 are never name characters.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the placeholder name that starts after the '{' at `open`, or 0 when the brace
// does not open a "{name}" placeholder.
std::size_t name_length(std::string_view text, std::size_t open) {
  // For "{n}" with the brace at 0, the scan stops at 2 on the closing brace and the length is 2 -
  // 0 - 1 = 1.
  std::size_t end = open + 1;
  while (end < text.size() && is_name_char(text[end])) ++end;
  // Rejects "{}", an unclosed "{name" and "{a b}". The bounds test must stand before the read of
  // text[end], since the name may run to the end of the text.
  if (end == open + 1 || end >= text.size() || text[end] != '}') return 0;
  return end - open - 1;
}

}  // namespace

// The span views the static table, so callers may keep it.
std::span<const StringEntry> string_table() { return TABLE; }

std::string detect_system_language() {
  auto log = get_logger("i18n");
  std::string tag;
  try {
    // Both obtaining the provider and asking it sit inside the try block, so a failure in either
    // is handled below.
    tag = get_locale_provider()->ui_language();
  } catch (const PortNotBoundError&) {
    // An unbound provider is not logged as a failure; the environment decides instead.
    tag = process_locale_tag();
  } catch (const std::exception& e) {
    // Other standard exceptions are logged and the tag is cleared, so the result is "en" and the
    // caller sees no error.
    log->warn("i18n: locale detection failed: {}", e.what());
    tag.clear();
  }
  return is_russian_tag(tag) ? "ru" : "en";
}

void set_language(std::string_view language) {
  // Has no initial value: each branch below must either set it or return before the store.
  Language chosen;
  if (language == "ru") {
    chosen = Language::RU;
  } else if (language == "en") {
    chosen = Language::EN;
  } else if (language == "auto") {
    // "auto" is resolved once, here, and only the outcome is stored. get_language() therefore
    // never returns "auto", and a later change of the system language has no effect until this is
    // called again.
    chosen = detect_system_language() == "ru" ? Language::RU : Language::EN;
  } else {
    // Codes match exactly, so "RU" or "ru_RU" also end here. The active language stays as it was.
    get_logger("i18n")->warn("i18n: unknown language '{}', keeping '{}'", language,
                             language_text(active_language.load()));
    return;
  }
  active_language.store(chosen);
  get_logger("i18n")->info("i18n: active language = {}", language_text(chosen));
}

std::string get_language() { return language_text(active_language.load()); }

// Makes a single pass over the template and never scans inserted values, so a value that itself
// contains "{n}" appears literally. Here `i` marks the first character not yet copied. For
// "Speaker {n}" with n = 3, the brace is at 8 and the name length is 1, so `i` moves to 11, the
// end, and the result is "Speaker 3".
std::string fill_placeholders(std::string_view text, const NamedValues& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::size_t length = name_length(text, open);
    // A brace that opens no placeholder is copied alone and the search resumes right after it, so
    // a real placeholder behind it is still found: "{{n}" with n = 5 gives "{5".
    if (length == 0) {
      out += '{';
      i = open + 1;
      continue;
    }
    const std::string_view name = text.substr(open + 1, length);
    const std::string* value = nullptr;
    // The first value with a matching name wins if a name is given twice.
    for (const auto& [n, v] : values) {
      if (n == name) {
        value = &v;
        break;
      }
    }
    // A placeholder without a value stays in the text with its braces; the 2 counts them.
    if (value) out += *value;
    else out.append(text.substr(open, length + 2));
    i = open + length + 2;
  }
  // Copies the tail after the last brace, or the whole text when it has none.
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

// Uses the same name_length() rule as fill_placeholders(), so it lists exactly the names that
// function would try to fill, in order of appearance and with repeats kept.
std::vector<std::string> placeholder_names(std::string_view text) {
  std::vector<std::string> names;
  for (std::size_t open = text.find('{'); open != std::string_view::npos;
       open = text.find('{', open + 1)) {
    // A length of 0 means the brace opens no placeholder, and the search goes on from the next
    // character.
    if (const std::size_t length = name_length(text, open)) {
      names.emplace_back(text.substr(open + 1, length));
    }
  }
  return names;
}

std::string t(std::string_view key) {
  const StringEntry* entry = find_entry(key);
  // An unknown key comes back as its own text, so a missing entry shows up in the interface
  // instead of failing.
  if (!entry) return std::string(key);
  std::string_view text = active_language.load() == Language::RU ? entry->ru : entry->en;
  // An empty translation falls back to English, and an empty English text to the key.
  if (text.empty()) text = entry->en;
  if (text.empty()) text = entry->key;
  return std::string(text);
}

// The language is chosen inside t(key), before the values go in. Without values the text is
// returned with its placeholders still visible.
std::string t(std::string_view key, const NamedValues& values) {
  if (values.empty()) return t(key);
  return fill_placeholders(t(key), values);
}

}  // namespace delvanook
