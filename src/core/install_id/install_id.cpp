/*
 * Computes the install identifier and keeps it for the life of the process. A seed is looked for
 * in the hardware port first, then in a file in the data directory; when neither has one, a random
 * seed is made and written to that file for the next run. The seed is then hashed with a fixed
 * salt and shortened. A source that fails leads on to the next one, and get_install_id() holds one
 * mutex from lookup to result.
 */
#include "core/install_id/install_id.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/atomic_file.h"
#include "common/sha256.h"
#include "common/text.h"
#include "ports/registry.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// Built into every build unchanged, so identifiers survive upgrades.
constexpr std::string_view SALT = "dvnk-iid-1";
static_assert(SALT.size() == 10);

// Own logger that keeps its records out of the application log (and out of crash events).
spdlog::logger& log() {
  static auto* logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto* l = new spdlog::logger("crash_reporter.install_id", sink);
    l->set_level(spdlog::level::warn);
    return l;
  }();
  return *logger;
}

std::optional<std::string> port_seed() {
  try {
    return get_hardware_id_provider()->read_machine_seed();
  } catch (const PortNotBoundError&) {
    // Other exceptions pass to compute_install_id(), which also treats them as no seed.
    return std::nullopt;
  }
}

std::string fallback_seed(const fs::path& dir) {
  const fs::path file = dir / INSTALL_ID_FILE_NAME;
  try {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::stringstream content;
      content << in.rdbuf();
      // Trimming keeps a newline at the end of the file from changing the hash; a blank file
      // counts as missing and gets a new seed.
      const std::string seed(text::trim(content.str()));
      if (!seed.empty()) return seed;
    }
  } catch (...) {
  }
  std::string seed = random_uuid_hex();
  try {
    atomic_write_file(file, seed);
  } catch (const std::exception& e) {
    log().warn("install id seed file could not be written; the id is stable for this run only: {}", e.what());
  }
  return seed;
}

std::mutex cache_mutex;
std::optional<std::string> cached;

}  // namespace

std::string random_uuid_hex() {
  static std::mutex mutex;
  static std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seq);
  }()};
  std::uint64_t hi = 0, lo = 0;
  {
    std::lock_guard lock(mutex);
    hi = engine();
    lo = engine();
  }
  // The two masks fix the 13th hex digit at 4 and limit the 17th to 8, 9, a or b.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    // Digit i counts from the low end: for i = 0 the lowest four bits land at 15 and 31, the last
    // place of each half.
    out[15 - i] = digits[(hi >> (4 * i)) & 0xF];
    out[31 - i] = digits[(lo >> (4 * i)) & 0xF];
  }
  return out;
}

fs::path install_id_data_dir() {
  try {
    return get_paths()->app_data_dir();
  } catch (...) {
  }
#if defined(_WIN32)
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) return fs::path(appdata) / "DelvaNook";
  const char* home = std::getenv("USERPROFILE");
  return fs::path(home && *home ? home : ".") / "DelvaNook";
#else
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".config" / "delvanook";
#endif
}

std::string install_id_from_seed(std::string_view seed) {
  std::string message(SALT);
  message.append(seed);
  return sha256_hex(message).substr(0, 16);
}

std::string compute_install_id(const InstallIdSources& sources) {
  std::optional<std::string> seed;
  try {
    seed = sources.machine_seed ? sources.machine_seed() : port_seed();
  } catch (...) {
    seed.reset();
  }
  if (!seed || seed->empty()) {
    seed = fallback_seed(sources.data_dir.empty() ? install_id_data_dir() : sources.data_dir);
  }
  return install_id_from_seed(*seed);
}

std::string get_install_id() {
  std::lock_guard lock(cache_mutex);
  // Computed under the lock, so threads racing on the first call wait and get the same identifier,
  // even when the seed is random and could not be saved.
  if (!cached) cached = compute_install_id();
  return *cached;
}

namespace detail {
void reset_install_id_cache_for_tests() {
  std::lock_guard lock(cache_mutex);
  cached.reset();
}
}  // namespace detail

}  // namespace delvanook
