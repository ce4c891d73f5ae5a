/*
 * Turns a media file into a transcript with speakers, driven by the callbacks held in fn_. Audio
 * is decoded, split into speaker turns, and each turn is transcribed, measured for pitch and given
 * a voice embedding. The list of embeddings then drives the later steps: one corrects speaker ids,
 * the next looks up names for the corrected speakers, and the last writes the session files. Each
 * embedding carries the index of its turn, so the turn list must keep its order once filled. A
 * file that cannot be found or decoded ends the run with an error status, while failures in the
 * later callbacks cost only their own part of the result.
 */
#include "core/files/file_transcriber.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <kissfft/kiss_fftr.h>

#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/turn_embeddings.h"
#include "common/wav_file.h"
#include "core/diarization/voiceprint_store.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("file_transcriber"); }

// L2-normalised copy; a vector of norm at most 1e-12 is left as it is.
std::vector<float> normalized(const std::vector<float>& v) {
  double sum = 0.0;
  for (const float x : v) sum += static_cast<double>(x) * x;
  const double norm = std::sqrt(sum);
  if (norm <= 1e-12) return v;
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] / norm);
  return out;
}

// The normalised mean of a group of (already normalised) vectors; one vector stands for itself.
std::vector<float> centroid(const std::vector<const std::vector<float>*>& group) {
  // The group must not be empty, because its first vector is read unconditionally. Callers take
  // speaker ids from the same embeddings they group, so each id has at least one.
  if (group.size() == 1) return *group.front();
  std::vector<double> sum(group.front()->size(), 0.0);
  for (const auto* v : group)
    for (std::size_t i = 0; i < sum.size() && i < v->size(); ++i) sum[i] += (*v)[i];
  std::vector<float> mean(sum.size());
  for (std::size_t i = 0; i < sum.size(); ++i) mean[i] = static_cast<float>(sum[i] / static_cast<double>(group.size()));
  return normalized(mean);
}

// Equals the cosine similarity when both vectors have unit length, which is why callers normalise
// first.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

// Root mean square with a small floor under the root. Pure silence gives about 0.00003 rather than
// 0, still below the 0.0001 cutoff in estimate_f0_median.
double level(std::span<const float> x) {
  double sum = 0.0;
  for (const float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(1, x.size())) + 1e-9);
}

// Lets unique_ptr release the FFT plans with the library's own function on each exit path,
// including exceptions.
struct FftrFree {
  void operator()(kiss_fftr_cfg c) const { kiss_fftr_free(c); }
};

}  // namespace

nlohmann::ordered_json FileTranscriptionResult::metadata() const {
  nlohmann::ordered_json m;
  m["source_path"] = source_path;
  m["duration_sec"] = duration_sec;
  m["processing_sec"] = processing_sec;
  // Created up front so that a result without names still carries an empty object; the ids become
  // strings because JSON keys must be.
  m["speaker_names"] = nlohmann::ordered_json::object();
  for (const auto& [id, name] : speaker_names) m["speaker_names"][std::to_string(id)] = name;
  return m;
}

// Finds the strongest autocorrelation lag of each sufficiently loud frame and returns the median
// of the resulting pitches in Hz. The result is 0 when the input is too short, too quiet, or
// yields fewer than three pitched frames.
double estimate_f0_median(std::span<const float> samples, int sample_rate) {
  const double f_min = 70.0, f_max = 400.0;
  const auto window = static_cast<std::size_t>(0.04 * sample_rate);
  const auto hop = static_cast<std::size_t>(0.02 * sample_rate);
  const std::size_t n = samples.size();
  if (window == 0 || hop == 0 || n < 2 * window) return 0.0;
  // The highest pitch gives the shortest lag. At 16000 Hz the window is 640 samples, the hop 320,
  // and the lags run from 40 (400 Hz) to 228 (about 70 Hz).
  const std::size_t lag_min = std::max<std::size_t>(1, static_cast<std::size_t>(sample_rate / f_max));
  const std::size_t lag_max = static_cast<std::size_t>(sample_rate / f_min);
  if (level(samples) < 1e-4) return 0.0;
  // Frames below a fifth of the overall level are skipped as pauses, with a fixed minimum for
  // quiet recordings.
  const double threshold = std::max(0.001, 0.2 * level(samples));
  std::size_t pow2 = 1;
  while (pow2 < window) pow2 <<= 1;
  // Twice the window or more, so the zero padding keeps the circular correlation from wrapping
  // around. A 640-sample window gives pow2 1024 and nfft 2048.
  const std::size_t nfft = 2 * pow2;
  std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FftrFree> forward(
      kiss_fftr_alloc(static_cast<int>(nfft), 0, nullptr, nullptr));
  std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FftrFree> inverse(
      kiss_fftr_alloc(static_cast<int>(nfft), 1, nullptr, nullptr));
  std::vector<float> frame(nfft), acf(nfft);
  std::vector<kiss_fft_cpx> spectrum(nfft / 2 + 1);
  std::vector<double> pitches;
  for (std::size_t start = 0; start + window < n; start += hop) {
    const auto piece = samples.subspan(start, window);
    if (level(piece) < threshold) continue;
    // A constant offset would correlate at every lag and hide the periodic part, so the mean is
    // removed.
    double mean = 0.0;
    for (const float v : piece) mean += v;
    mean /= static_cast<double>(window);
    std::fill(frame.begin(), frame.end(), 0.0f);
    for (std::size_t i = 0; i < window; ++i) frame[i] = static_cast<float>(piece[i] - mean);
    kiss_fftr(forward.get(), frame.data(), spectrum.data());
    // The inverse transform of the power spectrum is the autocorrelation. The library's missing
    // scale factor does not matter, since each lag is divided by lag 0 below.
    for (auto& c : spectrum) {
      c.r = c.r * c.r + c.i * c.i;
      c.i = 0.0f;
    }
    kiss_fftri(inverse.get(), spectrum.data(), acf.data());
    // Written as a negation so that NaN is rejected along with zero and negative energy.
    if (!(acf[0] > 0.0f)) continue;
    std::size_t best_lag = lag_min;
    double best = -1e300;
    for (std::size_t lag = lag_min; lag <= lag_max && lag < window; ++lag) {
      const double r = acf[lag] / acf[0];
      // The strict comparison keeps the shortest lag, and so the highest pitch, on a tie.
      if (r > best) {
        best = r;
        best_lag = lag;
      }
    }
    // Drops frames without a clear period, and also the case where no lag was in range and best
    // kept its start value.
    if (best < 0.3) continue;
    pitches.push_back(static_cast<double>(sample_rate) / static_cast<double>(best_lag));
  }
  if (pitches.size() < 3) return 0.0;
  std::sort(pitches.begin(), pitches.end());
  const std::size_t mid = pitches.size() / 2;
  return pitches.size() % 2 ? pitches[mid] : (pitches[mid - 1] + pitches[mid]) / 2.0;
}

// Stretches turns over the silence around them. For a 10 s file, turns 1–3 and 5–9 become 0–5 and
// 5–10, provided the 2 s gap exceeds GAP_CLOSE_SEC. Smaller gaps and overlaps stay as they are.
std::vector<DiarizedSegment> close_turn_gaps(std::vector<DiarizedSegment> turns, double duration_sec) {
  if (turns.empty()) return turns;
  std::stable_sort(turns.begin(), turns.end(),
                   [](const DiarizedSegment& a, const DiarizedSegment& b) { return a.start_sec < b.start_sec; });
  turns.front().start_sec = 0.0;
  for (std::size_t i = 0; i + 1 < turns.size(); ++i)
    if (turns[i + 1].start_sec - turns[i].end_sec > GAP_CLOSE_SEC) turns[i].end_sec = turns[i + 1].start_sec;
  if (turns.back().end_sec < duration_sec) turns.back().end_sec = duration_sec;
  return turns;
}

FileTranscriber::FileTranscriber(FileTranscriberFunctions functions) : fn_(std::move(functions)) {}

// Puts PAD_SAMPLES of silence before the audio. An exception yields empty text, so the caller's
// turn keeps its place and times.
std::string FileTranscriber::transcribe_padded(std::span<const float> audio) const {
  if (!fn_.transcribe) return "";
  std::vector<float> padded(PAD_SAMPLES, 0.0f);
  padded.insert(padded.end(), audio.begin(), audio.end());
  try {
    return std::string(text::trim(fn_.transcribe(padded)));
  } catch (const std::exception& e) {
    log()->warn("file_transcriber: transcribe call failed: {}", e.what());
    return "";
  }
}

Result<FileTranscriptionResult> FileTranscriber::transcribe_file(const fs::path& path, const FileProgressFn& progress,
                                                                 const std::optional<fs::path>& session_dir) {
  const auto started = std::chrono::steady_clock::now();
  // Exceptions from the progress callback stop here, so a failing listener cannot abort the
  // transcription.
  const auto report = [&](const char* stage, double fraction) {
    if (!progress) return;
    try {
      progress(stage, fraction);
    } catch (const std::exception& e) {
      log()->debug("file_transcriber: progress callback failed: {}", e.what());
    }
  };
  FileTranscriptionResult result;
  result.source_path = path.string();

  report("loading", 0.0);
  std::vector<float> audio;
  try {
    // The error code overload does not throw, so a path whose status cannot be read is also
    // reported as not found.
    std::error_code ec;
    if (!fs::exists(path, ec)) return Status::error(ErrorKind::not_found, "No such file: " + path.string());
    if (!fn_.decode) return Status::error(ErrorKind::unavailable, "no media decoder in this build");
    audio = fn_.decode(path, [&](double f) { report("loading", std::clamp(f, 0.0, 1.0)); });
  } catch (const std::exception& e) {
    return status_from_exception(e);
  }
  if (audio.empty()) return Status::error(ErrorKind::invalid_argument, "No audio decoded from " + path.string());
  report("loading", 1.0);
  const double duration = static_cast<double>(audio.size()) / FILE_SAMPLE_RATE;
  result.duration_sec = duration;
  log()->info("file_transcriber: loaded {} ({:.1f}s, {} samples)", path.string(), duration, audio.size());

  report("diarising", 0.0);
  std::vector<DiarizedSegment> segments;
  // A missing diarizer and a failing one both leave segments empty, which selects the single-turn
  // path below.
  if (fn_.diarize_full_audio) {
    try {
      segments = fn_.diarize_full_audio(audio);
    } catch (const std::exception& e) {
      log()->warn("file_transcriber: diarisation failed ({}); falling back to single-speaker", e.what());
      segments.clear();
    }
  }
  report("diarising", 1.0);

  // Moves the result out, so it may only be called as the last step.
  const auto finish = [&]() -> Result<FileTranscriptionResult> {
    result.processing_sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return std::move(result);
  };

  // One turn covers the whole file. This path returns before the embedding steps, so it sets no
  // speaker names and writes nothing to session_dir.
  if (segments.empty()) {
    report("transcribing", 0.0);
    TranscriptTurn turn;
    turn.start_sec = 0.0;
    turn.end_sec = duration;
    turn.speaker_id = 0;
    turn.text = transcribe_padded(audio);
    // The label is dropped only when there is no diarizer; if one ran and failed or found nothing,
    // the label stays.
    turn.omit_speaker_label = !fn_.diarize_full_audio;
    result.turns.push_back(std::move(turn));
    report("transcribing", 1.0);
    return finish();
  }

  // The speaker vector of a turn comes from the stretch the diarizer gave it: the silence that
  // closing a gap adds belongs to no voice and pulls different speakers' vectors together.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const DiarizedSegment& a, const DiarizedSegment& b) { return a.start_sec < b.start_sec; });
  // Kept in step with segments by index. Both are already in start order, so the stable sort
  // inside close_turn_gaps leaves the positions unchanged.
  const std::vector<DiarizedSegment> spoken = segments;
  segments = close_turn_gaps(std::move(segments), duration);
  std::vector<Embedded> embedded;
  const std::size_t n = segments.size();
  for (std::size_t i = 0; i < n; ++i) {
    report("transcribing", static_cast<double>(i) / static_cast<double>(n));
    const auto& seg = segments[i];
    // Clamped before the cast, because converting a negative double to an unsigned type is
    // undefined.
    const auto from = static_cast<std::size_t>(std::max(0.0, seg.start_sec * FILE_SAMPLE_RATE));
    const auto to = std::min(audio.size(), static_cast<std::size_t>(std::max(0.0, seg.end_sec * FILE_SAMPLE_RATE)));
    // Short segments produce no turn at all, so from here on a segment's index can differ from its
    // turn's index.
    if (to <= from || to - from < MIN_TURN_SAMPLES) continue;
    const std::span<const float> piece(audio.data() + from, to - from);
    TranscriptTurn turn;
    turn.start_sec = seg.start_sec;
    turn.end_sec = seg.end_sec;
    turn.speaker_id = seg.speaker_id;
    turn.text = transcribe_padded(piece);
    try {
      turn.f0_hz = estimate_f0_median(piece);
    } catch (const std::exception&) {
      turn.f0_hz = 0.0;
    }
    result.turns.push_back(std::move(turn));
    if (fn_.extract_embedding) {
      try {
        // Narrows the widened piece back to the diarizer's stretch. A turn widened from 1–3 s to
        // 0–5 s is transcribed over 0–5 but embedded from 1–3, unless that stretch is under
        // MIN_TURN_SAMPLES, when the whole piece is used.
        const auto voice_from = std::max(from, static_cast<std::size_t>(std::max(0.0, spoken[i].start_sec * FILE_SAMPLE_RATE)));
        const auto voice_to = std::min(to, static_cast<std::size_t>(std::max(0.0, spoken[i].end_sec * FILE_SAMPLE_RATE)));
        const std::span<const float> voice = voice_to > voice_from && voice_to - voice_from >= MIN_TURN_SAMPLES
                                                 ? std::span<const float>(audio.data() + voice_from, voice_to - voice_from)
                                                 : piece;
        // The index comes from the turn just pushed, not from i, since skipped segments would
        // shift it.
        if (auto embedding = fn_.extract_embedding(voice); embedding && !embedding->empty())
          embedded.push_back({static_cast<int>(result.turns.size()) - 1, seg.speaker_id, std::move(*embedding)});
      } catch (const std::exception& e) {
        log()->debug("file_transcriber: embedding failed: {}", e.what());
      }
    }
  }
  report("transcribing", 1.0);

  // The order matters: naming rebuilds the speaker centroids from the ids corrected here, and the
  // session files record those names.
  second_pass(embedded, result.turns);
  name_speakers(embedded, result);
  if (session_dir && !embedded.empty()) dump_session_artifacts(*session_dir, audio, embedded, result);
  return finish();
}

// Moves a turn to another speaker when its embedding clearly fits that speaker's centroid better.
// Centroids are computed once from the original ids, so the outcome does not depend on the order
// in which turns are visited.
void FileTranscriber::second_pass(std::vector<Embedded>& embedded, std::vector<TranscriptTurn>& turns) const {
  std::set<int> speakers;
  for (const auto& e : embedded) speakers.insert(e.speaker_id);
  // Also guarantees that scores[1] exists in the loop below.
  if (speakers.size() < 2) return;
  std::vector<std::vector<float>> unit;
  for (const auto& e : embedded) unit.push_back(normalized(e.embedding));
  std::map<int, std::vector<float>> centroids;
  for (const int id : speakers) {
    std::vector<const std::vector<float>*> group;
    for (std::size_t k = 0; k < embedded.size(); ++k)
      if (embedded[k].speaker_id == id) group.push_back(&unit[k]);
    centroids[id] = centroid(group);
  }
  int moved = 0;
  for (std::size_t k = 0; k < embedded.size(); ++k) {
    std::vector<std::pair<int, double>> scores;
    for (const auto& [id, c] : centroids) scores.emplace_back(id, dot(unit[k], c));
    std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const auto [best_id, best] = scores[0];
    // The lead is measured against the runner-up, not the current speaker. With 0.40 for its own
    // speaker and 0.62 and 0.60 for two others, the lead is 0.02, not 0.22.
    if (best_id != embedded[k].speaker_id && best - scores[1].second >= PASS2_MARGIN) {
      embedded[k].speaker_id = best_id;
      // Both copies of the id must change together, because naming works on the embeddings' ids
      // and then matches them to the turns' ids.
      turns[static_cast<std::size_t>(embedded[k].turn_index)].speaker_id = best_id;
      ++moved;
    }
  }
  if (moved > 0)
    log()->info("file_transcriber: pass-2 refinement reassigned {}/{} turns", moved, embedded.size());
}

void FileTranscriber::name_speakers(const std::vector<Embedded>& embedded, FileTranscriptionResult& result) const {
  if (embedded.empty() || !fn_.voiceprint_store) return;
  std::vector<std::vector<float>> unit;
  for (const auto& e : embedded) unit.push_back(normalized(e.embedding));
  std::set<int> speakers;
  for (const auto& e : embedded) speakers.insert(e.speaker_id);
  // Position i here and in centroids means the same speaker; cluster_idx in the answer is
  // translated back through this list.
  std::vector<int> ids(speakers.begin(), speakers.end());
  std::vector<std::vector<float>> centroids;
  for (const int id : ids) {
    std::vector<const std::vector<float>*> group;
    for (std::size_t k = 0; k < embedded.size(); ++k)
      if (embedded[k].speaker_id == id) group.push_back(&unit[k]);
    // The mean even for a single embedding: the same as the embedding itself once normalised.
    centroids.push_back(centroid(group));
  }
  // Holds an error until the lookup returns, so one check below handles both a returned and a
  // thrown failure.
  Result<std::vector<IdentifyResult>> identified = Status::error(ErrorKind::failed, "not run");
  try {
    // The fixed threshold replaces the one stored with each enrolled speaker.
    identified = fn_.voiceprint_store->identify_clusters(centroids, NAMING_THRESHOLD);
  } catch (const std::exception& e) {
    identified = status_from_exception(e);
  }
  if (!identified.ok()) {
    log()->warn("file_transcriber: voiceprint identify failed: {}", identified.message());
    return;
  }
  for (const auto& r : *identified)
    if (r.name && r.cluster_idx >= 0 && static_cast<std::size_t>(r.cluster_idx) < ids.size())
      result.speaker_names[ids[static_cast<std::size_t>(r.cluster_idx)]] = *r.name;
  // Applied by speaker id, so turns that gave no embedding are named too.
  for (auto& turn : result.turns)
    if (const auto it = result.speaker_names.find(turn.speaker_id); it != result.speaker_names.end())
      turn.speaker_name = it->second;
}

// Writes clips, transcript, embeddings and the list of unnamed speakers. One try block spans it
// all: a failure is logged, later files are not written, earlier ones remain, and the
// transcription still succeeds.
void FileTranscriber::dump_session_artifacts(const fs::path& dir, const std::vector<float>& audio,
                                             const std::vector<Embedded>& embedded,
                                             FileTranscriptionResult& result) const {
  try {
    fs::create_directories(dir);
    int samples_written = 0;
    if (!audio.empty()) {
      const fs::path samples_dir = dir / "samples";
      for (const auto& e : embedded) {
        const auto& turn = result.turns[static_cast<std::size_t>(e.turn_index)];
        // A turn without an end counts as having no length and gets no clip.
        const double end = turn.end_sec.value_or(turn.start_sec);
        if (end <= turn.start_sec || end - turn.start_sec < 0.2) continue;
        const auto from = static_cast<std::size_t>(std::max(0.0, turn.start_sec * FILE_SAMPLE_RATE));
        const auto to = std::min(audio.size(), static_cast<std::size_t>(end * FILE_SAMPLE_RATE));
        if (to <= from) continue;
        // Created inside the loop so that the folder appears only when there is a clip to write.
        fs::create_directories(samples_dir);
        const fs::path wav = samples_dir / fmt::format("turn-{:04d}.wav", e.turn_index);
        write_wav(wav, std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(from),
                                          audio.begin() + static_cast<std::ptrdiff_t>(to)),
                  FILE_SAMPLE_RATE);
        // Recorded after the write has returned, so an entry is not added for a clip whose write
        // threw.
        result.turn_samples[e.turn_index] = {wav.string(), turn.text};
        ++samples_written;
      }
    }
    std::string jsonl;
    // Covers turns without an embedding as well, so a line's position equals the turn index used
    // in the archive and the clip names.
    for (const auto& turn : result.turns) {
      nlohmann::ordered_json line;
      line["start_sec"] = turn.start_sec;
      line["end_sec"] = turn.end_sec.value_or(turn.start_sec);
      line["speaker_id"] = turn.speaker_id;
      line["speaker_name"] = turn.speaker_name ? nlohmann::ordered_json(*turn.speaker_name) : nlohmann::ordered_json();
      line["text"] = turn.text;
      jsonl += dump_json(line, JsonStyle{.indent = std::nullopt}) + "\n";
    }
    atomic_write_file(dir / "transcript.jsonl", jsonl);
    TurnEmbeddings archive;
    for (const auto& e : embedded) {
      archive.indices.push_back(e.turn_index);
      // Stored as extracted, not normalised.
      archive.embeddings.push_back(e.embedding);
    }
    write_turn_embeddings(dir / "seg000.embeddings.npz", archive, /*wide_indices=*/true);
    nlohmann::ordered_json candidates;
    candidates["candidates"] = nlohmann::ordered_json::array();
    std::set<int> listed;
    for (const auto& e : embedded) {
      // The name test comes first, so named speakers never enter listed and its size is the number
      // of unknown speakers. A failed insert means the speaker is already in the list.
      if (result.speaker_names.count(e.speaker_id) || !listed.insert(e.speaker_id).second) continue;
      nlohmann::ordered_json c;
      c["speaker_id"] = e.speaker_id;
      candidates["candidates"].push_back(c);
    }
    atomic_write_file(dir / "enrollment_candidates.json", dump_json(candidates));
    log()->info("file_transcriber: dumped session artifacts to {} ({} turns, {} embeddings, {} unknown speakers, {} samples)",
                dir.string(), result.turns.size(), embedded.size(), listed.size(), samples_written);
  } catch (const std::exception& e) {
    log()->warn("file_transcriber: dump_session_artifacts failed: {}", e.what());
  }
}

}  // namespace delvanook
