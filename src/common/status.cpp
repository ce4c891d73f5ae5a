/*
 * Turns error kinds into fixed strings and caught exceptions into a Status.
 */
#include "common/status.h"

#include <new>

namespace delvanook {

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ok: return "ok";
    case ErrorKind::invalid_argument: return "invalid_argument";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::network: return "network";
    case ErrorKind::io: return "io";
    case ErrorKind::out_of_memory: return "out_of_memory";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::failed: return "failed";
  }
  // Reached only by a value that is no enumerator. Without a default label, compilers can warn
  // when a new kind has no case.
  return "failed";
}

Status status_from_exception(const std::exception& error) {
  // The pointer form of dynamic_cast yields null on a mismatch, so the next test gets its turn.
  if (const auto* kinded = dynamic_cast<const StatusError*>(&error))
    return Status::error(kinded->kind(), kinded->what());
  if (dynamic_cast<const std::bad_alloc*>(&error))
    return Status::error(ErrorKind::out_of_memory, error.what());
  return Status::error(ErrorKind::failed, error.what());
}

}  // namespace delvanook
