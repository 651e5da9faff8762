#include "text/pretokenize.h"

#include <cstdint>

#include "text/unicode.h"

namespace transcribe::unicode {

namespace {

// The decoded text with its flags; positions past the end read as "no code point".
class Cursor {
public:
    explicit Cursor(std::string_view text) : cpts_(cpts_from_utf8(text)) {
        flags_.reserve(cpts_.size());
        for (uint32_t c : cpts_) flags_.push_back(flags_from_cpt(c));
        trailing_white_ = cpts_.size();
        while (trailing_white_ > 0 && white(trailing_white_ - 1)) --trailing_white_;
    }
    size_t size() const { return cpts_.size(); }
    bool has(size_t i) const { return i < cpts_.size(); }
    uint32_t at(size_t i) const { return cpts_[i]; }
    bool letter(size_t i) const { return has(i) && (flags_[i] & FLAG_LETTER); }
    bool number(size_t i) const { return has(i) && (flags_[i] & FLAG_NUMBER); }
    bool white(size_t i) const { return has(i) && (flags_[i] & FLAG_WHITESPACE); }
    bool mark(size_t i) const { return has(i) && (flags_[i] & FLAG_ACCENT_MARK); }
    bool plain(size_t i) const { return has(i) && !(flags_[i] & (FLAG_LETTER | FLAG_NUMBER | FLAG_WHITESPACE)); }
    bool line_end(size_t i) const { return has(i) && (cpts_[i] == '\r' || cpts_[i] == '\n'); }
    bool is(size_t i, uint32_t c) const { return has(i) && cpts_[i] == c; }
    // Whether everything from i to the end of the text is white space.
    bool white_to_end(size_t i) const { return i >= trailing_white_; }

    size_t run_end(size_t i, bool (Cursor::*test)(size_t) const) const {
        while ((this->*test)(i)) ++i;
        return i;
    }

private:
    std::vector<uint32_t> cpts_;
    std::vector<uint16_t> flags_;
    size_t trailing_white_ = 0; // start of the white run that ends the text
};

uint32_t ascii_lower(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// "'s", "'t", "'m", "'d", "'re", "'ve", "'ll" at i; 0 when none matches.
size_t contraction_end(const Cursor& t, size_t i, bool fold) {
    if (!t.is(i, '\'') || !t.has(i + 1)) return 0;
    auto f = [&](size_t k) { return fold ? ascii_lower(t.at(k)) : t.at(k); };
    uint32_t a = f(i + 1);
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
    if (!t.has(i + 2)) return 0;
    uint32_t b = f(i + 2);
    if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
    return 0;
}

// A run of white space: up to its last line end when it holds one; else, when two or more
// long and followed by something, all but its last code point (which leads the next word).
size_t white_run_end(const Cursor& t, size_t i) {
    size_t r = t.run_end(i, &Cursor::white);
    for (size_t k = r; k > i; --k)
        if (t.line_end(k - 1)) return k;
    if (r - i >= 2 && t.has(r)) return r - 1;
    return r;
}

enum class Digits { One, UpToThree };

size_t qwen2_word_end(const Cursor& t, size_t i, Digits digits, bool line_end_tail) {
    if (size_t e = contraction_end(t, i, true)) return e;
    if (!t.line_end(i) && !t.number(i) && (t.letter(i) || t.letter(i + 1))) return t.run_end(i + 1, &Cursor::letter);
    if (t.number(i)) {
        if (digits == Digits::One) return i + 1;
        size_t e = i + 1;
        while (e < i + 3 && t.number(e)) ++e;
        return e;
    }
    bool space = t.is(i, ' ');
    if ((space && (!t.has(i + 1) || t.plain(i + 1))) || t.plain(i)) {
        size_t e = t.run_end(space ? i + 1 : i, &Cursor::plain);
        return line_end_tail ? t.run_end(e, &Cursor::line_end) : e;
    }
    if (t.white(i)) return white_run_end(t, i);
    return i + 1;
}

// The two letter classes of tekken, judged from the flags and ASCII only.
bool upper_class(const Cursor& t, size_t i) {
    return t.mark(i) || (t.letter(i) && !(t.at(i) >= 'a' && t.at(i) <= 'z'));
}
bool lower_class(const Cursor& t, size_t i) {
    return t.mark(i) || (t.letter(i) && !(t.at(i) >= 'A' && t.at(i) <= 'Z'));
}
size_t upper_run_end(const Cursor& t, size_t i) {
    while (upper_class(t, i)) ++i;
    return i;
}
size_t lower_run_end(const Cursor& t, size_t i) {
    while (lower_class(t, i)) ++i;
    return i;
}

// Upper-class run, then a non-empty lower-class run; 0 when the shape cannot be made from s.
size_t tekken_first_shape(const Cursor& t, size_t s) {
    size_t u = upper_run_end(t, s);
    if (lower_class(t, u)) return lower_run_end(t, u);
    for (size_t k = u; k > s; --k)
        if (lower_class(t, k - 1)) return k;
    return 0;
}

// Non-empty upper-class run, then any lower-class run; 0 when the shape cannot be made from s.
size_t tekken_second_shape(const Cursor& t, size_t s) {
    size_t u = upper_run_end(t, s);
    if (u == s) return 0;
    return lower_run_end(t, u);
}

bool is_slash_or_line_end(const Cursor& t, size_t i) { return t.line_end(i) || t.is(i, '/'); }

size_t tekken_word_end(const Cursor& t, size_t i) {
    bool prefix = t.has(i + 1) && !t.line_end(i) && !t.letter(i) && !t.number(i);
    if (prefix)
        if (size_t e = tekken_first_shape(t, i + 1)) return e;
    if (size_t e = tekken_first_shape(t, i)) return e;
    if (prefix)
        if (size_t e = tekken_second_shape(t, i + 1)) return e;
    if (size_t e = tekken_second_shape(t, i)) return e;
    if (t.number(i)) return i + 1;
    size_t start = (t.is(i, ' ') && t.plain(i + 1)) ? i + 1 : i;
    if (t.plain(start)) {
        size_t e = t.run_end(start, &Cursor::plain);
        while (is_slash_or_line_end(t, e)) ++e;
        return e;
    }
    if (t.white(i)) return white_run_end(t, i);
    return i + 1;
}

size_t gpt2_word_end(const Cursor& t, size_t i) {
    if (size_t e = contraction_end(t, i, false)) return e;
    size_t start = (t.is(i, ' ') && t.has(i + 1)) ? i + 1 : i;
    if (t.letter(start)) return t.run_end(start, &Cursor::letter);
    if (t.number(start)) return t.run_end(start, &Cursor::number);
    if (t.plain(start)) return t.run_end(start, &Cursor::plain);
    // A run that ends the text is one word; in any other run each code point stands alone (all
    // but the last by the run rule, the last as a run of one). Asking only whether the run reaches
    // the end keeps a long run from being rescanned at every one of its code points.
    if (t.white(i)) return t.white_to_end(i) ? t.size() : i + 1;
    return i + 1;
}

template <typename WordEnd>
std::vector<std::string> split(std::string_view text, WordEnd word_end, bool map_bytes) {
    Cursor t(text);
    std::vector<size_t> ends;
    for (size_t i = 0; i < t.size();) {
        size_t e = word_end(t, i);
        if (e <= i) e = i + 1; // never an empty word
        ends.push_back(e);
        i = e;
    }
    const ByteMap& map = byte_map();
    std::vector<std::string> words;
    words.reserve(ends.size());
    size_t begin = 0;
    for (size_t end : ends) {
        std::string word;
        for (size_t k = begin; k < end; ++k) {
            std::string utf8 = cpt_to_utf8(t.at(k));
            if (!map_bytes) {
                word += utf8;
                continue;
            }
            for (char b : utf8) word += map.utf8[static_cast<uint8_t>(b)];
        }
        words.push_back(std::move(word));
        begin = end;
    }
    return words;
}

} // namespace

std::vector<std::string> pretokenize_qwen2(std::string_view text) {
    return split(text, [](const Cursor& t, size_t i) { return qwen2_word_end(t, i, Digits::One, true); }, true);
}

std::vector<std::string> pretokenize_granite(std::string_view text) {
    return split(text, [](const Cursor& t, size_t i) { return qwen2_word_end(t, i, Digits::UpToThree, false); }, true);
}

std::vector<std::string> pretokenize_tekken(std::string_view text) { return split(text, tekken_word_end, true); }

std::vector<std::string> pretokenize_gpt2(std::string_view text) { return split(text, gpt2_word_end, true); }

std::vector<std::string> pretokenize_gpt2_raw_bytes(std::string_view text) {
    return split(text, gpt2_word_end, false);
}

} // namespace transcribe::unicode
