#pragma once
// Sentences spoken by synthesisers other than the one the model was trained on, run as programs:
// flite (`apt-get install flite`) and festival (`apt-get install festival`).
#include <string>
#include <vector>

namespace trained_model_bench {

// Whether `program` is on the PATH.
bool installed(const std::string& program);

// Each sentence spoken by flite's `voice` (a name `flite -lv` lists), as 16 kHz samples; an entry
// is empty where flite failed. Scratch files go to `dir`.
std::vector<std::vector<float>> flite_spoken(const std::vector<std::string>& sentences, const std::string& voice,
                                             const std::string& dir);

// Each sentence spoken by festival's default voice, all in one festival process.
std::vector<std::vector<float>> festival_spoken(const std::vector<std::string>& sentences, const std::string& dir);

} // namespace trained_model_bench
