#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

// Line-per-record JSON logs that survive a crash mid-append.
//
// Thread-safety: pure functions; one writer per file at a time.

namespace delvanook {

// Appends `record` on one line (", " and ": " separators, non-ASCII as is, a line feed at the
// end) and flushes it to disk. Throws std::runtime_error naming the file.
void append_jsonl(const std::filesystem::path& path, const nlohmann::ordered_json& record);

// The records of a log, in order. A last line cut short by a crash (no line feed, or not
// parseable) is skipped; any other line that does not parse is skipped with a warning under
// `logger_name`. A missing file gives no records.
std::vector<nlohmann::ordered_json> read_jsonl(const std::filesystem::path& path, const char* logger_name = "jsonl");

}  // namespace delvanook
