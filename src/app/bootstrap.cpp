#include "app/bootstrap.h"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace delvanook {

namespace fs = std::filesystem;

std::optional<fs::path> shipped_ca_bundle() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const fs::path bundle = exe.parent_path() / "certs" / "cacert.pem";
  if (!fs::is_regular_file(bundle, ec)) return std::nullopt;
  return bundle;
}

int apply_ca_bundle(const std::optional<fs::path>& bundle) {
  std::error_code ec;
  if (!bundle || !fs::is_regular_file(*bundle, ec)) return 0;
  int set = 0;
  for (const char* name : CA_BUNDLE_VARIABLES) {
    const char* current = std::getenv(name);
    if (current && *current) continue;
    if (::setenv(name, bundle->c_str(), 0) == 0) ++set;
  }
  return set;
}

}  // namespace delvanook
