/*
 * Builds a JSON description of the machine and the program's setup, and hands it to a crash
 * reporter at most once per marker file unless forced. collect_snapshot reads its facts through
 * the functions in SnapshotSources and guards the audio, ports and config sections separately, so
 * a source that throws leaves an error text in its own section while the rest is still filled.
 * send_snapshot_once wraps that: it checks the marker, collects, passes the result to the capture
 * function as one string tag, and creates the marker last. That order matters, because a failure
 * before the marker leaves the next call free to try again.
 */
#include "app/crash/diagnostic_snapshot.h"

#include <sys/utsname.h>

#include <fstream>

#include <fmt/format.h>

#include "app/crash/crash_event.h"
#include "app/crash/scrubber.h"
#include "common/json_writer.h"
#include "common/logging.h"
#include "common/program_files.h"
#include "common/text.h"
#include "core/install_id/install_id.h"
#include "ports/registry.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// Must run inside a catch block: the type comes from std::current_exception(), while the message
// comes from `e`. The message is cut to 80 characters so that one failing field stays short.
std::string error_text(const std::exception& e) {
  const ExceptionInfo info = describe_exception(std::current_exception());
  return fmt::format("<error: {}: {}>", info.type, cap_chars(text::valid_utf8(e.what()), 80));
}

// The value of `fn`, or "<error: {type}: {message}>".
template <typename Fn>
nlohmann::ordered_json value_or_error(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return error_text(e);
  } catch (...) {
    // Reached for thrown values not derived from std::exception, which carry no message to show.
    return "<error: Unknown: >";
  }
}

// Takes the first "model name" line of /proc/cpuinfo, so "model name : Foo CPU" gives "Foo CPU".
// Where that file or line does not exist, the loop ends without a result and the architecture from
// uname stands in, for example "aarch64"; if uname fails too, the result is empty.
std::string processor_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, so it works as a prefix test
    // without searching the rest.
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return std::string(text::trim(line.substr(colon + 1)));
    }
  }
  struct utsname u {};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
}

}  // namespace

// Sections appear in the order they are assigned here, since ordered_json keeps insertion order.
nlohmann::ordered_json collect_snapshot(const SnapshotSources& sources) {
  nlohmann::ordered_json s;
  s["schema"] = SNAPSHOT_SCHEMA;
  s["ts"] = iso_utc_micros(std::chrono::system_clock::now());
  struct utsname u {};
  const bool have_uname = ::uname(&u) == 0;
  nlohmann::ordered_json os;
  os["system"] = platform_id();
  os["platform"] = value_or_error([&]() -> nlohmann::ordered_json {
    // Thrown on purpose: value_or_error turns it into an "<error: ...>" text in this one field
    // instead of ending the snapshot.
    if (!have_uname) throw std::runtime_error("uname failed");
    return text::valid_utf8(fmt::format("{}-{}-{}", u.sysname, u.release, u.machine));
  });
  os["machine"] = have_uname ? text::valid_utf8(u.machine) : "";
  os["processor"] = value_or_error([] { return nlohmann::ordered_json(text::valid_utf8(processor_name())); });
  // The keys for other systems stay present but empty, so the "os" object has the same set of keys
  // on every platform.
  os["mac_ver"] = "";
  os["win_release"] = "";
  s["os"] = os;
  const nlohmann::ordered_json runtime = runtime_info();
  s["runtime"] = {{"version", runtime["cxx_runtime"]},
#if defined(__clang__)
                  {"implementation", "clang"},
#else
                  {"implementation", "GCC libstdc++"},
#endif
                  {"frozen", runtime["frozen"]},
                  {"executable", value_or_error([] {
                     // The error_code overload reports a missing /proc link through `ec`, which
                     // gives an empty string here rather than an error text.
                     std::error_code ec;
                     const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
                     return nlohmann::ordered_json(ec ? std::string() : exe.string());
                   })}};
#if defined(__APPLE__)
  s["mac_frameworks"] = nlohmann::ordered_json::object();
#else
  s["mac_frameworks"] = {{"_skipped", "non-darwin"}};
#endif

  nlohmann::ordered_json audio;
  audio["inputs"] = nlohmann::ordered_json::array();
  audio["outputs"] = nlohmann::ordered_json::array();
  audio["errors"] = nlohmann::ordered_json::array();
  // Adds an entry such as "inputs: {type}: audio device layer not available". Both directions
  // share the one "errors" list, so the prefix tells which of them failed.
  auto failure = [&](const char* which, std::exception_ptr e) {
    const ExceptionInfo info = describe_exception(e);
    audio["errors"].push_back(fmt::format("{}: {}: {}", which, info.type, cap_chars(text::valid_utf8(info.message), 80)));
  };
  try {
    // An unset function is treated like one that throws. The two directions have separate try
    // blocks, so a failure here does not keep the outputs from being listed.
    if (!sources.inputs) throw std::runtime_error("audio device layer not available");
    const auto inputs = sources.inputs();
    // With 25 devices the first 20 are listed and the rest dropped silently. Entries go straight
    // into `audio`, so those added before an exception stay beside the error.
    for (std::size_t i = 0; i < inputs.size() && i < SNAPSHOT_MAX_DEVICES; ++i)
      audio["inputs"].push_back({{"name", cap_chars(text::valid_utf8(inputs[i].name), 80)},
                                 {"max_input_channels", inputs[i].max_input_channels},
                                 {"default_samplerate", inputs[i].default_samplerate}});
  } catch (...) {
    failure("inputs", std::current_exception());
  }
  try {
    if (!sources.outputs) throw std::runtime_error("audio device layer not available");
    const auto outputs = sources.outputs();
    for (std::size_t i = 0; i < outputs.size() && i < SNAPSHOT_MAX_DEVICES; ++i)
      audio["outputs"].push_back({{"name", cap_chars(text::valid_utf8(outputs[i].name), 80)},
                                  {"channels", outputs[i].channels},
                                  {"is_default", outputs[i].is_default},
                                  {"is_headphones", outputs[i].is_headphones}});
  } catch (...) {
    failure("outputs", std::current_exception());
  }
  s["audio_devices"] = audio;

  try {
    const auto adapters = sources.adapters ? sources.adapters() : installed_adapters();
    // Built apart and assigned only when complete, so "ports" holds either the whole list or an
    // "_error". Starting from object() makes an empty list come out as {} instead of null; a port
    // named twice keeps its last adapter.
    nlohmann::ordered_json ports = nlohmann::ordered_json::object();
    for (const auto& [port, adapter] : adapters) ports[port] = adapter;
    s["ports"] = ports;
  } catch (...) {
    const ExceptionInfo info = describe_exception(std::current_exception());
    s["ports"] = {{"_error", fmt::format("{}: {}", info.type, cap_chars(info.message, 80))}};
  }

  try {
    if (!sources.load_config) throw std::runtime_error("configuration not available");
    const Config c = sources.load_config();
    // A chosen set of settings, not the whole Config. The two tokens are reduced to whether they
    // are set, so their values do not enter the snapshot; a new field with private content needs
    // the same treatment.
    s["config"] = {{"version", c.version},
                   {"asr_backend", c.asr_backend},
                   {"language_mode", c.language_mode},
                   {"device", c.device},
                   {"compute_type", c.compute_type},
                   {"audio_input_token_present", !c.audio_input_token.is_null()},
                   {"system_audio_token_present", !c.system_audio_device_token.is_null()},
                   {"capture_system_audio", c.capture_system_audio},
                   {"aec_gate_enabled", c.aec_gate_enabled},
                   {"wakeword_enabled", c.wakeword_enabled},
                   {"diarization_enabled", c.diarization_enabled},
                   {"autostart", c.autostart},
                   {"ui_language", c.ui_language},
                   {"update_channel", c.update_channel}};
  } catch (...) {
    const ExceptionInfo info = describe_exception(std::current_exception());
    s["config"] = {{"_error", fmt::format("{}: {}", info.type, cap_chars(info.message, 80))}};
  }
  return s;
}

bool send_snapshot_once(const SnapshotSources& sources, const SnapshotCapture& capture, bool force) {
  auto log = get_logger("diagnostic_snapshot");
  try {
    const fs::path marker = (sources.data_dir.empty() ? install_id_data_dir() : sources.data_dir) / SNAPSHOT_MARKER_NAME;
    std::error_code ec;
    // If the check itself fails, exists returns false and the snapshot is sent: an error leans
    // towards sending again rather than not sending at all. `force` skips only this check; the
    // marker is still written below.
    if (!force && fs::exists(marker, ec)) return false;
    const nlohmann::ordered_json snapshot = collect_snapshot(sources);
    // Ends in the catch below, which logs a warning and returns false. No marker has been written
    // by then, so a later call with a working reporter still sends.
    if (!capture) throw std::runtime_error("no crash reporter");
    // Tags are plain strings, so the whole snapshot travels as one compact JSON text.
    capture("diagnostic_snapshot", "info",
            {{"schema", SNAPSHOT_SCHEMA}, {"snapshot", dump_json(snapshot, JsonStyle{std::nullopt, ",", ":", false})}});
    fs::create_directories(marker.parent_path(), ec);
    // Opening for append creates the file and closing leaves it empty; its existence alone is the
    // signal. The result is not checked, so true means the event was queued, not that the marker
    // exists.
    std::ofstream(marker, std::ios::app).close();
    log->info("diagnostic_snapshot enqueued for upload");
    return true;
  } catch (const std::exception& e) {
    log->warn("send_snapshot_once failed: {}", e.what());
    return false;
  }
}

}  // namespace delvanook
