#pragma once
// Pre-tokenisers: cut a text into the words that byte-level pair merging works on. Each is a
// hand-written equivalent of a well-known splitting pattern. The results are written in the
// byte-to-character map's characters, except pretokenize_gpt2_raw_bytes which keeps plain UTF-8.
// Malformed UTF-8 or a code point above U+10FFFF raises std::invalid_argument.
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::unicode {

std::vector<std::string> pretokenize_qwen2(std::string_view text);
std::vector<std::string> pretokenize_granite(std::string_view text);
std::vector<std::string> pretokenize_tekken(std::string_view text);
std::vector<std::string> pretokenize_gpt2(std::string_view text);
std::vector<std::string> pretokenize_gpt2_raw_bytes(std::string_view text);

} // namespace transcribe::unicode
