// Turning decoded tokens into the session's tokens, words, segment and texts.
#include <cmath>
#include <string>

#include "arch/parakeet/results.h"

namespace transcribe::parakeet {
namespace {

// ASCII letters only.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool alpha(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

// <ll-RR>, <lll-RRRR>: a locale tag the prompt-aware models emit.
bool is_locale_tag(const std::string& p) {
    // The shortest accepted tag is 7 characters: 2 lowercase letters, a dash, 2 letters and the
    // brackets, as in "<en-US>".
    if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
    size_t i = 1;
    while (i < p.size() && lower(p[i])) ++i;
    const size_t lang = i - 1;
    if ((lang != 2 && lang != 3) || i >= p.size() || p[i] != '-') return false;
    const size_t start = ++i;
    while (i < p.size() - 1 && alpha(p[i])) ++i;
    const size_t region = i - start;
    // The region must run right up to the closing '>' and have 2 to 4 letters of either case.
    return i == p.size() - 1 && region >= 2 && region <= 4;
}

bool starts_word(const std::string& piece) {
    // A piece opening with these three bytes starts a new word in build_result_from_raw_tokens.
    // Pieces shorter than three bytes never do.
    return piece.size() >= 3 && static_cast<unsigned char>(piece[0]) == 0xE2 &&
           static_cast<unsigned char>(piece[1]) == 0x96 && static_cast<unsigned char>(piece[2]) == 0x81;
}

} // namespace

bool is_strippable_special(const Tokenizer& tok, int32_t id) {
    // Locale tags count as strippable even when the tokenizer does not mark them special.
    return tok.is_strippable_special(id) || is_locale_tag(tok.token(id));
}

void normalize_transcript_whitespace(std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Only runs of ' ' collapse; other whitespace is kept. For example "  a   b " becomes "a
        // b", and a string of spaces becomes empty.
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    const size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) {
        s.clear();
        return;
    }
    const size_t last = out.find_last_not_of(' ');
    s = out.substr(first, last - first + 1);
}

void apply_granularity(transcribe_session& s, int32_t g) {
    // Word granularity keeps words but drops tokens and every token index. Segment and none also
    // drop words, and none zeroes segment times. Any other value keeps everything.
    if (g == TRANSCRIBE_TIMESTAMPS_WORD) {
        s.tokens.clear();
        for (auto& w : s.words) w.first_token = w.n_tokens = 0;
        for (auto& seg : s.segments) seg.first_token = seg.n_tokens = 0;
    } else if (g == TRANSCRIBE_TIMESTAMPS_SEGMENT || g == TRANSCRIBE_TIMESTAMPS_NONE) {
        s.tokens.clear();
        s.words.clear();
        for (auto& seg : s.segments) {
            seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
            if (g == TRANSCRIBE_TIMESTAMPS_NONE) seg.t0_ms = seg.t1_ms = 0;
        }
    }
    s.result_timestamps = g;
    s.has_result = true;
}

int32_t resolve_granularity(const transcribe_model& m, const transcribe_run_params* params) {
    // A null params or AUTO takes the model's default timestamps.
    if (!params || params->timestamps == TRANSCRIBE_TIMESTAMPS_AUTO) return m.caps.timestamps;
    return params->timestamps;
}

transcribe_status build_result_from_raw_tokens(ParakeetSession* s, const ParakeetModel* m,
                                               const transcribe_run_params* params) {
    const Tokenizer& tok = m->tok;
    const double mpf = ms_per_frame(m->hparams);
    const bool strip = !(params && params->keep_special_tokens);
    s->tokens.reserve(s->raw_tokens.size());
    std::vector<int32_t> ids;
    for (const TdtToken& r : s->raw_tokens) {
        if (strip && is_strippable_special(tok, r.id)) continue;
        transcribe_session::TokenEntry e;
        e.id = r.id;
        e.text = tok.decode(&r.id, 1);
        e.confidence = r.confidence;
        // Times round frame * ms-per-frame. With 80 ms frames, frame 10 with duration 2 gives 800
        // to 960.
        e.t0_ms = std::llround(mpf * r.frame);
        e.t1_ms = std::llround(mpf * (static_cast<double>(r.frame) + r.duration));
        e.segment = 0;
        e.word = -1;
        s->tokens.push_back(std::move(e));
        ids.push_back(r.id);
    }
    // With no tokens left, no words, segment or text are made and has_result is not set.
    if (s->tokens.empty()) return TRANSCRIBE_STATUS_OK;

    auto close_word = [&](int32_t first, int32_t end) {
        transcribe_session::WordEntry w;
        w.t0_ms = s->tokens[static_cast<size_t>(first)].t0_ms;
        w.t1_ms = s->tokens[static_cast<size_t>(end - 1)].t1_ms;
        w.first_token = first;
        w.n_tokens = end - first;
        std::string text = tok.decode(ids.data() + first, end - first);
        // Only one leading space is removed from a word's text.
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        w.text = std::move(text);
        s->words.push_back(std::move(w));
    };
    int32_t open = 0;
    const int32_t n = static_cast<int32_t>(s->tokens.size());
    for (int32_t i = 0; i < n; ++i) {
        // The first kept token always opens word 0, even without the word-start bytes.
        if (i > 0 && starts_word(tok.token(ids[static_cast<size_t>(i)]))) {
            close_word(open, i);
            open = i;
        }
        // Closed words are already pushed, so words.size() is the index of the word still open.
        s->tokens[static_cast<size_t>(i)].word = static_cast<int32_t>(s->words.size());
    }
    close_word(open, n);

    std::string text = tok.decode(ids.data(), n);
    normalize_transcript_whitespace(text);
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = s->tokens.front().t0_ms;
    seg.t1_ms = s->tokens.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(s->words.size());
    seg.first_token = 0;
    seg.n_tokens = n;
    s->segments.push_back(std::move(seg));
    s->text = std::move(text);

    // raw_text decodes every raw token, including the specials that were stripped above.
    std::vector<int32_t> raw_ids;
    raw_ids.reserve(s->raw_tokens.size());
    for (const TdtToken& r : s->raw_tokens) raw_ids.push_back(r.id);
    s->raw_text = tok.decode(raw_ids.data(), static_cast<int>(raw_ids.size()));
    apply_granularity(*s, resolve_granularity(*m, params));
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::parakeet
