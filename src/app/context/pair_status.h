#pragma once

#include <string>
#include <utility>

#include "common/status.h"

namespace delvanook {

// The (ok, message) result of a layer that has not moved to Status yet, as a Status of
// `kind` on failure. Used only where such a layer meets the application's interfaces.
inline Status status_from_pair(const std::pair<bool, std::string>& result, ErrorKind kind = ErrorKind::failed) {
  return result.first ? Status::success() : Status::error(kind, result.second);
}

}  // namespace delvanook
