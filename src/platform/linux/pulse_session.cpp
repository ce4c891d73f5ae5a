/*
 * Wraps libpulse's asynchronous API in blocking calls with time limits. Requests only make
 * progress while iterate() runs the main loop, so connecting and querying both go through
 * wait_until(), which turns the loop until a condition holds, the connection dies or the deadline
 * passes. Reply callbacks run inside that loop on the calling thread and fill the caller's
 * PulseOutputs without a lock. connect() must succeed before query_outputs() is called.
 */
#include "platform/linux/pulse_session.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

namespace delvanook::linux_pack {
namespace {

using Clock = std::chrono::steady_clock;

std::string context_error(pa_context* c) { return pa_strerror(pa_context_errno(c)); }

}  // namespace

PulseSession::PulseSession(const std::string& client_name) {
  loop_ = pa_mainloop_new();
  if (!loop_) throw PulseError("PulseAudio main loop could not be created");
  context_ = pa_context_new(pa_mainloop_get_api(loop_), client_name.c_str());
  if (!context_) {
    // The destructor does not run when the constructor throws, so the loop is freed by hand.
    pa_mainloop_free(loop_);
    throw PulseError("PulseAudio context could not be created");
  }
}

PulseSession::~PulseSession() {
  // The context works through the loop's API, so the loop is freed last.
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  pa_mainloop_free(loop_);
}

void PulseSession::connect(std::chrono::milliseconds timeout) {
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    throw PulseError("PulseAudio server unreachable: " + context_error(context_));
  // pa_context_connect() only begins the handshake; the context becomes ready while the loop runs.
  wait_until([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, Clock::now() + timeout,
             "connecting");
}

bool PulseSession::is_alive() const {
  const pa_context_state_t state = pa_context_get_state(context_);
  // A context that is still connecting counts as alive, which wait_until() relies on during
  // connect().
  return state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED;
}

// libpulse takes microseconds here, so 100 ms is passed as 100000. Errors only end the turn;
// callers check is_alive() in their own loops.
void PulseSession::iterate(std::chrono::milliseconds timeout) {
  // prepare/poll/dispatch instead of pa_mainloop_iterate, so that the wait is bounded.
  if (pa_mainloop_prepare(loop_, static_cast<int>(timeout.count() * 1000)) < 0) return;
  if (pa_mainloop_poll(loop_) < 0) return;
  pa_mainloop_dispatch(loop_);
}

void PulseSession::wait_until(const std::function<bool()>& done, Clock::time_point deadline, const char* what) {
  while (!done()) {
    if (!is_alive()) throw PulseError("PulseAudio server unreachable: " + context_error(context_));
    // The cast drops fractions, so less than one millisecond left already counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw PulseError(std::string("PulseAudio server unreachable: timed out ") + what);
    iterate(left);
  }
}

// Takes over the caller's reference to op and releases it on both the normal and the throwing
// path.
void PulseSession::wait_operation(pa_operation* op, Clock::time_point deadline, const char* what) {
  if (!op) throw PulseError(std::string("PulseAudio request failed (") + what + "): " + context_error(context_));
  try {
    wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline, what);
  } catch (...) {
    // The reply callback writes into a local of query_outputs(). Without the cancel, a late reply
    // could write there after the exception has destroyed it.
    pa_operation_cancel(op);
    pa_operation_unref(op);
    throw;
  }
  pa_operation_unref(op);
}

PulseOutputs PulseSession::query_outputs(std::chrono::milliseconds timeout) {
  // Both requests share one deadline, so the second gets only the time the first left over.
  const auto deadline = Clock::now() + timeout;
  PulseOutputs out;
  wait_operation(pa_context_get_server_info(
                     context_,
                     [](pa_context*, const pa_server_info* info, void* data) {
                       // The server's strings are valid only during the callback, so they are
                       // copied.
                       if (info && info->default_sink_name)
                         static_cast<PulseOutputs*>(data)->default_sink = info->default_sink_name;
                     },
                     &out),
                 deadline, "reading the server information");
  wait_operation(pa_context_get_sink_info_list(
                     context_,
                     [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                       // Called once per sink, then a last time with eol set and no sink data.
                       if (eol || !info) return;
                       PulseSink sink;
                       sink.name = info->name ? info->name : "";
                       sink.description = info->description ? info->description : sink.name;
                       sink.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
                       if (info->active_port && info->active_port->name) sink.active_port = info->active_port->name;
                       sink.channels = info->sample_spec.channels;
                       static_cast<PulseOutputs*>(data)->sinks.push_back(std::move(sink));
                     },
                     &out),
                 deadline, "listing the outputs");
  return out;
}

PulseOutputs query_pulse_outputs(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  PulseSession session("DelvaNook");
  session.connect(timeout);
  // The timeout covers both steps: if connecting takes 1500 of 2000 ms, the query gets 500.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return session.query_outputs(std::max(left, std::chrono::milliseconds(1)));
}

}  // namespace delvanook::linux_pack
