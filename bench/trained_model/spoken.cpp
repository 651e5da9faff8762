/*
 * Drives espeak-ng in synchronous mode. start_speaking initialises it once and registers collect,
 * and espeak_spoken points g_pcm at a local buffer, sets voice and parameters, then synthesises.
 * collect appends each block to that buffer. Because g_pcm is shared, start_speaking must come
 * first and only one utterance may be spoken at a time.
 */
#include "spoken.h"

#include <espeak-ng/speak_lib.h>

#include <fstream>
#include <sstream>

#include "clip_audio.h"

namespace trained_model_bench {

namespace {

// Points at espeak_spoken's local buffer and is valid only during that call.
std::vector<short>* g_pcm = nullptr;

int collect(short* wav, int count, espeak_EVENT*) {
    // Blocks without samples are skipped; returning 0 lets synthesis go on.
    if (wav && count > 0) g_pcm->insert(g_pcm->end(), wav, wav + count);
    return 0;
}

} // namespace

int start_speaking() {
    const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) return 0;
    espeak_SetSynthCallback(collect);
    return rate;
}

std::vector<Utterance> read_list(const std::string& path) {
    std::vector<Utterance> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string field; std::getline(ss, field, '\t');) f.push_back(field);
        // Lines without exactly five fields are skipped; a non-numeric speed, pitch or gap makes
        // std::stoi throw.
        if (f.size() != 5) continue;
        out.push_back({f[0], f[1], std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4])});
    }
    return out;
}

std::vector<float> espeak_spoken(const Utterance& u, int rate) {
    std::vector<short> pcm;
    g_pcm = &pcm;
    if (espeak_SetVoiceByName(u.voice.c_str()) != EE_OK) return {};
    espeak_SetParameter(espeakRATE, u.speed, 0);
    espeak_SetParameter(espeakPITCH, u.pitch, 0);
    espeak_SetParameter(espeakWORDGAP, u.gap, 0);
    // The size counts the terminating null.
    espeak_Synth(u.text.c_str(), u.text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    // Waits until synthesis ends, so pcm holds the whole utterance.
    espeak_Synchronize();
    std::vector<float> samples(pcm.size());
    // Dividing by 32768 maps 16-bit samples to [-1, 1).
    for (size_t i = 0; i < pcm.size(); ++i) samples[i] = pcm[i] / 32768.0f;
    return to_16k(samples, rate);
}

std::vector<float> speak(const Utterance& u, int rate) {
    const std::vector<float> said = espeak_spoken(u, rate);
    // Empty results stay empty, so callers can still detect failure.
    return said.empty() ? said : padded(said, 0.5, 0.5);
}

} // namespace trained_model_bench
