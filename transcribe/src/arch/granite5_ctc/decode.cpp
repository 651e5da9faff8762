// Greedy CTC with one probability per emitted token, and the result it becomes.
#include <cmath>

#include "arch/granite5_ctc/granite5_model.h"

namespace transcribe::granite5_ctc {

// Takes the per-frame argmax, starting at id 0 so ties keep the lower id. A token is emitted when
// it differs from the previous frame's argmax and is not blank. With blank 0, frames [5,5,0,5,7]
// give 5 at frame 0, 5 at frame 3 and 7 at frame 4. The probability is the softmax of the winner,
// 1 over the sum of exp(row[c] - row[best]) in double. That sum is at least 1, because the
// winner's own term is 1.
void ctc_greedy_collapse(const float* logits, int frames, int vocab, int blank_id, std::vector<CtcToken>& out) {
    out.clear();
    // Invalid input leaves the already cleared output empty.
    if (logits == nullptr || frames <= 0 || vocab <= 0) return;
    int prev = -1;
    for (int i = 0; i < frames; ++i) {
        const float* row = logits + size_t(i) * size_t(vocab);
        int best = 0;
        for (int c = 1; c < vocab; ++c)
            if (row[c] > row[best]) best = c;
        if (best != prev && best != blank_id) {
            double sum = 0.0;
            for (int c = 0; c < vocab; ++c) sum += std::exp(double(row[c] - row[best]));
            out.push_back({best, sum > 0.0 ? float(1.0 / sum) : 0.0f, i});
        }
        prev = best;
    }
}

namespace {

// Runs of space, tab, line feed and carriage return become one space; none at either end.
std::string squeeze_spaces(const std::string& raw) {
    // pending is set only once output exists, so leading whitespace is dropped and trailing
    // whitespace never emitted: " a \n b " gives "a b".
    std::string out;
    bool pending = false;
    for (char c : raw) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            pending = !out.empty();
            continue;
        }
        if (pending) out.push_back(' ');
        pending = false;
        out.push_back(c);
    }
    return out;
}

} // namespace

// Clears any previous result, then records one token entry per CTC token. Each entry's text is
// decoded alone, with no word link. raw_text decodes all ids together, and a single segment spans
// 0 to the duration, clamped at 0. With no tokens the session still has a result, with empty texts
// and no segment.
void build_result(transcribe_session& s, const Tokenizer& tok, const std::vector<CtcToken>& tokens, int64_t duration_ms) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    s.raw_text.clear();
    std::vector<int32_t> ids;
    for (const CtcToken& t : tokens) {
        transcribe_session::TokenEntry e;
        e.id = t.id;
        e.text = tok.decode(&t.id, 1);
        e.confidence = t.prob;
        e.word = -1;
        s.tokens.push_back(std::move(e));
        ids.push_back(t.id);
    }
    s.result_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
    if (tokens.empty()) return;
    s.raw_text = tok.decode(ids.data(), int(ids.size()));
    s.text = squeeze_spaces(s.raw_text);
    transcribe_session::SegmentEntry seg;
    seg.text = s.text;
    seg.t1_ms = duration_ms < 0 ? 0 : duration_ms;
    seg.n_tokens = int32_t(tokens.size());
    s.segments.push_back(std::move(seg));
}

} // namespace transcribe::granite5_ctc
