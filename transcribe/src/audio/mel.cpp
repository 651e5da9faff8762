/*
 * Turns audio samples into an n_mels x T log-mel matrix. compute() counts frames with frame_count,
 * then pre-emphasises and pads the signal once into a buffer every worker shares. It splits the
 * frames into blocks of Plan::lanes, and run_block_workers hands those blocks to compute_frames.
 * Each worker windows, transforms, projects onto the filterbank and takes the logarithm, writing
 * only its own columns of one shared matrix. Power-of-two FFT sizes use the double-precision
 * transform and other sizes the single-precision one, both held in Batch. After the workers
 * return, normalise applies the chosen normalisation, and only then is the caller's output
 * replaced.
 */
#include "audio/mel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "audio/batch_fft.h"
#include "audio/mel_filterbank.h"
#include "runtime/threads.h"

namespace transcribe {

namespace {

constexpr float k_log_offset = 5.9604644775390625e-8f; // 2^-24
constexpr double k_db_floor = static_cast<double>(1e-10f);
constexpr float k_std_eps = 1e-5f;
// Blocks of frames a worker computes between two looks at the stop request.
constexpr int k_blocks_per_check = 2;

enum class Norm { sentence_mean, none, global, per_utterance, per_feature };
enum class Pad { none, constant, reflect };

// Exact, case-sensitive match; any other name selects per-feature normalisation.
Norm norm_of(const std::string& s) {
    if (s == "sentence_mean") return Norm::sentence_mean;
    if (s == "none") return Norm::none;
    if (s == "global") return Norm::global;
    if (s == "per_utterance") return Norm::per_utterance;
    return Norm::per_feature;
}

// Any name other than none or constant selects reflect padding.
Pad pad_of(const std::string& s) {
    if (s == "none") return Pad::none;
    if (s == "constant") return Pad::constant;
    return Pad::reflect;
}

// Applies the configured normalisation to the n_mels x T matrix L; returns the columns kept.
size_t normalise(Norm norm, Pad pad, const MelConfig& c, size_t n, size_t T, size_t E, std::vector<float>& L,
                 std::vector<float>& result) {
    const int n_mels = static_cast<int>(c.n_mels);
    const size_t hop = static_cast<size_t>(c.hop_length);
    auto at = [&](int m, size_t t) -> float& { return L[static_cast<size_t>(m) * T + t]; };
    size_t cols = T;
    switch (norm) {
    // Clips everything more than top_db below the overall peak, then subtracts each band's mean
    // over all T frames. With top_db 80 and a peak of 20, values under -60 first become -60.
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
        // Padded frames from column n / hop onward are zeroed. With n 1000, hop 160 and reflect
        // padding, T is 7 and column 6 becomes 0.
        if (pad != Pad::none)
            for (int m = 0; m < n_mels; ++m)
                for (size_t t = n / hop; t < T; ++t) at(m, t) = 0.0f;
        result = std::move(L);
        break;
    }
    case Norm::global:
    case Norm::per_utterance: {
        // Floors at 8 below the configured maximum, or for per_utterance 8 below the largest value
        // in the first E columns. It then maps v to (v + 4) / 4, so -2 becomes 0.5. Only the first
        // E columns are copied, so later frames are dropped.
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
        // With constant padding the last frame is left out of the statistics and set to 0
        // afterwards. Tp is at least 1 because frame_count refuses padded input that gives fewer
        // than two frames.
        const size_t Tp = pad == Pad::constant ? T - 1 : T;
        for (int m = 0; m < n_mels; ++m) {
            double sum = 0;
            for (size_t t = 0; t < Tp; ++t) sum += at(m, t);
            const double mean = sum / static_cast<double>(Tp);
            double sq = 0;
            for (size_t t = 0; t < Tp; ++t) sq += (at(m, t) - mean) * (at(m, t) - mean);
            // One frame has no spread; dividing by T'-1 = 0 would give NaN.
            const double sd = Tp >= 2 ? std::sqrt(sq / static_cast<double>(Tp - 1)) : 0.0;
            // A constant band has deviations and sd of 0, so the epsilon turns every value into 0
            // rather than dividing by zero.
            for (size_t t = 0; t < Tp; ++t) at(m, t) = static_cast<float>((at(m, t) - mean) / (sd + k_std_eps));
            if (pad == Pad::constant) at(m, T - 1) = 0.0f;
        }
        result = std::move(L);
        break;
    }
    }
    return cols;
}

// Frames the input gives, or 0 when it cannot be framed.
size_t frame_count(const MelConfig& c, Pad pad, size_t n) {
    const size_t hop = static_cast<size_t>(c.hop_length);
    size_t T;
    if (n == 0) return 0;
    // Without padding a frame needs win_length samples: n 16000, win 400 and hop 160 give (16000 -
    // 400) / 160 + 1 = 98 frames. With padding, 16000 / 160 + 1 = 101, or 100 with ceil_frames.
    if (pad == Pad::none) {
        if (n < static_cast<size_t>(c.win_length)) return 0;
        T = (n - static_cast<size_t>(c.win_length)) / hop + 1;
    } else {
        T = c.ceil_frames ? (n + hop - 1) / hop : n / hop + 1;
        if (T < 2) return 0;
        // Reflection mirrors n_fft / 2 samples without repeating the edge one, so it needs at
        // least n_fft / 2 + 1 of them.
        if (pad == Pad::reflect && n < static_cast<size_t>(c.n_fft / 2 + 1)) return 0;
    }
    // Counts above INT32_MAX are refused because Plan::T and the returned column count are int.
    return T > static_cast<size_t>(INT32_MAX) ? 0 : T;
}

// Pre-emphasis, then padding; the frames are windows into the result. Without padding the
// signal starts at 0 and n_fft - win_length zeros follow it, whatever the FFT size, so both
// FFT paths frame unpadded input alike.
template <typename T> std::vector<T> padded_signal(const float* x, size_t n, float p, Pad pad, int n_fft, int win, size_t need) {
    const size_t u = static_cast<size_t>(n_fft / 2);
    const size_t lead = pad == Pad::none ? 0 : u;
    const size_t tail = pad == Pad::none ? static_cast<size_t>(n_fft - win) : u;
    // need, (T - 1) · hop + n_fft, is where the last frame ends, so taking the larger size keeps
    // every frame inside the buffer. The zero fill is also what constant padding leaves around the
    // signal.
    std::vector<T> out(std::max(lead + n + tail, need), T(0));
    T* y = out.data() + lead;
    // The first sample passes unchanged and each later one becomes x[i] - p · x[i - 1]. n is at
    // least 1 here since frame_count refuses empty input.
    y[0] = x[0];
    for (size_t i = 1; i < n; ++i)
        y[i] = p != 0.0f ? static_cast<T>(x[i]) - static_cast<T>(p) * static_cast<T>(x[i - 1]) : static_cast<T>(x[i]);
    if (pad == Pad::reflect) {
        // With u 2 and y = a b c d, the buffer becomes c b a b c d c b.
        for (size_t i = 0; i < u; ++i) {
            out[i] = y[u - i];
            y[n + i] = y[n - 2 - i];
        }
    }
    return out;
}

} // namespace

// State that one compute() call shares with all its workers. compute_frames receives it as const,
// which is why the stop flag is mutable.
struct MelFrontend::Plan {
    const std::function<bool()>* should_stop = nullptr;
    mutable std::atomic<bool> stopped{false};
    bool pow2 = false;
    Norm norm = Norm::per_feature;
    int T = 0;
    int lanes = 1; // frames per block
    // Only the signal matching pow2 is filled.
    std::vector<double> signal64;
    std::vector<float> signal32;
    std::vector<float>* logmel = nullptr; // n_mels x T
};

// The batched transform of the configured size with the window in its precision.
struct MelFrontend::Batch {
    // Only the transform in use gets the real size; the other is built with size 1. window32 is
    // the window narrowed to float for the single-precision path.
    explicit Batch(const MelConfig& c, const std::vector<double>& window)
        : pow2(mel::is_power_of_two(c.n_fft)), fft32(pow2 ? 1 : c.n_fft), fft64(pow2 ? c.n_fft : 1),
          window32(window.begin(), window.end()) {}
    bool pow2;
    mel::BatchFft<float> fft32;
    mel::BatchFft<double> fft64;
    std::vector<float> window32;
};

// Throws before building any table when validation fails. A filterbank given in the configuration
// is used as it stands, otherwise slaney_filterbank builds one. row_spans then records each band's
// non-zero bin range for the band-sum kernels.
MelFrontend::MelFrontend(const MelConfig& config) : config_(config) {
    if (validate_mel_config(config_, "mel") != 0) throw std::invalid_argument("unusable log-mel configuration");
    n_bins_ = config_.n_fft / 2 + 1;
    window_coeffs_ = mel::analysis_window(config_);
    filters_ = config_.filterbank.empty() ? mel::slaney_filterbank(config_) : config_.filterbank;
    mel::row_spans(filters_, static_cast<int>(config_.n_mels), n_bins_, row_begin_, row_end_);
    batch_ = std::make_shared<const Batch>(config_, window_coeffs_);
}

namespace {

// Rounds v up to a multiple of to: round_up(130, 8) is 136.
size_t round_up(size_t v, size_t to) { return (v + to - 1) / to * to; }

} // namespace

// Blocks [b_begin, b_end) of plan.lanes frames each.
void MelFrontend::compute_frames(const Plan& plan, int worker, size_t b_begin, size_t b_end) const {
    // Each call allocates its own buffers, so workers share only read-only tables, the padded
    // signal and disjoint output columns.
    const mel::BatchKernels& K = mel::batch_kernels();
    const int n_fft = config_.n_fft;
    const int n_mels = static_cast<int>(config_.n_mels);
    const size_t hop = static_cast<size_t>(config_.hop_length);
    const float clamp = config_.log_clamp_min;
    const int lanes = plan.lanes;
    const size_t rows_lanes = static_cast<size_t>(n_mels) * lanes;
    // The log kernels run over padded values, a whole number of lanes32 vectors, so the buffers
    // are sized to that count.
    const size_t padded = round_up(rows_lanes, static_cast<size_t>(K.lanes32));
    mel::AlignedBuffer<float> in32, work32, sums32(padded), logs(padded), power(static_cast<size_t>(n_bins_) * lanes);
    mel::AlignedBuffer<double> in64, work64, wide, sums64(padded);
    if (plan.pow2) {
        in64.resize(static_cast<size_t>(n_fft) * lanes);
        work64.resize(mel::batch_work_values(n_fft) * lanes);
    } else {
        in32.resize(static_cast<size_t>(n_fft) * lanes);
        work32.resize(mel::batch_work_values(n_fft) * lanes);
        wide.resize(static_cast<size_t>(n_bins_) * lanes);
    }
    // scale · ln(max(M, floor) + add) per normalisation, in double unless noted.
    double floor = -HUGE_VAL, add = static_cast<double>(k_log_offset), scale = 1.0;
    bool single = false; // natural log of the single-precision sums (power-of-two sizes)
    // sentence_mean gives 10 · log10, in decibels, floored at log_clamp_min or 1e-10. global and
    // per_utterance give log10 floored at 1e-10. The others keep the natural log with k_log_offset
    // added.
    switch (plan.norm) {
    case Norm::sentence_mean:
        floor = clamp > 0 ? static_cast<double>(clamp) : k_db_floor;
        add = 0.0;
        scale = 10.0 / M_LN10;
        break;
    case Norm::global:
    case Norm::per_utterance:
        floor = 1e-10;
        add = 0.0;
        scale = 1.0 / M_LN10;
        break;
    // For power-of-two sizes the remaining normalisations take the single-precision log path
    // below.
    default: single = plan.pow2; break;
    }

    float* out = plan.logmel->data();
    const size_t T = static_cast<size_t>(plan.T);
    int since_check = 0;
    for (size_t b = b_begin; b < b_end; ++b) {
        // since_check counts from 1, so the first look comes at the second block of a range and
        // then at every second block.
        if (++since_check == k_blocks_per_check) {
            since_check = 0;
            // Only the calling thread asks the caller's callback; the others follow its answer.
            if (worker == 0 && plan.should_stop && *plan.should_stop && (*plan.should_stop)())
                plan.stopped.store(true, std::memory_order_relaxed);
            if (plan.stopped.load(std::memory_order_relaxed)) return;
        }
        const size_t t0 = b * static_cast<size_t>(lanes);
        // A block holds lanes consecutive frames and the last one may be short: with T 101 and 8
        // lanes, block 12 starts at frame 96 and holds 5.
        const int count = static_cast<int>(std::min(T - t0, static_cast<size_t>(lanes)));
        if (plan.pow2) {
            // Frames start hop samples apart in the padded signal, so block b begins at sample t0
            // · hop.
            K.frames64(plan.signal64.data() + t0 * hop, hop, window_coeffs_.data(), n_fft, n_fft, count, in64.data());
            K.power64(batch_->fft64.tables(), in64.data(), power.data(), work64.data());
            K.band_sums32_l64(power.data(), filters_.data(), n_bins_, row_begin_.data(), row_end_.data(), n_mels,
                              sums32.data());
            if (single) {
                // With a positive clamp the sums are floored at it with nothing added; otherwise
                // k_log_offset is added and no floor applies.
                if (clamp > 0)
                    K.logs32(sums32.data(), logs.data(), padded, clamp, HUGE_VALF, 0.0f);
                else
                    K.logs32(sums32.data(), logs.data(), padded, -HUGE_VALF, HUGE_VALF, k_log_offset);
            } else {
                // The band sums come out in single precision and are widened before the double
                // log.
                for (size_t i = 0; i < rows_lanes; ++i) sums64.data()[i] = sums32.data()[i];
                K.logs64(sums64.data(), logs.data(), padded, floor, add, scale);
            }
        } else {
            // Sizes that are not powers of two transform in single precision but sum the bands in
            // double, through the wide buffer.
            K.frames32(plan.signal32.data() + t0 * hop, hop, batch_->window32.data(), n_fft, n_fft, count, in32.data());
            K.power32(batch_->fft32.tables(), in32.data(), power.data(), work32.data());
            K.band_sums64(power.data(), filters_.data(), n_bins_, row_begin_.data(), row_end_.data(), n_mels,
                          wide.data(), sums64.data());
            K.logs64(sums64.data(), logs.data(), padded, floor, add, scale);
        }
        // logs holds band m of lane j at m · lanes + j. Each band's count values go to row m of
        // the output, starting at column t0.
        for (int m = 0; m < n_mels; ++m)
            std::copy_n(logs.data() + static_cast<size_t>(m) * lanes, count, out + static_cast<size_t>(m) * T + t0);
    }
}

size_t MelFrontend::frames(size_t n) const { return frame_count(config_, pad_of(config_.pad_mode), n); }

// Forwards an empty stop callback, which compute_frames never calls.
int MelFrontend::compute(const float* samples, size_t n, std::vector<float>& out, int& rows, int& columns, int threads,
                         int target_frames) const {
    return compute(samples, n, out, rows, columns, threads, target_frames, {});
}

int MelFrontend::compute(const float* samples, size_t n, std::vector<float>& out, int& rows, int& columns, int threads,
                         int target_frames, const std::function<bool()>& should_stop) const {
    const MelConfig& c = config_;
    const Pad pad = pad_of(c.pad_mode);
    // Null samples and unframable lengths return 1 before out, rows or columns are touched.
    if (!samples) return 1;
    const size_t T = frame_count(c, pad, n);
    if (T == 0) return 1;
    Plan plan;
    plan.pow2 = mel::is_power_of_two(c.n_fft);
    plan.norm = norm_of(c.normalize);
    plan.T = static_cast<int>(T);
    // Blocks are as wide as the chosen precision's kernel lanes.
    plan.lanes = plan.pow2 ? mel::batch_kernels().lanes64 : mel::batch_kernels().lanes32;

    // Kept-frame count of the two whisper-style normalisations, checked before any work.
    size_t E = T;
    if (plan.norm == Norm::global || plan.norm == Norm::per_utterance) {
        // target_frames below 1 keeps every frame but the last, so T 3001 keeps 3000. A target
        // above T, or a one-frame input without a target, is refused.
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
    // Blocks of plan.lanes frames are spread over bounded_threads(threads) workers. Only worker 0
    // is allowed to ask should_stop.
    mel::run_block_workers(T, plan.lanes, bounded_threads(threads),
                           [&](int k, size_t first, size_t end) { compute_frames(plan, k, first, end); });
    // A stopped run leaves L partly filled, so it returns before normalising and out keeps its old
    // contents.
    if (plan.stopped.load()) return k_stopped;

    std::vector<float> result;
    // normalise moves L into result for every normalisation except global and per_utterance, which
    // copy its first E columns.
    const size_t cols = normalise(plan.norm, pad, c, n, T, E, L, result);
    out = std::move(result);
    rows = static_cast<int>(c.n_mels);
    columns = static_cast<int>(cols);
    return 0;
}

} // namespace transcribe
