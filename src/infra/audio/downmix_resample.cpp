/*
 * Turns captured blocks of several sample formats into mono floats at a target rate, using soxr.
 * downmix_resample() treats its block as a complete signal: it creates a resampler, drains it and
 * fixes the output length. CaptureConverter keeps one resampler across blocks, so the filter runs
 * on over block borders and its tail comes out in flush(). The spans it returns point into its own
 * buffers and are valid until the next configure(), convert() or flush(). It does no locking, so
 * calls on one converter must not overlap.
 */
#include "infra/audio/downmix_resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <soxr.h>

#include "common/py_format.h"

namespace delvanook {
namespace {

// Averages the channels of one interleaved block into `out` (block.frames values),
// scaling integer formats to -1..1.
template <typename T>
void mix_typed(const CaptureBlock& b, float* out, double scale) {
  const T* in = static_cast<const T*>(b.data);
  const int ch = std::max(1, b.channels);
  if (ch == 1) {
    for (std::size_t i = 0; i < b.frames; ++i) out[i] = static_cast<float>(static_cast<double>(in[i]) * scale);
    return;
  }
  // Scaling and averaging share one factor: int16 stereo values 16384 and 0 sum to 16384, times
  // 1/65536 gives 0.25. Summing in double keeps large int32 channels from overflowing.
  const double norm = scale / ch;
  for (std::size_t i = 0; i < b.frames; ++i) {
    double sum = 0.0;
    for (int c = 0; c < ch; ++c) sum += static_cast<double>(in[i * ch + c]);
    out[i] = static_cast<float>(sum * norm);
  }
}

void mix_to_mono(const CaptureBlock& b, float* out) {
  switch (b.format) {
    case SampleFormat::int16: mix_typed<int16_t>(b, out, 1.0 / 32768.0); break;
    case SampleFormat::int32: mix_typed<int32_t>(b, out, 1.0 / 2147483648.0); break;
    case SampleFormat::float64: mix_typed<double>(b, out, 1.0); break;
    case SampleFormat::float32: mix_typed<float>(b, out, 1.0); break;
  }
}

void apply_gain(std::span<float> x, const CaptureGain& gain) {
  if (gain.is_identity()) return;
  for (float& v : x) {
    v *= gain.factor;
    // With factor 2 and clip 0.9, a sample of 0.6 becomes 1.2 and is held at 0.9.
    if (gain.clip > 0.0f) v = std::clamp(v, -gain.clip, gain.clip);
  }
}

// The caller owns the returned handle and must release it with soxr_delete(). Failure throws,
// after freeing a handle that came back together with an error.
soxr_t make_soxr(int src_sr, int target_sr) {
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: conversion runs inside audio callbacks and must not fan out.
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t s = soxr_create(src_sr, target_sr, 1, &err, &io, &q, &rt);
  if (!s || err) {
    if (s) soxr_delete(s);
    throw std::runtime_error(std::string("soxr_create failed: ") + (err ? err : "unknown"));
  }
  return s;
}

std::vector<float> resample_mono(std::vector<float> mono, int src_sr, int target_sr) {
  const std::size_t n_in = mono.size();
  if (src_sr == target_sr || src_sr <= 0 || target_sr <= 0) return mono;
  // 1000 samples from 44100 to 16000 Hz come to 362.8, so the result has 363.
  const auto n_out = static_cast<std::size_t>(
      round_half_even(static_cast<double>(n_in) * target_sr / static_cast<double>(src_sr)));
  if (n_out <= 1 || n_in <= 1) return mono;

  soxr_t s = make_soxr(src_sr, target_sr);
  // The 64 spare values give room for a resampler that yields slightly more than `n_out`; the
  // resize at the end cuts the surplus.
  std::vector<float> out(n_out + 64, 0.0f);
  std::size_t produced = 0;
  std::size_t idone = 0;
  std::size_t odone = 0;
  soxr_error_t err = soxr_process(s, mono.data(), n_in, &idone, out.data(), out.size(), &odone);
  produced += odone;
  // Draining with a null input flushes the filter's tail.
  while (!err && produced < out.size()) {
    odone = 0;
    err = soxr_process(s, nullptr, 0, nullptr, out.data() + produced, out.size() - produced, &odone);
    if (odone == 0) break;
    produced += odone;
  }
  // Released before the error check, so a failed run does not leak the handle.
  soxr_delete(s);
  if (err) throw std::runtime_error(std::string("soxr_process failed: ") + err);
  // The resampler's own length may differ from the rounded one by a sample; the
  // last value is held so that the documented length is exact.
  const float tail = produced ? out[produced - 1] : 0.0f;
  for (std::size_t i = produced; i < n_out; ++i) out[i] = tail;
  out.resize(n_out);
  return out;
}

}  // namespace

std::vector<float> downmix_resample(const CaptureBlock& block, int src_sr, int target_sr, CaptureGain gain) {
  std::vector<float> mono(block.frames);
  if (block.frames) mix_to_mono(block, mono.data());
  std::vector<float> out = resample_mono(std::move(mono), src_sr, target_sr);
  // Gain and clip come last, so that overshoot from the resampling filter is clamped too.
  apply_gain(out, gain);
  return out;
}

std::vector<float> downmix_resample(std::span<const float> mono, int src_sr, int target_sr, CaptureGain gain) {
  return downmix_resample(CaptureBlock{mono.data(), SampleFormat::float32, mono.size(), 1, src_sr}, src_sr,
                          target_sr, gain);
}

// Owns the soxr handle, so that dropping the `soxr_` pointer frees the resampler. The handle is
// null until make_soxr() has succeeded.
struct CaptureConverter::Soxr {
  soxr_t handle = nullptr;
  ~Soxr() {
    if (handle) soxr_delete(handle);
  }
};

CaptureConverter::CaptureConverter(int target_sr, CaptureGain gain) : target_sr_(target_sr), gain_(gain) {}
// Defined after Soxr because destroying the owned object needs its complete type.
CaptureConverter::~CaptureConverter() = default;

// Starts a new signal: the previous resampler and whatever its filter held are discarded. Equal
// rates leave `soxr_` null, which convert() and flush() take to mean that no resampling is needed.
void CaptureConverter::configure(int src_sr, std::size_t max_block_frames) {
  soxr_.reset();
  src_sr_ = src_sr;
  if (src_sr != target_sr_) {
    soxr_ = std::make_unique<Soxr>();
    soxr_->handle = make_soxr(src_sr, target_sr_);
  }
  mono_.assign(max_block_frames, 0.0f);
  const double ratio = static_cast<double>(target_sr_) / std::max(1, src_sr);
  // Sized ahead so that usual blocks need no allocation in the callback. For 4096 frames, 48000 to
  // 16000 Hz gives 4096 + 256 = 4352, as the ratio is not taken below 1; 8000 to 16000 Hz gives
  // 8192 + 256 = 8448.
  out_.assign(static_cast<std::size_t>(std::ceil(max_block_frames * std::max(1.0, ratio))) + 256, 0.0f);
}

std::span<const float> CaptureConverter::convert(const CaptureBlock& block) {
  // A block at another rate than the configured one rebuilds the converter mid-stream, which
  // allocates and loses the old filter's tail.
  if (block.samplerate != src_sr_ || src_sr_ == 0) configure(block.samplerate, std::max<std::size_t>(block.frames, 4096));
  if (mono_.size() < block.frames) mono_.resize(block.frames);
  if (block.frames) mix_to_mono(block, mono_.data());
  if (!soxr_) {
    std::span<float> out(mono_.data(), block.frames);
    apply_gain(out, gain_);
    return out;
  }
  const double ratio = static_cast<double>(target_sr_) / src_sr_;
  // 480 frames from 48000 to 16000 Hz need 160 + 256 = 416. The margin is there because the filter
  // holds samples back, so a block's output is not strictly proportional to its input.
  const std::size_t need = static_cast<std::size_t>(std::ceil(block.frames * ratio)) + 256;
  if (out_.size() < need) out_.resize(need);
  std::size_t consumed = 0;
  std::size_t produced = 0;
  // soxr may accept only part of the input per call, so both offsets advance until the block is
  // used up. The output buffer doubles if it fills while input remains, and a call that neither
  // reads nor writes ends the loop instead of spinning.
  while (consumed < block.frames) {
    std::size_t idone = 0;
    std::size_t odone = 0;
    soxr_error_t err = soxr_process(soxr_->handle, mono_.data() + consumed, block.frames - consumed, &idone,
                                    out_.data() + produced, out_.size() - produced, &odone);
    if (err) throw std::runtime_error(std::string("soxr_process failed: ") + err);
    consumed += idone;
    produced += odone;
    if (consumed < block.frames && produced == out_.size()) out_.resize(out_.size() * 2);
    if (idone == 0 && odone == 0) break;
  }
  // Can be empty while the filter is still filling, so callers must accept a block that yields no
  // samples.
  std::span<float> out(out_.data(), produced);
  apply_gain(out, gain_);
  return out;
}

// A null input tells soxr that the signal has ended; it is then called until it yields nothing
// more. Without a resampler no samples are held back and the result is empty.
std::span<const float> CaptureConverter::flush() {
  if (!soxr_) return {};
  std::size_t produced = 0;
  for (;;) {
    if (produced == out_.size()) out_.resize(out_.size() * 2 + 64);
    std::size_t odone = 0;
    soxr_error_t err =
        soxr_process(soxr_->handle, nullptr, 0, nullptr, out_.data() + produced, out_.size() - produced, &odone);
    if (err) throw std::runtime_error(std::string("soxr_process failed: ") + err);
    if (odone == 0) break;
    produced += odone;
  }
  std::span<float> out(out_.data(), produced);
  apply_gain(out, gain_);
  // After the end of input the resampler must be reset before it can take a new signal; the
  // configured rates stay.
  soxr_clear(soxr_->handle);
  return out;
}

}  // namespace delvanook
