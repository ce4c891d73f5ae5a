#pragma once

#include <string>
#include <string_view>

// Checks for names that arrive from the network before they become paths.

namespace delvanook {

// One path component: not empty, not "." or "..", no separator ('/' or '\'), no ':' (drive
// letters, alternate streams), no control character.
bool is_safe_file_name(std::string_view name);

// A relative path of safe components joined by '/'; no leading or doubled separator.
bool is_safe_relative_path(std::string_view path);

// "owner/name" or "name", each a safe component.
bool is_safe_repo_id(std::string_view repo_id);

// Shell-style match of `name` against `pattern` with '*' (any run, '/' included) and '?'.
bool glob_match(std::string_view pattern, std::string_view name);

}  // namespace delvanook
