#pragma once
// Tiny canary models written by the family's tool for each test.
#include <cstdint>
#include <string>
#include <vector>

#include "tiny_model.h"

namespace canary_test {

// Ids of the tool's vocabulary.
constexpr int32_t k_pad = 1, k_eot = 2, k_sot = 3, k_soc = 4, k_pnc = 5, k_nopnc = 6, k_itn = 7, k_noitn = 8,
                  k_notimestamp = 10, k_nodiarize = 12, k_transcribe = 13, k_translate = 14, k_emotion = 15,
                  k_en = 16, k_de = 17, k_fr = 18, k_word_mark = 22, k_vocab = 96;

// Writes <work>/<stem>.gguf with the tool's arguments, and each variant (a list of the tool's
// edits) to variant(<stem>, i). Empty on failure.
std::string make_model(const std::string& stem, const std::vector<std::string>& args = {},
                       const std::vector<std::vector<std::string>>& variants = {});
std::string variant(const std::string& stem, size_t i);

// A plan whose decoder writes `ring` after the prompt, then end-of-text or the ring again.
std::string plan_file(const std::string& stem, const std::vector<int32_t>& ring, bool loop);

} // namespace canary_test
