/*
 * Loads a speech model folder into memory and runs its encoder and decoder on the CPU. Loading
 * reads the configuration and tokenizer first, then the tensors through a loader that checks
 * shapes and converts each matrix to float32 or int8, and last compares the parts with each other.
 * To run, a mel window goes through encode, prepare_cross turns the result into per-layer keys and
 * values, and each decode_step then feeds one token per row against them. The loaded model stays
 * constant during this: what changes is the decoder state owned by the caller and the scratch
 * buffers kept per thread. Much of the arithmetic keeps a fixed operation order, because a changed
 * rounding can change an int8 input and with it the chosen tokens.
 */
#include "engine/whisper/whisper_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>

#include <fmt/format.h>
#include <omp.h>

#include "engine/whisper/backend.h"
#include "engine/whisper/vector_math.h"

namespace delvanook {

namespace wb = whisper_backend;

namespace {

// Added to the variance before the square root, so a row of equal values is multiplied by a finite
// factor instead of dividing by zero.
constexpr float LAYER_NORM_EPSILON = 1e-5f;

// Rounds to the nearest integer, ties to even, for |x| < 2^22 (as nearbyint in
// the default rounding mode) without a library call, so that loops vectorise.
inline float round_even(float x) {
  // Floats between 2^23 and 2^24 are exactly 1 apart, so the addition itself rounds to an integer
  // and the subtraction recovers it: 2.5 becomes 12582914.5, ties to the even 12582914 and yields
  // 2, while 3.5 yields 4. A compiler allowed to reassociate float arithmetic would cancel the two
  // steps and remove the rounding.
  constexpr float MAGIC = 12582912.0f;  // 1.5 * 2^23
  return (x + MAGIC) - MAGIC;
}

// GELU with libm's erf values (vector_math reproduces them exactly): the int8
// products quantize its output, and a cheaper erf moves enough values across
// rounding boundaries to change tokens.
void gelu(float* x, std::size_t n) {
  // The kernel takes its length as an int, so larger arrays go through in blocks of about a
  // million values. GELU works on each value alone, so where the blocks are cut has no effect on
  // the results.
  constexpr std::size_t STEP = 1 << 20;
  for (std::size_t i = 0; i < n; i += STEP)
    vector_math::gelu(x + i, static_cast<int>(std::min(STEP, n - i)));
}

// Same values as a plain loop with libm's exp (see vector_math): int8 tokens
// sit near ties, so even the order of the sum is kept.
void softmax_row(float* x, int n) { vector_math::softmax(x, n); }
void softmax_rows(float* x, int rows, int n) { vector_math::softmax_rows(x, rows, n); }

// Per-row int8 quantization of activations: q = round(x * s) with
// s = 127 / max|row|; returns s.
// (No FMA clones here: a fused x * s + 128 rounds differently and changes the
// quantized values.)
float quantize_row(const float* x, int n, int8_t* q) {
  // Only the row's own largest magnitude sets its scale, so a row quantizes the same way whatever
  // other rows are in the batch.
  float amax = 0.0f;
#pragma omp simd reduction(max : amax)
  for (int i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    amax = a > amax ? a : amax;
  }
  // An all-zero row gets scale 1 to avoid dividing by zero. Otherwise x * s lies within -127..127.
  // With a maximum of 0.5, s is 254, so 0.25 becomes 63.5 + 128 = 191.5, which ties to 192 and is
  // stored as 64.
  const float s = amax > 0.0f ? 127.0f / amax : 1.0f;
  // CTranslate2's CPU path quantizes to uint8 (x * s + 128) for its
  // u8 x s8 product; rounding after that float addition decides the
  // same ties the same way, so both engines see identical int8 inputs.
#pragma omp simd
  for (int i = 0; i < n; ++i)
    q[i] = static_cast<int8_t>(static_cast<int>(round_even(x[i] * s + 128.0f)) - 128);
  return s;
}

// One weight row to int8 with scale 127 / max|row| (returned).
float quantize_weight_row(const float* w, int n, int8_t* q) {
  // Unlike quantize_row there is no +128 shift before rounding, so ties go to the even value of w
  // * s itself: 2.5 becomes 2 and 3.5 becomes 4. A NaN would pass unnoticed through std::max,
  // which keeps amax in that case, so values must be finite before they get here.
  float amax = 0.0f;
  for (int i = 0; i < n; ++i)
    amax = std::max(amax, std::fabs(w[i]));
  const float s = amax > 0.0f ? 127.0f / amax : 1.0f;
  for (int i = 0; i < n; ++i)
    q[i] = static_cast<int8_t>(std::nearbyint(w[i] * s));
  return s;
}

// Grows `v` to at least `n` elements (never shrinks, so a reused buffer
// keeps its pages).
template <typename T>
T* at_least(std::vector<T>& v, std::size_t n) {
  // The vector may be longer than n after an earlier, larger request, so callers must keep their
  // own length and not use v.size(). Growing may also move the storage, which invalidates pointers
  // taken from the same vector before.
  if (v.size() < n)
    v.resize(n);
  return v.data();
}

// Working buffers of encode and of the int8 products, kept per thread so that
// repeated calls do not fault in fresh pages each time.
struct Workspace {
  // Linear::forward takes row_scale, qx and acc from this same object while encode still holds
  // pointers into the other buffers. The two sets must stay separate, or a layer would overwrite
  // its own input.
  std::vector<float> cols, y1, h, ctx, proj, qkv, scores, inner, row_scale;
  std::vector<int8_t> qx;
  std::vector<int32_t> acc;
};

// Each thread gets its own instance, so concurrent calls on one shared model do not touch each
// other's buffers. The attention workers inside encode write through the calling thread's buffers,
// not through their own.
Workspace& workspace() {
  thread_local Workspace w;
  return w;
}

// Buffers of a decoder step, reused across steps on the same thread.
struct StepWorkspace {
  // Separate from Workspace because every quantized Linear::forward within a step uses that one.
  // The buffers are only grown, so they may be longer than the current step needs.
  std::vector<float> x, h, ctx, proj, q, qkv, scores, inner;
};

StepWorkspace& step_workspace() {
  thread_local StepWorkspace w;
  return w;
}

// out[r, i] = sum_f p[r, f] v[f, i] for i < dh, with value rows ldv apart and
// output rows ldo apart.
void weigh_values(const float* p, int rows, int frames, const float* v, int ldv, int dh, float* out, int ldo) {
  // Output rows are cleared first because the loop below accumulates into them. Going frame by
  // frame reads each value row once for all output rows and adds the frames in index order. The
  // restrict qualifiers require that out does not overlap v.
  for (int r = 0; r < rows; ++r)
    std::fill_n(out + static_cast<std::size_t>(r) * ldo, dh, 0.0f);
  for (int f = 0; f < frames; ++f) {
    const float* __restrict vf = v + static_cast<std::size_t>(f) * ldv;
    for (int r = 0; r < rows; ++r) {
      const float pf = p[static_cast<std::size_t>(r) * frames + f];
      float* __restrict o = out + static_cast<std::size_t>(r) * ldo;
#pragma omp simd
      for (int i = 0; i < dh; ++i)
        o[i] += pf * vf[i];
    }
  }
}

// Resizes a growing cache to n values, reserving room for 32 more positions
// at a time so that most steps neither allocate nor copy.
void grow_cache(std::vector<float>& v, std::size_t n) {
  // The decoder grows a cache by one position of d values at a time, so n - v.size() is d. For d =
  // 384 the first call reserves max(576, 384 + 32 x 384) = 12672 values, or 33 positions. Past 64
  // positions the n / 2 term is the larger one and growth becomes geometric.
  if (n > v.capacity())
    v.reserve(std::max(n + n / 2, n + 32 * (n - v.size())));
  v.resize(n);
}

void add_in_place(float* x, const float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    x[i] += y[i];
}

// Fetches tensors by name, checks their shape and converts them to the form the engine runs. It
// only borrows the file, so it must not outlive it. Its errors go through fail, which puts the
// file's path in front.
struct Loader {
  ModelFile& file;
  // want_int8 turns floating-point matrices into int8. keep_stored matters only for matrices
  // already stored as int8, which it leaves as they are. With neither set, int8 matrices are
  // expanded to float32.
  bool want_int8;
  bool keep_stored;

  [[noreturn]] void fail(const std::string& message) const {
    throw WhisperError(fmt::format("{}: {}", file.path().string(), message));
  }

  void check_shape(const Variable& v, std::vector<int64_t> expected) const {
    if (v.shape != expected) {
      std::string got, want;
      for (auto d : v.shape) got += (got.empty() ? "" : ", ") + std::to_string(d);
      for (auto d : expected) want += (want.empty() ? "" : ", ") + std::to_string(d);
      fail(fmt::format("variable '{}' has shape [{}] but the model needs [{}]", v.name, got, want));
    }
  }

  // Returns float32 values in stored order, whatever accepted type the file uses. Integer tensors
  // are accepted only with a matching scale tensor.
  std::vector<float> floats(const std::string& name, std::vector<int64_t> shape) {
    const auto& v = file.get(name);
    check_shape(v, shape);
    if (v.dtype == DType::INT8 || v.dtype == DType::INT16) {
      // A quantized tensor that the engine runs in float32 (convolutions).
      const auto* scale = file.find(name + "_scale");
      if (!scale)
        fail(fmt::format("variable '{}' is {} but '{}_scale' is missing", name, dtype_name(v.dtype), name));
      auto values = v.to_float();
      const auto scales = scale->to_float();
      const auto rows = static_cast<std::size_t>(shape[0]);
      // A row is everything under one index of the first dimension. For a convolution of shape [d,
      // in, 3] that is in x 3 values sharing one scale.
      const std::size_t per_row = values.size() / rows;
      if (scales.size() != 1 && scales.size() != rows)
        fail(fmt::format("variable '{}_scale' has {} values for {} rows", name, scales.size(), rows));
      for (std::size_t r = 0; r < rows; ++r) {
        const float s = scales.size() == 1 ? scales[0] : scales[r];
        // The negated comparison also rejects NaN, which s <= 0 would let through. Dividing undoes
        // a stored value x scale: 64 with scale 254 gives about 0.252.
        if (!(s > 0.0f) || !std::isfinite(s))
          fail(fmt::format("variable '{}_scale' holds a non-positive scale", name));
        for (std::size_t i = 0; i < per_row; ++i)
          values[r * per_row + i] /= s;
      }
      return values;
    }
    if (v.dtype == DType::INT32)
      fail(fmt::format("variable '{}' is int32 where floating-point weights are expected", name));
    auto values = v.to_float();
    check_finite(name, values);
    return values;
  }

  // A NaN or infinity in a weight poisons every product it enters; refuse it at load.
  void check_finite(const std::string& name, const std::vector<float>& values) const {
    const auto bad = std::find_if(values.begin(), values.end(), [](float x) { return !std::isfinite(x); });
    if (bad != values.end())
      fail(fmt::format("variable '{}' holds a non-finite value ({}) at index {}", name, *bad, bad - values.begin()));
  }

  std::vector<float> vector(const std::string& name, int64_t n) { return floats(name, {n}); }

  // Copies both vectors before releasing them from the file, since they are not read from there
  // again.
  LayerNorm layer_norm(const std::string& prefix, int d) {
    LayerNorm ln;
    ln.gamma = vector(prefix + "/gamma", d);
    ln.beta = vector(prefix + "/beta", d);
    file.release(prefix + "/gamma");
    file.release(prefix + "/beta");
    return ln;
  }

  // Builds one layer from a weight of shape [out, in] and an optional bias. The weight is not
  // released here: the caller does that once it has finished with the tensor, while the bias is
  // released at once.
  Linear linear(const std::string& prefix, int out, int in, bool bias = true) {
    Linear l;
    l.out = out;
    l.in = in;
    const std::string name = prefix + "/weight";
    // Only the type and shape are needed to choose a branch. Each branch below then fetches the
    // data in the way that suits it.
    const auto& v = file.layout(name);
    check_shape(v, {out, in});
    if (v.dtype == DType::INT8) {
      const auto* scale = file.find(name + "_scale");
      if (!scale)
        fail(fmt::format("variable '{}' is int8 but '{}_scale' is missing", name, name));
      if (scale->dtype != DType::FLOAT32 && scale->dtype != DType::FLOAT16 && scale->dtype != DType::BFLOAT16)
        fail(fmt::format("variable '{}_scale' should be floating point", name));
      check_shape(*scale, {out});
      l.scale = scale->to_float();
      for (const float s : l.scale)
        if (!(s > 0.0f) || !std::isfinite(s))
          fail(fmt::format("variable '{}_scale' holds a non-positive or non-finite scale", name));
      // Straight from the file into place (no second copy of the matrix).
      l.qweight.resize(static_cast<std::size_t>(out) * in);
      file.copy_bytes(name, l.qweight.data(), l.qweight.size());
      if (!want_int8 && !keep_stored)
        l.dequantize();
    } else if (want_int8 && v.dtype != DType::INT16 && v.dtype != DType::INT32) {
      // Linear does not know which file it is filled from, so its error is raised again through
      // fail to add the path.
      try {
        l.quantize_from(file.get(name));
      } catch (const WhisperError& e) {
        fail(e.what());
      }
    } else {
      // Besides float weights kept as float, int16 and int32 tensors arrive here even when int8 is
      // wanted. floats rescales the first kind, which is then quantized again with the engine's
      // own scales, and refuses the second.
      l.weight = floats(name, {out, in});
      if (want_int8)
        l.quantize();
    }
    if (bias) {
      // A missing bias is not an error. The vector stays empty and forward then skips the
      // addition.
      if (file.find(prefix + "/bias")) {
        l.bias = vector(prefix + "/bias", out);
        file.release(prefix + "/bias");
      }
    }
    return l;
  }
};

}  // namespace

// Gives each output row its own scale, so one row with a large weight does not cost the others
// precision. The bias stays float32. The float weights are dropped only after every row has been
// converted.
void Linear::quantize() {
  qweight.resize(static_cast<std::size_t>(out) * in);
  scale.resize(static_cast<std::size_t>(out));
  for (int r = 0; r < out; ++r)
    scale[static_cast<std::size_t>(r)] = quantize_weight_row(weight.data() + static_cast<std::size_t>(r) * in, in,
                                                             qweight.data() + static_cast<std::size_t>(r) * in);
  weight.clear();
  weight.shrink_to_fit();
}

// Does the work of quantize straight from the file tensor through a buffer of a single row. For a
// 1280 x 1280 matrix that is about 5 KB of floats at a time instead of 6.5 MB.
void Linear::quantize_from(const Variable& v) {
  if (v.shape != std::vector<int64_t>{out, in})
    throw WhisperError(fmt::format("variable '{}' does not have shape [{}, {}]", v.name, out, in));
  qweight.resize(static_cast<std::size_t>(out) * in);
  scale.resize(static_cast<std::size_t>(out));
  std::vector<float> w(static_cast<std::size_t>(in));
  for (int r = 0; r < out; ++r) {
    const auto first = static_cast<std::size_t>(r) * in;
    v.to_float(first, w.size(), w.data());
    // Must come before quantization, as converting a NaN or infinity to an integer has no defined
    // result. The reported index counts from the start of the tensor, not of the row.
    for (int i = 0; i < in; ++i)
      if (!std::isfinite(w[static_cast<std::size_t>(i)]))
        throw WhisperError(fmt::format("variable '{}' holds a non-finite value ({}) at index {}", v.name,
                                       w[static_cast<std::size_t>(i)], first + static_cast<std::size_t>(i)));
    scale[static_cast<std::size_t>(r)] = quantize_weight_row(w.data(), in, qweight.data() + first);
  }
  weight.clear();
  weight.shrink_to_fit();
}

// Expands every row before clearing qweight and scale, because row reads both of them.
void Linear::dequantize() {
  weight.resize(static_cast<std::size_t>(out) * in);
  for (int r = 0; r < out; ++r)
    row(r, weight.data() + static_cast<std::size_t>(r) * in);
  qweight.clear();
  qweight.shrink_to_fit();
  scale.clear();
}

// Writes one weight row as in floats to dst. dequantize uses it for whole matrices and the decoder
// uses it to look up a token's embedding, which therefore works with either storage.
void Linear::row(int r, float* dst) const {
  const auto offset = static_cast<std::size_t>(r) * in;
  if (quantized()) {
    const float inv = 1.0f / scale[static_cast<std::size_t>(r)];
    for (int i = 0; i < in; ++i)
      dst[i] = static_cast<float>(qweight[offset + i]) * inv;
  } else {
    std::copy_n(weight.data() + offset, in, dst);
  }
}

std::size_t Linear::weight_bytes() const {
  return weight.size() * sizeof(float) + qweight.size() + scale.size() * sizeof(float) + bias.size() * sizeof(float);
}

// Computes y = x W^T + bias for rows inputs of in values each, writing rows x out values.
void Linear::forward(const float* x, int rows, float* y) const {
  if (rows == 0)
    return;
  if (!quantized()) {
    wb::gemm_nt(rows, out, in, 1.0f, x, in, weight.data(), in, 0.0f, y, out);
  } else {
    // Dynamic per-row quantization of the input, as CTranslate2 does.
    auto& ws = workspace();
    int8_t* qx = at_least(ws.qx, static_cast<std::size_t>(rows) * in);
    float* row_scale = at_least(ws.row_scale, static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r)
      row_scale[r] = quantize_row(x + static_cast<std::size_t>(r) * in, in, qx + static_cast<std::size_t>(r) * in);
    // Each product is at most 127 x 128 = 16256 in magnitude, so an int32 sum holds rows of up to
    // about 132,000 inputs.
    int32_t* acc = at_least(ws.acc, static_cast<std::size_t>(rows) * out);
    wb::gemm_s8_nt(rows, out, in, qx, in, qweight.data(), in, acc, out);
    for (int r = 0; r < rows; ++r) {
      const float rs = row_scale[r];
      float* yr = y + static_cast<std::size_t>(r) * out;
      const int32_t* ar = acc + static_cast<std::size_t>(r) * out;
      // The integer sum is too large by both scales. An input of 0.5 with scale 254 and a weight
      // of 1.0 with scale 127 both become 127, and 16129 / (254 x 127) returns 0.5. Multiplying by
      // the reciprocal can round differently from a plain division, so the form of this expression
      // matters.
      for (int n = 0; n < out; ++n)
        yr[n] = static_cast<float>(ar[n]) * (1.0f / (rs * scale[static_cast<std::size_t>(n)]));
    }
  }
  if (!bias.empty()) {
    for (int r = 0; r < rows; ++r)
      add_in_place(y + static_cast<std::size_t>(r) * out, bias.data(), static_cast<std::size_t>(out));
  }
}

// Normalises each row by its own mean and variance (divided by dim, not dim - 1), then applies the
// learned gain and offset. Both statistics are complete before the first write and each output
// needs only its own input, so y may equal x, as encode relies on.
void LayerNorm::forward(const float* x, int rows, int dim, float* y) const {
  for (int r = 0; r < rows; ++r) {
    const float* xr = x + static_cast<std::size_t>(r) * dim;
    float* yr = y + static_cast<std::size_t>(r) * dim;
    float mean = 0.0f;
    for (int i = 0; i < dim; ++i)
      mean += xr[i];
    mean /= static_cast<float>(dim);
    float var = 0.0f;
    for (int i = 0; i < dim; ++i)
      var += (xr[i] - mean) * (xr[i] - mean);
    var /= static_cast<float>(dim);
    const float inv = 1.0f / std::sqrt(var + LAYER_NORM_EPSILON);
    for (int i = 0; i < dim; ++i)
      yr[i] = (xr[i] - mean) * inv * gamma[static_cast<std::size_t>(i)] + beta[static_cast<std::size_t>(i)];
  }
}

DecoderState::DecoderState(std::shared_ptr<const CrossAttentionCache> cross, int rows)
    : cross_(std::move(cross)), sequences_(static_cast<std::size_t>(rows)) {
  // Gives every row one key and one value buffer per decoder layer, empty until the first step.
  // The layer count comes from cross_, since the constructor argument has already been moved from.
  for (auto& s : sequences_) {
    s.keys.resize(cross_->keys.size());
    s.values.resize(cross_->values.size());
  }
}

void DecoderState::reorder(const std::vector<int>& origins) {
  // Each old row moves into the last new row that keeps it; earlier new rows
  // that keep it too get copies, written into the buffers of dropped rows so
  // that a beam step rarely allocates.
  std::vector<int> uses(sequences_.size(), 0);
  // at() throws on an origin that is not an existing row, a negative one included, before any
  // cache has been moved. The number of origins may differ from the old row count, so this call
  // can also add or drop rows.
  for (const int o : origins)
    uses.at(static_cast<std::size_t>(o)) += 1;
  std::vector<SequenceCache> spare;
  for (std::size_t i = 0; i < sequences_.size(); ++i)
    if (uses[i] == 0)
      spare.push_back(std::move(sequences_[i]));
  std::vector<SequenceCache> next(origins.size());
  std::vector<int> remaining = uses;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    const auto o = static_cast<std::size_t>(origins[i]);
    // The last new row that keeps an old one is skipped here and filled by the move below. For
    // origins {0, 0, 2} over three rows, old row 1 becomes spare, new row 0 copies old row 0 into
    // its buffers, and new rows 1 and 2 are moves.
    if (--remaining[o] == 0)
      continue;
    SequenceCache copy;
    if (!spare.empty()) {
      copy = std::move(spare.back());
      spare.pop_back();
    }
    const SequenceCache& src = sequences_[o];
    copy.length = src.length;
    copy.tokens = src.tokens;
    copy.keys.resize(src.keys.size());
    copy.values.resize(src.values.size());
    for (std::size_t l = 0; l < src.keys.size(); ++l) {
      // Carries the source's spare room over to the copy. assign alone need only make space for
      // the present contents, and the next step would then have to allocate again.
      copy.keys[l].reserve(src.keys[l].capacity());
      copy.keys[l].assign(src.keys[l].begin(), src.keys[l].end());
      copy.values[l].reserve(src.values[l].capacity());
      copy.values[l].assign(src.values[l].begin(), src.values[l].end());
    }
    next[i] = std::move(copy);
  }
  // Counting up again finds the last user of each old row. This has to be a second pass: moving a
  // row out earlier would leave nothing for the copies to read.
  std::fill(remaining.begin(), remaining.end(), 0);
  for (std::size_t i = 0; i < origins.size(); ++i) {
    const auto o = static_cast<std::size_t>(origins[i]);
    if (++remaining[o] == uses[o])
      next[i] = std::move(sequences_[o]);
  }
  sequences_ = std::move(next);
}

std::shared_ptr<const WhisperModel> WhisperModel::load(const std::filesystem::path& folder,
                                                       const WhisperLoadOptions& options) {
  if (options.device == Device::cuda)
    throw WhisperError(fmt::format("device '{}' is not supported: this engine runs on cpu only (cuda is not available "
                                   "in this build)", to_string(options.device)), ErrorKind::unavailable);
  if (!std::filesystem::is_directory(folder))
    throw WhisperError(fmt::format("{}: model folder does not exist", folder.string()), ErrorKind::not_found);
  // These two flags are all that remains of the compute type. The int8 variants act alike and so
  // do the float ones, because whatever is not an int8 matrix product runs in float32.
  bool want_int8 = false;
  bool keep_stored = false;
  switch (options.compute_type) {
    case ComputeType::default_stored: keep_stored = true; break;
    case ComputeType::int8:
    case ComputeType::int8_float32:
    case ComputeType::int8_float16:
    case ComputeType::int8_bfloat16: want_int8 = true; break;
    case ComputeType::float32:
    case ComputeType::float16:
    case ComputeType::bfloat16: break;
  }

  std::shared_ptr<WhisperModel> model(new WhisperModel());
  model->options_ = options;
  // Zero or a negative count becomes one thread.
  model->options_.cpu_threads = std::max(1, options.cpu_threads);
  model->config_ = read_whisper_config(folder / "config.json");
  model->preprocessor_ = read_preprocessor_config(folder / "preprocessor_config.json");
  model->tokenizer_ = std::make_unique<Tokenizer>(Tokenizer::from_folder(folder));

  auto file = ModelFile::read(folder / "model.bin");
  if (file.binary_version() >= 2 && file.spec_name() != "WhisperSpec")
    throw WhisperError(fmt::format("{}: holds a '{}' model, not a Whisper model", file.path().string(), file.spec_name()));
  // The checks below compare against sizes that this call reads from the tensors, so it has to run
  // before them.
  model->load_weights(file, want_int8, keep_stored);

  if (model->n_mels_ != model->preprocessor_.feature_size)
    throw WhisperError(fmt::format("{}: feature_size {} does not match the model's {} mel bins",
                                   (folder / "preprocessor_config.json").string(), model->preprocessor_.feature_size,
                                   model->n_mels_));
  // Two mel frames make one encoder position: the window must fill the encoder exactly.
  if (model->preprocessor_.nb_max_frames != 2 * model->encoder_positions_)
    throw WhisperError(fmt::format("{}: 'nb_max_frames' {} does not match the model's {} encoder positions ({} frames)",
                                   (folder / "preprocessor_config.json").string(), model->preprocessor_.nb_max_frames,
                                   model->encoder_positions_, 2 * model->encoder_positions_));
  const auto& tok = model->tokenizer();
  // Token ids index the embedding rows and the logits directly, so both sides must have the same
  // count.
  if (tok.size() != model->vocab_size())
    throw WhisperError(fmt::format("{}: vocabulary has {} tokens but model.bin has {} embeddings",
                                   find_vocabulary(folder).string(), tok.size(), model->vocab_size()));
  auto check_ids = [&](const std::vector<int>& ids, const char* key) {
    for (const int id : ids)
      if (id < 0 || id >= model->vocab_size())
        throw WhisperError(fmt::format("{}: '{}' holds id {} outside the vocabulary", (folder / "config.json").string(),
                                       key, id));
  };
  check_ids(model->config_.lang_ids, "lang_ids");
  check_ids(model->config_.suppress_ids_begin, "suppress_ids_begin");
  // Unlike the lists above, negative ids pass here and only the upper bound is checked.
  for (const int id : model->config_.suppress_ids)
    if (id >= model->vocab_size())
      throw WhisperError(fmt::format("{}: 'suppress_ids' holds id {} outside the vocabulary",
                                     (folder / "config.json").string(), id));
  // The decoder compares these pairs with the layer and head it is computing. A pair that does not
  // exist would match nothing and leave its attention weights at zero without any error.
  for (const auto& [layer, head] : model->config_.alignment_heads)
    if (layer < 0 || layer >= model->decoder_layers() || head < 0 || head >= model->num_heads_)
      throw WhisperError(fmt::format("{}: alignment head [{}, {}] does not exist", (folder / "config.json").string(),
                                     layer, head));
  return model;
}

// Takes the model's dimensions from the tensors themselves: width and mel bins from the first
// convolution, window and text length from the position tables, and layer counts by probing names.
// The width has to be known first, as it fixes the shape expected of nearly everything after it.
void WhisperModel::load_weights(ModelFile& file, bool want_int8, bool keep_stored) {
  Loader ld{file, want_int8, keep_stored};
  const auto& conv1 = file.get("encoder/conv1/weight");
  if (conv1.shape.size() != 3 || conv1.shape[2] != 3)
    ld.fail(fmt::format("variable 'encoder/conv1/weight' should have shape [d_model, n_mels, 3]"));
  d_model_ = static_cast<int>(conv1.shape[0]);
  n_mels_ = static_cast<int>(conv1.shape[1]);
  const int64_t encoder_heads = file.scalar_int("encoder/num_heads", 0);
  // A file without a decoder head count takes the encoder's. A differing one is refused because
  // num_heads_ serves both halves.
  const int64_t decoder_heads = file.scalar_int("decoder/num_heads", encoder_heads);
  if (encoder_heads <= 0 || encoder_heads > d_model_)
    ld.fail(fmt::format("'encoder/num_heads' {} is missing or impossible for d_model {}", encoder_heads, d_model_));
  if (decoder_heads != encoder_heads)
    ld.fail(fmt::format("'decoder/num_heads' {} differs from 'encoder/num_heads' {}; this engine needs one head "
                        "count for both", decoder_heads, encoder_heads));
  num_heads_ = static_cast<int>(encoder_heads);
  // Heads are d / num_heads_ consecutive columns, so a remainder would leave columns that belong
  // to no head.
  if (d_model_ % num_heads_ != 0)
    ld.fail(fmt::format("num_heads {} does not divide d_model {}", num_heads_, d_model_));
  const auto activation = file.scalar_int("decoder/activation", 3);
  if (activation != 3)
    ld.fail(fmt::format("decoder activation {} is not supported (only GELU)", activation));
  if (file.scalar_int("decoder/pre_norm", 1) != 1)
    ld.fail("only pre-norm decoders are supported");
  scale_embeddings_ = file.scalar_int("decoder/scale_embeddings", 0) != 0;
  const int d = d_model_;

  conv1_weight = ld.floats("encoder/conv1/weight", {d, n_mels_, 3});
  conv1_bias = ld.vector("encoder/conv1/bias", d);
  conv2_weight = ld.floats("encoder/conv2/weight", {d, d, 3});
  conv2_bias = ld.vector("encoder/conv2/bias", d);
  const auto& enc_pos = file.get("encoder/position_encodings/encodings");
  if (enc_pos.shape.size() != 2 || enc_pos.shape[1] != d)
    ld.fail("variable 'encoder/position_encodings/encodings' should have shape [positions, d_model]");
  encoder_positions_ = static_cast<int>(enc_pos.shape[0]);
  encoder_positions_table_ = ld.floats("encoder/position_encodings/encodings", {encoder_positions_, d});
  file.release("encoder/position_encodings/encodings");

  auto ffn_dim = [&](const std::string& prefix) {
    const auto& w = file.layout(prefix + "/ffn/linear_0/weight");
    if (w.shape.size() != 2)
      ld.fail(fmt::format("variable '{}/ffn/linear_0/weight' should be a matrix", prefix));
    return static_cast<int>(w.shape[0]);
  };
  // Layers are numbered from 0 and the first missing index ends the loop, so layers after a gap
  // would not be loaded.
  for (int i = 0;; ++i) {
    const std::string p = fmt::format("encoder/layer_{}", i);
    if (!file.find(p + "/self_attention/linear_0/weight"))
      break;
    EncoderLayer layer;
    const int ffn = ffn_dim(p);
    layer.attn_norm = ld.layer_norm(p + "/self_attention/layer_norm", d);
    // One matrix yields query, key and value side by side, hence 3 x d outputs per position.
    // encode reads them at offsets 0, d and 2 x d.
    layer.qkv = ld.linear(p + "/self_attention/linear_0", 3 * d, d);
    layer.attn_out = ld.linear(p + "/self_attention/linear_1", d, d);
    layer.ffn_norm = ld.layer_norm(p + "/ffn/layer_norm", d);
    layer.ffn_in = ld.linear(p + "/ffn/linear_0", ffn, d);
    layer.ffn_out = ld.linear(p + "/ffn/linear_1", d, ffn);
    encoder_layers_.push_back(std::move(layer));
    for (const char* part : {"/self_attention/linear_0", "/self_attention/linear_1", "/ffn/linear_0", "/ffn/linear_1"})
      file.release(p + part + "/weight");
  }
  if (encoder_layers_.empty())
    ld.fail("no encoder layers found");
  encoder_norm_ = ld.layer_norm("encoder/layer_norm", d);

  const auto& emb = file.layout("decoder/embeddings/weight");
  if (emb.shape.size() != 2 || emb.shape[1] != d)
    ld.fail("variable 'decoder/embeddings/weight' should have shape [vocabulary, d_model]");
  const int vocab = static_cast<int>(emb.shape[0]);
  embed_ = ld.linear("decoder/embeddings", vocab, d, false);
  // The output projection counts as tied when its name is an alias or is absent. projection_ then
  // gets no matrix, and the decode step falls back to the embedding matrix. A bias may still exist
  // on its own and is loaded for that case.
  const bool tied = file.aliases().count("decoder/projection/weight") > 0 ||
                    !file.variables().count("decoder/projection/weight");
  if (!tied) {
    projection_ = ld.linear("decoder/projection", vocab, d);
  } else if (file.find("decoder/projection/bias")) {
    projection_.bias = ld.vector("decoder/projection/bias", vocab);
  }
  file.release("decoder/embeddings/weight");
  const auto& dec_pos = file.get("decoder/position_encodings/encodings");
  if (dec_pos.shape.size() != 2 || dec_pos.shape[1] != d)
    ld.fail("variable 'decoder/position_encodings/encodings' should have shape [positions, d_model]");
  // The table's length is also the limit on tokens per sequence, enforced at every decode step.
  max_positions_ = static_cast<int>(dec_pos.shape[0]);
  decoder_positions_table_ = ld.floats("decoder/position_encodings/encodings", {max_positions_, d});

  for (int i = 0;; ++i) {
    const std::string p = fmt::format("decoder/layer_{}", i);
    if (!file.find(p + "/self_attention/linear_0/weight"))
      break;
    DecoderLayer layer;
    const int ffn = ffn_dim(p);
    layer.self_norm = ld.layer_norm(p + "/self_attention/layer_norm", d);
    layer.self_qkv = ld.linear(p + "/self_attention/linear_0", 3 * d, d);
    layer.self_out = ld.linear(p + "/self_attention/linear_1", d, d);
    layer.cross_norm = ld.layer_norm(p + "/attention/layer_norm", d);
    layer.cross_q = ld.linear(p + "/attention/linear_0", d, d);
    // Key and value of the encoder output come from one matrix, so it has 2 x d outputs;
    // prepare_cross splits them.
    layer.cross_kv = ld.linear(p + "/attention/linear_1", 2 * d, d);
    layer.cross_out = ld.linear(p + "/attention/linear_2", d, d);
    layer.ffn_norm = ld.layer_norm(p + "/ffn/layer_norm", d);
    layer.ffn_in = ld.linear(p + "/ffn/linear_0", ffn, d);
    layer.ffn_out = ld.linear(p + "/ffn/linear_1", d, ffn);
    decoder_layers_.push_back(std::move(layer));
    for (const char* part : {"/self_attention/linear_0", "/self_attention/linear_1", "/attention/linear_0",
                             "/attention/linear_1", "/attention/linear_2", "/ffn/linear_0", "/ffn/linear_1"})
      file.release(p + part + "/weight");
  }
  if (decoder_layers_.empty())
    ld.fail("no decoder layers found");
  decoder_norm_ = ld.layer_norm("decoder/layer_norm", d);
}

// English-only Whisper vocabularies have 51864 tokens; the multilingual ones have at least one
// more.
bool WhisperModel::is_multilingual() const { return vocab_size() >= 51865; }

// Adds up the matrices, convolution kernels and position tables. Layer norm vectors and
// convolution biases are left out, so the result lies slightly below the memory really held.
std::size_t WhisperModel::weight_bytes() const {
  std::size_t total = (conv1_weight.size() + conv2_weight.size() + encoder_positions_table_.size() +
                       decoder_positions_table_.size()) * sizeof(float);
  for (const auto& l : encoder_layers_)
    total += l.qkv.weight_bytes() + l.attn_out.weight_bytes() + l.ffn_in.weight_bytes() + l.ffn_out.weight_bytes();
  for (const auto& l : decoder_layers_)
    total += l.self_qkv.weight_bytes() + l.self_out.weight_bytes() + l.cross_q.weight_bytes() +
             l.cross_kv.weight_bytes() + l.cross_out.weight_bytes() + l.ffn_in.weight_bytes() +
             l.ffn_out.weight_bytes();
  return total + embed_.weight_bytes() + projection_.weight_bytes();
}

MelOptions WhisperModel::mel_options() const {
  MelOptions o;
  o.n_mels = n_mels_;
  o.sampling_rate = preprocessor_.sampling_rate;
  o.n_fft = preprocessor_.n_fft;
  o.hop_length = preprocessor_.hop_length;
  return o;
}

EncoderOutput WhisperModel::encode(const MelSpectrogram& mel) const {
  // Set before any product runs, and read back through compute_threads further down to decide how
  // many heads run at once.
  wb::set_compute_threads(options_.cpu_threads);
  if (mel.n_mels != n_mels_)
    throw WhisperError(fmt::format("features have {} mel bins but the model expects {}", mel.n_mels, n_mels_));
  if (mel.frames != 2 * encoder_positions_ || mel.data.size() != static_cast<std::size_t>(mel.n_mels) * mel.frames)
    throw WhisperError(fmt::format("features have {} frames but the model expects {}", mel.frames,
                                   2 * encoder_positions_));
  const int d = d_model_;
  const int T = mel.frames;
  const int C = n_mels_;
  // Convolutions as matrix products over [time, in x 3] patches.
  auto& ws = workspace();
  auto& cols = ws.cols;
  // Every patch value is written (zeros past either end), so the buffer is
  // only grown, never cleared.
  at_least(cols, static_cast<std::size_t>(T) * C * 3);
  // Row t of cols holds samples t - 1, t and t + 1 of every mel bin, in the [in, 3] order of a
  // kernel row, so one matrix product performs the whole convolution. The mel data is stored bin
  // by bin, which is why the outer loop runs over bins.
  for (int c = 0; c < C; ++c) {
    const float* src = mel.data.data() + static_cast<std::size_t>(c) * T;
    for (int t = 0; t < T; ++t) {
      float* dst = cols.data() + (static_cast<std::size_t>(t) * C + c) * 3;
      dst[0] = t > 0 ? src[t - 1] : 0.0f;
      dst[1] = src[t];
      dst[2] = t + 1 < T ? src[t + 1] : 0.0f;
    }
  }
  auto& y1 = ws.y1;
  // Sized exactly and not just grown, because gelu is given y1.size() as its length. The buffers
  // resized below follow the same rule where their size is used.
  y1.resize(static_cast<std::size_t>(T) * d);
  wb::gemm_nt(T, d, C * 3, 1.0f, cols.data(), C * 3, conv1_weight.data(), C * 3, 0.0f, y1.data(), d);
  for (int t = 0; t < T; ++t)
    add_in_place(y1.data() + static_cast<std::size_t>(t) * d, conv1_bias.data(), static_cast<std::size_t>(d));
  gelu(y1.data(), y1.size());

  // A kernel of 3 with stride 2 and one zero at each end halves the length: 3000 frames give 2999
  // / 2 + 1 = 1500 positions. The frame check above makes this equal to encoder_positions_, which
  // the later addition of the position table depends on.
  const int T2 = (T - 1) / 2 + 1;
  // The first convolution is finished with cols, so it can be reused. This call may move the
  // storage, and pointers into it are taken only afterwards.
  at_least(cols, static_cast<std::size_t>(T2) * d * 3);
  for (int t = 0; t < T2; ++t)
    for (int k = 0; k < 3; ++k) {
      // Position t covers samples 2t - 1 to 2t + 1: t = 0 reads -1, 0 and 1, where -1 is padding,
      // and t = 1499 reads 2997 to 2999. Each sample's d channels are written three apart to keep
      // the [in, 3] layout.
      const int s = 2 * t + k - 1;
      float* dst = cols.data() + static_cast<std::size_t>(t) * d * 3 + k;
      if (s < 0 || s >= T) {
        for (int c = 0; c < d; ++c)
          dst[static_cast<std::size_t>(c) * 3] = 0.0f;
        continue;
      }
      const float* src = y1.data() + static_cast<std::size_t>(s) * d;
      for (int c = 0; c < d; ++c)
        dst[static_cast<std::size_t>(c) * 3] = src[c];
    }
  EncoderOutput out;
  out.frames = T2;
  out.d_model = d;
  out.data.resize(static_cast<std::size_t>(T2) * d);
  float* x = out.data.data();
  wb::gemm_nt(T2, d, d * 3, 1.0f, cols.data(), d * 3, conv2_weight.data(), d * 3, 0.0f, x, d);
  for (int t = 0; t < T2; ++t)
    add_in_place(x + static_cast<std::size_t>(t) * d, conv2_bias.data(), static_cast<std::size_t>(d));
  gelu(x, out.data.size());
  add_in_place(x, encoder_positions_table_.data(), out.data.size());

  const int dh = d / num_heads_;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  auto &h = ws.h, &ctx = ws.ctx, &proj = ws.proj, &qkv = ws.qkv;
  h.resize(out.data.size());
  ctx.resize(out.data.size());
  proj.resize(out.data.size());
  qkv.resize(static_cast<std::size_t>(T2) * 3 * d);
  // One task per head, each a whole-window product on one thread: splitting
  // a product (by rows or threads) changes its float32 sums, and int8 models
  // amplify that into different tokens, so attention gives the same values
  // at every thread count.
  const int threads = std::max(1, std::min(wb::compute_threads(), num_heads_));
  // Every thread needs its own score matrix. At 1500 positions that is 2.25 million floats, or 9
  // MB per thread.
  const std::size_t head_scores = static_cast<std::size_t>(T2) * T2;
  float* scores = at_least(ws.scores, head_scores * threads);
  // Runs one head over the whole window. Rows of qkv are 3 x d apart; with d = 384 and 6 heads,
  // head 1 finds its keys at column 384 + 64 = 448. It writes only its own dh columns of ctx, so
  // heads can run side by side without locking.
  auto attend = [&](int head, float* s) {
    const float* q = qkv.data() + head * dh;
    const float* k = qkv.data() + d + head * dh;
    const float* v = qkv.data() + 2 * d + head * dh;
    wb::gemm_nt(T2, T2, dh, scale, q, 3 * d, k, 3 * d, 0.0f, s, T2);
    softmax_rows(s, T2, T2);
    wb::gemm_nn(T2, dh, T2, 1.0f, s, T2, v, 3 * d, 0.0f, ctx.data() + head * dh, d);
  };
  for (const auto& layer : encoder_layers_) {
    layer.attn_norm.forward(x, T2, d, h.data());
    layer.qkv.forward(h.data(), T2, qkv.data());
    if (threads == 1) {
      for (int head = 0; head < num_heads_; ++head)
        attend(head, scores);
    } else {
      // An exception must not leave an OpenMP region, or the program ends. The first one is kept
      // and thrown again on the calling thread after all heads are done.
      std::exception_ptr failure;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
      for (int head = 0; head < num_heads_; ++head) {
        try {
          // The thread number is below threads, so it selects a score matrix that no other running
          // head uses.
          attend(head, scores + head_scores * static_cast<std::size_t>(omp_get_thread_num()));
        } catch (...) {
#pragma omp critical(delvanook_encoder_attention)
          if (!failure)
            failure = std::current_exception();
        }
      }
      if (failure)
        std::rethrow_exception(failure);
    }
    layer.attn_out.forward(ctx.data(), T2, proj.data());
    // x is the running sum through all layers: each block reads a normalised copy in h and adds
    // its result back, so x itself is normalised only once, after the last layer.
    add_in_place(x, proj.data(), out.data.size());
    layer.ffn_norm.forward(x, T2, d, h.data());
    auto& inner = ws.inner;
    inner.resize(static_cast<std::size_t>(T2) * layer.ffn_in.out);
    layer.ffn_in.forward(h.data(), T2, inner.data());
    gelu(inner.data(), inner.size());
    layer.ffn_out.forward(inner.data(), T2, proj.data());
    add_in_place(x, proj.data(), out.data.size());
  }
  encoder_norm_.forward(x, T2, d, x);
  return out;
}

// Computes what every decode step needs from the encoder output. It does not depend on the tokens,
// so it is done once per window and then shared read-only by all rows of a DecoderState.
std::shared_ptr<const CrossAttentionCache> WhisperModel::prepare_cross(const EncoderOutput& encoded) const {
  wb::set_compute_threads(options_.cpu_threads);
  if (encoded.d_model != d_model_ || encoded.frames <= 0 ||
      encoded.data.size() != static_cast<std::size_t>(encoded.frames) * encoded.d_model)
    throw WhisperError("encoder output does not match this model");
  auto cache = std::make_shared<CrossAttentionCache>();
  const int d = d_model_;
  const int F = encoded.frames;
  cache->frames = F;
  std::vector<float> kv(static_cast<std::size_t>(F) * 2 * d);
  for (const auto& layer : decoder_layers_) {
    layer.cross_kv.forward(encoded.data.data(), F, kv.data());
    std::vector<float> k(static_cast<std::size_t>(F) * d), v(static_cast<std::size_t>(F) * d);
    // Each row of kv holds d key values followed by d value values. Splitting them lets the
    // decoder read both with a plain stride of d.
    for (int t = 0; t < F; ++t) {
      std::copy_n(kv.data() + static_cast<std::size_t>(t) * 2 * d, d, k.data() + static_cast<std::size_t>(t) * d);
      std::copy_n(kv.data() + static_cast<std::size_t>(t) * 2 * d + d, d, v.data() + static_cast<std::size_t>(t) * d);
    }
    cache->keys.push_back(std::move(k));
    cache->values.push_back(std::move(v));
  }
  return cache;
}

void WhisperModel::decode_step(DecoderState& state, const std::vector<int>& tokens, std::vector<float>* logits) const {
  decode_step_impl(state, tokens, logits, nullptr);
}

std::shared_ptr<const CrossAttentionCache> WhisperModel::encode_window(const MelSpectrogram& mel) const {
  return prepare_cross(encode(mel));
}

AlignmentAttention WhisperModel::alignment_attention(std::shared_ptr<const CrossAttentionCache> cross,
                                                    const std::vector<int>& tokens) const {
  const std::size_t heads = config_.alignment_heads.size();
  AlignmentAttention result;
  result.weights.resize(heads);
  // Without alignment heads the token probabilities are left empty too, although they would not
  // need any head.
  if (heads == 0 || tokens.empty())
    return result;
  const auto F = static_cast<std::size_t>(cross->frames);
  // Replays the tokens one at a time through a fresh single-row state. Three tokens give 3 x F
  // weights per head, one row per token, and two probabilities: that of the second token after the
  // first, and of the third after the first two.
  DecoderState state(cross, 1);
  std::vector<float> step;
  std::vector<float> logits;
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    // No token follows the last one, so its step leaves out the final norm and the projection onto
    // the vocabulary and only collects attention.
    const bool want_logits = t + 1 < tokens.size();
    decode_step_impl(state, {tokens[t]}, want_logits ? &logits : nullptr, &step);
    for (std::size_t h = 0; h < heads; ++h)
      result.weights[h].insert(result.weights[h].end(), step.begin() + static_cast<std::ptrdiff_t>(h * F),
                               step.begin() + static_cast<std::ptrdiff_t>((h + 1) * F));
    if (want_logits) {
      softmax_row(logits.data(), vocab_size());
      result.next_token_probs.push_back(logits[static_cast<std::size_t>(tokens[t + 1])]);
    }
  }
  return result;
}

void WhisperModel::decode_step_impl(DecoderState& state, const std::vector<int>& tokens, std::vector<float>* logits,
                                    std::vector<float>* alignment) const {
  wb::set_compute_threads(options_.cpu_threads);
  const int R = state.rows();
  if (static_cast<int>(tokens.size()) != R)
    throw WhisperError("decode_step needs one token per row");
  if (R == 0)
    return;
  const int d = d_model_;
  const int dh = d / num_heads_;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  const auto& cross = state.cross();
  const int F = cross.frames;
  const std::size_t rd = static_cast<std::size_t>(R) * d;
  // There is room for one row of F weights per alignment head, and only the first row's attention
  // is copied in below, so a caller asking for it should use a one-row state.
  if (alignment)
    alignment->assign(config_.alignment_heads.size() * static_cast<std::size_t>(F), 0.0f);

  auto& ws = step_workspace();
  float* x = at_least(ws.x, rd);
  float* h = at_least(ws.h, rd);
  float* ctx = at_least(ws.ctx, rd);
  float* proj = at_least(ws.proj, rd);
  float* q = at_least(ws.q, rd);
  float* qkv = at_least(ws.qkv, rd * 3);
  const float emb_scale = scale_embeddings_ ? std::sqrt(static_cast<float>(d)) : 1.0f;
  // All tokens and positions are checked before any cache is touched, so an error here leaves the
  // state as it was. Positions are read per row, as rows may have different lengths.
  for (int r = 0; r < R; ++r) {
    const int token = tokens[static_cast<std::size_t>(r)];
    if (token < 0 || token >= vocab_size())
      throw WhisperError(fmt::format("token id {} is outside the vocabulary", token));
    const int pos = state.sequence(r).length;
    if (pos >= max_positions_)
      throw WhisperError(fmt::format("the decoder holds at most {} positions", max_positions_));
    float* xr = x + static_cast<std::size_t>(r) * d;
    embed_.row(token, xr);
    const float* p = decoder_positions_table_.data() + static_cast<std::size_t>(pos) * d;
    for (int i = 0; i < d; ++i)
      xr[i] = xr[i] * emb_scale + p[i];
  }

  // One buffer serves both kinds of attention: R x F cross scores, then max_positions_ self
  // scores. The second part is long enough because pos + 1 cannot exceed max_positions_ after the
  // check above.
  float* cross_scores = at_least(ws.scores, static_cast<std::size_t>(R) * F + max_positions_);
  float* self_scores = cross_scores + static_cast<std::size_t>(R) * F;
  for (std::size_t l = 0; l < decoder_layers_.size(); ++l) {
    const auto& layer = decoder_layers_[l];
    layer.self_norm.forward(x, R, d, h);
    layer.self_qkv.forward(h, R, qkv);
    for (int r = 0; r < R; ++r) {
      auto& seq = state.sequence(r);
      const int pos = seq.length;
      auto& keys = seq.keys[l];
      auto& values = seq.values[l];
      // Appends this token's key and value at index pos. The stored length stays unchanged until
      // all layers are done, so every layer writes to the same position, and a step that failed
      // halfway would be overwritten by the next one. Row pointers are taken after this growth,
      // which may move the data.
      grow_cache(keys, static_cast<std::size_t>(pos + 1) * d);
      grow_cache(values, static_cast<std::size_t>(pos + 1) * d);
      const float* row = qkv + static_cast<std::size_t>(r) * 3 * d;
      std::copy_n(row + d, d, keys.data() + static_cast<std::size_t>(pos) * d);
      std::copy_n(row + 2 * d, d, values.data() + static_cast<std::size_t>(pos) * d);
      for (int head = 0; head < num_heads_; ++head) {
        const float* qh = row + head * dh;
        // The cache ends at the current token, so no mask is needed to hide later ones. The
        // current token attends to itself as well.
        for (int j = 0; j <= pos; ++j) {
          const float* kj = keys.data() + static_cast<std::size_t>(j) * d + head * dh;
          float dot = 0.0f;
          for (int i = 0; i < dh; ++i)
            dot += qh[i] * kj[i];
          self_scores[j] = dot * scale;
        }
        softmax_row(self_scores, pos + 1);
        weigh_values(self_scores, 1, pos + 1, values.data() + head * dh, d, dh,
                     ctx + static_cast<std::size_t>(r) * d + head * dh, d);
      }
    }
    layer.self_out.forward(ctx, R, proj);
    add_in_place(x, proj, rd);

    layer.cross_norm.forward(x, R, d, h);
    layer.cross_q.forward(h, R, q);
    for (int head = 0; head < num_heads_; ++head) {
      wb::gemm_nt(R, F, dh, scale, q + head * dh, d, cross.keys[l].data() + head * dh, d, 0.0f, cross_scores, F);
      softmax_rows(cross_scores, R, F);
      // Copied after the softmax and before the next head reuses cross_scores. The list is
      // searched to its end, so a pair that appears twice fills both of its slots.
      if (alignment)
        for (std::size_t a = 0; a < config_.alignment_heads.size(); ++a)
          if (config_.alignment_heads[a].first == static_cast<int>(l) && config_.alignment_heads[a].second == head)
            std::copy_n(cross_scores, F, alignment->data() + a * static_cast<std::size_t>(F));
      wb::gemm_nn(R, dh, F, 1.0f, cross_scores, F, cross.values[l].data() + head * dh, d, 0.0f, ctx + head * dh, d);
    }
    layer.cross_out.forward(ctx, R, proj);
    add_in_place(x, proj, rd);

    layer.ffn_norm.forward(x, R, d, h);
    float* inner = at_least(ws.inner, static_cast<std::size_t>(R) * layer.ffn_in.out);
    layer.ffn_in.forward(h, R, inner);
    // The length is spelled out because inner may be longer than this layer needs.
    gelu(inner, static_cast<std::size_t>(R) * layer.ffn_in.out);
    layer.ffn_out.forward(inner, R, proj);
    add_in_place(x, proj, rd);
  }
  // Advances the state only now that every layer has stored its key and value at the old length.
  // This happens even when no logits are wanted, since the next step builds on it.
  for (int r = 0; r < R; ++r) {
    state.sequence(r).length += 1;
    state.sequence(r).tokens.push_back(tokens[static_cast<std::size_t>(r)]);
  }

  if (logits) {
    decoder_norm_.forward(x, R, d, h);
    logits->resize(static_cast<std::size_t>(R) * vocab_size());
    // A projection without a matrix has no outputs, which marks the tied case and selects the
    // embedding matrix. embed_ is loaded without a bias, so a separate projection bias is added
    // below; an untied projection has already added its own in forward.
    const Linear& out = projection_.out > 0 ? projection_ : embed_;
    out.forward(h, R, logits->data());
    if (&out == &embed_ && !projection_.bias.empty())
      for (int r = 0; r < R; ++r)
        add_in_place(logits->data() + static_cast<std::size_t>(r) * vocab_size(), projection_.bias.data(),
                     projection_.bias.size());
  }
}

// Turns a failed load into a result carrying message and kind, with no model assigned. Exceptions
// not derived from std::exception still reach the caller.
WhisperLoadResult try_load_model(const std::filesystem::path& folder, const WhisperLoadOptions& options) {
  WhisperLoadResult result;
  try {
    result.model = WhisperModel::load(folder, options);
  } catch (const std::exception& e) {
    const Status status = status_from_exception(e);
    result.error = status.message();
    result.kind = status.kind();
  }
  return result;
}

}  // namespace delvanook
