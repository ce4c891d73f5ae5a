/*
 * Holds the contents and logic of the settings window without drawing anything. The constructor
 * reads the devices, builds the pages of controls, and copies the record's value for each control
 * with a field into values_, which set_value then edits after checking it. Save lays values_ over
 * snapshot_, compares the two records, hands the result to the caller's commit function and then
 * tells the application which fields changed. Update, feedback and test buttons go through
 * optional callbacks, whose failures become log entries or texts for the user.
 */
#include "ui/settings/settings_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/text.h"

namespace delvanook {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Names follow what change_set() reports, and no name stands in both this list and RESTART_FIELDS.
// Some entries, such as language_mode, have no control on the pages built below.
const std::vector<std::string> HOT_RELOAD_FIELDS = {
    "autostart",          "language_mode",         "notifications",
    "update_channel",     "min_duration_ms",       "auto_gain_max_db",
    "debug_save_audio",   "max_duration_sec",      "restore_clipboard",
    "auto_check_enabled", "wakeword_threshold",    "auto_download_enabled",
    "crash_reports_enabled", "wakeword_cooldown_sec", "diarization_filter_mode",
    "term_replacements_enabled", "text_normalization_enabled", "wakeword_consecutive_chunks",
    "crash_reports_include_log_tail", "progressive_gigaam_interval_sec",
};

// The two devices appear under their derived names, audio_device and system_audio_device, because
// change_set() reports those instead of the token keys in the record.
const std::vector<std::string> RESTART_FIELDS = {
    "model",           "device",           "hotkey",           "asr_backend",
    "audio_device",    "compute_type",     "gigaam_model",     "max_speakers",
    "wakeword_gain",   "aec_gate_enabled", "wakeword_enabled", "diarization_device",
    "audio_preprocessing", "diarization_backend", "diarization_enabled", "system_audio_device",
    "wakeword_models_dir", "aec_gate_hangover_ms", "capture_system_audio", "diarization_step_sec",
    "aec_gate_threshold_db", "diarization_latency_sec", "progressive_gigaam_enabled",
};

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("settings"); }

constexpr const char* GREEN = "#1b7f1b";
constexpr const char* RED = "#c62828";
constexpr const char* ORANGE = "#c77700";
constexpr const char* GREY = "#666666";

// The two derived device fields and the tokens behind them.
constexpr const char* AUDIO_DEVICE = "audio_device";
constexpr const char* SYSTEM_AUDIO_DEVICE = "system_audio_device";

// The builders that take a field name tie the control to the record: the constructor loads a value
// for it and set_value() accepts it. Controls made by plain() carry an id instead and hold no
// record value.
SettingsControl dropdown(std::string label, std::string field, std::vector<SettingsOption> options,
                         bool with_descriptions = false) {
  SettingsControl c;
  c.kind = ControlKind::dropdown;
  c.label = std::move(label);
  c.field = std::move(field);
  c.options = std::move(options);
  c.with_descriptions = with_descriptions;
  return c;
}

SettingsControl check(std::string text, std::string field) {
  SettingsControl c;
  c.kind = ControlKind::check;
  c.label = std::move(text);
  c.field = std::move(field);
  return c;
}

SettingsControl slider(std::string label, std::string field, double min, double max, bool integer = false) {
  SettingsControl c;
  c.kind = ControlKind::slider;
  c.label = std::move(label);
  c.field = std::move(field);
  c.min = min;
  c.max = max;
  c.integer = integer;
  return c;
}

SettingsControl directory(std::string label, std::string field) {
  SettingsControl c;
  c.kind = ControlKind::directory;
  c.label = std::move(label);
  c.field = std::move(field);
  return c;
}

SettingsControl plain(ControlKind kind, std::string text, std::string id = "") {
  SettingsControl c;
  c.kind = kind;
  c.label = std::move(text);
  c.id = std::move(id);
  return c;
}

SettingsControl note(std::string text) { return plain(ControlKind::note, std::move(text)); }
SettingsControl button(std::string text, std::string id) { return plain(ControlKind::button, std::move(text), std::move(id)); }
SettingsControl status(std::string id) { return plain(ControlKind::status, "", std::move(id)); }

// Values become JSON strings here. Options with null or numeric values, such as devices and
// speaker counts, are built by hand because their type must match the record's.
std::vector<SettingsOption> options(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<SettingsOption> out;
  for (const auto& [value, label] : pairs) out.push_back({json(value), label, ""});
  return out;
}

// The field's value as it is in the record (devices as null or the index / id).
json record_value(const Config& c, const std::string& field) {
  // The devices do not come from the JSON object, which stores them as tokens; the Config
  // accessors turn them into an index or an id, or nothing for the default device.
  if (field == AUDIO_DEVICE) {
    const auto index = c.audio_device();
    return index ? json(*index) : json(nullptr);
  }
  if (field == SYSTEM_AUDIO_DEVICE) {
    const auto id = c.system_audio_device();
    return id ? json(*id) : json(nullptr);
  }
  const auto object = c.to_json();
  auto it = object.find(field);
  if (it == object.end()) return json(nullptr);
  // The record's JSON keeps its key order and is a different C++ type from json, so the value is
  // carried over through its text form.
  return json::parse(it->dump());
}

// Compares numbers by value across integer and floating types, so an option 4 matches a stored
// 4.0.
bool same_number(const json& a, const json& b) {
  return a.is_number() && b.is_number() && a.get<double>() == b.get<double>();
}

bool same_value(const json& a, const json& b) { return a == b || same_number(a, b); }

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

// Call it with the exception being handled. It rethrows to find the type, so that something thrown
// that is not a std::exception still gives a text to log.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// The steps depend on each other: the device lists feed build_pages(), the pages decide which
// fields are loaded into values_, and the presets then correct what was loaded.
SettingsModel::SettingsModel(Config record, SettingsEnvironment environment, SettingsCallbacks callbacks)
    : snapshot_(std::move(record)), env_(std::move(environment)), callbacks_(std::move(callbacks)) {
  // A failed enumeration leaves the list empty; the page then offers just the default device, and
  // the window still opens.
  if (callbacks_.input_devices) {
    try {
      inputs_ = callbacks_.input_devices();
    } catch (const std::exception& e) {
      logger()->error("Failed to enumerate audio devices: {}", e.what());
    }
  }
  if (callbacks_.output_devices) {
    try {
      outputs_ = callbacks_.output_devices();
    } catch (const std::exception& e) {
      logger()->error("Failed to enumerate output devices: {}", e.what());
    }
  }
  build_pages();
  for (const auto& page : pages_)
    for (const auto& section : page.sections)
      for (const auto& c : section.controls)
        if (!c.field.empty()) values_[c.field] = record_value(snapshot_, c.field);
  // Must come after the loop above, which would otherwise overwrite the presets with the stored
  // values.
  apply_presets();
}

// Replaces stored values that this machine or build cannot offer. The changes go into values_ and
// not into snapshot_, so change_set() reports them and the next Save writes them even when the
// user touched nothing.
void SettingsModel::apply_presets() {
  const bool gpu = env_.gpu_kind != "none";
  if (!gpu) {
    // Only CPU values are offered: store them with the next Save.
    if (values_["device"] != json("cpu")) values_["device"] = "cpu";
    // Without a GPU a stored "int8_float16" or "float16" becomes "int8", while an allowed
    // "float32" stays. This has to agree with the filter on the compute type options in
    // build_pages(), or the dropdown would hold a value missing from its list.
    const std::string compute = values_["compute_type"].is_string() ? values_["compute_type"].get<std::string>() : "";
    if (compute.find("float16") != std::string::npos || !is_allowed_value("compute_type", compute))
      values_["compute_type"] = "int8";
  }
  // Written even though the page has no diarization checkbox in this case. collect() copies the
  // whole of values_, so the record gets false as well.
  if (!(env_.has_diarization && gpu)) values_["diarization_enabled"] = false;
  // An unanswered consent question shows unticked and is saved as "no".
  if (!values_["crash_reports_enabled"].is_boolean()) values_["crash_reports_enabled"] = false;
}

// Uses env_, inputs_, outputs_, snapshot_ and the callbacks, so all of them must be set before the
// call. A field given to a control here is also loaded, checked and saved by the other methods; a
// field without a control passes through Save unchanged, unless a preset sets it.
void SettingsModel::build_pages() {
  const bool gpu = env_.gpu_kind != "none";
  const std::string gpu_missing = env_.is_cuda_build ? "GPU не обнаружен" : "сборка без CUDA";

  // The same list serves the recognition device and, on the diarization page, the diarization
  // device.
  std::vector<SettingsOption> device_options;
  if (env_.gpu_kind == "cuda") {
    device_options = options({{"cuda", "CUDA (GPU, рекомендуется)"}, {"cpu", "CPU"}});
  } else if (env_.gpu_kind == "coreml") {
    // The CoreML choice is stored as "cuda" too. Only the label differs, so the stored value means
    // the GPU in general.
    device_options = options({{"cuda", "CoreML (Mac GPU / ANE, рекомендуется)"}, {"cpu", "CPU"}});
  } else {
    device_options = {{json("cpu"), fmt::format("CPU (GPU недоступна: {})", gpu_missing), ""}};
  }

  // Распознавание
  {
    SettingsPage page{"Распознавание", {}};
    auto backends = options({{"auto", "Auto (GigaAM для русского, Whisper для остальных)"},
                             {"hybrid", "Hybrid (GigaAM для RU + Whisper для EN, per-segment)"},
                             {"cascade", "Cascade AO (Whisper-AI primary + GigaAM fallback)"},
                             {"whisper", "Whisper (multilingual)"},
                             {"gigaam", "GigaAM (только русский, лучшее качество)"}});
    // Descriptions are attached by position, so a change in the order of the options above needs
    // the same change here. description() returns the text of the option whose value is current.
    backends[0].description =
        "GPU: Whisper turbo на всё. CPU + русский: GigaAM (0.66с). CPU + английский/смешанный: Whisper. Хороший "
        "выбор по умолчанию.";
    backends[1].description =
        "Грузит обе модели и роутит per-segment: RU → GigaAM, EN → Whisper. Лучшее качество на mixed RU+EN, но "
        "удваивает RAM/VRAM.";
    backends[2].description =
        "Stage AO router: Whisper-AI (large-v3-turbo-russian) делает первый pass; если avg_logprob ≤ -0.20 — "
        "Whisper-выход подменяется на GigaAM. Лучшая защита от Whisper-галлюцинаций (Корректор, Субтитры создавал, "
        "и т.п.). Грузит обе модели.";
    backends[3].description =
        "Только Whisper turbo (multilingual). Универсально, на GPU быстро. На CPU медленнее GigaAM (~3-5x на "
        "чистом русском).";
    backends[4].description =
        "Только GigaAM (русский). Лучшее WER на чистом русском, готовая пунктуация. На английском пустой выход / "
        "мусор — выбирай только если запись только на русском.";
    auto gigaam = options({{"v3-e2e-rnnt", "v3-e2e-rnnt (3.3% WER, 0.66с, default, с пунктуацией)"},
                           {"v3-e2e-ctc", "v3-e2e-ctc (4.2% WER, 1.08с, с пунктуацией)"},
                           {"v3-rnnt", "v3-rnnt (без e2e — без пунктуации)"},
                           {"v3-ctc", "v3-ctc (без e2e — без пунктуации)"},
                           {"v2-rnnt", "v2-rnnt (старая версия, без пунктуации)"},
                           {"v2-ctc", "v2-ctc (4.7% WER, без пунктуации)"}});
    // These positions follow the gigaam list above in the same way.
    gigaam[0].description = "Рекомендация. RNNT декодер + сквозная пунктуация. Используется в Auto/Hybrid.";
    gigaam[1].description = "CTC декодер чуть быстрее но WER хуже. С пунктуацией.";
    gigaam[2].description = "RNNT без e2e-пунктуации. Текст приходит без точек/запятых.";
    gigaam[3].description = "CTC без e2e. Без пунктуации, использовать для A/B.";
    gigaam[4].description = "Старая модель v2. На сложных кейсах хуже v3.";
    gigaam[5].description = "Старая v2 CTC. Только для A/B сравнения.";
    page.sections.push_back(
        {"Движок распознавания",
         {dropdown("ASR backend", "asr_backend", backends, true),
          dropdown("Whisper модель", "model",
                   options({{"large-v3-turbo-russian", "Large v3 Turbo Russian (Stage AI fine-tune, RU-optimized)"},
                            {"large-v3-turbo", "Large v3 Turbo (multilingual, vanilla)"}})),
          dropdown("GigaAM модель", "gigaam_model", gigaam, true)}});
    std::vector<SettingsOption> compute;
    for (const auto& o : options({{"int8_float16", "int8_float16 (recommended, low VRAM)"},
                                  {"float16", "float16 (slightly higher quality, more VRAM)"},
                                  {"int8", "int8 (CPU-friendly)"},
                                  {"float32", "float32 (debug)"}})) {
      // Without a GPU the substring test drops "int8_float16" and "float16" and keeps "int8" and
      // "float32".
      if (gpu || o.value.get<std::string>().find("float16") == std::string::npos) compute.push_back(o);
    }
    SettingsSection run{"Параметры исполнения",
                        {dropdown("Устройство", "device", device_options), dropdown("Compute type", "compute_type", compute)}};
    // Both notes depend on the detected GPU: one explains why the lists are short, the other which
    // models CoreML speeds up.
    if (!gpu) {
      const std::string why = env_.is_cuda_build ? "драйвер NVIDIA не найден" : "сборка без CUDA";
      run.controls.push_back(note(fmt::format(
          "GPU недоступен ({}) — параметры устройства и compute_type ограничены CPU-совместимыми значениями.", why)));
    } else if (env_.gpu_kind == "coreml") {
      run.controls.push_back(
          note("CoreML ускоряет только ONNX-модели (GigaAM, диаризация). Whisper в этой сборке работает на CPU."));
    }
    page.sections.push_back(std::move(run));
    pages_.push_back(std::move(page));
  }

  // Аудио и ввод
  {
    SettingsPage page{"Аудио и ввод", {}};
    // The null option comes first on purpose: shown_option() falls back to index 0, so a stored
    // device that is no longer present is displayed as the default one.
    std::vector<SettingsOption> inputs{{json(nullptr), "По умолчанию", ""}};
    // The index is both the stored value and part of the label, as in "3: USB microphone", which
    // keeps devices with equal names apart.
    for (const auto& [index, name] : inputs_) inputs.push_back({json(index), fmt::format("{}: {}", index, name), ""});
    std::vector<SettingsOption> outputs{{json(nullptr), "По умолчанию", ""}};
    // The stored value is the device's id; the name, the headphone or speaker sign and the default
    // mark are for display only.
    for (const auto& d : outputs_) {
      std::string label = d.name + (d.headphones ? " 🎧" : " 🔊");
      if (d.is_default) label += " (по умолчанию)";
      outputs.push_back({json(d.id), label, ""});
    }
    // Always part of the page. Whether it applies is answered by loudspeaker_warning(), as that
    // depends on the output chosen at the moment.
    SettingsControl loudspeakers = plain(
        ControlKind::warning,
        "⚠️  Похоже, выбраны колонки. Звук собеседников будет ловить микрофон с эхом — в транскрипте появятся дубли. "
        "Включите VAD-gate ниже или используйте наушники.",
        "loudspeaker_warning");
    page.sections.push_back({"Микрофон", {dropdown("Устройство ввода", AUDIO_DEVICE, inputs)}});
    page.sections.push_back(
        {"Системное аудио (запись звука встречи)",
         {check("Записывать системный звук вместе с микрофоном", "capture_system_audio"),
          dropdown("Устройство вывода", SYSTEM_AUDIO_DEVICE, outputs),
          note("Записывается звук удалённых собеседников из системного вывода; микрофон пишется отдельным каналом "
               "«Я», диаризация применяется только к системному звуку."),
          loudspeakers,
          check("VAD-gate: глушить микрофон, когда удалённый собеседник говорит", "aec_gate_enabled"),
          note("Пока системный звук громкий, дорожка микрофона глушится: это защищает от эха из колонок, но "
               "теряет вашу речь, когда говорите одновременно."),
          slider("Порог loopback (dBFS)", "aec_gate_threshold_db", -70.0, -20.0),
          slider("Hangover (ms)", "aec_gate_hangover_ms", 0.0, 500.0)}});
    // The two duration sliders are whole-number ones: set_value() rounds them and slider_label()
    // prints them without decimals.
    page.sections.push_back(
        {"Запись",
         {slider("Min длительность (ms)", "min_duration_ms", 100, 2000, true),
          slider("Max длительность (sec)", "max_duration_sec", 30, 600, true),
          check("Audio preprocessing (AGC + high-pass)", "audio_preprocessing"),
          note("Автоматическое усиление поднимает уровень тихих микрофонов перед распознаванием."),
          slider("Макс. усиление AGC (dB)", "auto_gain_max_db", 0, 40),
          note("30 dB — это примерно ×32; больше — тишина усиливается до шума.")}});
    page.sections.push_back({"Hotkey",
                             {dropdown("Сочетание клавиш", "hotkey",
                                       options({{"shift+shift", "Двойной Shift"},
                                                {"ctrl+space", "Ctrl + Space"},
                                                {"ctrl+shift+space", "Ctrl + Shift + Space"},
                                                {"win+shift", "Win + Shift"},
                                                {"win+ctrl", "Win + Ctrl"}}))}});
    page.sections.push_back(
        {"Поведение вставки", {check("Восстанавливать буфер обмена после вставки", "restore_clipboard")}});
    // These file_* fields are in neither the hot reload list nor the restart list above.
    page.sections.push_back(
        {"Распознавание файлов",
         {dropdown("Куда выводить результат", "file_output_target",
                   options({{"file", "Файл на диске"}, {"clipboard", "Буфер обмена"}, {"both", "Файл + буфер"}})),
          dropdown("Папка для файла", "file_output_dir",
                   options({{"<source>", "Рядом с исходником"},
                            {"%APPDATA%/DelvaNook/transcripts", "%APPDATA%/DelvaNook/transcripts"}})),
          dropdown("Формат файла", "file_export_format",
                   options({{"md", "Markdown (.md) — с дикторами и таймкодами"},
                            {"txt", "Plain text (.txt) — сплошной текст"},
                            {"srt", "SubRip (.srt) — субтитры"},
                            {"vtt", "WebVTT (.vtt) — субтитры HTML5"},
                            {"json", "JSON (.json) — сырые turns + метаданные"}})),
          dropdown("Формат для буфера обмена", "file_clipboard_format",
                   options({{"plain", "Только текст"},
                            {"with_speakers", "[Диктор]: текст"},
                            {"with_timestamps", "[hh:mm:ss] [Диктор]: текст"}})),
          check("Открыть результат после завершения", "file_open_after_done"),
          check("Tray-уведомление по готовности", "file_notify_on_done"),
          note("Для файлов используются текущая модель и настройки диаризации."),
          note("Чтобы задать произвольный путь — отредактируйте file_output_dir в config.json.")}});
    pages_.push_back(std::move(page));
  }

  // Коррекция текста
  pages_.push_back({"Коррекция текста",
                    {{"Постобработка текста",
                      {note("Фильтр галлюцинаций и базовая нормализация включены всегда."),
                       check("IT-термины (питон → Python, гугл → Google)", "term_replacements_enabled"),
                       check("Text normalization (числа, fillers)", "text_normalization_enabled")}}}});

  // Wake Word
  pages_.push_back({"Wake Word",
                    {{"Активация голосом", {check("Включить wake-word (постоянное прослушивание)", "wakeword_enabled")}},
                     {"Параметры детектора",
                      {slider("Threshold", "wakeword_threshold", 0.0, 1.0),
                       slider("Cooldown (sec)", "wakeword_cooldown_sec", 0.5, 5.0),
                       slider("Mic gain", "wakeword_gain", 1.0, 30.0),
                       slider("Consecutive chunks", "wakeword_consecutive_chunks", 1, 5, true)}},
                     {"Модели", {directory("Папка с моделями", "wakeword_models_dir")}}}});

  // Диаризация
  {
    SettingsPage page{"Диаризация", {}};
    // Diarization needs both its modules and a GPU. Otherwise the page lists the reasons that
    // hold, one or both, and has no controls with fields, so the stored diarization settings other
    // than the switch are kept as they are.
    if (!(env_.has_diarization && gpu)) {
      SettingsSection why{"", {plain(ControlKind::heading, "Диаризация недоступна в этой сборке."),
                               plain(ControlKind::text, "Причины:")}};
      if (!env_.has_diarization)
        why.controls.push_back(plain(
            ControlKind::text,
            "    • ONNX-модули диаризации не найдены в сборке (pyannote_onnx_lite / wespeaker_onnx)."));
      if (!gpu)
        why.controls.push_back(
            plain(ControlKind::text, "    • GPU не обнаружен — диаризация на CPU слишком медленная для потоковой работы."));
      page.sections.push_back(std::move(why));
    } else {
      std::vector<SettingsOption> speakers;
      // The counts are JSON numbers like the stored max_speakers; as strings they would never
      // match it in same_value().
      for (int n : {2, 4, 6, 8}) speakers.push_back({json(n), std::to_string(n), ""});
      page.sections.push_back({"Speaker диаризация", {check("Включить диаризацию (потоковая, ONNX)", "diarization_enabled")}});
      page.sections.push_back(
          {"Параметры",
           {dropdown("Backend", "diarization_backend",
                     options({{"stage_n", "Stage N (community-1, быстрый, дефолт)"},
                              {"stage_o_onnx", "Stage O ONNX (DiariZen, точнее)"}})),
            dropdown("Устройство", "diarization_device", device_options),
            dropdown("Max говорящих", "max_speakers", speakers),
            dropdown("Filter mode", "diarization_filter_mode",
                     options({{"off", "Выключен"},
                              {"auto", "Авто (T5-постобработка)"},
                              {"monologue", "Monologue (только доминирующий)"}})),
            slider("Latency (sec)", "diarization_latency_sec", 0.5, 3.0),
            slider("Step (sec)", "diarization_step_sec", 0.25, 1.0)}});
    }
    pages_.push_back(std::move(page));
  }

  // Прогрессивная транскрипция
  pages_.push_back(
      {"Прогрессивная транскрипция",
       {{"",
         {check("Показывать промежуточные результаты во время записи", "progressive_gigaam_enabled"),
          note("Предпросмотр распознаёт скользящее окно последних 10 с через активный движок распознавания."),
          slider("Интервал (sec)", "progressive_gigaam_interval_sec", 1.0, 5.0)}}}});

  // Поведение
  {
    SettingsPage page{"Поведение", {}};
    page.sections.push_back({"Запуск приложения",
                             {check("Автозапуск с Windows", "autostart"),
                              check("Показывать toast-уведомления", "notifications")}});
    // The Finder section exists on macOS alone, so the number of sections on this page depends on
    // the platform.
    if (env_.platform == "mac")
      page.sections.push_back({"Интеграция с Finder (macOS)",
                               {note("Файлы открываются через меню Finder «Открыть в программе» → DelvaNook.")}});
    SettingsSection privacy{
        "Конфиденциальность и отчёты об ошибках",
        {check("Отправлять анонимные отчёты об ошибках (без аудио и текста)", "crash_reports_enabled"),
         note("Отправляются тип ошибки, стек вызовов, версия, система и хвост журнала. Аудио, распознанный текст и "
              "содержимое буфера обмена не отправляются никогда."),
         button("Открыть папку отчётов…", "open_reports")}};
    page.sections.push_back(std::move(privacy));
    page.sections.push_back(
        {"Диагностика записи",
         {check("Сохранять аудио сессий для отладки (только при разборе проблем)", "debug_save_audio"),
          note("Сырое аудио и метаданные каждой записи сохраняются в папку «debug-sessions». В них ваша речь — "
               "включайте только на время разбора проблемы."),
          button("Открыть папку debug-sessions…", "open_debug")}});
    // The two paths are put into the text once, when the model is built.
    page.sections.push_back({"Информация",
                             {note("Config: " + env_.config_path.string()),
                              note("Logs: " + (env_.config_dir / "logs").string())}});
    pages_.push_back(std::move(page));
  }

  // Обновления
  {
    SettingsPage page{"Обновления", {}};
    // version() calls a callback and gives "?" when there is none or it fails, so this line is
    // present in every case.
    SettingsSection current{"Текущая версия",
                            {plain(ControlKind::text, fmt::format("DelvaNook {} (канал в текущей сборке)", version()))}};
    // Taken from the record the window was opened with; an empty value means there is nothing to
    // show.
    if (!snapshot_.last_seen_version.empty())
      current.controls.push_back(
          plain(ControlKind::text, fmt::format("Последняя замеченная: {}", snapshot_.last_seen_version)));
    page.sections.push_back(std::move(current));
    page.sections.push_back(
        {"Канал обновлений", {dropdown("Канал", "update_channel", options({{"stable", "Stable"}, {"beta", "Beta"}}))}});
    page.sections.push_back({"Поведение",
                             {check("Проверять обновления автоматически (раз в 6 часов)", "auto_check_enabled"),
                              check("Скачивать обновления в фоне без подтверждения", "auto_download_enabled")}});
    page.sections.push_back(
        {"Ручная проверка", {button("Проверить обновления сейчас", "check_updates"), status("update_status")}});
    // All three controls are listed here, while update_area() says which one of them is to be
    // visible.
    page.sections.push_back({"Установка обновления",
                             {button("Скачать обновление", "download_update"),
                              button("Перезапустить и обновить", "apply_update"),
                              plain(ControlKind::note, "После обнаружения обновления здесь появятся действия.",
                                    "update_hint")}});
    pages_.push_back(std::move(page));
  }

  // Обратная связь
  {
    SettingsPage page{"Обратная связь", {}};
    // The entry and the message box have ids and no field, so their text never enters values_ or
    // the record. It reaches send_feedback() as arguments.
    SettingsSection feedback{
        "Сообщить о проблеме или предложить улучшение",
        {note("К сообщению прикладываются версия программы, сведения о системе и хвост журнала."),
         plain(ControlKind::entry, "Контакт (email, опционально):", "feedback_contact"),
         plain(ControlKind::multiline, "Сообщение:", "feedback_message"),
         button("Отправить", "feedback_send"), status("feedback_status")}};
    SettingsSection diagnostics{"Диагностика отправки",
                                {note("Отправляет тестовое событие и проверяет, ушло ли оно на сервер."),
                                 button("Тестовая отправка", "test_send"), status("test_status")}};
    // Has to run before the two sections are moved into the page below. The send buttons stay
    // listed, and their handlers make the same check again.
    if (!reporting_available()) {
      const auto missing = note("Отправка отчётов недоступна в этой сборке.");
      feedback.controls.push_back(missing);
      diagnostics.controls.push_back(missing);
    }
    page.sections.push_back(std::move(feedback));
    page.sections.push_back(std::move(diagnostics));
    pages_.push_back(std::move(page));
  }
}

// Returns the first control tied to the field, or null. The pointer leads into pages_, so it holds
// only as long as the model and its pages do.
const SettingsControl* SettingsModel::control(const std::string& field) const {
  for (const auto& page : pages_)
    for (const auto& section : page.sections)
      for (const auto& c : section.controls)
        if (c.field == field) return &c;
  return nullptr;
}

json SettingsModel::value(const std::string& field) const {
  auto it = values_.find(field);
  return it == values_.end() ? json(nullptr) : it->second;
}

// Checks a value against its control and stores it in values_. A refusal is logged and returned
// with a text for the user, and the earlier value stays. Nothing reaches the record before save().
// A field without a control is an error even if the record has it.
Status SettingsModel::set_value(const std::string& field, const json& value) {
  const SettingsControl* c = control(field);
  if (!c) return Status::error(ErrorKind::not_found, fmt::format("Поле {} нельзя изменить в этом окне.", field));
  auto refuse = [&](const std::string& why) {
    logger()->warn("settings: refused {} = {}: {}", field, value.dump(), why);
    return Status::error(ErrorKind::invalid_argument, why);
  };
  switch (c->kind) {
    case ControlKind::dropdown: {
      // The value must be one of the options of this very dropdown, so on a machine without a GPU
      // "cuda" is refused for the device.
      const bool offered = std::any_of(c->options.begin(), c->options.end(),
                                       [&](const SettingsOption& o) { return same_value(o.value, value); });
      if (!offered) return refuse(fmt::format("Значение {} не входит в список «{}».", value.dump(), c->label));
      break;
    }
    case ControlKind::check:
      if (!value.is_boolean()) return refuse(fmt::format("«{}»: ожидается «да» или «нет».", c->label));
      break;
    case ControlKind::slider: {
      // Infinity and NaN are numbers to the JSON library, and NaN would pass the range test below
      // because each comparison with it is false.
      if (!value.is_number() || !std::isfinite(value.get<double>()))
        return refuse(fmt::format("«{}»: ожидается число.", c->label));
      const double v = value.get<double>();
      if (v < c->min || v > c->max)
        return refuse(fmt::format("«{}»: значение {} вне диапазона от {} до {}.", c->label, value.dump(), c->min, c->max));
      // Rounding after the range test cannot leave the range, since the whole-number sliders have
      // whole limits. With limits 100 and 2000, a value of 250.6 is stored as 251 and 2000.4 is
      // refused.
      values_[field] = c->integer ? json(static_cast<int>(std::lround(v))) : json(v);
      return Status::success();
    }
    case ControlKind::directory:
      // A path of blanks alone counts as empty. The test does not look at the disk, and the text
      // is stored with its outer blanks.
      if (!value.is_string() || text::trim_ascii(value.get<std::string>()).empty())
        return refuse(fmt::format("«{}»: укажите папку.", c->label));
      break;
    default:
      // Reached for kinds that only display something or act as buttons.
      return refuse("Это поле не редактируется.");
  }
  // A second check for text values, on top of the control's own, against the rules that belong to
  // the field rather than to this window.
  if (value.is_string() && !is_allowed_value(field, value.get<std::string>()))
    return refuse(fmt::format("Значение «{}» недопустимо для {}.", value.get<std::string>(), field));
  values_[field] = value;
  return Status::success();
}

// Gives 0 both for the first option and for no match or no control. It changes nothing, so a
// stored value missing from the list is displayed as the first option but stays in values_ until
// the user picks another.
std::size_t SettingsModel::shown_option(const std::string& field) const {
  const SettingsControl* c = control(field);
  if (!c) return 0;
  const json v = value(field);
  for (std::size_t i = 0; i < c->options.size(); ++i)
    if (same_value(c->options[i].value, v)) return i;
  return 0;
}

// Unlike shown_option() it does not fall back to the first option: a value outside the list gives
// an empty text, so no description appears for something that is not chosen.
std::string SettingsModel::description(const std::string& field) const {
  const SettingsControl* c = control(field);
  if (!c || c->options.empty()) return "";
  const json v = value(field);
  for (const auto& o : c->options)
    if (same_value(o.value, v)) return o.description;
  return "";
}

// Whole-number sliders give "250", the others two decimals, so 0.5 becomes "0.50". A value that is
// not a number gives an empty text.
std::string SettingsModel::slider_label(const std::string& field) const {
  const SettingsControl* c = control(field);
  const json v = value(field);
  if (!c || !v.is_number()) return "";
  if (c->integer) return std::to_string(std::lround(v.get<double>()));
  return fmt::format("{:.2f}", v.get<double>());
}

// True when the default output or the chosen one is not headphones. With no such output in the
// list, which includes an empty list, it is false at once.
bool SettingsModel::loudspeaker_warning() const {
  const bool any_speakers =
      std::any_of(outputs_.begin(), outputs_.end(), [](const SettingsOutputDevice& d) { return !d.headphones; });
  if (!any_speakers) return false;
  const auto default_output = std::find_if(outputs_.begin(), outputs_.end(),
                                           [](const SettingsOutputDevice& d) { return d.is_default; });
  // When no device is marked as default, the default is taken to be loudspeakers.
  const bool default_is_speakers = default_output == outputs_.end() || !default_output->headphones;
  const json chosen = value(SYSTEM_AUDIO_DEVICE);
  bool chosen_is_speakers = false;
  // The chosen value is null for the default device, which the test above already covers. An id
  // that is not in the list adds nothing.
  if (chosen.is_string()) {
    for (const auto& d : outputs_)
      if (d.id == chosen.get<std::string>() && !d.headphones) chosen_is_speakers = true;
  }
  return default_is_speakers || chosen_is_speakers;
}

// Builds the record Save would write, starting from the whole snapshot so that fields without a
// control survive. It leaves the model unchanged, and exceptions from the conversion reach the
// caller, which save() relies on.
Config SettingsModel::collect() const {
  nlohmann::ordered_json object = snapshot_.to_json();
  for (const auto& [field, v] : values_) {
    // These two names are not keys of the stored object, which keeps tokens; they go through the
    // setters below.
    if (field == AUDIO_DEVICE || field == SYSTEM_AUDIO_DEVICE) continue;
    object[field] = v;
  }
  Config record = Config::from_json(object);
  // A token is rewritten only when the user chose another device, so that a token this
  // platform cannot read stays as it was.
  const json input = value(AUDIO_DEVICE);
  // A null, the default device, is passed on as an absent index.
  if (input != record_value(snapshot_, AUDIO_DEVICE))
    record.set_audio_device(input.is_number_integer() ? std::optional<int>(input.get<int>()) : std::nullopt);
  const json output = value(SYSTEM_AUDIO_DEVICE);
  if (output != record_value(snapshot_, SYSTEM_AUDIO_DEVICE))
    record.set_system_audio_device(output.is_string() ? std::optional<std::string>(output.get<std::string>())
                                                      : std::nullopt);
  return record;
}

// Compares the stored forms of the snapshot and the collected record, so a value changed and then
// set back is not reported. Values adjusted by the presets are, when they differ from the record.
std::vector<std::string> SettingsModel::change_set() const {
  const Config record = collect();
  const auto before = snapshot_.to_json();
  const auto after = record.to_json();
  std::set<std::string> changed;
  for (const auto& [key, value] : after.items()) {
    // Both objects come from the same to_json(), so each key of one is expected in the other; at()
    // would throw on a missing one.
    if (before.at(key) == value) continue;
    // Token keys are translated to the field names that controls and the two reload lists use. A
    // new input device is thus reported as "audio_device" and not as "audio_input_token".
    if (key == "audio_input_token") changed.insert(AUDIO_DEVICE);
    else if (key == "system_audio_device_token") changed.insert(SYSTEM_AUDIO_DEVICE);
    else changed.insert(key);
  }
  // The set gives the names sorted and without repeats.
  return {changed.begin(), changed.end()};
}

// Runs in a fixed order: collect, commit, take over the new snapshot, then notify the application.
// A failure in the first two steps returns before close is set, so the window can stay open with
// the user's input. A failure while notifying is reported, but the record is already written and
// the window closes.
SettingsSaveOutcome SettingsModel::save(const SettingsCommit& commit) {
  logger()->info("settings: Save clicked");
  SettingsSaveOutcome out;
  Config record;
  try {
    // collect() and change_set() stand in one try block, since change_set() collects again and can
    // fail in the same way.
    record = collect();
    out.changes = change_set();
  } catch (const std::exception& e) {
    logger()->error("settings: _collect() failed: {}", e.what());
    out.box_title = "Ошибка";
    out.box_text = "Не удалось прочитать поля формы (см. лог).";
    return out;
  }
  logger()->info("settings: changed fields = {}", out.changes.empty() ? std::string("[]")
                                                                         : "['" + text::join(out.changes, "', '") + "']");
  // Without changes nothing is written and no callback runs; the window just closes.
  if (!out.changes.empty()) {
    bool written = false;
    try {
      // An empty commit function counts as a failed write, the same as one that returns false or
      // throws.
      written = commit && commit(record, out.changes);
    } catch (const std::exception& e) {
      logger()->error("settings: saving the configuration failed: {}", e.what());
    }
    if (!written) {
      logger()->error("settings: config.save() returned False");
      out.box_title = "Ошибка";
      out.box_text = "Не удалось сохранить config.json";
      return out;
    }
    out.wrote = true;
    // Replaced only after the write succeeded and before the callback runs, so later comparisons
    // start from what is stored, even if applying it fails. The names in out.changes were worked
    // out earlier and are not affected by the move.
    snapshot_ = std::move(record);
    if (callbacks_.save) {
      logger()->info("settings: invoking on_save callback");
      try {
        callbacks_.save(out.changes);
        logger()->info("settings: on_save callback returned");
      } catch (...) {
        logger()->error("settings: on_save callback raised: {}", error_text(std::current_exception()));
        out.box_title = "Ошибка применения настроек";
        out.box_text = "Часть изменений не применилась. Подробности в логе.";
      }
    }
  }
  logger()->info("settings: closing window");
  out.close = true;
  return out;
}

// Writes a default record and reports every field as changed, whether or not it differed. values_
// and snapshot_ keep the old settings, so this model is not to be used further: the outcome closes
// the window, and the message asks the user to open it again.
SettingsSaveOutcome SettingsModel::reset(const SettingsCommit& commit) {
  SettingsSaveOutcome out;
  Config defaults;
  std::vector<std::string> all;
  for (auto name : config_field_names()) all.emplace_back(name);
  // The derived device names are added by hand, because listeners know the devices by them.
  all.emplace_back(AUDIO_DEVICE);
  all.emplace_back(SYSTEM_AUDIO_DEVICE);
  // Sorted like the result of change_set(), so the callback gets the same order in both cases.
  std::sort(all.begin(), all.end());
  bool written = false;
  try {
    written = commit && commit(defaults, all);
  } catch (const std::exception& e) {
    logger()->error("settings: reset could not save: {}", e.what());
  }
  // Returns before close is set, so after a failed write the window and its values remain as they
  // were.
  if (!written) {
    out.box_title = "Ошибка";
    out.box_text = "Не удалось сохранить config.json";
    return out;
  }
  out.wrote = true;
  out.close = true;
  out.changes = all;
  if (callbacks_.save) {
    try {
      callbacks_.save(all);
    } catch (...) {
      logger()->error("on_save callback failed after reset: {}", error_text(std::current_exception()));
    }
  }
  out.box_title = "Готово";
  out.box_text = "Настройки сброшены. Откройте окно ещё раз чтобы увидеть.";
  // The box is used for good news here, so it must not look like an error.
  out.box_is_error = false;
  return out;
}

// Never lets a std::exception out, which matters because build_pages() calls it from the
// constructor.
std::string SettingsModel::version() const {
  if (!callbacks_.version) return "?";
  try {
    return callbacks_.version();
  } catch (const std::exception& e) {
    logger()->warn("settings: version callback failed: {}", e.what());
    return "?";
  }
}

// Asks the callbacks afresh on each call and keeps no state. Exactly one of the three show flags
// is true in the result: apply goes before download, and the hint is for neither.
UpdateAreaState SettingsModel::update_area() const {
  // A missing or failing callback counts as "no", so an unknown state leads to the hint and not to
  // a button.
  auto predicate = [](const std::function<bool()>& fn, const char* name) {
    if (!fn) return false;
    try {
      return fn();
    } catch (const std::exception& e) {
      logger()->warn("settings: {} callback failed: {}", name, e.what());
      return false;
    }
  };
  UpdateAreaState s;
  if (callbacks_.update_status) {
    try {
      s.status = callbacks_.update_status();
    } catch (const std::exception& e) {
      logger()->warn("settings: update status callback failed: {}", e.what());
    }
  }
  s.show_apply = predicate(callbacks_.update_ready, "update ready");
  // The short-circuit means the downloadable callback is not asked once an update is ready to
  // apply.
  s.show_download = !s.show_apply && predicate(callbacks_.update_downloadable, "update downloadable");
  s.show_hint = !s.show_apply && !s.show_download;
  return s;
}

// Returns the title and text of a message box; an empty pair means there is nothing to show. The
// download and apply handlers below use the same convention.
std::pair<std::string, std::string> SettingsModel::check_updates_clicked() {
  if (!callbacks_.check_for_updates) return {"Обновления", "Проверка обновлений недоступна в этой сборке."};
  try {
    callbacks_.check_for_updates();
  } catch (const std::exception& e) {
    return {"Обновления", fmt::format("Не удалось запустить проверку: {}", e.what())};
  }
  return {};
}

std::pair<std::string, std::string> SettingsModel::download_update_clicked() {
  logger()->info("settings: 'Download update' button clicked");
  // A missing callback is only logged here, without a box, unlike in the check and apply handlers.
  if (!callbacks_.download_update) {
    logger()->warn("settings: no download callback in this build");
    return {};
  }
  try {
    callbacks_.download_update();
  } catch (const std::exception& e) {
    return {"Обновления", fmt::format("Не удалось запустить скачивание: {}", e.what())};
  }
  return {};
}

std::pair<std::string, std::string> SettingsModel::apply_update_clicked(const std::function<bool()>& confirm) {
  logger()->info("settings: 'Restart and apply' button clicked");
  if (!callbacks_.apply_update) return {"Обновления", "Применение обновлений недоступно в этой сборке."};
  // A missing confirm function counts as a refusal, so an update is never applied without a clear
  // yes.
  const bool yes = confirm && confirm();
  logger()->info("settings: apply confirmation = {}", yes ? "True" : "False");
  if (!yes) return {};
  try {
    logger()->info("settings: invoking on_apply_update callback");
    callbacks_.apply_update();
    // A successful apply is expected to end the process, so getting here is worth a warning in the
    // log. The user sees no box unless the callback threw.
    logger()->warn("settings: on_apply_update returned (apply did not exit process)");
  } catch (const std::exception& e) {
    return {"Обновления", fmt::format("Ошибка применения: {}", e.what())};
  }
  return {};
}

// Prefers the folder the reporter itself names. The fixed folder under config_dir is used when
// there is no such callback or when it throws.
fs::path SettingsModel::report_folder() const {
  if (callbacks_.report_queue_dir) {
    try {
      return callbacks_.report_queue_dir();
    } catch (const std::exception& e) {
      logger()->warn("settings: report queue folder unknown: {}", e.what());
    }
  }
  return env_.config_dir / "crashreports";
}

// All four callbacks are needed together, because calling an empty std::function throws. The send
// functions below check this once and then call them without further tests.
bool SettingsModel::reporting_available() const {
  return callbacks_.capture_message && callbacks_.flush_reports && callbacks_.set_crash_reports_enabled &&
         callbacks_.report_queue_dir;
}

// Only a stored true counts; null or a missing value means no consent.
bool SettingsModel::crash_reports_enabled() const { return value("crash_reports_enabled") == json(true); }

// Switches reporting on at once, ahead of Save, because the message about to be sent needs it. The
// value also goes into values_, so the checkbox state agrees and the next Save writes it. If the
// callback throws, the value stays true and the error is only logged.
void SettingsModel::grant_crash_reports() {
  values_["crash_reports_enabled"] = true;
  try {
    if (callbacks_.set_crash_reports_enabled) callbacks_.set_crash_reports_enabled(true);
  } catch (const std::exception& e) {
    logger()->error("settings: crash_reporter.set_enabled failed: {}", e.what());
  }
}

// Returns true when sending may go on. The question is asked only while consent is missing, and a
// missing consent function counts as no. `cancelled` must not be null; it is written only when the
// result is false.
bool SettingsModel::consent_step(const std::function<bool()>& consent, StatusText* cancelled) {
  if (crash_reports_enabled()) return true;
  if (!(consent && consent())) {
    *cancelled = {"Отменено: отправка отчётов выключена.", GREY};
    return false;
  }
  grant_crash_reports();
  return true;
}

StatusText SettingsModel::send_feedback(const std::string& contact, const std::string& message,
                                        const std::function<bool()>& consent, std::string* box) {
  // An empty message is answered through `box` with an empty status, so the status line shows
  // nothing. This test comes first, so that the user is not asked for consent with nothing to
  // send.
  if (text::trim_ascii(message).empty()) {
    if (box) *box = "Введите текст сообщения.";
    return {};
  }
  if (!reporting_available()) return {"Отправка отчётов недоступна в этой сборке.", RED};
  StatusText cancelled;
  if (!consent_step(consent, &cancelled)) return cancelled;
  try {
    // The contact is trimmed, and a blank one is sent as "(none)". The message itself goes out as
    // typed.
    const std::string who(text::trim_ascii(contact));
    callbacks_.capture_message(message, "info", {{"kind", "feedback"}, {"contact", who.empty() ? "(none)" : who}});
    callbacks_.flush_reports(5.0);
  } catch (const std::exception& e) {
    logger()->error("settings: feedback send failed: {}", e.what());
    return {fmt::format("Ошибка: {}", e.what()), RED};
  }
  return {"Отправлено. Спасибо!", GREEN};
}

// Sends one event and then judges the result by what is left in the queue folder, as
// flush_reports() gives no answer that is used here. Without full reporting or consent it returns
// before anything is sent.
StatusText SettingsModel::test_send(const std::function<bool()>& consent) {
  if (!reporting_available()) return {"Отправка отчётов недоступна в этой сборке.", RED};
  StatusText cancelled;
  if (!consent_step(consent, &cancelled)) return cancelled;
  try {
    // The time in the text tells one test event from another.
    callbacks_.capture_message(fmt::format("Settings -> diagnostics test send @ {}", local_timestamp()), "info",
                               {{"kind", "diagnostic"}});
    // Has to come before the folder is read, or the new event could still be waiting there and
    // look undelivered.
    callbacks_.flush_reports(8.0);
    bool pending = false;
    const fs::path dir = callbacks_.report_queue_dir();
    std::error_code ec;
    // The error_code forms are used so that a folder problem ends the loop instead of throwing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // extension() gives the last suffix alone, so "a.json.gz" counts through ".gz" and "a.json"
      // through ".json". Any such file counts as pending, whichever event it belongs to.
      const std::string ext = it->path().extension().string();
      if (ext == ".gz" || ext == ".json") pending = true;
    }
    if (pending) return {"Сервер недоступен — событие сохранено и будет отправлено позже автоматически.", ORANGE};
    return {"Протокол отправлен успешно.", GREEN};
  } catch (const std::exception& e) {
    logger()->error("settings: test send failed: {}", e.what());
    return {fmt::format("Ошибка: {}", e.what()), RED};
  }
}

}  // namespace delvanook
