// The heads decoded on the host in single precision: greedy RNN-T with an LSTM predictor and a
// joint network, and greedy CTC. Both report each token with the encoder frame it came from.
#include <algorithm>
#include <cmath>

#include "arch/gigaam/gigaam_model.h"
#include "blocks/ctc_greedy.h"
#include "blocks/host_blas.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::gigaam {
namespace {

// Frames whose joint outputs the blank scan computes in one matrix product before it looks for a
// token.
constexpr int k_blank_chunk = 32;

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

// An exact element count, so both short and long copies fail.
bool sized(const std::vector<float>& v, int64_t n) { return int64_t(v.size()) == n; }

// Every host copy the RNN-T loop indexes, checked against the sizes it indexes them by.
bool rnnt_shapes_ok(const HostDecoderWeights& w, int64_t d, int64_t h, int64_t j, int64_t c) {
    // Only layer 0 of wx, wh and bias is read, and empty lists must fail before [0] is taken.
    if (w.wx.empty() || w.wh.empty() || w.bias.empty()) return false;
    return sized(w.embed, c * h) && sized(w.wx[0], 4 * h * h) && sized(w.wh[0], 4 * h * h) && sized(w.bias[0], 4 * h) &&
           sized(w.joint_enc_w, j * d) && sized(w.joint_enc_b, j) && sized(w.joint_pred_w, j * h) &&
           sized(w.joint_pred_b, j) && sized(w.joint_out_w, c * j) && sized(w.joint_out_b, c);
}

} // namespace

// One LSTM step. gates holds four blocks of hidden values in the order input, forget, cell
// candidate and output, each equal to bias + wx·x + wh·h. wx and wh are row-major, 4·hidden by
// hidden, so x must also have hidden elements.
void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh, const float* bias,
               int hidden, float* h_out, float* c_out, float* gates) {
    const int n = 4 * hidden;
    // The gates start from the bias, and beta = 1 makes both products add onto it.
    std::copy(bias, bias + n, gates);
    host_sgemv(CblasRowMajor, CblasNoTrans, n, hidden, 1.0f, wx, hidden, x, 1, 1.0f, gates, 1);
    host_sgemv(CblasRowMajor, CblasNoTrans, n, hidden, 1.0f, wh, hidden, h, 1, 1.0f, gates, 1);
    for (int k = 0; k < hidden; ++k) {
        const float i = sigmoid(gates[k]);
        const float f = sigmoid(gates[hidden + k]);
        const float g = std::tanh(gates[2 * hidden + k]);
        const float o = sigmoid(gates[3 * hidden + k]);
        c_out[k] = f * c[k] + i * g;
        h_out[k] = o * std::tanh(c_out[k]);
    }
}

// Greedy RNN-T decoding. A max_symbols below 1 puts no limit on the tokens per frame, and the last
// joint class is the blank.
transcribe_status decode_rnnt_greedy(const HostDecoderWeights& w, const GigaamHParams& hp, const float* enc,
                                     int n_frames, int max_symbols, std::vector<int32_t>& tokens,
                                     std::vector<int32_t>& frames) {
    tokens.clear();
    frames.clear();
    const int d = hp.d_model, h = hp.pred_hidden, j = hp.joint_hidden, c = hp.joint_classes;
    if (n_frames <= 0 || enc == nullptr || c <= 0 || h <= 0 || j <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!rnnt_shapes_ok(w, d, h, j, c)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "gigaam decoder (rnnt): host head shape mismatch (embed=%zu expected=%lld, "
                "joint_out=%zu expected=%lld)",
                w.embed.size(), static_cast<long long>(int64_t(c) * h), w.joint_out_w.size(),
                static_cast<long long>(int64_t(c) * j));
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const int blank = c - 1;
    const size_t t = size_t(n_frames);
    // The encoder's share of the joint does not depend on the predictor, so every frame is
    // projected once up front: proj = enc·joint_enc_wᵀ + bias, t by j.
    std::vector<float> proj(t * size_t(j));
    host_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n_frames, j, d, 1.0f, enc, d, w.joint_enc_w.data(), d,
               0.0f, proj.data(), j);
    for (size_t f = 0; f < t; ++f)
        for (int k = 0; k < j; ++k) proj[f * size_t(j) + size_t(k)] += w.joint_enc_b[size_t(k)];

    const size_t hn = static_cast<size_t>(h), jn = static_cast<size_t>(j), cn = static_cast<size_t>(c);
    // hs and cs hold the committed state, and predict writes its candidate into h2 and c2. commit
    // copies the candidate over only when a token is emitted, so a blank leaves the committed
    // state unchanged.
    std::vector<float> hs(hn, 0.0f), cs(hn, 0.0f), h2(hn, 0.0f), c2(hn, 0.0f), gates(4 * hn, 0.0f), zero(hn, 0.0f);
    std::vector<float> q(jn, 0.0f), hidden(k_blank_chunk * jn, 0.0f), logits(k_blank_chunk * cn, 0.0f);
    const float* wx = w.wx[0].data();
    const float* wh = w.wh[0].data();
    const float* bias = w.bias[0].data();
    // predict computes the candidate state from the committed one and input x, then q =
    // joint_pred_w·h2 + joint_pred_b.
    auto predict = [&](const float* x) {
        lstm_step(x, hs.data(), cs.data(), wx, wh, bias, h, h2.data(), c2.data(), gates.data());
        std::copy(w.joint_pred_b.begin(), w.joint_pred_b.end(), q.begin());
        host_sgemv(CblasRowMajor, CblasNoTrans, j, h, 1.0f, w.joint_pred_w.data(), h, h2.data(), 1, 1.0f, q.data(), 1);
    };
    auto embedding = [&](int token) { return w.embed.data() + size_t(token) * size_t(h); };
    auto commit = [&] {
        hs = h2;
        cs = c2;
    };
    auto best = [&](const float* row) { return ctc::first_argmax(row, c); };

    // The first prediction has no token, so its input is the zero vector.
    predict(zero.data());
    int v = 0;
    while (v < n_frames) {
        // Example: with n_frames = 70 and v = 64, the chunk takes n = 6 rows.
        const int n = std::min(k_blank_chunk, n_frames - v);
        for (int r = 0; r < n; ++r)
            for (int k = 0; k < j; ++k)
                hidden[size_t(r) * size_t(j) + size_t(k)] =
                    std::max(0.0f, proj[size_t(v + r) * size_t(j) + size_t(k)] + q[size_t(k)]);
        // The product covers the whole chunk, but bias and argmax are applied row by row, stopping
        // at the first non-blank, so later rows are never read.
        host_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, c, j, 1.0f, hidden.data(), j, w.joint_out_w.data(),
                   j, 0.0f, logits.data(), c);
        int first = -1, cls = blank;
        for (int r = 0; r < n && first < 0; ++r) {
            float* row = logits.data() + size_t(r) * size_t(c);
            for (int k = 0; k < c; ++k) row[k] += w.joint_out_b[size_t(k)];
            cls = best(row);
            if (cls != blank) first = r;
        }
        // With every frame in the chunk blank, q stays valid and the scan moves on by n frames.
        if (first < 0) {
            v += n;
            continue;
        }
        // v moves to the token's frame, the token is recorded with that frame, and the candidate
        // state that produced q becomes committed.
        v += first;
        tokens.push_back(cls);
        frames.push_back(v);
        commit();
        int emitted = 1;
        bool ended_on_blank = false;
        // Further symbols on the same frame, each predicted from the last token. Example: with
        // max_symbols = 3, the loop runs while emitted is 1 or 2 and stops once a third token is
        // out.
        while (max_symbols < 1 || emitted < max_symbols) {
            predict(embedding(tokens.back()));
            for (int k = 0; k < j; ++k)
                hidden[size_t(k)] = std::max(0.0f, proj[size_t(v) * size_t(j) + size_t(k)] + q[size_t(k)]);
            // A single frame: logits start as the bias and sgemv adds the product into the first
            // row.
            std::copy(w.joint_out_b.begin(), w.joint_out_b.end(), logits.begin());
            host_sgemv(CblasRowMajor, CblasNoTrans, c, j, 1.0f, w.joint_out_w.data(), j, hidden.data(), 1, 1.0f,
                       logits.data(), 1);
            const int k = best(logits.data());
            if (k == blank) {
                ended_on_blank = true;
                break;
            }
            tokens.push_back(k);
            frames.push_back(v);
            commit();
            ++emitted;
        }
        // Every exit leaves the token's frame behind.
        ++v;
        // After a blank, q already comes from the last token, which the next scan needs. After
        // hitting the limit, q still comes from the token before it, so one more prediction is
        // made.
        if (!ended_on_blank) predict(embedding(tokens.back()));
    }
    return TRANSCRIBE_STATUS_OK;
}

// The same CTC decoding with one sgemv per frame instead of a packed head.
transcribe_status decode_ctc_greedy(const HostDecoderWeights& w, const GigaamHParams& hp, const float* enc,
                                    int n_frames, std::vector<int32_t>& tokens, std::vector<int32_t>& frames) {
    tokens.clear();
    frames.clear();
    const int c = hp.ctc_classes, d = hp.d_model;
    if (c <= 0 || n_frames <= 0 || enc == nullptr || d <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The sizes must match exactly, since ctc_w is read as c rows of d and ctc_b as c values.
    if (!sized(w.ctc_w, int64_t(d) * c) || !sized(w.ctc_b, c)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                w.ctc_w.size(), d * c, w.ctc_b.size(), c);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const size_t t = size_t(n_frames);
    std::vector<float> logits(t * size_t(c));
    for (size_t f = 0; f < t; ++f) {
        float* row = logits.data() + f * size_t(c);
        // Each row starts as the bias, and beta = 1 adds ctc_w·enc[f] onto it.
        std::copy(w.ctc_b.begin(), w.ctc_b.end(), row);
        host_sgemv(CblasRowMajor, CblasNoTrans, c, d, 1.0f, w.ctc_w.data(), d, enc + f * size_t(d), 1, 1.0f, row, 1);
    }
    const int64_t shape[2] = {int64_t(t), c};
    debug::dump_host_f32("ctc.logits.raw", logits.data(), int64_t(logits.size()), shape, 2, "decoder.ctc.logits_raw");
    // Log-softmax: each row minus its maximum and the log of the sum of the shifted exponentials,
    // with the sum kept in double.
    for (size_t f = 0; f < t; ++f) {
        float* row = logits.data() + f * size_t(c);
        const float m = *std::max_element(row, row + c);
        double s = 0.0;
        for (int k = 0; k < c; ++k) s += std::exp(double(row[k] - m));
        const float log_s = float(std::log(s));
        for (int k = 0; k < c; ++k) row[k] = row[k] - (m + log_s);
    }
    debug::dump_host_f32("ctc.log_probs", logits.data(), int64_t(logits.size()), shape, 2, "decoder.ctc.log_probs");
    // Class c - 1 is the blank.
    ctc::greedy_collapse(logits.data(), int64_t(t), c, c - 1, tokens, &frames);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::gigaam
