/*
 * Turns synthesiser output into 16 kHz mono floats. read_wav_16k reads a WAV file with libsndfile,
 * keeps one channel and hands it to to_16k, which resamples with libsamplerate. trimmed and padded
 * let callers cut a clip's own near-silence and then add back exactly the silence they want.
 */
#include "clip_audio.h"

#include <samplerate.h>
#include <sndfile.h>

#include <cmath>

namespace trained_model_bench {

std::vector<float> to_16k(const std::vector<float>& samples, int rate) {
    if (rate == 16000 || samples.empty()) return samples;
    // Output is sized by the ratio plus 64 frames of slack: 22050 samples at 22050 Hz give room
    // for 16000 + 64.
    std::vector<float> in(samples), out(samples.size() * 16000 / size_t(rate) + 64);
    SRC_DATA d{};
    d.data_in = in.data();
    d.input_frames = long(in.size());
    d.data_out = out.data();
    d.output_frames = long(out.size());
    d.src_ratio = 16000.0 / rate;
    // A failed conversion returns empty, which callers take as failure.
    if (src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 1) != 0) return {};
    out.resize(size_t(d.output_frames_gen));
    return out;
}

std::vector<float> trimmed(const std::vector<float>& samples) {
    // Well below any spoken sound of these synthesisers, well above their dithering.
    constexpr float k_silent = 0.003f;
    size_t begin = 0, end = samples.size();
    while (begin < end && std::fabs(samples[begin]) < k_silent) ++begin;
    while (end > begin && std::fabs(samples[end - 1]) < k_silent) --end;
    return {samples.begin() + long(begin), samples.begin() + long(end)};
}

std::vector<float> padded(const std::vector<float>& samples, double lead_s, double tail_s) {
    // Seconds are truncated to whole samples: 0.5 s gives 8000 zeros.
    std::vector<float> out(size_t(lead_s * 16000), 0.0f);
    out.insert(out.end(), samples.begin(), samples.end());
    out.resize(out.size() + size_t(tail_s * 16000), 0.0f);
    return out;
}

std::vector<float> read_wav_16k(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    std::vector<float> mono(got > 0 ? size_t(got) : 0);
    // Only the first channel of each frame is kept; other channels are dropped, not mixed in.
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = frames[i * size_t(info.channels)];
    return to_16k(mono, info.samplerate);
}

} // namespace trained_model_bench
