/*
 * Finds the certificate bundle beside the program and publishes its path through environment
 * variables; run it before threads start, since changing the environment can race with code
 * reading it.
 */
#include "app/bootstrap.h"

#include <cstdlib>
#include <system_error>

#include "common/program_files.h"

namespace delvanook {

namespace fs = std::filesystem;

std::optional<fs::path> shipped_ca_bundle() {
  const fs::path dir = program_dir();
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path bundle = dir / "certs" / "cacert.pem";
  if (!fs::is_regular_file(bundle, ec)) return std::nullopt;
  return bundle;
}

int apply_ca_bundle(const std::optional<fs::path>& bundle) {
  std::error_code ec;
  // An absent bundle or a missing file returns 0 before the environment is touched.
  if (!bundle || !fs::is_regular_file(*bundle, ec)) return 0;
  int set = 0;
  for (const char* name : CA_BUNDLE_VARIABLES) {
    const char* current = std::getenv(name);
    // A variable that already holds text keeps it and is not counted.
    if (current && *current) continue;
#if defined(_WIN32)
    if (::_putenv_s(name, bundle->string().c_str()) == 0) ++set;
#else
    if (::setenv(name, bundle->c_str(), 0) == 0) ++set;
#endif
  }
  return set;
}

}  // namespace delvanook
