/*
 * Maps each TranscriptionError to a stable code and a user-facing message, and builds failed
 * results from them. The short failure() looks up the table message and hands it to the long one,
 * so both fill the record in one place and leave text and scores at their defaults.
 */
#include "core/asr/recognizer.h"

namespace delvanook {

std::string_view transcription_error_code(TranscriptionError error) {
  switch (error) {
    case TranscriptionError::MODEL_LOAD_FAILED: return "model_load";
    case TranscriptionError::GPU_MEMORY_ERROR: return "gpu_memory";
    case TranscriptionError::EMPTY_RESULT: return "empty";
    case TranscriptionError::TRANSCRIPTION_FAILED: return "failed";
  }
  // Reached only by a value outside the enumerators, which is then reported as a general failure.
  return "failed";
}

std::string_view transcription_error_message(TranscriptionError error) {
  switch (error) {
    case TranscriptionError::MODEL_LOAD_FAILED: return "Failed to load speech model. Please restart the app.";
    case TranscriptionError::GPU_MEMORY_ERROR: return "Not enough GPU memory. Switching to CPU mode.";
    case TranscriptionError::EMPTY_RESULT: return "No speech detected. Please try again.";
    case TranscriptionError::TRANSCRIPTION_FAILED: return "Transcription failed. Please try again.";
  }
  return "Transcription failed. Please try again.";
}

TranscriptionResult TranscriptionResult::failure(TranscriptionError error) {
  return failure(error, std::string(transcription_error_message(error)));
}

TranscriptionResult TranscriptionResult::failure(TranscriptionError error, std::string message) {
  TranscriptionResult r;
  r.success = false;
  r.error = error;
  r.error_message = std::move(message);
  return r;
}

}  // namespace delvanook
