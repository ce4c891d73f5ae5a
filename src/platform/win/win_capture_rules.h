#pragma once

#include "infra/audio/capture_rules.h"

namespace delvanook {

// Capture rules of Windows: the WASAPI host API's inputs are the microphones;
// a configured device that is not a WASAPI input (or is gone) is replaced by
// WASAPI's default input, because resolving through the default host can land
// on broken WDM-KS pins; the first passes attach WASAPI's automatic format
// conversion; the last resort tries every host API, skipping software mappers.
// Without a WASAPI host API the rules reduce to "any input".
// Thread-safety: stateless, thread-safe.
class WinCaptureRules final : public GenericCaptureRules {
 public:
  WinCaptureRules() : GenericCaptureRules(true) {}
};

}  // namespace delvanook
