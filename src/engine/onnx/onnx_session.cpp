/*
 * Wraps ONNX Runtime model loading and execution so that callers deal with tensor names and one
 * error type. A session is built from options and providers on top of a process-wide environment,
 * and the input and output descriptions are read once at that point. Later name lookups and runs
 * work from those stored descriptions, so an unknown name is reported before the runtime is
 * called. Runtime exceptions from loading and running are rethrown as OnnxError, with the model
 * named in the message.
 */
#include "engine/onnx/onnx_session.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/library_privacy.h"
#include "common/logging.h"

namespace delvanook::onnx {

namespace fs = std::filesystem;

namespace {

// The opt-out has to come before the Env constructor, since the setting is read while the
// environment is being created. A failure of the later event call is only logged, so the engine
// still starts.
Ort::Env make_environment() {
  // Read when the environment is created; main has normally set it already.
  opt_out_of_library_telemetry();
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "delvanook");
  try {
    env.DisableTelemetryEvents();
  } catch (const Ort::Exception& e) {
    get_logger("onnx")->warn("cannot disable the inference library's telemetry events: {}", e.what());
  }
  return env;
}

}  // namespace

Ort::Env& environment() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. If initialisation throws, the next call tries again.
  static Ort::Env env = make_environment();
  return env;
}

std::vector<std::string> available_providers() {
  try {
    return Ort::GetAvailableProviders();
  } catch (const Ort::Exception& e) {
    get_logger("onnx")->warn("cannot list execution providers: {}", e.what());
    // Listing failures are not fatal: callers still get a usable, non-empty list.
    return {"CPUExecutionProvider"};
  }
}

std::string element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    // Unlisted types keep their number, so the undefined type of a non-tensor value reads
    // "type#0".
    default: return fmt::format("type#{}", static_cast<int>(type));
  }
}

namespace {

void append_provider(Ort::SessionOptions& options, const std::string& name, const SessionConfig& config) {
  // ONNX Runtime adds its CPU provider by itself as the last fallback, so naming it needs no
  // action.
  if (name == "CPUExecutionProvider") return;
  std::unordered_map<std::string, std::string> provider_options;
  for (const auto& [provider, pairs] : config.provider_options) {
    // insert keeps the first value of a repeated key, so when a provider is listed twice its
    // earlier entry wins.
    if (provider == name) provider_options.insert(pairs.begin(), pairs.end());
  }
  try {
    if (name == "CUDAExecutionProvider") {
      OrtCUDAProviderOptions cuda{};
      options.AppendExecutionProvider_CUDA(cuda);
    } else if (name == "CoreMLExecutionProvider") {
      options.AppendExecutionProvider("CoreML", provider_options);
    } else {
      // Other providers by their short name ("XNNPACK", "QNN", ...).
      std::string short_name = name;
      // "XNNPACKExecutionProvider" becomes "XNNPACK"; a name without the suffix is passed on
      // unchanged.
      if (auto pos = short_name.find("ExecutionProvider"); pos != std::string::npos)
        short_name.erase(pos);
      options.AppendExecutionProvider(short_name, provider_options);
    }
  } catch (const Ort::Exception& e) {
    throw OnnxError(fmt::format("cannot use execution provider {}: {}", name, e.what()));
  }
}

std::vector<TensorInfo> describe(Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  const std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
  std::vector<TensorInfo> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    TensorInfo info;
    // The runtime returns an owning pointer that frees the text at the end of this statement, so
    // the name is copied into the string here.
    info.name = (inputs ? session.GetInputNameAllocated(i, allocator)
                        : session.GetOutputNameAllocated(i, allocator))
                    .get();
    Ort::TypeInfo type = inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i);
    // Sequences, maps and other non-tensors keep the undefined type and an empty shape. A scalar
    // tensor also has an empty shape, so the type is what tells them apart.
    if (type.GetONNXType() == ONNX_TYPE_TENSOR) {
      auto tensor = type.GetTensorTypeAndShapeInfo();
      info.type = tensor.GetElementType();
      info.shape = tensor.GetShape();
    }
    result.push_back(std::move(info));
  }
  return result;
}

// Returns a reference into the given list, so it is valid only as long as that list is. The error
// text lists the names that do exist, which helps when a model was exported with different ones.
const TensorInfo& find(const std::vector<TensorInfo>& list, const std::string& name,
                       const char* what, const fs::path& path) {
  auto it = std::find_if(list.begin(), list.end(), [&](const TensorInfo& t) { return t.name == name; });
  if (it == list.end()) {
    std::vector<std::string> names;
    for (const auto& t : list) names.push_back(t.name);
    throw OnnxError(fmt::format("model {} has no {} named '{}' ({}s: {})", path.filename().string(),
                                what, name, what, fmt::join(names, ", ")));
  }
  return *it;
}

}  // namespace

OnnxSession::OnnxSession(const fs::path& model_path, const SessionConfig& config)
    : path_(model_path) {
  // The error_code overload reports an unreadable path as "not a file" instead of throwing a
  // filesystem error, so callers see OnnxError here too. A directory is refused as well.
  std::error_code ec;
  if (!fs::is_regular_file(model_path, ec))
    throw OnnxError(fmt::format("model file not found: {}", model_path.string()));

  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(config.intra_op_threads);
    options.SetInterOpNumThreads(config.inter_op_threads);
    if (config.enable_cpu_mem_arena) options.EnableCpuMemArena();
    else options.DisableCpuMemArena();
    options.SetLogSeverityLevel(config.log_severity);
    options.SetGraphOptimizationLevel(config.full_optimization ? GraphOptimizationLevel::ORT_ENABLE_ALL
                                                               : GraphOptimizationLevel::ORT_ENABLE_BASIC);
    // Providers are added before the session exists because it reads its options during
    // construction. An OnnxError from here is not an Ort::Exception, so it passes the catch below
    // with its own message.
    for (const auto& provider : config.providers) append_provider(options, provider, config);
    // native() gives wide characters on Windows and narrow ones elsewhere, which is what the
    // session constructor expects on each platform.
    session_ = std::make_unique<Ort::Session>(environment(), model_path.native().c_str(), options);
    inputs_ = describe(*session_, true);
    outputs_ = describe(*session_, false);
  } catch (const Ort::Exception& e) {
    throw OnnxError(fmt::format("cannot load model {}: {}", model_path.string(), e.what()));
  }
}

std::vector<std::string> OnnxSession::input_names() const {
  std::vector<std::string> names;
  for (const auto& t : inputs_) names.push_back(t.name);
  return names;
}

std::vector<std::string> OnnxSession::output_names() const {
  std::vector<std::string> names;
  for (const auto& t : outputs_) names.push_back(t.name);
  return names;
}

bool OnnxSession::has_input(const std::string& name) const {
  // Unlike input(), this reports a missing name without throwing, which suits inputs that only
  // some models have.
  return std::any_of(inputs_.begin(), inputs_.end(), [&](const TensorInfo& t) { return t.name == name; });
}

bool OnnxSession::has_output(const std::string& name) const {
  return std::any_of(outputs_.begin(), outputs_.end(), [&](const TensorInfo& t) { return t.name == name; });
}

const TensorInfo& OnnxSession::input(const std::string& name) const {
  return find(inputs_, name, "input", path_);
}

const TensorInfo& OnnxSession::output(const std::string& name) const {
  return find(outputs_, name, "output", path_);
}

std::vector<Ort::Value> OnnxSession::run(const std::vector<std::string>& input_names,
                                         std::vector<Ort::Value>& input_values,
                                         const std::vector<std::string>& output_names) {
  // The runtime receives a single count for both arrays, so a mismatch must be caught before the
  // call.
  if (input_names.size() != input_values.size())
    throw OnnxError(fmt::format("{} input names for {} input values", input_names.size(),
                                input_values.size()));
  std::vector<const char*> in;
  std::vector<const char*> out;
  // The pointers refer to the names stored in the session's own descriptions, which stay put
  // during the call. Unknown names throw here.
  for (const auto& n : input_names) in.push_back(input(n).name.c_str());
  for (const auto& n : output_names) out.push_back(output(n).name.c_str());
  try {
    // Results come back in the order of output_names, not in the model's own order.
    return session_->Run(Ort::RunOptions{nullptr}, in.data(), input_values.data(), in.size(),
                         out.data(), out.size());
  } catch (const Ort::Exception& e) {
    throw OnnxError(fmt::format("running {} failed: {}", path_.filename().string(), e.what()));
  }
}

}  // namespace delvanook::onnx
