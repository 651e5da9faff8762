/*
 * Removes sound tags from transcript text and normalises its spacing. It works in ICU UTF-16
 * strings and returns UTF-8. The regex is compiled once and shared. Tag spans are replaced with a
 * space, then the words are rejoined with single spaces.
 */
#include "VoiceCore/text/CleanTranscript.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace voicecore {
namespace {

const icu::RegexPattern* tagPattern() {
  // Compiled on first use. If compiling fails the pointer stays null, and every call then returns
  // the text untouched.
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(R"(\[[^\]]*\]|\([^)]*\)|\*[^*]*\*)"), parseError, status));
    return U_SUCCESS(status) ? std::move(p) : nullptr;
  }();
  return pattern.get();
}

icu::UnicodeString withoutTags(const icu::UnicodeString& text) {
  const icu::RegexPattern* pattern = tagPattern();
  if (!pattern) return text;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status)) return text;
  // Replaced with a space rather than nothing, so the words on both sides of a tag stay apart.
  icu::UnicodeString out = matcher->replaceAll(icu::UnicodeString(u' '), status);
  return U_SUCCESS(status) ? out : text;
}

}  // namespace

std::string cleanTranscript(std::string_view text) {
  const icu::UnicodeString stripped =
      withoutTags(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));

  icu::UnicodeString joined;
  icu::UnicodeString piece;
  auto flush = [&] {
    if (piece.isEmpty()) return;
    if (!joined.isEmpty()) joined.append(u' ');
    joined.append(piece);
    piece.remove();
  };
  // Steps by code point; U16_LENGTH skips both halves of a surrogate pair. Any run of Unicode
  // white space ends a word, so leading, trailing and repeated spaces all vanish.
  for (int32_t i = 0; i < stripped.length();) {
    const UChar32 c = stripped.char32At(i);
    if (u_isUWhiteSpace(c))
      flush();
    else
      piece.append(c);
    i += U16_LENGTH(c);
  }
  flush();

  std::string out;
  joined.toUTF8String(out);
  return out;
}

}  // namespace voicecore
