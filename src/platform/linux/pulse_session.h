#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

struct pa_context;
struct pa_mainloop;
struct pa_operation;

namespace delvanook::linux_pack {

// A failure talking to the sound server, with a message fit for the log.
class PulseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One output device (sink) of the sound server.
struct PulseSink {
  // The server's name of the sink; stable across restarts of the server.
  std::string name;
  // Display name.
  std::string description;
  // Name of the source that records what the sink plays.
  std::string monitor_source;
  // Name of the active port ("analog-output-headphones"), empty when the sink has none.
  std::string active_port;
  // Channel count of the sink's own format.
  int channels = 0;
};

// What the server says about its outputs at one moment.
struct PulseOutputs {
  // Name of the default sink; empty when the server has none.
  std::string default_sink;
  std::vector<PulseSink> sinks;
};

// A connection to the PulseAudio server (PipeWire serves the same protocol) on a private
// main loop driven by the owning thread: libpulse's C objects wrapped once, their failures
// turned into PulseError. The server is never started on demand: with no server running,
// connect() fails instead of spawning one.
// Not thread-safe: one thread creates, drives and destroys it.
class PulseSession {
 public:
  // `client_name` is how the server lists this client.
  explicit PulseSession(const std::string& client_name);
  ~PulseSession();
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  // Connects to the default server. Throws PulseError "PulseAudio server unreachable: ..."
  // when it refuses or does not answer within `timeout`.
  void connect(std::chrono::milliseconds timeout);
  // Reads the default sink and every sink. Throws PulseError when the connection fails.
  PulseOutputs query_outputs(std::chrono::milliseconds timeout);
  // Runs the main loop for at most `timeout`, dispatching whatever arrives.
  void iterate(std::chrono::milliseconds timeout);
  // False once the connection failed or was closed by the server.
  bool is_alive() const;

  pa_context* context() const { return context_; }

 private:
  void wait_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline,
                  const char* what);
  void wait_operation(pa_operation* op, std::chrono::steady_clock::time_point deadline, const char* what);

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Reads the outputs through a short-lived session on the calling thread.
PulseOutputs query_pulse_outputs(std::chrono::milliseconds timeout);

}  // namespace delvanook::linux_pack
