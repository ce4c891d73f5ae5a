#pragma once

// The inference library we ship carries usage telemetry of its vendor (a session file in
// the temporary directory and events it may send). A local dictation tool sends nothing:
// its documented opt-out is an environment variable read when the library's environment
// is created, so it is set in our own environment before that.

namespace delvanook {

inline constexpr const char* TELEMETRY_OPT_OUT_VARIABLE = "ORT_DISABLE_TELEMETRY";

// Sets TELEMETRY_OPT_OUT_VARIABLE to "1" in the process environment. Call it first thing in
// main, before other threads exist (changing the environment is not thread-safe); calling
// it again is harmless.
void opt_out_of_library_telemetry() noexcept;

}  // namespace delvanook
