// A window's generated tokens as timed segments, the seek advance, the token lists kept for
// conditioning, and the raw and plain texts of a result.
#include <cstdio>

#include "arch/whisper/decode_rules.h"

namespace transcribe::whisper {

// Returns s without leading and trailing spaces, tabs, newlines and carriage returns, or an empty
// string when it holds nothing else; for "  hi\n", b is 2 and e is 3, giving "hi".
std::string trim_blank(const std::string& s) {
    const char* blanks = " \t\n\r";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Decodes the whole list in one call and then trims it, so blanks the tokenizer puts at either end
// never reach a segment.
std::string decode_trimmed(const Tokenizer& tok, const std::vector<int32_t>& tokens) {
    return trim_blank(tok.decode(tokens.data(), int(tokens.size())));
}

namespace {

// Keeps only the tokens in [first, end) that cls counts as text, so timestamps are dropped, and
// returns an empty string without decoding when none are left.
std::string segment_text(const Tokenizer& tok, const std::vector<int32_t>& T, size_t first, size_t end,
                         const TokenClasses& cls) {
    std::vector<int32_t> text;
    for (size_t i = first; i < end; ++i)
        if (cls.is_text(T[i])) text.push_back(T[i]);
    if (text.empty()) return {};
    return decode_trimmed(tok, text);
}

// Empty text adds no segment, but the caller still records the token list, so segments and
// token_lists need not pair one to one.
void add_segment(WhisperSegmentResult& r, std::string text, int64_t t0, int64_t t1) {
    if (text.empty()) return;
    transcribe_session::SegmentEntry e;
    e.text = std::move(text);
    e.t0_ms = t0;
    e.t1_ms = t1;
    r.segments.push_back(std::move(e));
}

} // namespace

WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t>& T, const Tokenizer& tok, int64_t o,
                                              int32_t F, bool want_ts, int32_t tb, int32_t n_vocab) {
    WhisperSegmentResult r;
    r.advance = F;
    const TokenClasses cls{tb, n_vocab};
    const size_t n = T.size();
    r.committed = n;
    if (n == 0) return r;
    std::vector<size_t> cuts;
    for (size_t i = 1; i < n; ++i)
        if (cls.is_timestamp(T[i - 1]) && cls.is_timestamp(T[i])) cuts.push_back(i);
    // True when the window ends on one timestamp after text rather than on a pair.
    const bool single_ending = n >= 2 && !cls.is_timestamp(T[n - 2]) && cls.is_timestamp(T[n - 1]);
    if (!cuts.empty()) {
        // With a single closing timestamp, the tail after the last pair becomes a segment ending
        // at n. Otherwise the last cut moves one past the pair, so the final kept segment takes in
        // the pair and the tokens after it are left out.
        if (single_ending)
            cuts.push_back(n);
        else
            cuts.back() += 1;
        size_t prev = 0;
        for (size_t c = 0; c < cuts.size(); ++c) {
            const size_t s = prev, e = cuts[c];
            prev = e;
            if (e <= s || !cls.is_timestamp(T[s])) continue;
            const bool last = c + 1 == cuts.size();
            // For [<0> a b <50> <50> c <100> <100>], counted from tb, the cuts are 4 and 7, and
            // the 7 becomes 8. Segment [0,4) closes at index 3, and the last segment [4,8) closes
            // at e - 2 = 6, spanning o+1000 to o+2000 ms.
            const int64_t j = (!last || single_ending) ? int64_t(e) - 1 : int64_t(e) - 2;
            if (j < int64_t(s) || j >= int64_t(n) || !cls.is_timestamp(T[size_t(j)])) continue;
            if (want_ts) {
                const int64_t start = o + int64_t(T[s] - tb) * 20;
                // Each timestamp step is 20 ms; a closing timestamp below the opening one gives a
                // zero-length segment.
                const int64_t end = T[size_t(j)] < T[s] ? start : o + int64_t(T[size_t(j)] - tb) * 20;
                add_segment(r, segment_text(tok, T, s, e, cls), start, end);
            }
            r.token_lists.emplace_back(T.begin() + long(s), T.begin() + long(e));
        }
        if (!single_ending) {
            const size_t c = cuts.back();
            // In the example above the advance becomes 200, twice the first timestamp of the last
            // pair. Only an advance strictly between 0 and F commits just the tokens before the
            // cut.
            if (c >= 2 && c - 2 < n && cls.is_timestamp(T[c - 2])) r.advance = (T[c - 2] - tb) * 2;
            if (r.advance > 0 && r.advance < F) r.committed = c;
        }
        return r;
    }
    // With no pair of timestamps the whole window is one segment from o. It ends at the last
    // timestamp other than tb, or F / 2 steps when there is none, and the advance stays F.
    int32_t d = F / 2;
    for (size_t i = n; i-- > 0;)
        if (cls.is_timestamp(T[i]) && T[i] != tb) {
            d = T[i] - tb;
            break;
        }
    if (want_ts) add_segment(r, segment_text(tok, T, 0, n, cls), o, o + int64_t(d) * 20);
    r.token_lists.push_back(T);
    return r;
}

// Text tokens are decoded in runs between timestamps. Each token at or above tb is written as
// seconds with two decimals: tb + 150 gives "<|3.00|>".
std::string whisper_decode_raw(const Tokenizer& tok, const std::vector<int32_t>& tokens, int32_t tb) {
    std::string out;
    std::vector<int32_t> run;
    auto flush = [&] {
        if (!run.empty()) out += tok.decode(run.data(), int(run.size()));
        run.clear();
    };
    for (int32_t t : tokens) {
        if (t < tb) {
            run.push_back(t);
            continue;
        }
        // Flushing before each timestamp keeps a run in one decode call, so text split over
        // several tokens decodes as a whole.
        flush();
        char buf[48];
        std::snprintf(buf, sizeof buf, "<|%.2f|>", double(t - tb) * 0.02);
        out += buf;
    }
    flush();
    return out;
}

} // namespace transcribe::whisper
