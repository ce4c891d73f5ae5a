#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "common/sample_ring.h"
#include "common/status.h"

namespace delvanook {

// What a started source captures from.
struct AudioSourceInfo {
  // Device index actually used.
  int device = 0;
  // Channels the device delivers (before the downmix to mono).
  int channels = 1;
  // Rate the device runs at, Hz (before the conversion to 16 kHz).
  int samplerate = 16000;
  // Frames per device buffer; 0 when the library chooses.
  unsigned long blocksize = 0;
};

// A capture that, once started, writes 16 kHz mono float samples into a ring
// from its own (real-time) thread. Conversion from the device's format happens
// inside the source, so everything downstream sees one format.
// Thread-safety: start/stop/is_open belong to one controlling thread; the
// writes into the ring come from the source's capture thread.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Opens the capture and starts writing into `ring`, which must stay alive
  // until stop() returns. The source is the ring's only producer.
  virtual Result<AudioSourceInfo> start(SampleRing& ring) = 0;
  // Stops capturing; once it returns nothing more is written into the ring.
  // Idempotent; also done by the destructor.
  virtual void stop() = 0;
  virtual bool is_open() const = 0;
};

// Makes the source for one take; `device` is the configured input (absent: the default).
using AudioSourceFactory = std::function<std::unique_ptr<AudioSource>(std::optional<int> device)>;

}  // namespace delvanook
