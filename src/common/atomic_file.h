#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace delvanook {

// Replaces `target` with `content` so that readers see either the old or the
// new file, never a partial one: writes "{name}.tmp" beside the target, flushes
// it to disk and renames it over the target. Creates missing parent
// directories. Throws std::runtime_error naming the path on failure; the .tmp
// file is removed then. Thread-safe for distinct targets.
void atomic_write_file(const std::filesystem::path& target, std::string_view content);

// The temporary name used by atomic_write_file: "{name}.tmp" beside `target`.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Renames `from` to `to` unless `to` exists: false with `error` set (file_exists when the
// name is taken) otherwise. Never replaces an existing file, even when two processes race.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& error) noexcept;

// Reads a whole file as bytes. Throws std::runtime_error naming the path.
std::string read_file(const std::filesystem::path& path);

}  // namespace delvanook
