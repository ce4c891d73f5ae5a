/*
 * Appends records to a log as single lines and reads them back. Writing loops until the kernel has
 * taken the whole line and then syncs it; reading splits the content at line feeds and parses each
 * line by itself, so one damaged line does not cost the others.
 */
#include "common/jsonl_file.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "common/logging.h"
#include "common/text.h"

namespace delvanook {

void append_jsonl(const std::filesystem::path& path, const nlohmann::ordered_json& record) {
  JsonStyle style;
  // Without an indent the layout adds no line feeds, and those inside strings are escaped, so a
  // record cannot spread over several lines.
  style.indent = std::nullopt;
  const std::string line = dump_json(record, style) + "\n";
  // One write() of the whole line on an O_APPEND descriptor, then fsync: a crash leaves at most
  // a cut last line, which readers skip.
#if defined(_WIN32)
  const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, 0644);
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
#endif
  if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::generic_category().message(errno));
  std::size_t done = 0;
  // write() may take fewer bytes than asked or be interrupted by a signal; the loop goes on from
  // the first unwritten byte.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw std::runtime_error("cannot append to " + path.string() + ": " + std::generic_category().message(err));
    }
    done += static_cast<std::size_t>(n);
  }
#if defined(_WIN32)
  ::_commit(fd);
#else
  ::fsync(fd);
#endif
  ::close(fd);
}

std::vector<nlohmann::ordered_json> read_jsonl(const std::filesystem::path& path, const char* logger_name) {
  std::vector<nlohmann::ordered_json> out;
  if (!std::filesystem::exists(path)) return out;
  const std::string content = read_file(path);
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t nl = content.find('\n', pos);
    const bool last = nl == std::string::npos;
    const std::string_view line = std::string_view(content).substr(pos, last ? std::string::npos : nl - pos);
    // Moved on before parsing, so that the handler below can tell the last line by `pos` having
    // reached the end, with or without a final line feed.
    pos = last ? content.size() : nl + 1;
    if (text::trim_ascii(line).empty()) continue;
    try {
      out.push_back(nlohmann::ordered_json::parse(line));
    } catch (const nlohmann::json::exception&) {
      // A last line that does not parse is an append cut short by a crash.
      if (pos >= content.size()) break;
      get_logger(logger_name)->warn("{}: skipping a line that is not JSON", path.string());
    }
  }
  return out;
}

}  // namespace delvanook
