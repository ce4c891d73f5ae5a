#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/asr/recognizer.h"
#include "core/audio/chunk_diarizer.h"

namespace delvanook {

// Longest overlap, in words, looked for between consecutive chunks.
inline constexpr std::size_t MAX_OVERLAP_WORDS = 12;

// Lower case, then the characters . , ! ? : ; " ' « » — – - stripped from both ends.
std::string normalize_overlap_word(std::string_view word);
// Levenshtein distance on code points.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b);
// Whether two raw words count as the same word across a chunk overlap: equal
// normalised forms, or (shorter normalised length s) s = 4 within one edit,
// s >= 5 within two; s <= 3 must be equal.
bool overlap_words_match(std::string_view a, std::string_view b);
// Removes from `current` the words that repeat the end of `previous` (the audio
// overlap made the recogniser hear them twice); everything up to the end of the
// matched window goes. Returns `current` unchanged when nothing matched,
// otherwise the remaining words joined by single spaces.
std::string remove_overlap(std::string_view previous, std::string_view current);

// Speaker lines "[Speaker {n}]: {words}" for a chunk with several speakers:
// each word goes to the speaker at its midpoint (or the nearest turn within
// 0.25 s); consecutive words of one speaker share a line; words without a
// speaker are left out.
std::vector<std::string> group_words_by_speaker(const std::vector<WordTiming>& words,
                                                const std::vector<DiarizedSegment>& segments);

// "[Speaker {id + 1}]: {text}".
std::string speaker_label(int speaker_id, std::string_view text);

}  // namespace delvanook
