/*
 * Pure string tests that touch no disk. The path and repository checks split at '/' and hand each
 * piece to the component check. The glob matcher stands apart and works without recursion.
 */
#include "infra/models/safe_names.h"

namespace delvanook {

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would otherwise be negative and fail the 0x20
    // test.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty part, as in "a//b" or "a/", ends here.
    if (!is_safe_file_name(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_safe_repo_id(std::string_view repo_id) {
  size_t slash = repo_id.find('/');
  if (slash == std::string_view::npos) return is_safe_file_name(repo_id);
  // "a/b/c" fails because the remainder "b/c" still holds a slash.
  return is_safe_file_name(repo_id.substr(0, slash)) && is_safe_file_name(repo_id.substr(slash + 1));
}

bool glob_match(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      // Lets the last '*' take one more character, then retries: "*.json" on "a.b.json" mismatches
      // at 'b' and restarts there.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace delvanook
