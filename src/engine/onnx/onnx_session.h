#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace delvanook::onnx {

// Every failure of this layer: a missing model file, a model ONNX Runtime
// rejects, an unknown tensor name, a provider that cannot be added, a failed run.
class OnnxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a session is created.
struct SessionConfig {
  // Threads used inside one operator; 0 lets ONNX Runtime decide.
  int intra_op_threads = 1;
  // Threads used to run independent operators in parallel; 0 lets ONNX Runtime decide.
  int inter_op_threads = 1;
  // Keep ONNX Runtime's CPU memory arena (faster for large models, holds memory).
  bool enable_cpu_mem_arena = true;
  // ONNX Runtime's own log severity for this session: 0 verbose .. 4 fatal.
  int log_severity = 3;
  // Execution providers in order of preference, by ONNX Runtime name
  // ("CUDAExecutionProvider", "CoreMLExecutionProvider"); the CPU provider is always last.
  std::vector<std::string> providers;
  // Options of named providers, as (key, value) pairs; providers not listed get none.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> provider_options;
  // Full graph optimisation; false keeps the basic level.
  bool full_optimization = true;
};

// Element type and shape of one model input or output; -1 marks a free dimension.
struct TensorInfo {
  std::string name;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> shape;
};

// The one ONNX Runtime environment of the process (logging at warning level).
// Thread-safe.
Ort::Env& environment();

// Execution providers this ONNX Runtime build offers, e.g. "CPUExecutionProvider".
std::vector<std::string> available_providers();

// Text name of an element type ("float", "int64", ...).
std::string element_type_name(ONNXTensorElementDataType type);

// One loaded model. Construction reads the model and its input and output
// descriptions. run() may be called from several threads at once (ONNX Runtime
// sessions are thread-safe for Run); the object itself is not to be moved while in use.
class OnnxSession {
 public:
  OnnxSession(const std::filesystem::path& model_path, const SessionConfig& config = {});

  const std::filesystem::path& path() const { return path_; }
  const std::vector<TensorInfo>& inputs() const { return inputs_; }
  const std::vector<TensorInfo>& outputs() const { return outputs_; }
  std::vector<std::string> input_names() const;
  std::vector<std::string> output_names() const;
  bool has_input(const std::string& name) const;
  bool has_output(const std::string& name) const;
  // Throws OnnxError naming the model and the tensors it does have.
  const TensorInfo& input(const std::string& name) const;
  const TensorInfo& output(const std::string& name) const;

  // Runs the model. `input_names` and `input_values` pair up; every name must be
  // an input of the model and every requested output an output of it.
  std::vector<Ort::Value> run(const std::vector<std::string>& input_names,
                              std::vector<Ort::Value>& input_values,
                              const std::vector<std::string>& output_names);

  Ort::Session& raw() { return *session_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<Ort::Session> session_;
  std::vector<TensorInfo> inputs_;
  std::vector<TensorInfo> outputs_;
};

// A tensor that views caller-owned memory (no copy); the memory must outlive the value.
template <typename T>
Ort::Value tensor_view(T* data, std::size_t count, const std::vector<int64_t>& shape) {
  static const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return Ort::Value::CreateTensor<T>(cpu, data, count, shape.data(), shape.size());
}

}  // namespace delvanook::onnx
