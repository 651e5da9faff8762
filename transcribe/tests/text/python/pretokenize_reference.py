"""Splits texts with the published pre-tokeniser patterns (Python's regex module) for comparison
with the library's hand-written pre-tokenisers.

usage: pretokenize_reference.py <texts.json> <words.json>
texts.json holds a list of strings; words.json gets {"qwen2": [[word, ...], ...], ...}.
"""
import json
import sys

import regex

# The pre-tokenisers' white space: Python's \s also holds U+001C..U+001F, which they do not.
WHITE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
S = f"[{WHITE}]"
NOT_S = f"[^{WHITE}]"
PLAIN = f"[^{WHITE}\\p{{L}}\\p{{N}}]"
# (?i:'s|'t|'re|'ve|'m|'ll|'d) with the case folding limited to ASCII: the regex module's (?i) would
# also let the long s (U+017F) stand for "s".
CONTRACTIONS = r"'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD]"
# tekken's two letter classes, judged from ASCII only.
UPPER = r"(?:(?![a-z])[\p{L}\p{M}])"
LOWER = r"(?:(?![A-Z])[\p{L}\p{M}])"

QWEN2 = (CONTRACTIONS + r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}"
         rf"| ?{PLAIN}+[\r\n]*|{S}*[\r\n]+|{S}+(?!{NOT_S})|{S}+")
GRANITE = (CONTRACTIONS + r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"
           rf"| ?{PLAIN}+|{S}*[\r\n]+|{S}+(?!{NOT_S})|{S}+")
TEKKEN = (rf"[^\r\n\p{{L}}\p{{N}}]?{UPPER}*{LOWER}+|[^\r\n\p{{L}}\p{{N}}]?{UPPER}+{LOWER}*|\p{{N}}"
          rf"| ?{PLAIN}+[\r\n/]*|{S}*[\r\n]+|{S}+(?!{NOT_S})|{S}+")
GPT2 = (r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+"
        rf"| ?{PLAIN}+|{S}+(?!{NOT_S})|{S}+")


def split(pattern, text):
    return [m.group(0) for m in regex.finditer(pattern, text)]


def split_gpt2(text):
    # The library's gpt2 pre-tokeniser gives each white code point but the last of an inner run
    # a word of its own, where the pattern keeps them together.
    words = []
    for m in regex.finditer(GPT2, text):
        w = m.group(0)
        if len(w) > 1 and m.end() < len(text) and regex.fullmatch(f"{S}+", w):
            words.extend(w)
        else:
            words.append(w)
    return words


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        texts = json.load(f)
    out = {
        "qwen2": [split(QWEN2, t) for t in texts],
        "granite": [split(GRANITE, t) for t in texts],
        "tekken": [split(TEKKEN, t) for t in texts],
        "gpt2": [split_gpt2(t) for t in texts],
    }
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
