#include "VoiceCore/text/Graphemes.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace voicecore {
namespace {

// Walks the character boundaries of UTF-8 text; the UText works on the bytes in place so
// boundaries come back as byte offsets.
class CharacterBoundaries {
 public:
  explicit CharacterBoundaries(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    iter_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_SUCCESS(status)) ubrk_setUText(iter_, text_, &status);
    ok_ = U_SUCCESS(status);
  }
  ~CharacterBoundaries() {
    if (iter_) ubrk_close(iter_);
    if (text_) utext_close(text_);
  }
  CharacterBoundaries(const CharacterBoundaries&) = delete;
  CharacterBoundaries& operator=(const CharacterBoundaries&) = delete;

  bool ok() const { return ok_; }
  // Next boundary after the current one, or UBRK_DONE at the end.
  int32_t next() { return ubrk_next(iter_); }

 private:
  UText* text_ = nullptr;
  UBreakIterator* iter_ = nullptr;
  bool ok_ = false;
};

}  // namespace

std::vector<std::string_view> graphemes(std::string_view text) {
  std::vector<std::string_view> out;
  CharacterBoundaries bounds(text);
  if (!bounds.ok()) return out;
  std::size_t start = 0;
  for (int32_t at = bounds.next(); at != UBRK_DONE; at = bounds.next()) {
    const auto end = static_cast<std::size_t>(at);
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace voicecore
