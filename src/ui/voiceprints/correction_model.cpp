/*
 * Rebuilds a meeting's speakers from the per-turn embeddings saved in its session directory and
 * lets the user tie each one to a stored voice. Loading clusters the vectors; the constructor then
 * makes one row per cluster with an audio clip and a list of choices. select() records a choice
 * and apply() carries the choices out against the store, returning names keyed by cluster id, the
 * form rewrite_transcript_with_names() takes. The ids and the anonymous labels made from them link
 * all these steps, so their numbering has to stay reproducible.
 */
#include "ui/voiceprints/correction_model.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/turn_embeddings.h"
#include "core/diarization/clustering.h"
#include "core/diarization/voiceprint_store.h"
#include "core/i18n/i18n.h"
#include "core/meeting/meeting_session.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// Ids count from 0 and labels from 1, so id 0 is shown as number 1. An empty translation, the key
// itself coming back or an exception leads to the built-in Russian label.
std::string unknown_label(int id) {
  const std::string n = std::to_string(id + 1);
  try {
    const std::string s = t("speaker_unknown", {{"n", n}});
    if (!s.empty() && s != "speaker_unknown") return s;
  } catch (const std::exception&) {
  }
  return "Спикер " + n;
}

}  // namespace

std::map<int, MeetingCluster> load_meeting_clusters(const fs::path& session_dir) {
  std::map<int, MeetingCluster> out;
  if (!fs::exists(session_dir / TRANSCRIPT_JSONL_NAME)) return out;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(session_dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("seg") && name.ends_with(".embeddings.npz")) files.push_back(e.path());
  }
  // Directory iteration has no defined order. Sorting by path fixes the row order, and with it the
  // ids that renumber_by_first_appearance hands out below.
  std::sort(files.begin(), files.end());
  // The turn counts bound the indices of each archive.
  std::map<int, std::size_t> turn_counts;
  for (const auto& ev : read_segment_events(session_dir)) turn_counts[ev.seg_index] = ev.turns.size();
  std::vector<std::vector<float>> rows;
  std::vector<std::pair<int, int>> keys;
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    int seg = -1;
    try {
      // Takes the digits between "seg" and the first dot: "seg0002.embeddings.npz" gives 2. A name
      // without a leading number there makes stoi throw, and the file is skipped.
      seg = std::stoi(name.substr(3, name.find('.') - 3));
    } catch (const std::exception&) {
      continue;
    }
    const auto count = turn_counts.find(seg);
    const auto data = read_turn_embeddings(
        f, count != turn_counts.end() ? std::optional<std::size_t>(count->second) : std::nullopt);
    if (!data.ok()) {
      get_logger("voiceprints")->warn("correction: skipping {}: {}", f.string(), data.message());
      continue;
    }
    for (std::size_t i = 0; i < data->embeddings.size(); ++i) {
      const auto& e = data->embeddings[i];
      // The first accepted vector sets the dimension; others are dropped, since distances and sums
      // need equal lengths. rows and keys grow together, so index i means the same turn in both.
      if (!rows.empty() && e.size() != rows.front().size()) continue;
      rows.push_back(e);
      keys.emplace_back(seg, static_cast<int>(data->indices[i]));
    }
  }
  if (rows.empty()) return out;
  l2_normalize_rows(rows);
  std::vector<int> labels(rows.size(), 0);
  // A single row needs no clustering and keeps label 0. Otherwise the average-linkage tree is cut
  // at cosine distance 0.6: a smaller value splits speakers more readily, a larger one merges
  // them.
  if (rows.size() >= 2)
    labels = renumber_by_first_appearance(Dendrogram::average_linkage(cosine_distances(rows)).labels_below(0.6));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out[labels[i]].embeddings.push_back(rows[i]);
    out[labels[i]].keys.push_back(keys[i]);
  }
  for (auto& [id, c] : out) {
    // The sum is normalised without dividing by the count, because scaling does not change the
    // direction: (1, 0) and (0, 1) add up to (1, 1) and give about (0.71, 0.71).
    std::vector<std::vector<float>> mean(1, std::vector<float>(rows.front().size(), 0.0f));
    for (const auto& e : c.embeddings)
      for (std::size_t k = 0; k < e.size(); ++k) mean[0][k] += e[k];
    l2_normalize_rows(mean);
    c.centroid = mean[0];
    c.n_samples = static_cast<int>(c.embeddings.size());
    c.label = unknown_label(id);
  }
  return out;
}

std::optional<fs::path> rewrite_transcript_with_names(const fs::path& session_dir,
                                                      const std::map<int, std::string>& new_names) {
  const fs::path path = session_dir / TRANSCRIPT_FINAL_NAME;
  if (!fs::exists(path)) return std::nullopt;
  std::string text = read_file(path);
  for (const auto& [id, name] : new_names) {
    // The label is built in the language active now, so it is found only where the transcript
    // carries that same wording. The colon belongs to the match and is put back after the name.
    const std::string from = unknown_label(id) + ":";
    const std::string to = name + ":";
    std::string out;
    std::size_t pos = 0;
    for (std::size_t at; (at = text.find(from, pos)) != std::string::npos; pos = at + from.size()) {
      // "Спикер 1:" must not match inside "Спикер 11:": the label starts after a space or a line start.
      const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
      out.append(text, pos, at - pos);
      out += starts ? to : from;
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  atomic_write_file(path, text);
  return path;
}

namespace {

constexpr double CLIP_MAX_SEC = 10.0;

// A session's WAV as recorded, or under the session directory when the session was moved.
std::optional<fs::path> session_file(const fs::path& session_dir, const std::string& recorded) {
  std::error_code ec;
  if (recorded.empty()) return std::nullopt;
  // Only the file name of the recorded path is used here, and a file found in the session
  // directory wins over the one at the recorded location.
  const fs::path here = session_dir / fs::path(recorded).filename();
  if (fs::exists(here, ec)) return here;
  if (fs::exists(recorded, ec)) return fs::path(recorded);
  return std::nullopt;
}

}  // namespace

// Members are initialised in the order the class declares them, so session_dir_ must stay declared
// before clusters_, which is loaded from it; the parameter has already been moved from by then.
CorrectionModel::CorrectionModel(std::shared_ptr<VoicePrintStore> store, fs::path session_dir)
    : store_(std::move(store)), session_dir_(std::move(session_dir)), clusters_(load_meeting_clusters(session_dir_)) {
  std::map<int, SegmentEvent> segments;
  if (!clusters_.empty())
    for (auto& ev : read_segment_events(session_dir_)) segments.emplace(ev.seg_index, std::move(ev));
  for (const auto& [id, c] : clusters_) {
    Row row;
    row.global_id = id;
    // The longest turn; embedded turns come from the loopback track when there is one.
    double longest = 0.0;
    for (const auto& [seg, pos] : c.keys) {
      const auto it = segments.find(seg);
      // A key may point to a segment or turn the transcript does not contain; such a turn cannot
      // supply a clip, though its embedding still counts in the cluster.
      if (it == segments.end() || pos < 0 || static_cast<std::size_t>(pos) >= it->second.turns.size()) continue;
      const MeetingTurn& turn = it->second.turns[static_cast<std::size_t>(pos)];
      const double length = turn.end_sec - turn.start_sec;
      // Written as a negation so that a NaN length is rejected too, along with zero and negative
      // ones. On a tie the earlier turn stays.
      if (!(length > longest)) continue;
      const auto wav = session_file(session_dir_, it->second.loop_wav_path.value_or(it->second.wav_path));
      if (!wav) continue;
      // Updated only once the WAV has been found, so a long turn with missing audio does not block
      // a shorter playable one.
      longest = length;
      row.clip_wav = wav;
      // A turn from 12 s to 30 s gives the clip 12 s to 22 s.
      row.clip = {turn.start_sec, turn.start_sec + std::min(length, CLIP_MAX_SEC)};
    }
    row.text = fmt::format("{} ({} фрагм.):", c.label, c.n_samples);
    if (store_) {
      const auto top = store_->top_k_candidates(c.centroid, 3);
      if (top.ok())
        for (const auto& [speaker, sim] : *top)
          row.choices.push_back({Choice::Kind::voice, speaker.id, speaker.name, fmt::format("{}  ({:.2f})", speaker.name, sim)});
    }
    // These two entries are added even without a store or candidates, so choices is never empty.
    // As selected starts at 0, the first candidate is preselected, or "new voice" when there is
    // none.
    row.choices.push_back({Choice::Kind::new_voice, 0, "", "Новый голос…"});
    row.choices.push_back({Choice::Kind::skip, 0, "", "Пропустить"});
    rows_.push_back(std::move(row));
  }
}

std::optional<PlayProblem> CorrectionModel::play(SamplePlayer& player, std::size_t row) const {
  // Runs before the checks, so earlier playback ends even when this row has nothing to play.
  player.stop();
  if (row >= rows_.size()) return std::nullopt;
  const Row& r = rows_[row];
  if (!r.clip_wav) return PlayProblem{"Нет аудио", "Для этого спикера в сессии не найдено записи.", false};
  if (const Status s = player.play_file(*r.clip_wav, r.clip); !s.ok()) return PlayProblem{"Ошибка воспроизведения", s.message()};
  return std::nullopt;
}

std::string CorrectionModel::session_line() const { return "Сессия: " + session_dir_.filename().string(); }

// Out-of-range values are ignored, which keeps selected a valid index; apply() relies on that and
// does not check it.
void CorrectionModel::select(std::size_t row, int choice) {
  if (row < rows_.size() && choice >= 0 && choice < static_cast<int>(rows_[row].choices.size()))
    rows_[row].selected = choice;
}

// Works row by row without rollback: the first store error ends the run, and what was stored
// before it remains. Skipped rows get no entry in names, so their labels stay anonymous.
CorrectionModel::ApplyResult CorrectionModel::apply(
    const std::function<std::optional<std::string>(const Row&)>& ask_new_name) {
  ApplyResult result;
  for (const Row& row : rows_) {
    const Choice& choice = row.choices[static_cast<std::size_t>(row.selected)];
    const MeetingCluster& cluster = clusters_.at(row.global_id);
    if (choice.kind == Choice::Kind::skip) continue;
    if (choice.kind == Choice::Kind::voice) {
      // Each embedding of the cluster becomes a sample of its own. The name is recorded only after
      // the last one succeeds, so a row that fails halfway is absent from names even though some
      // samples were added.
      for (const auto& e : cluster.embeddings) {
        const auto r = store_->add_sample(choice.speaker_id, e, std::nullopt, 0.0, "correction");
        if (!r.ok()) {
          result.ok = false;
          result.error_title = "Ошибка";
          result.error_text = fmt::format("Не удалось обновить {}: {}", choice.name, r.message());
          return result;
        }
      }
      result.names[row.global_id] = choice.name;
      continue;
    }
    const auto answer = ask_new_name ? ask_new_name(row) : std::nullopt;
    if (!answer || text::trim(*answer).empty()) continue;
    const auto sp = store_->enroll(*answer, cluster.embeddings);
    if (!sp.ok()) {
      result.ok = false;
      result.error_title = "Ошибка";
      result.error_text = sp.message();
      return result;
    }
    // Uses the name the store returned rather than the raw answer.
    result.names[row.global_id] = sp->name;
  }
  return result;
}

}  // namespace delvanook
