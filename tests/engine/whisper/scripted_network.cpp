/*
 * Stands in for a real network by asking a script for the logits of each decoder row.
 * encode_window() numbers the window and hides that number in the cache's keys, where
 * decode_step() finds it again. decode_step() then works out the attempt and the generated tokens
 * from the tokens fed so far. Counters and recorded prompts are shared between threads: an atomic
 * numbers the windows and a mutex guards the rest.
 */
#include "scripted_network.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace delvanook::test {

namespace {

const std::vector<std::string> WORDS = {"hello", "world", "foo", "bar", "baz", "a", "b", "c", "d", "junk"};

// The order matters. choose() treats entries 0 to 255 as the byte tokens, and decode_step()
// expects the special tokens from the start token to <|notimestamps|> to be adjacent, with
// timestamps after them.
std::vector<std::string> scripted_vocabulary() {
  std::vector<std::string> v;
  for (int b = 0; b < 256; ++b)
    v.push_back(byte_level_encode_byte(static_cast<uint8_t>(b)));
  for (const auto& w : WORDS)
    v.push_back("\xc4\xa0" + w);
  for (const char* s : {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|ru|>", "<|fr|>", "<|translate|>",
                        "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"})
    v.emplace_back(s);
  for (int i = 0; i <= 1500; ++i)
    v.push_back(fmt::format("<|{:.2f}|>", i * 0.02));
  return v;
}

}  // namespace

ScriptedNetwork::ScriptedNetwork(Script script, bool multilingual)
    : script_(std::move(script)),
      multilingual_(multilingual),
      tokenizer_(std::make_unique<Tokenizer>(scripted_vocabulary())) {
  for (const char* l : {"en", "ru", "fr"})
    config_.lang_ids.push_back(*tokenizer_->language_token(l));
  config_.alignment_heads = {{0, 0}};
}

int ScriptedNetwork::word(const std::string& w) const {
  const auto id = tokenizer_->token_to_id("\xc4\xa0" + w);
  if (!id)
    throw std::invalid_argument("no word token " + w);
  return *id;
}

// Rounds because 0.02 has no exact binary form and a plain cast could land one step low. One
// second is 50 steps.
int ScriptedNetwork::ts(double seconds) const { return *tokenizer_->timestamp_begin() + static_cast<int>(std::lround(seconds / 0.02)); }

void ScriptedNetwork::choose(std::vector<float>& row, int id, double log_prob) {
  row[static_cast<std::size_t>(id)] = 0.0f;
  if (log_prob < -1e-9) {
    const double p = std::exp(log_prob);
    // Softmax then gives id the probability p, as the 256 others add up to (1 - p) / p. For p =
    // 0.5 each gets log(1 / 256), about -5.55. The loop overwrites entries 0 to 255, so id must
    // lie above them.
    const auto other = static_cast<float>(std::log((1.0 - p) / (p * 256.0)));
    for (int b = 0; b < 256; ++b)
      row[static_cast<std::size_t>(b)] = other;
  }
}

std::map<int, std::vector<std::vector<int>>> ScriptedNetwork::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

std::vector<int> ScriptedNetwork::window_content_frames() const {
  std::lock_guard lock(mutex_);
  return content_frames_;
}

std::shared_ptr<const CrossAttentionCache> ScriptedNetwork::encode_window(const MelSpectrogram& mel) const {
  auto cache = std::make_shared<CrossAttentionCache>();
  cache->frames = mel.frames / 2;
  const int index = windows_.fetch_add(1);
  cache->keys.push_back({static_cast<float>(index)});
  cache->values.push_back({0.0f});
  // Ends as one past the last frame with a non-zero value, so silent frames in the middle still
  // count; an empty window gives 0.
  int content = 0;
  for (int f = 0; f < mel.frames; ++f)
    for (int m = 0; m < mel.n_mels; ++m)
      if (mel.at(m, f) != 0.0f) {
        content = f + 1;
        break;
      }
  std::lock_guard lock(mutex_);
  content_frames_.push_back(content);
  return cache;
}

void ScriptedNetwork::decode_step(DecoderState& state, const std::vector<int>& tokens, std::vector<float>* logits) const {
  const int vocab = vocab_size();
  const int window = static_cast<int>(state.cross().keys.at(0).at(0));
  if (logits)
    logits->assign(static_cast<std::size_t>(state.rows()) * vocab, FLOOR);
  const int sot = tokenizer_->sot();
  for (int r = 0; r < state.rows(); ++r) {
    auto& seq = state.sequence(r);
    seq.tokens.push_back(tokens[static_cast<std::size_t>(r)]);
    seq.length += 1;
    const auto& fed = seq.tokens;
    // The start sequence ends at the last token in [sot, notimestamps].
    std::size_t start_end = 0;
    bool found = false;
    for (std::size_t i = 0; i < fed.size(); ++i) {
      if (fed[i] == sot)
        found = true;
      if (found && fed[i] >= sot && fed[i] <= *tokenizer_->no_timestamps())
        start_end = i + 1;
      else if (found)
        break;
    }
    int attempt = 0;
    {
      // <|startoftranscript|> is fed once per generation (multilingual prompts
      // feed it as context), so it counts the attempts of a window.
      std::lock_guard lock(mutex_);
      if (fed.back() == sot)
        ++sot_feeds_[window];
      auto& list = prompts_[window];
      // The start token is the last of the start sequence and the first fed with logits.
      const bool start_token = logits && found && start_end == fed.size() && (fed.back() != sot || !multilingual_);
      // Compares with the number of attempts so that several rows of one attempt record a single
      // prompt.
      if (start_token && list.size() < static_cast<std::size_t>(sot_feeds_[window]))
        list.push_back(fed);
      attempt = std::max(0, sot_feeds_[window] - 1);
    }
    if (!logits)
      continue;
    std::vector<float> row(static_cast<std::size_t>(vocab), FLOOR);
    Step step{window, attempt, fed, {}};
    if (found)
      step.generated.assign(fed.begin() + static_cast<std::ptrdiff_t>(start_end), fed.end());
    // Runs after the lock is released, so a script may call prompts() without a deadlock.
    script_(step, row);
    std::copy(row.begin(), row.end(), logits->begin() + static_cast<std::ptrdiff_t>(r) * vocab);
  }
}

}  // namespace delvanook::test
