/*
 * Turns decoder logits into token sequences by greedy search, sampling or beam search, and ranks
 * the languages of a recording. Generation first feeds the prompt up to its start token into a
 * decoder state, then repeats one cycle: decode a step, apply repetition penalties, mask forbidden
 * tokens, normalise to log probabilities and choose. Tokens forced by the prompt go through the
 * same loop but add nothing to the score. Each row's token history must stay in step with its
 * decoder state, because the masks and penalties read that history.
 */
#include "engine/whisper/decoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include <fmt/format.h>

#include "engine/whisper/vector_math.h"

namespace delvanook {

namespace {

// Finite on purpose of the arithmetic below: subtracting a maximum from it cannot give NaN, as it
// would with minus infinity, and its exponential is zero.
constexpr float DISABLED = std::numeric_limits<float>::lowest();

// Token rules applied to one row of logits. Ids below timestamp_begin are text or control tokens;
// timestamp_begin to timestamp_end, both included, are times in ascending order. The sequence
// passed to apply must hold exactly `step` tokens, so that its last entry is the one just chosen.
struct Processors {
  std::vector<int> suppress;
  std::vector<int> suppress_begin;
  bool timestamps = false;
  int eot = 0;
  int no_timestamps = 0;
  int timestamp_begin = 0;
  int timestamp_end = 0;
  int max_initial_timestamp = 0;
  int sample_begin = 0;  // forced prefix length

  // Masks one row of logits for `step` given the tokens generated so far in
  // this row (prefix included).
  void apply(int step, float* logits, int vocab, const std::vector<int>& seq) const {
    for (const int id : suppress)
      logits[id] = DISABLED;
    // These ids are barred only at the first free position, right after the forced prefix.
    if (step == sample_begin)
      for (const int id : suppress_begin)
        logits[id] = DISABLED;
    if (!timestamps)
      return;
    logits[no_timestamps] = DISABLED;
    bool check_timestamp_mass = false;
    // The first free token must be a timestamp, and not too late a one. With timestamp_begin 100
    // and a maximum initial index of 50, only ids 100 to 150 stay open.
    if (step == sample_begin) {
      for (int i = 0; i < timestamp_begin; ++i)
        logits[i] = DISABLED;
      for (int i = max_initial_timestamp + 1; i <= timestamp_end; ++i)
        logits[i] = DISABLED;
    } else if (step > sample_begin) {
      // The last two tokens decide what may follow. Two timestamps close one segment and open the
      // next, so text or the end must come; one timestamp after text calls for its partner or the
      // end; after text both kinds are open.
      const int last = seq[static_cast<std::size_t>(step - 1)];
      if (last >= timestamp_begin) {
        // With a single free token so far there is no predecessor, and the opening timestamp
        // counts as a full pair, so a second timestamp cannot follow it.
        const int penultimate = step - 1 > sample_begin ? seq[static_cast<std::size_t>(step - 2)] : last;
        if (penultimate >= timestamp_begin) {
          for (int i = timestamp_begin; i <= timestamp_end; ++i)
            logits[i] = DISABLED;
        } else {
          // Only ids below the end token are masked, so the text may still end after a closing
          // timestamp.
          for (int i = 0; i < eot; ++i)
            logits[i] = DISABLED;
          check_timestamp_mass = true;
        }
      } else {
        check_timestamp_mass = true;
      }
      // Timestamps never decrease, and a segment that just closed cannot
      // close again at the same time (that would loop forever).
      const bool last_is_timestamp = last >= timestamp_begin;
      const bool penultimate_is_timestamp =
          step - 1 > sample_begin ? seq[static_cast<std::size_t>(step - 2)] >= timestamp_begin : true;
      // Only the most recent timestamp matters, since earlier ones are not larger. If it is 120
      // and has just closed a segment, the limit is 120 and the next segment may open at that same
      // time; once text follows, the limit is 121 and 120 is barred too.
      for (int t = step - 1; t >= sample_begin; --t) {
        const int token = seq[static_cast<std::size_t>(t)];
        if (token >= timestamp_begin) {
          const int limit = last_is_timestamp && !penultimate_is_timestamp ? token : token + 1;
          for (int i = timestamp_begin; i < limit; ++i)
            logits[i] = DISABLED;
          break;
        }
      }
    }
    if (check_timestamp_mass) {
      // When the timestamps together are likelier than any text token, a
      // timestamp must come next.
      std::vector<float> lp(logits, logits + vocab);
      log_softmax(lp.data(), vocab);
      const float max_text = *std::max_element(lp.begin(), lp.begin() + timestamp_begin);
      // Sums the timestamp probabilities in log space, shifted by their maximum so that small
      // values do not all underflow to zero. Three timestamps at 0.2 each total 0.6 and beat a
      // text token at 0.4, although each alone is less likely.
      float m = -std::numeric_limits<float>::infinity();
      for (int i = timestamp_begin; i <= timestamp_end; ++i)
        m = std::max(m, lp[static_cast<std::size_t>(i)]);
      float sum = 0.0f;
      for (int i = timestamp_begin; i <= timestamp_end; ++i)
        sum += std::exp(lp[static_cast<std::size_t>(i)] - m);
      const float timestamp_lp = m + std::log(sum);
      if (timestamp_lp > max_text)
        for (int i = 0; i < timestamp_begin; ++i)
          logits[i] = DISABLED;
    }
  }
};

// Shifting by the maximum keeps every exponent at or below zero, so nothing overflows. Callers
// need the raw logits here, before penalties and masks change the distribution.
float softmax_prob(const float* logits, int n, int id) {
  const float m = vector_math::max_value(logits, n);
  const float sum = vector_math::exp_shifted_sum(logits, n, m, nullptr);
  return std::exp(logits[id] - m) / sum;
}

float finalize_score(float score, std::size_t length, float length_penalty) {
  // An immediate <|endoftext|> has no tokens to average over; keep the raw sum.
  if (length == 0)
    return score;
  // A sum of -6 over 4 tokens gives -1.5 with penalty 1 and stays -6 with penalty 0. The length
  // leaves out the end token, although its log probability is in the sum.
  return score / std::pow(static_cast<float>(length), length_penalty);
}

struct Candidate {
  float score;
  int beam;
  int id;
};

}  // namespace

void apply_penalties(float* logits, int vocab, const std::vector<int>& seq, const SearchOptions& options) {
  if (options.repetition_penalty != 1.0f) {
    // Each distinct id is penalised once, however often it occurred.
    std::vector<char> seen(static_cast<std::size_t>(vocab), 0);
    for (const int id : seq)
      if (id >= 0 && id < vocab && !seen[static_cast<std::size_t>(id)]) {
        seen[static_cast<std::size_t>(id)] = 1;
        float& v = logits[id];
        // Scaling a disabled value by a factor above 1 would overflow to minus infinity and it
        // would no longer compare equal to DISABLED.
        if (v == DISABLED)
          continue;
        // The sign decides the operation so that a penalty above 1 always lowers the logit: with
        // 1.25, 2 becomes 1.6 and -2 becomes -2.5.
        v = v < 0.0f ? v * options.repetition_penalty : v / options.repetition_penalty;
      }
  }
  const int n = options.no_repeat_ngram_size;
  if (n > 0 && static_cast<int>(seq.size()) >= n - 1) {
    if (n == 1) {
      for (const int id : seq)
        if (id >= 0 && id < vocab)
          logits[id] = DISABLED;
      return;
    }
    // Looks for earlier copies of the last n-1 tokens and bans what followed them. For n = 3 and 5
    // 6 7 5 6, the tail is 5 6, it matches at position 0, and 7 is banned. The loop bound keeps
    // the tail from matching itself.
    const std::size_t tail = seq.size() - static_cast<std::size_t>(n - 1);
    for (std::size_t i = 0; i + static_cast<std::size_t>(n - 1) < seq.size(); ++i) {
      if (std::equal(seq.begin() + static_cast<std::ptrdiff_t>(i), seq.begin() + static_cast<std::ptrdiff_t>(i + n - 1),
                     seq.begin() + static_cast<std::ptrdiff_t>(tail))) {
        const int banned = seq[i + static_cast<std::size_t>(n - 1)];
        if (banned >= 0 && banned < vocab)
          logits[banned] = DISABLED;
      }
    }
  }
}

// Keeps a short list sorted from best to worst while scanning once, which is cheap for a small
// `take`. Fewer than `take` indices come back when n is smaller. For values 1, 3, 3 and take 2 the
// result is 1, 2.
void top_indices(const float* x, int n, int take, std::vector<int>& out) {
  out.clear();
  if (take <= 0)
    return;
  out.reserve(static_cast<std::size_t>(take));
  for (int i = 0; i < n; ++i) {
    const float v = x[i];
    // Later indices lose ties, so an equal value never displaces a kept one.
    if (static_cast<int>(out.size()) == take && !(v > x[out.back()]))
      continue;
    if (static_cast<int>(out.size()) == take)
      out.pop_back();
    auto pos = out.end();
    while (pos != out.begin() && v > x[*(pos - 1)])
      --pos;
    out.insert(pos, i);
  }
}

// Works in place. Subtracting the maximum before exponentiating avoids overflow, and adding it
// back in the logarithm restores the true normaliser.
void log_softmax(float* x, int n) {
  const float m = vector_math::max_value(x, n);
  const float sum = vector_math::exp_shifted_sum(x, n, m, nullptr);
  const float lse = m + std::log(sum);
  for (int i = 0; i < n; ++i)
    x[i] -= lse;
}

GenerationResult generate(const WhisperNetwork& model, std::shared_ptr<const CrossAttentionCache> cross,
                          const std::vector<int>& prompt, const SearchOptions& options) {
  const auto& tok = model.tokenizer();
  const int vocab = model.vocab_size();
  if (options.beam_size < 1 || options.patience <= 0.0f || options.num_hypotheses < 1 || options.max_length < 1)
    throw WhisperError("beam_size, patience, num_hypotheses and max_length must be positive");
  for (const int id : prompt)
    if (id < 0 || id >= vocab)
      throw WhisperError(fmt::format("prompt token {} is outside the vocabulary", id));
  const auto sot_it = std::find(prompt.begin(), prompt.end(), tok.sot());
  if (sot_it == prompt.end())
    throw WhisperError("<|startoftranscript|> token was not found in the prompt");
  const int sot_index = static_cast<int>(sot_it - prompt.begin());
  const int no_timestamps = tok.no_timestamps().value_or(-1);
  int prompt_length = sot_index;
  // Start-sequence tokens are recognised by id, from the start token up to the no-timestamps
  // token. A prompt of two context tokens, three such tokens and two text tokens gives sot_index
  // 2, prompt_length 5, start_index 4 and a prefix of 2.
  while (prompt_length < static_cast<int>(prompt.size()) && prompt[static_cast<std::size_t>(prompt_length)] >= tok.sot() &&
         prompt[static_cast<std::size_t>(prompt_length)] <= no_timestamps)
    ++prompt_length;
  // Tokens before the start token are fed as context; tokens after it are a forced prefix.
  const int start_index = prompt_length - 1;
  const int start_token = prompt[static_cast<std::size_t>(start_index)];
  const std::vector<int> prefix(prompt.begin() + prompt_length, prompt.end());
  const int P = static_cast<int>(prefix.size());
  if (start_index + 1 + P > model.max_decoder_positions())
    throw WhisperError("the prompt is longer than the decoder can hold");

  GenerationResult result;
  // Holds everything before start_index. The start token itself is left out because it is the
  // input of step 0 in the loops below.
  DecoderState context(cross, 1);
  std::vector<float> logits;
  for (int i = 0; i < start_index; ++i) {
    // The no-speech probability is read from the output at the start-of-transcript token, so other
    // context steps skip their logits. When that token is also the last of the start sequence,
    // step 0 of the search reads it instead.
    const bool want = i == sot_index;
    model.decode_step(context, {prompt[static_cast<std::size_t>(i)]}, want ? &logits : nullptr);
    if (want && tok.no_speech())
      result.no_speech_prob = softmax_prob(logits.data(), vocab, *tok.no_speech());
  }
  const bool sot_is_start = sot_index == start_index;

  const int total_max = options.max_length;
  // New tokens are capped by half of max_length, by what the context leaves of it, and by the free
  // decoder positions. With both limits at 448, start_index 3 and no prefix, the caps are 224, 445
  // and 444, so 224 holds.
  int max_new = std::min(total_max / 2, total_max - start_index);
  max_new = std::min(max_new, model.max_decoder_positions() - start_index - 1 - P);
  if (max_new < 1)
    throw WhisperError("max_length leaves no room for new tokens");
  // Steps 0 to P-1 replay the prefix; free generation runs from P to max_step-1.
  const int max_step = P + max_new;

  Processors proc;
  proc.eot = tok.eot();
  proc.sample_begin = P;
  for (const int id : options.suppress_tokens) {
    // An id of -1 stands for the model's own suppression list; other ids outside the vocabulary
    // are ignored, since they would index past the logits.
    if (id >= 0 && id < vocab)
      proc.suppress.push_back(id);
    else if (id == -1)
      for (const int s : model.config().suppress_ids)
        if (s >= 0)
          proc.suppress.push_back(s);
  }
  if (options.suppress_blank)
    proc.suppress_begin = model.config().suppress_ids_begin;
  if (start_token != no_timestamps && tok.no_timestamps()) {
    proc.timestamps = true;
    proc.no_timestamps = *tok.no_timestamps();
    proc.timestamp_begin = proc.no_timestamps + 1;
    proc.timestamp_end = vocab - 1;
    proc.max_initial_timestamp = proc.timestamp_begin + options.max_initial_timestamp_index;
  }

  const bool sampling = options.sampling_temperature > 0.0f;
  const int beam = sampling ? 1 : options.beam_size;
  if (beam == 1) {
   // One generator serves all draws, so they differ from each other while the same seed repeats
   // the whole set.
   std::mt19937_64 rng(options.seed);
   const int draws = sampling ? std::max(1, options.best_of) : 1;
   std::vector<Hypothesis> drawn;
   for (int draw = 0; draw < draws; ++draw) {
    // Each draw starts from the state after the context, so the context is decoded only once.
    DecoderState state = context;
    Hypothesis hyp;
    std::vector<int> seq;
    float total = 0.0f;
    int input = start_token;
    for (int step = 0; step < max_step; ++step) {
      model.decode_step(state, {input}, &logits);
      if (step == 0 && sot_is_start && tok.no_speech())
        result.no_speech_prob = softmax_prob(logits.data(), vocab, *tok.no_speech());
      // Penalties come before the masks, so the timestamp-against-text comparison sees the
      // penalised logits.
      apply_penalties(logits.data(), vocab, seq, options);
      proc.apply(step, logits.data(), vocab, seq);
      std::vector<float> scaled;
      if (sampling) {
        scaled.assign(logits.begin(), logits.begin() + vocab);
        // Dividing a disabled value by a temperature below 1 would overflow, so it is carried over
        // unchanged.
        for (auto& v : scaled)
          v = v == DISABLED ? DISABLED : v / options.sampling_temperature;
        log_softmax(scaled.data(), vocab);
      }
      // Normalising after the masks spreads the probability over the allowed tokens only. The
      // reported log probability comes from here, without temperature, even when the token is
      // drawn from the scaled copy.
      log_softmax(logits.data(), vocab);
      int best = static_cast<int>(std::max_element(logits.begin(), logits.begin() + vocab) - logits.begin());
      if (sampling) {
        std::vector<double> weights(static_cast<std::size_t>(vocab));
        for (int i = 0; i < vocab; ++i)
          weights[static_cast<std::size_t>(i)] = std::exp(static_cast<double>(scaled[static_cast<std::size_t>(i)]));
        std::discrete_distribution<int> pick(weights.begin(), weights.end());
        best = pick(rng);
      }
      float lp = logits[static_cast<std::size_t>(best)];
      // The forced token replaces the choice and scores 0, so the prefix does not affect the
      // ranking.
      if (step < P) {
        best = prefix[static_cast<std::size_t>(step)];
        lp = 0.0f;
      }
      seq.push_back(best);
      total += lp;
      const bool is_eot = best == tok.eot();
      if (step >= P) {
        // The end token is left out of the ids but its log probability is kept, so that list can
        // be one entry longer.
        if (!is_eot)
          hyp.ids.push_back(best);
        hyp.token_log_probs.push_back(lp);
      }
      if ((is_eot && step >= P) || step + 1 == max_step)
        break;
      input = best;
    }
    hyp.score = finalize_score(total, hyp.ids.size(), options.length_penalty);
    drawn.push_back(std::move(hyp));
   }
    std::stable_sort(drawn.begin(), drawn.end(),
                     [](const Hypothesis& a, const Hypothesis& b) { return a.score > b.score; });
    if (drawn.size() > static_cast<std::size_t>(options.num_hypotheses))
      drawn.resize(static_cast<std::size_t>(options.num_hypotheses));
    result.hypotheses = std::move(drawn);
    return result;
  }

  // Beam search: the first step expands the single start row; later steps keep
  // `beam` live rows, take 2 x beam candidates and move finished ones aside.
  const int num_candidates = 2 * beam;
  // Number of finished hypotheses to collect before stopping: beam 5 with patience 1.5 gives 7.5,
  // rounded to 8.
  const auto max_candidates = static_cast<std::size_t>(std::lround(static_cast<float>(beam) * options.patience));
  DecoderState state = context;
  // These lists are indexed by row and must change together. They begin with one row, because
  // identical starting rows would produce the same candidates several times.
  std::vector<std::vector<int>> seqs(1);
  std::vector<std::vector<float>> lps(1);
  std::vector<float> beam_scores(1, 0.0f);
  std::vector<int> inputs{start_token};
  std::vector<Hypothesis> finished;
  std::vector<float> finished_raw;
  // Without a length penalty the best hypothesis cannot be overtaken once the top beam ends.
  const bool allow_early_exit = options.length_penalty == 0.0f;
  bool top_beam_finished = false;
  std::vector<int> order;
  for (int step = 0; step < max_step; ++step) {
    const int rows = state.rows();
    model.decode_step(state, inputs, &logits);
    if (step == 0 && sot_is_start && tok.no_speech())
      result.no_speech_prob = softmax_prob(logits.data(), vocab, *tok.no_speech());
    std::vector<Candidate> candidates;
    candidates.reserve(static_cast<std::size_t>(rows) * num_candidates);
    for (int r = 0; r < rows; ++r) {
      float* row = logits.data() + static_cast<std::size_t>(r) * vocab;
      apply_penalties(row, vocab, seqs[static_cast<std::size_t>(r)], options);
      proc.apply(step, row, vocab, seqs[static_cast<std::size_t>(r)]);
      log_softmax(row, vocab);
      // Adding the row's running score makes candidates from different rows comparable.
      for (int i = 0; i < vocab; ++i)
        row[i] += beam_scores[static_cast<std::size_t>(r)];
    }
    // Top candidates over all rows (flattened row-major, ties to the lower index).
    top_indices(logits.data(), rows * vocab, std::min<int>(num_candidates, rows * vocab), order);
    const int take = static_cast<int>(order.size());
    for (int c = 0; c < take; ++c) {
      const int flat = order[static_cast<std::size_t>(c)];
      // Recovers row and token from the flat index: with a vocabulary of 1000, 2345 is row 2,
      // token 345.
      candidates.push_back({logits[static_cast<std::size_t>(flat)], flat / vocab, flat % vocab});
    }
    if (step < P) {
      // Forced prefix token on the best row; the others are effectively dead.
      for (int c = 0; c < take; ++c) {
        auto& cand = candidates[static_cast<std::size_t>(c)];
        cand.id = prefix[static_cast<std::size_t>(step)];
        // The other copies of the forced row get a score so low that their continuations lose to
        // those of the first, which avoids duplicates at the next step.
        cand.score = c == 0 ? 0.0f : -1e10f;
        cand.beam = 0;
      }
    } else if (step == P && P > 0) {
      for (int c = 1; c < take; ++c)
        if (candidates[static_cast<std::size_t>(c)].id == tok.eot()) {
          candidates[static_cast<std::size_t>(c)].id = 0;
          candidates[static_cast<std::size_t>(c)].score = -1e10f;
        }
    }
    const bool last_step = step + 1 == max_step;
    std::vector<int> origins;
    std::vector<std::vector<int>> next_seqs;
    std::vector<std::vector<float>> next_lps;
    std::vector<float> next_scores;
    std::vector<int> next_inputs;
    // Next reserve candidate. With beam 2 and candidates A, end, B, C, slot 0 keeps A, slot 1
    // finishes and takes B, and this moves on to 3.
    int secondary = beam;
    for (int k = 0; k < beam && k < take; ++k) {
      int chosen = k;
      const auto& cand = candidates[static_cast<std::size_t>(k)];
      const bool is_eot = cand.id == tok.eot();
      // The last step finishes every slot, even without an end token, so text cut off by the limit
      // is still returned.
      if ((is_eot && step >= P) || last_step) {
        if (k == 0)
          top_beam_finished = true;
        Hypothesis hyp;
        const auto& seq = seqs[static_cast<std::size_t>(cand.beam)];
        for (std::size_t t = static_cast<std::size_t>(P); t < seq.size(); ++t)
          hyp.ids.push_back(seq[t]);
        if (!is_eot)
          hyp.ids.push_back(cand.id);
        hyp.token_log_probs.assign(lps[static_cast<std::size_t>(cand.beam)].begin() +
                                       std::min<std::ptrdiff_t>(P, static_cast<std::ptrdiff_t>(lps[static_cast<std::size_t>(cand.beam)].size())),
                                   lps[static_cast<std::size_t>(cand.beam)].end());
        // Candidate scores are cumulative; subtracting the row's earlier score leaves this token's
        // own log probability.
        hyp.token_log_probs.push_back(cand.score - beam_scores[static_cast<std::size_t>(cand.beam)]);
        finished_raw.push_back(cand.score);
        finished.push_back(std::move(hyp));
        chosen = -1;
        for (int j = secondary; j < take; ++j)
          if (candidates[static_cast<std::size_t>(j)].id != tok.eot()) {
            chosen = j;
            secondary = j + 1;
            break;
          }
        // With no reserve left the slot is dropped and the beam shrinks by one row.
        if (chosen < 0)
          continue;
      }
      const auto& c = candidates[static_cast<std::size_t>(chosen)];
      origins.push_back(c.beam);
      auto seq = seqs[static_cast<std::size_t>(c.beam)];
      seq.push_back(c.id);
      auto lp = lps[static_cast<std::size_t>(c.beam)];
      lp.push_back(c.score - beam_scores[static_cast<std::size_t>(c.beam)]);
      next_seqs.push_back(std::move(seq));
      next_lps.push_back(std::move(lp));
      next_scores.push_back(c.score);
      next_inputs.push_back(c.id);
    }
    const bool done = allow_early_exit
                          ? top_beam_finished && finished.size() >= static_cast<std::size_t>(options.num_hypotheses)
                          : finished.size() >= max_candidates;
    if (last_step || done || next_inputs.empty())
      break;
    // The decoder state must be rearranged to the chosen source rows before the next step, in the
    // same order as the new inputs and histories.
    state.reorder(origins);
    seqs = std::move(next_seqs);
    lps = std::move(next_lps);
    beam_scores = std::move(next_scores);
    inputs = std::move(next_inputs);
  }
  // Lengths are applied only now, so the order can change: with penalty 1, -6 over 6 tokens gives
  // -1 and beats -4 over 2 tokens at -2.
  for (std::size_t i = 0; i < finished.size(); ++i)
    finished[i].score = finalize_score(finished_raw[i], finished[i].ids.size(), options.length_penalty);
  std::stable_sort(finished.begin(), finished.end(),
                   [](const Hypothesis& a, const Hypothesis& b) { return a.score > b.score; });
  if (finished.size() > static_cast<std::size_t>(options.num_hypotheses))
    finished.resize(static_cast<std::size_t>(options.num_hypotheses));
  result.hypotheses = std::move(finished);
  return result;
}

// Runs a single decoder step on the start token and compares the language tokens only, so the
// returned probabilities sum to 1 over the languages, not over the whole vocabulary.
std::vector<LanguageProbability> detect_language(const WhisperNetwork& model,
                                                 std::shared_ptr<const CrossAttentionCache> cross) {
  const auto& lang_ids = model.config().lang_ids;
  if (lang_ids.empty())
    throw WhisperError("this model has no language tokens (config.json lang_ids is empty)");
  DecoderState state(std::move(cross), 1);
  std::vector<float> logits;
  model.decode_step(state, {model.tokenizer().sot()}, &logits);
  std::vector<float> scores;
  scores.reserve(lang_ids.size());
  for (const int id : lang_ids)
    scores.push_back(logits[static_cast<std::size_t>(id)]);
  log_softmax(scores.data(), static_cast<int>(scores.size()));
  std::vector<LanguageProbability> ranked;
  ranked.reserve(lang_ids.size());
  for (std::size_t i = 0; i < lang_ids.size(); ++i) {
    std::string token = model.tokenizer().token(lang_ids[i]);
    // Strips the brackets, so "<|en|>" becomes "en"; the length test leaves the empty form "<||>"
    // unchanged.
    if (token.size() > 4 && token.rfind("<|", 0) == 0 && token.substr(token.size() - 2) == "|>")
      token = token.substr(2, token.size() - 4);
    ranked.push_back({std::move(token), std::exp(scores[i])});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const LanguageProbability& a, const LanguageProbability& b) { return a.probability > b.probability; });
  return ranked;
}

}  // namespace delvanook
