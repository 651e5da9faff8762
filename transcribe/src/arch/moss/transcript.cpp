/*
 * Turns the text decoded by the moss model into timed, speaker-attributed segments, a speaker list
 * and a clean text. parse_diarized_transcript scans the text once: a "[seconds]" marker followed
 * by an "[S<n>]" tag opens a turn, and the next such pair ends it. A time marker at the very end
 * of the text closes the open turn, and text before the first turn is kept as leading text.
 * Missing times are then filled in from neighbouring turns and the audio duration.
 * apply_result_policy removes speakers or times the caller did not ask for. finalize_utterance
 * decodes tokens and hands the text to install_transcript.
 */
#include "arch/moss/transcript.h"

#include <cmath>
#include <limits>

namespace transcribe::moss {
namespace {

// try_time checks `whole` against this before multiplying, so whole * 10 + 9 is at most
// 9223372036854775799 and cannot overflow; with 922337203685477580 the product plus 9 would pass
// the maximum.
constexpr long long k_int_part_limit = 922337203685477579LL; // one less than (2^63 - 1) / 10
constexpr long long k_ms_limit = std::numeric_limits<long long>::max() - 1;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "[S<digits>]" with a value in 1 .. 2^31 - 1.
bool try_tag(const std::string& t, size_t p, int& speaker, size_t& after) {
    // The tag must begin exactly at p; the p + 1 check keeps t[p + 1] in range.
    if (p + 1 >= t.size() || t[p] != '[' || t[p + 1] != 'S') return false;
    size_t i = p + 2;
    long long v = 0;
    const size_t first = i;
    while (i < t.size() && is_digit(t[i])) {
        v = v * 10 + (t[i] - '0');
        // Stopping as soon as the value passes the int32 maximum keeps `v` far from long long
        // overflow on long digit runs.
        if (v > std::numeric_limits<int32_t>::max()) return false;
        ++i;
    }
    // At least one digit, a closing ']' and a value of 1 or more are required, so "[S]" and "[S0]"
    // are not tags. Example: "[S12]x" at p = 0 gives speaker 12 and after = 5.
    if (i == first || i >= t.size() || t[i] != ']' || v < 1) return false;
    speaker = int(v);
    after = i + 1;
    return true;
}

// A start or end of -1 means no time marker supplied it; the fill passes after the scan replace
// every -1.
struct Turn {
    long long start = -1;
    long long end = -1;
    int speaker = 0;
    std::string text;
};

} // namespace

// Parses "[<digits>]" or "[<digits>.<digits>]" at p into milliseconds. Only three fraction digits
// are kept, and a fourth digit of 5 or more rounds up. Examples: "[1.2]" gives 1200, "[0.12345]"
// gives 123, and "[2.9996]" gives 2000 + 1000 = 3000. Forms such as "[.5]" and "[3.]" are
// rejected.
bool try_time(const std::string& t, size_t p, long long& ms, size_t& after) {
    if (p >= t.size() || t[p] != '[') return false;
    size_t i = p + 1;
    long long whole = 0;
    const size_t first = i;
    while (i < t.size() && is_digit(t[i])) {
        if (whole > k_int_part_limit) return false;
        whole = whole * 10 + (t[i] - '0');
        ++i;
    }
    if (i == first) return false;
    long long frac = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        const size_t fs = i;
        int n = 0;
        while (i < t.size() && is_digit(t[i])) {
            if (n < 3) frac = frac * 10 + (t[i] - '0');
            if (n == 3 && t[i] >= '5') frac += 1;
            ++n;
            ++i;
        }
        if (i == fs) return false;
        // Scales short fractions up to thousandths, so ".2" counts as 200 ms. With more than three
        // digits n is already past 3 and nothing is scaled.
        for (; n < 3; ++n) frac *= 10;
    }
    if (i >= t.size() || t[i] != ']') return false;
    if (whole > (k_ms_limit - frac) / 1000) return false;
    ms = whole * 1000 + frac;
    after = i + 1;
    return true;
}

// Strips space, tab, newline and carriage return from both ends. A string of only these characters
// gives an empty string.
std::string trimmed(const std::string& s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t a = 0, b = s.size();
    while (a < b && blank(s[a])) ++a;
    while (b > a && blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Returns false when no turn was found, and it does so before clearing the outputs, so they keep
// their earlier contents. Example with duration 5000: "hi [0.5][S1] a [1.0][2.0][S2] b [3]" gives
// leading "hi ". It also gives S1 from 500 to 1000 with " a ", and S2 from 2000 to 3000 with " b
// ".
bool parse_diarized_transcript(const std::string& text, long long duration_ms,
                               std::vector<transcribe_session::SegmentEntry>& segments,
                               std::vector<SpeakerSegmentEntry>& speakers, std::string& clean_text) {
    std::vector<Turn> turns;
    Turn cur;
    bool open = false;
    std::string leading;
    // Text goes to the open turn, or else to `leading`. Every close is followed at once by an open
    // or by the end of input, so `leading` only collects text before the first turn.
    auto append = [&](const std::string& s) { (open ? cur.text : leading) += s; };
    auto close_at = [&](long long e) {
        cur.end = e;
        turns.push_back(cur);
        cur = Turn{};
        open = false;
    };
    auto open_at = [&](long long t, int s) {
        cur.start = t;
        cur.speaker = s;
        open = true;
    };
    size_t p = 0;
    while (p < text.size()) {
        if (text[p] != '[') {
            append(std::string(1, text[p]));
            ++p;
            continue;
        }
        long long t1 = 0;
        size_t q1 = 0;
        // A time directly followed by a tag ends the previous turn and starts the new one at the
        // same instant.
        if (try_time(text, p, t1, q1)) {
            int s = 0;
            size_t q2 = 0, q3 = 0;
            long long t2 = 0;
            if (try_tag(text, q1, s, q2)) {
                if (open) close_at(t1);
                open_at(t1, s);
                p = q2;
            } else if (try_time(text, q1, t2, q2) && try_tag(text, q2, s, q3)) {
                if (open) {
                    close_at(t1);
                    open_at(t2, s);
                    p = q3;
                } else {
                    append(text.substr(p, q1 - p));
                    p = q1;
                }
            } else if (q1 == text.size() && open) {
                close_at(t1);
                p = q1;
            } else {
                append(text.substr(p, q1 - p));
                p = q1;
            }
            continue;
        }
        int s = 0;
        size_t q = 0;
        // A tag without a time closes and opens turns with unknown (-1) times, to be filled below.
        if (try_tag(text, p, s, q)) {
            if (open) close_at(-1);
            open_at(-1, s);
            p = q;
            continue;
        }
        // A '[' that starts neither a valid time nor a valid tag is kept as a literal character.
        append("[");
        ++p;
    }
    if (open) close_at(-1);
    if (turns.empty()) return false;

    // Unknown starts are filled forward: the first turn starts at 0, and each later one starts at
    // the previous end if known, else at the previous start. Example: "[S1] a [S2] b" gives starts
    // 0 and 0.
    if (turns[0].start < 0) turns[0].start = 0;
    for (size_t i = 1; i < turns.size(); ++i) {
        if (turns[i].start < 0) turns[i].start = turns[i - 1].end >= 0 ? turns[i - 1].end : turns[i - 1].start;
        if (turns[i].start < 0) turns[i].start = 0;
    }
    // Unknown ends take the next turn's start, and the last turn's end takes duration_ms. An end
    // before its start is clamped to zero length. For "[S1] a [S2] b" with duration 5000 this
    // gives [0, 0] and [0, 5000].
    for (size_t i = turns.size(); i-- > 0;) {
        if (turns[i].end < 0) turns[i].end = i + 1 < turns.size() ? turns[i + 1].start : duration_ms;
        if (turns[i].end < turns[i].start) turns[i].end = turns[i].start;
    }
    segments.clear();
    speakers.clear();
    clean_text.clear();
    // The leading text becomes an extra first segment, and only its end time is set, to the first
    // turn's start.
    const std::string lead = trimmed(leading);
    if (!lead.empty()) {
        transcribe_session::SegmentEntry seg;
        seg.text = lead;
        seg.t1_ms = turns[0].start;
        segments.push_back(seg);
        clean_text = lead;
    }
    for (const Turn& t : turns) {
        transcribe_session::SegmentEntry seg;
        seg.text = trimmed(t.text);
        seg.t0_ms = t.start;
        seg.t1_ms = t.end;
        seg.speaker = t.speaker;
        // A turn with no text still yields a segment and a speaker entry, but adds nothing to
        // clean_text. Non-empty texts are joined with single spaces.
        if (!seg.text.empty()) {
            if (!clean_text.empty()) clean_text += ' ';
            clean_text += seg.text;
        }
        segments.push_back(seg);
        speakers.push_back({t.start, t.end, t.speaker, std::nanf("")});
    }
    return true;
}

// With null params, both speakers and times are removed. Speakers survive only when diarize is 2,
// and times only when timestamps is non-zero.
void apply_result_policy(const transcribe_run_params* params, std::vector<transcribe_session::SegmentEntry>& segments,
                         std::vector<SpeakerSegmentEntry>& speakers) {
    if (!(params && params->diarize == 2)) {
        speakers.clear();
        for (auto& s : segments) s.speaker = 0;
    }
    if (!(params && params->timestamps != 0)) {
        for (auto& s : segments) s.t0_ms = s.t1_ms = 0;
        for (auto& s : speakers) s.t0_ms = s.t1_ms = 0;
    }
}

int returned_timestamp_kind(const transcribe_run_params* params) {
    return (params && params->timestamps != 0) ? 2 : 0;
}

// `tokens` is taken by value, so dropping the end token does not touch the caller's vector. Only
// one trailing eos_id is removed. The status is OK even when parsing fails, because
// install_transcript then falls back to a single segment.
transcribe_session::ResultSet finalize_utterance(const MossModel& m, const transcribe_run_params* params,
                                                 std::vector<int> tokens, int n_samples) {
    transcribe_session::ResultSet r;
    if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
    const std::string text = m.vocab.decode(tokens.data(), int(tokens.size()));
    // Duration is computed in 64 bits: 48000 samples at 16000 Hz give 3000 ms. A non-positive
    // sample rate gives 0.
    const long long duration = m.hparams.fe.sample_rate > 0 ? int64_t(n_samples) * 1000 / m.hparams.fe.sample_rate : 0;
    install_transcript(r, params, text, duration);
    r.has_result = true;
    r.status = TRANSCRIBE_STATUS_OK;
    return r;
}

} // namespace transcribe::moss
