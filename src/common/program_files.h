#pragma once

#include <filesystem>
#include <optional>

namespace delvanook {

// Name of the folder under <prefix>/share that an installation keeps its files in.
inline constexpr const char* INSTALLED_SHARE_NAME = "delvanook";

// The running executable's full path; empty when it cannot be told.
std::filesystem::path program_path();

// The folder of the running executable; empty when it cannot be told.
std::filesystem::path program_dir();

// Finds one of the program's own files or folders (`relative`, e.g. "assets"): beside the
// executable, as in a build tree or an unpacked copy, else in "../share/delvanook" next to it,
// as `cmake --install` and the Debian package lay it out. Absent when neither exists.
// Thread-safe.
std::optional<std::filesystem::path> find_program_file(const std::filesystem::path& relative);

}  // namespace delvanook
