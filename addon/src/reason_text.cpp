/*
 * Cuts a reason to kReasonMaxBytes, and cuts at a code point instead when the library clip returns
 * nothing for a longer text.
 */
#include "reason_text.h"

#include <unicode/utf8.h>

#include "orvik/text.h"

namespace hushpane {

std::string cut_reason(std::string_view utf8) {
    std::string kept = orvik::text::clipUtf8Bytes(utf8, kReasonMaxBytes);
    if (!kept.empty() || utf8.size() <= kReasonMaxBytes) return kept;
    // Walks back over trail bytes, e.g. a lead byte at 509 with trail bytes at 510 and 511 gives
    // cut 509.
    std::size_t cut = kReasonMaxBytes;
    while (cut > 0 && U8_IS_TRAIL(static_cast<uint8_t>(utf8[cut]))) --cut;
    return std::string(utf8.substr(0, cut));
}

}  // namespace hushpane
