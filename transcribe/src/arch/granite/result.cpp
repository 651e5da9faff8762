// The output budget, and the decoded text turned into the result: words from time tags, or
// speaker turns from speaker markers, or one plain segment.
#include <cmath>
#include <limits>

#include "arch/granite/granite_model.h"

namespace transcribe::granite {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// "[T:" spaces digits spaces "]" at `i`: its value and the index after "]", or false.
bool time_tag(const std::string& s, size_t i, int64_t& value, size_t& end) {
    if (s.compare(i, 3, "[T:") != 0) return false;
    size_t j = i + 3;
    while (j < s.size() && is_space(s[j])) ++j;
    const size_t digits = j;
    int64_t v = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        if (v < (int64_t(1) << 40)) v = v * 10 + (s[j] - '0');
        ++j;
    }
    if (j == digits) return false;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j >= s.size() || s[j] != ']') return false;
    value = v;
    end = j + 1;
    return true;
}

// "[Speaker N]" with N >= 1 at `i`, then an optional ":" and at most one space.
bool speaker_marker(const std::string& s, size_t i, int32_t& speaker, size_t& end) {
    static const std::string k_prefix = "[Speaker ";
    if (s.size() - i < 9 || s.compare(i, k_prefix.size(), k_prefix) != 0) return false;
    size_t j = i + k_prefix.size();
    if (j >= s.size() || s[j] < '0' || s[j] > '9') return false;
    int64_t n = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        n = n * 10 + (s[j] - '0');
        if (n > std::numeric_limits<int32_t>::max()) return false;
        ++j;
    }
    if (j >= s.size() || s[j] != ']' || n < 1) return false;
    ++j;
    if (j < s.size() && s[j] == ':') ++j;
    if (j < s.size() && s[j] == ' ') ++j;
    speaker = int32_t(n);
    end = j;
    return true;
}

} // namespace

int32_t granite_predicted_tokens(const GraniteModel& m, const transcribe_run_params* params, int n_audio) {
    if (n_audio < 1) return 0;
    int64_t budget = n_audio;
    if (m.ms_per_audio_token > 0.0) {
        const double v = m.ms_per_audio_token * n_audio / 1000.0 * 12.0;
        budget = v >= 2147483647.0 ? 2147483647 : v <= 0.0 ? 0 : int64_t(v);
    }
    if (params && m.caps.timestamps == TRANSCRIBE_TIMESTAMPS_WORD && params->task == TRANSCRIBE_TASK_TRANSCRIBE &&
        params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD)
        budget = std::min<int64_t>(budget * 3, 2147483647);
    return int32_t(budget);
}

std::string parse_granite_word_timestamps(const std::string& text, int64_t audio_ms,
                                          std::vector<transcribe_session::WordEntry>& words,
                                          std::vector<transcribe_session::SegmentEntry>& segments) {
    words.clear();
    segments.clear();
    std::string buffer;
    int64_t prev_end = 0, prev_value = -1, wraps = 0;
    auto emit = [&](int64_t end) {
        const std::string w = trim(buffer);
        if (!w.empty() && w != "_") {
            transcribe_session::WordEntry e;
            e.text = w;
            e.t0_ms = prev_end;
            e.t1_ms = end;
            words.push_back(std::move(e));
        }
        buffer.clear();
    };
    for (size_t i = 0; i < text.size();) {
        int64_t v = 0;
        size_t end = 0;
        if (text[i] == '[' && time_tag(text, i, v, end)) {
            if (prev_value >= 0 && v < prev_value) ++wraps;
            const int64_t t = (wraps * 1000 + v) * 10;
            emit(t);
            prev_end = t;
            prev_value = v;
            i = end;
            continue;
        }
        buffer.push_back(text[i++]);
    }
    emit(std::max(prev_end, audio_ms));
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w.text;
    if (!words.empty()) {
        transcribe_session::SegmentEntry seg;
        seg.text = out;
        seg.t0_ms = words.front().t0_ms;
        seg.t1_ms = words.back().t1_ms;
        seg.n_words = int32_t(words.size());
        segments.push_back(std::move(seg));
    }
    return out;
}

bool split_speaker_turns(const std::string& text, std::vector<transcribe_session::SegmentEntry>& segments,
                         std::vector<SpeakerSegmentEntry>& speakers, std::string& text_out) {
    if (text.empty()) return false;
    struct Turn {
        int32_t speaker;
        std::string text;
    };
    std::vector<Turn> turns{{0, ""}};
    bool any = false;
    for (size_t i = 0; i < text.size();) {
        int32_t who = 0;
        size_t end = 0;
        if (text[i] == '[' && speaker_marker(text, i, who, end)) {
            turns.push_back({who, ""});
            any = true;
            i = end;
            continue;
        }
        turns.back().text.push_back(text[i++]);
    }
    if (!any) return false;
    segments.clear();
    speakers.clear();
    text_out.clear();
    for (const Turn& t : turns) {
        const std::string body = trim(t.text);
        if (t.speaker == 0 && body.empty()) continue;
        transcribe_session::SegmentEntry seg;
        seg.text = body;
        seg.speaker = t.speaker;
        segments.push_back(seg);
        if (!body.empty()) text_out += (text_out.empty() ? "" : " ") + body;
        if (t.speaker >= 1) speakers.push_back({0, 0, t.speaker, std::numeric_limits<float>::quiet_NaN()});
    }
    return true;
}

ParsedResult finalize_granite_result(const GraniteModel& m, const transcribe_run_params* params,
                                     const std::string& decoded, int64_t audio_ms) {
    ParsedResult r;
    if (params && m.caps.timestamps == TRANSCRIBE_TIMESTAMPS_WORD && params->task == TRANSCRIBE_TASK_TRANSCRIBE &&
        params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
        r.text = parse_granite_word_timestamps(decoded, audio_ms, r.words, r.segments);
        if (!r.words.empty()) {
            r.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
            return r;
        }
        r.segments.clear();
    }
    if (diarize_requested(&m, params) && split_speaker_turns(decoded, r.segments, r.speaker_segments, r.text))
        return r;
    r.text = decoded;
    transcribe_session::SegmentEntry seg;
    seg.text = decoded;
    seg.t1_ms = audio_ms;
    r.segments.assign(1, seg);
    return r;
}

} // namespace transcribe::granite
