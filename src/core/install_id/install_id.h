#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The anonymous install identifier carried by crash events and used for update rollout:
// 16 lower-case hex digits derived from a per-machine seed, never the seed itself.

namespace delvanook {

// Name of the fallback seed file in the application data directory.
inline constexpr const char* INSTALL_ID_FILE_NAME = "install_id";

// A random (version 4) UUID as 32 lower-case hex digits without dashes. Thread-safe.
std::string random_uuid_hex();

// The application data directory without the ports: the AppPaths port when bound, else
// "%APPDATA%\DelvaNook" on Windows (the home directory when APPDATA is unset) or
// "~/.config/delvanook" elsewhere. Not created.
std::filesystem::path install_id_data_dir();

// The identifier for a seed: the first 16 hex digits of SHA-256 over salt + seed. Pure.
std::string install_id_from_seed(std::string_view seed);

struct InstallIdSources {
  // The machine seed; absent (or empty) falls back to the seed file. Empty function: the
  // HardwareIdProvider port (an unbound port counts as absent).
  std::function<std::optional<std::string>()> machine_seed;
  // Directory of the fallback seed file; empty: install_id_data_dir().
  std::filesystem::path data_dir;
};

// Computes the identifier afresh from `sources` (no cache): the machine seed, else the
// fallback file's trimmed content, else a new random seed written to that file (write
// errors ignored: the identifier is then stable for this process only). Never throws.
std::string compute_install_id(const InstallIdSources& sources = {});

// The process's identifier: computed on the first call, cached afterwards.
// Thread-safe.
std::string get_install_id();

namespace detail {
// Forgets the cached identifier. For tests only.
void reset_install_id_cache_for_tests();
}  // namespace detail

}  // namespace delvanook
