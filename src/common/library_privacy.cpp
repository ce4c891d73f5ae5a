/*
 * Puts the opt-out variable into the process environment, replacing any value already there.
 */
#include "common/library_privacy.h"

#include <cstdlib>

namespace delvanook {

void opt_out_of_library_telemetry() noexcept {
#if defined(_WIN32)
  _putenv_s(TELEMETRY_OPT_OUT_VARIABLE, "1");
#else
  ::setenv(TELEMETRY_OPT_OUT_VARIABLE, "1", 1);
#endif
}

}  // namespace delvanook
