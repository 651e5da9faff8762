#pragma once
// Held-out utterances of the grammar model's list, spoken by espeak-ng and resampled to 16 kHz.
#include <string>
#include <vector>

namespace trained_model_bench {

struct Utterance {
    std::string text, voice;
    int speed = 175, pitch = 50, gap = 0;
};

// The list's lines: sentence, voice, speed, pitch and gap, tab-separated; '#' starts a comment.
std::vector<Utterance> read_list(const std::string& path);

// Starts espeak-ng; its sample rate, or 0 when it did not start.
int start_speaking();

// 16 kHz float samples of the utterance as `espeak-ng -v VOICE -s SPEED -p PITCH -g GAP` speaks it
// at `rate`; empty when espeak-ng cannot.
std::vector<float> espeak_spoken(const Utterance& u, int rate);

// The same with half a second of silence on either side.
std::vector<float> speak(const Utterance& u, int rate);

} // namespace trained_model_bench
