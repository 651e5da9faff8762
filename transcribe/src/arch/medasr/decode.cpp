// Greedy CTC over the logits and the result of one utterance.
#include "arch/medasr/medasr_model.h"

namespace transcribe::medasr {
namespace {

// Returns the first index of the largest value, so ties go to the lower id; rows shorter than 2
// give 0.
int argmax_row(const float* row, int n) {
    if (n < 2) return 0;
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (row[i] > row[best]) best = i;
    return best;
}

// Ids 1 to 3 are the vocabulary's control pieces: never emitted, yet they end a repeat.
bool is_reserved(int id) { return id >= 1 && id <= 3; }

} // namespace

// A blank resets prev, so 5, blank, 5 emits 5 twice while 5, 5 emits it once. Reserved ids update
// prev without output, so 5, 2, 5 also emits 5 twice. frame_of records each emitted token's first
// frame.
void decode_ctc_greedy(const float* logits, int vocab, int frames, int blank_id, std::vector<int32_t>& ids,
                       std::vector<int32_t>& frame_of) {
    ids.clear();
    frame_of.clear();
    int prev = -1;
    for (int t = 0; t < frames; ++t) {
        const int c = argmax_row(logits + static_cast<size_t>(t) * static_cast<size_t>(vocab), vocab);
        if (c == blank_id) {
            prev = -1;
        } else if (c != prev) {
            prev = c;
            if (is_reserved(c)) continue;
            ids.push_back(c);
            frame_of.push_back(t);
        }
    }
}

void decode_into(const Tokenizer& tok, const MedAsrHParams& hp, const float* logits, int frames,
                 transcribe_session& r) {
    std::vector<int32_t> ids, frame_of;
    decode_ctc_greedy(logits, hp.vocab_size, frames, hp.blank_id, ids, frame_of);
    r.raw_text = tok.decode(ids.data(), static_cast<int>(ids.size()));
    // One leading space is stripped from text but kept in raw_text.
    r.text = !r.raw_text.empty() && r.raw_text[0] == ' ' ? r.raw_text.substr(1) : r.raw_text;
    r.tokens.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
        transcribe_session::TokenEntry e;
        e.id = ids[i];
        e.text = tok.token(ids[i]);
        // Each token gets one fixed k_token_ms slot starting at its frame: frame 7 starts at 7 ×
        // k_token_ms.
        e.t0_ms = int64_t(frame_of[i]) * k_token_ms;
        e.t1_ms = e.t0_ms + k_token_ms;
        e.word = -1;
        r.tokens.push_back(std::move(e));
    }
    r.result_timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    r.has_result = true;
}

} // namespace transcribe::medasr
