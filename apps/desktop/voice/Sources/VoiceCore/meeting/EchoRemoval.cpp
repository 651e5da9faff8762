/*
 * Decides which sentences of a microphone line repeat lines heard from the others. Text is split
 * into sentences by grapheme clusters, and each sentence is split into lower-cased words. The
 * words of all played lines that overlap the line in time, with slack, are joined in start order.
 * A sentence is dropped when its longest in-order match with those words reaches the sharedWords
 * fraction of its own words. isEcho is true when no sentence survives.
 */
#include "VoiceCore/meeting/EchoRemoval.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "VoiceCore/text/Graphemes.h"

namespace voicecore {
namespace {

// Only letters, marks and numbers count, so punctuation splits words: "don't" gives "don" and "t".
bool isWordCodePoint(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

bool isSentenceMark(std::string_view character) { return character == "." || character == "!" || character == "?"; }

// Only the first code point of the cluster is tested. Bytes that are not valid UTF-8 decode to a
// negative value and count as not white space.
bool isWhiteSpaceCharacter(std::string_view character) {
  if (character.empty()) return false;
  int32_t at = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), at, static_cast<int32_t>(character.size()), c);
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

// Example: "Hello, World-2" gives "hello", "world" and "2".
std::vector<std::string> echoWords(std::string_view text) {
  icu::UnicodeString lower =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  lower.toLower(icu::Locale::getRoot());

  std::vector<std::string> words;
  icu::UnicodeString word;
  auto flush = [&] {
    if (word.isEmpty()) return;
    words.emplace_back();
    word.toUTF8String(words.back());
    word.remove();
  };
  for (int32_t i = 0; i < lower.length();) {
    const UChar32 c = lower.char32At(i);
    if (isWordCodePoint(c))
      word.append(c);
    else
      flush();
    // This steps by code point over UTF-16 units, moving two units for a supplementary character.
    i += U16_LENGTH(c);
  }
  flush();
  return words;
}

// A break needs a mark followed by white space: "Hi. Yes!No" gives "Hi." and "Yes!No". In "Wait...
// ok", only the last dot breaks. Pieces without words, such as a lone "...", are dropped
// afterwards.
std::vector<std::string> echoSentences(std::string_view text) {
  const auto characters = graphemes(text);
  std::vector<std::string> stored;
  std::string current;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    current += characters[i];
    if (isSentenceMark(characters[i]) && i + 1 < characters.size() && isWhiteSpaceCharacter(characters[i + 1])) {
      stored.push_back(std::move(current));
      current.clear();
      ++i;  // the one white-space character after the mark goes with the break
    }
  }
  stored.push_back(std::move(current));

  std::vector<std::string> sentences;
  for (auto& sentence : stored)
    if (!echoWords(sentence).empty()) sentences.push_back(std::move(sentence));
  return sentences;
}

// Uses two rolling rows of the classic table, so time grows as |a|·|b| and memory as |b|. Example:
// [x, y, z] against [x, z] gives 2.
std::int64_t sharedInOrder(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return 0;
  std::vector<std::int64_t> previous(b.size() + 1, 0);
  std::vector<std::int64_t> row(b.size() + 1, 0);
  for (const auto& word : a) {
    row[0] = 0;
    for (std::size_t j = 0; j < b.size(); ++j)
      row[j + 1] = word == b[j] ? previous[j] + 1 : std::max(previous[j + 1], row[j]);
    std::swap(previous, row);
  }
  return previous[b.size()];
}

// Example: a line at 10000–12000 ms with 2000 ms slack compares against played lines that start by
// 14000 and end no earlier than 8000.
std::optional<std::string> withoutEcho(const HeardLine& line, const std::vector<HeardLine>& played,
                                       const EchoRules& rules) {
  std::vector<HeardLine> overlapping;
  for (const auto& other : played)
    if (other.startMs <= line.endMs + rules.slackMs && other.endMs >= line.startMs - rules.slackMs)
      overlapping.push_back(other);
  std::stable_sort(overlapping.begin(), overlapping.end(),
                   [](const HeardLine& x, const HeardLine& y) { return x.startMs < y.startMs; });

  std::vector<std::string> heard;
  for (const auto& other : overlapping) {
    auto words = echoWords(other.text);
    heard.insert(heard.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
  }

  std::string kept;
  for (const auto& sentence : echoSentences(line.text)) {
    const auto words = echoWords(sentence);
    const auto shared = sharedInOrder(words, heard);
    // A sentence is kept only when fewer words are shared than sharedWords times its word count.
    // With 5 words and 0.7, a sentence sharing 4 words is dropped and one sharing 3 is kept. With
    // nothing heard, every sentence is kept.
    if (static_cast<double>(words.size()) * rules.sharedWords > static_cast<double>(shared)) {
      if (!kept.empty()) kept.push_back(' ');
      kept += sentence;
    }
  }
  // Kept sentences are joined with single spaces, whatever separated them in the original text.
  if (kept.empty()) return std::nullopt;
  return kept;
}

bool isEcho(const HeardLine& line, const std::vector<HeardLine>& played, const EchoRules& rules) {
  return !withoutEcho(line, played, rules).has_value();
}

}  // namespace voicecore
