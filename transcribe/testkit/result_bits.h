#pragma once
// A recognition result's numbers as text, every float by its bits: two results compare equal
// only when every token, time, confidence, word, segment and speaker turn is the same. Takes a
// session or one of its result sets (the same fields). And where two such answers part.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace transcribe::testkit {

template <typename Result> std::string result_bits(const Result& r) {
    std::string s;
    auto add = [&](std::initializer_list<int64_t> values) {
        for (int64_t v : values) s += std::to_string(v) + ' ';
        s += '|';
    };
    for (const auto& t : r.tokens) add({t.id, std::bit_cast<int32_t>(t.confidence), t.t0_ms, t.t1_ms, t.segment, t.word});
    for (const auto& w : r.words) add({w.t0_ms, w.t1_ms, w.segment, w.first_token, w.n_tokens});
    for (const auto& g : r.segments) add({g.t0_ms, g.t1_ms, g.first_word, g.n_words, g.first_token, g.n_tokens, g.speaker});
    for (const auto& g : r.speaker_segments) add({g.t0_ms, g.t1_ms, g.speaker});
    return s;
}

// The first line where two answers differ, each cut short (a random model's text is long), or "".
inline std::string first_difference(const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    if (at == a.size() && at == b.size()) return "";
    const size_t line = a.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t from = line == std::string::npos ? 0 : line + 1;
    return "line at byte " + std::to_string(from) + ": \"" + a.substr(from, 120) + "\" vs \"" + b.substr(from, 120) + '"';
}

} // namespace transcribe::testkit
