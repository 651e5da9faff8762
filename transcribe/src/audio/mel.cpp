#include "audio/mel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <memory>
#include <stdexcept>

#include "audio/mel_fft.h"
#include "audio/mel_filterbank.h"
#include "audio/vec_log.h"
#include "runtime/threads.h"

namespace transcribe {

namespace {

constexpr float k_log_offset = 5.9604644775390625e-8f; // 2^-24
constexpr double k_db_floor = static_cast<double>(1e-10f);
constexpr float k_std_eps = 1e-5f;
// Frames a worker computes between two looks at the stop request.
constexpr int k_frames_per_check = 16;

enum class Norm { sentence_mean, none, global, per_utterance, per_feature };
enum class Pad { none, constant, reflect };

Norm norm_of(const std::string& s) {
    if (s == "sentence_mean") return Norm::sentence_mean;
    if (s == "none") return Norm::none;
    if (s == "global") return Norm::global;
    if (s == "per_utterance") return Norm::per_utterance;
    return Norm::per_feature;
}

Pad pad_of(const std::string& s) {
    if (s == "none") return Pad::none;
    if (s == "constant") return Pad::constant;
    return Pad::reflect;
}

// The logarithm each normalisation expects; M is the band energy in the path's precision,
// Mf the same rounded to f32.
float log_energy(Norm norm, bool pow2, double M, float Mf, float clamp) {
    switch (norm) {
    case Norm::sentence_mean: return static_cast<float>(10.0 * std::log10(std::max(M, clamp > 0 ? clamp : k_db_floor)));
    case Norm::global:
    case Norm::per_utterance: return static_cast<float>(std::log10(std::max(M, 1e-10)));
    default:
        if (pow2) return clamp > 0 ? std::log(std::max(Mf, clamp)) : std::log(Mf + k_log_offset);
        return static_cast<float>(std::log(M + static_cast<double>(k_log_offset)));
    }
}

// Applies the configured normalisation to the n_mels x T matrix L; returns the columns kept.
size_t normalise(Norm norm, Pad pad, const MelConfig& c, size_t n, size_t T, size_t E, std::vector<float>& L,
                 std::vector<float>& result) {
    const int n_mels = static_cast<int>(c.n_mels);
    const size_t hop = static_cast<size_t>(c.hop_length);
    auto at = [&](int m, size_t t) -> float& { return L[static_cast<size_t>(m) * T + t]; };
    size_t cols = T;
    switch (norm) {
    case Norm::sentence_mean: {
        if (c.top_db > 0) {
            const float floor_v = *std::max_element(L.begin(), L.end()) - c.top_db;
            for (float& v : L) v = std::max(v, floor_v);
        }
        for (int m = 0; m < n_mels; ++m) {
            double sum = 0;
            for (size_t t = 0; t < T; ++t) sum += at(m, t);
            const double mean = sum / static_cast<double>(T);
            for (size_t t = 0; t < T; ++t) at(m, t) = static_cast<float>(at(m, t) - mean);
        }
        result = std::move(L);
        break;
    }
    case Norm::none: {
        if (pad != Pad::none)
            for (int m = 0; m < n_mels; ++m)
                for (size_t t = n / hop; t < T; ++t) at(m, t) = 0.0f;
        result = std::move(L);
        break;
    }
    case Norm::global:
    case Norm::per_utterance: {
        float floor_v = c.global_log_mel_max - 8.0f;
        if (norm == Norm::per_utterance) {
            float mx = -INFINITY;
            for (int m = 0; m < n_mels; ++m)
                for (size_t t = 0; t < E; ++t) mx = std::max(mx, at(m, t));
            floor_v = mx - 8.0f;
        }
        result.resize(static_cast<size_t>(n_mels) * E);
        for (int m = 0; m < n_mels; ++m)
            for (size_t t = 0; t < E; ++t) result[static_cast<size_t>(m) * E + t] = (std::max(at(m, t), floor_v) + 4.0f) * 0.25f;
        cols = E;
        break;
    }
    case Norm::per_feature: {
        const size_t Tp = pad == Pad::constant ? T - 1 : T;
        for (int m = 0; m < n_mels; ++m) {
            double sum = 0;
            for (size_t t = 0; t < Tp; ++t) sum += at(m, t);
            const double mean = sum / static_cast<double>(Tp);
            double sq = 0;
            for (size_t t = 0; t < Tp; ++t) sq += (at(m, t) - mean) * (at(m, t) - mean);
            // One frame has no spread; dividing by T'-1 = 0 would give NaN.
            const double sd = Tp >= 2 ? std::sqrt(sq / static_cast<double>(Tp - 1)) : 0.0;
            for (size_t t = 0; t < Tp; ++t) at(m, t) = static_cast<float>((at(m, t) - mean) / (sd + k_std_eps));
            if (pad == Pad::constant) at(m, T - 1) = 0.0f;
        }
        result = std::move(L);
        break;
    }
    }
    return cols;
}

// Σ row[k]·power[k] over [begin, end) in double, in four independent sums so that the adds
// overlap instead of waiting on one another.
double span_dot(const float* row, const float* power, int begin, int end) {
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    int k = begin;
    for (; k + 4 <= end; k += 4) {
        a0 += static_cast<double>(row[k]) * power[k];
        a1 += static_cast<double>(row[k + 1]) * power[k + 1];
        a2 += static_cast<double>(row[k + 2]) * power[k + 2];
        a3 += static_cast<double>(row[k + 3]) * power[k + 3];
    }
    for (; k < end; ++k) a0 += static_cast<double>(row[k]) * power[k];
    return (a0 + a1) + (a2 + a3);
}

// Frames the input gives, or 0 when it cannot be framed.
size_t frame_count(const MelConfig& c, Pad pad, size_t n) {
    const size_t hop = static_cast<size_t>(c.hop_length);
    size_t T;
    if (n == 0) return 0;
    if (pad == Pad::none) {
        if (n < static_cast<size_t>(c.win_length)) return 0;
        T = (n - static_cast<size_t>(c.win_length)) / hop + 1;
    } else {
        T = c.ceil_frames ? (n + hop - 1) / hop : n / hop + 1;
        if (T < 2) return 0;
        if (pad == Pad::reflect && n < static_cast<size_t>(c.n_fft / 2 + 1)) return 0;
    }
    return T > static_cast<size_t>(INT32_MAX) ? 0 : T;
}

// Pre-emphasis, then padding; the frames are windows into the result. Without padding the
// signal starts at 0 and n_fft - win_length zeros follow it, whatever the FFT size, so both
// FFT paths frame unpadded input alike.
template <typename T> std::vector<T> padded_signal(const float* x, size_t n, float p, Pad pad, int n_fft, int win, size_t need) {
    const size_t u = static_cast<size_t>(n_fft / 2);
    const size_t lead = pad == Pad::none ? 0 : u;
    const size_t tail = pad == Pad::none ? static_cast<size_t>(n_fft - win) : u;
    std::vector<T> out(std::max(lead + n + tail, need), T(0));
    T* y = out.data() + lead;
    y[0] = x[0];
    for (size_t i = 1; i < n; ++i)
        y[i] = p != 0.0f ? static_cast<T>(x[i]) - static_cast<T>(p) * static_cast<T>(x[i - 1]) : static_cast<T>(x[i]);
    if (pad == Pad::reflect) {
        for (size_t i = 0; i < u; ++i) {
            out[i] = y[u - i];
            y[n + i] = y[n - 2 - i];
        }
    }
    return out;
}

} // namespace

struct MelFrontend::Plan {
    const std::function<bool()>* should_stop = nullptr;
    mutable std::atomic<bool> stopped{false};
    bool pow2 = false;
    Norm norm = Norm::per_feature;
    int T = 0;
    std::vector<double> signal64;
    std::vector<float> signal32;
    std::vector<float>* logmel = nullptr; // n_mels x T
};

MelFrontend::MelFrontend(const MelConfig& config) : config_(config) {
    if (validate_mel_config(config_, "mel") != 0) throw std::invalid_argument("unusable log-mel configuration");
    n_bins_ = config_.n_fft / 2 + 1;
    window_coeffs_ = mel::analysis_window(config_);
    filters_ = config_.filterbank.empty() ? mel::slaney_filterbank(config_) : config_.filterbank;
    mel::row_spans(filters_, static_cast<int>(config_.n_mels), n_bins_, row_begin_, row_end_);
}

void MelFrontend::compute_frames(const Plan& plan, int worker, int n_workers) const {
    const int n_fft = config_.n_fft;
    const int n_mels = static_cast<int>(config_.n_mels);
    const int hop = config_.hop_length;
    const float clamp = config_.log_clamp_min;
    std::vector<float> power(static_cast<size_t>(n_bins_));
    std::vector<double> frame64;
    std::vector<float> frame32, window32;
    std::vector<std::complex<double>> work;
    std::unique_ptr<mel::RealFftF64> rfft;
    std::unique_ptr<mel::RealFftF32> rfft32;
    if (plan.pow2) {
        frame64.resize(static_cast<size_t>(n_fft));
        rfft = std::make_unique<mel::RealFftF64>(n_fft);
    } else {
        frame32.resize(static_cast<size_t>(n_fft));
        window32.assign(window_coeffs_.begin(), window_coeffs_.end());
        rfft32 = std::make_unique<mel::RealFftF32>(n_fft);
    }
    float* L = plan.logmel->data();
    const size_t T = static_cast<size_t>(plan.T);
    const bool whisper_log = plan.norm == Norm::global || plan.norm == Norm::per_utterance;
    std::vector<double> energy(whisper_log ? static_cast<size_t>(n_mels) : 0);
    std::vector<float> logs(energy.size());
    int since_check = 0;
    for (int t = worker; t < plan.T; t += n_workers) {
        if (++since_check == k_frames_per_check) {
            since_check = 0;
            // Only the calling thread asks the caller's callback; the others follow its answer.
            if (worker == 0 && plan.should_stop && *plan.should_stop && (*plan.should_stop)())
                plan.stopped.store(true, std::memory_order_relaxed);
            if (plan.stopped.load(std::memory_order_relaxed)) return;
        }
        const size_t start = static_cast<size_t>(t) * static_cast<size_t>(hop);
        if (plan.pow2) {
            for (int j = 0; j < n_fft; ++j) frame64[j] = plan.signal64[start + j] * window_coeffs_[j];
            rfft->power(frame64.data(), power.data(), work);
        } else {
            for (int j = 0; j < n_fft; ++j) frame32[j] = plan.signal32[start + j] * window32[j];
            rfft32->power(frame32.data(), power.data());
        }
        for (int m = 0; m < n_mels; ++m) {
            const float* row = filters_.data() + static_cast<size_t>(m) * n_bins_;
            double M; // the band energy, in the precision of the path
            float Mf = 0.0f;
            if (plan.pow2) {
                // Outside its span a row is zero, and adding 0·P changes no sum: the full
                // product over the span gives the same value.
                for (int k = row_begin_[m]; k < row_end_[m]; ++k) Mf += row[k] * power[k];
                M = Mf;
            } else {
                M = span_dot(row, power.data(), row_begin_[m], row_end_[m]);
                Mf = static_cast<float>(M);
            }
            if (whisper_log)
                energy[static_cast<size_t>(m)] = M;
            else
                L[static_cast<size_t>(m) * T + static_cast<size_t>(t)] = log_energy(plan.norm, plan.pow2, M, Mf, clamp);
        }
        if (whisper_log) {
            // log10 of the clamped energies, all bands at once.
            mel::scaled_logs(energy.data(), logs.data(), energy.size(), 1e-10, 0.43429448190325176f);
            for (int m = 0; m < n_mels; ++m) L[static_cast<size_t>(m) * T + static_cast<size_t>(t)] = logs[static_cast<size_t>(m)];
        }
    }
}

int MelFrontend::compute(const float* samples, size_t n, std::vector<float>& out, int& rows, int& columns, int threads,
                         int target_frames) const {
    return compute(samples, n, out, rows, columns, threads, target_frames, {});
}

int MelFrontend::compute(const float* samples, size_t n, std::vector<float>& out, int& rows, int& columns, int threads,
                         int target_frames, const std::function<bool()>& should_stop) const {
    const MelConfig& c = config_;
    const Pad pad = pad_of(c.pad_mode);
    if (!samples) return 1;
    const size_t T = frame_count(c, pad, n);
    if (T == 0) return 1;
    Plan plan;
    plan.pow2 = mel::is_power_of_two(c.n_fft);
    plan.norm = norm_of(c.normalize);
    plan.T = static_cast<int>(T);

    // Kept-frame count of the two whisper-style normalisations, checked before any work.
    size_t E = T;
    if (plan.norm == Norm::global || plan.norm == Norm::per_utterance) {
        const long long e = target_frames >= 1 ? target_frames : static_cast<long long>(T) - 1;
        if (e < 1 || e > static_cast<long long>(T)) return 1;
        E = static_cast<size_t>(e);
    }

    const size_t need = (T - 1) * static_cast<size_t>(c.hop_length) + static_cast<size_t>(c.n_fft);
    if (plan.pow2)
        plan.signal64 = padded_signal<double>(samples, n, c.pre_emphasis, pad, c.n_fft, c.win_length, need);
    else
        plan.signal32 = padded_signal<float>(samples, n, c.pre_emphasis, pad, c.n_fft, c.win_length, need);
    std::vector<float> L(static_cast<size_t>(c.n_mels) * T);
    plan.logmel = &L;
    plan.should_stop = &should_stop;
    run_workers(plan, sched_threads_for(threads, hardware_threads()));
    if (plan.stopped.load()) return k_stopped;

    std::vector<float> result;
    const size_t cols = normalise(plan.norm, pad, c, n, T, E, L, result);
    out = std::move(result);
    rows = static_cast<int>(c.n_mels);
    columns = static_cast<int>(cols);
    return 0;
}

// Worker k computes frames k, k+W, ...; the calling thread is worker 0.
void MelFrontend::run_workers(const Plan& plan, int threads) const {
    const int W = std::max(1, std::min(threads, plan.T));
    run_on_threads(W, [&](int k) { compute_frames(plan, k, W); });
}

} // namespace transcribe
