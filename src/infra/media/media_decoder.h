#pragma once

#include <filesystem>
#include <functional>
#include <vector>

// Any audio or video file to 16 kHz mono float samples: integer PCM WAV files are read directly,
// everything else through the FFmpeg libraries.

namespace delvanook {

// Sample rate of the decoded audio, Hz.
inline constexpr int DECODED_SAMPLE_RATE = 16000;

// Called while decoding with the fraction of the file read so far (0..1, rising).
using DecodeProgress = std::function<void(double fraction)>;

// Decodes the first audio stream of `path` with the FFmpeg libraries: mono 32-bit float at
// 16 kHz. The path is opened as a plain local file (never as a URL or a protocol such as
// "concat:"), and playlist formats that name other files are refused. Throws StatusError:
// not_found for a missing file, invalid_argument for a file that is not media, has no audio
// stream ("No audio stream in {path}") or gives no samples. Thread-safe (independent calls).
std::vector<float> decode_with_ffmpeg(const std::filesystem::path& path, const DecodeProgress& progress = {});

// A ".wav" file (any letter case) is first read as integer PCM (8, 16 or 32 bits; channels
// averaged, other rates resampled); a WAV in another sample format goes to FFmpeg, while a WAV
// whose header is impossible (no channels, rate 0, bad block align, data past the end of the
// file) is refused with its reason. Every other file goes to FFmpeg. Throws StatusError as
// decode_with_ffmpeg does. Thread-safe.
std::vector<float> decode_audio_file(const std::filesystem::path& path, const DecodeProgress& progress = {});

}  // namespace delvanook
