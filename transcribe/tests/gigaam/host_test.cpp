// Host-side pieces as tables: the window plan, the front end's framing and threading, and both
// greedy decoders on crafted heads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "arch/gigaam/gigaam_model.h"
#include "gigaam_fixture.h"
#include "log_capture.h"

namespace {

namespace gg = transcribe::gigaam;

// Each row maps an encoder frame count to window bounds that start at 0 and end at n; up to 625
// frames there is no split, 626 and 1050 split into two equal halves, 1051 needs three parts of
// 350, 350 and 351, and 2000 needs four of 500.
TEST(GigaamHost, WindowPlan) {
    const std::pair<int, std::vector<int>> cases[] = {
        {1, {}},
        {625, {}},
        {626, {0, 313, 626}},
        {1050, {0, 525, 1050}},
        {1051, {0, 350, 700, 1051}},
        {2000, {0, 500, 1000, 1500, 2000}},
    };
    for (const auto& [n, bounds] : cases) EXPECT_EQ(gg::plan_windows(n), bounds) << n;
    // Mel frames map to encoder frames as a ceiling division by 4: 5 gives 2, 2497 gives 625 and
    // 2501 gives 626.
    const std::pair<int, int> frames[] = {{1, 1}, {4, 1}, {5, 2}, {2497, 625}, {2500, 625}, {2501, 626}};
    for (const auto& [mel, enc] : frames) EXPECT_EQ(gg::encoder_frames(mel), enc) << mel;
}

// Builds a front end with the given sizes and empty weights, then fills a Hann window and a
// filterbank whose values cycle 0, 0.5, 1, 0.25, 0.75; the writes rely on init having sized both
// arrays.
gg::GigaamMelFrontend frontend(int n_fft, int win, int hop, int mels) {
    gg::GigaamHParams hp;
    hp.fe.num_mels = mels;
    hp.fe.n_fft = n_fft;
    hp.fe.win_length = win;
    hp.fe.hop_length = hop;
    gg::GigaamMelFrontend fe;
    fe.init(hp, gg::GigaamWeights{});
    for (int i = 0; i < win; ++i) fe.window[size_t(i)] = 0.5f - 0.5f * std::cos(6.2831853f * float(i) / float(win));
    for (size_t i = 0; i < fe.filterbank.size(); ++i) fe.filterbank[i] = float((i * 7) % 5) * 0.25f;
    return fe;
}

TEST(GigaamHost, FrontEndFramingSilenceAndThreads) {
    const gg::GigaamMelFrontend fe = frontend(400, 400, 160, 4);
    std::vector<float> out;
    int frames = -1;
    const std::vector<float> silence(16000, 0.0f);
    ASSERT_EQ(fe.compute(silence.data(), 16000, out, frames, 2), TRANSCRIBE_STATUS_OK);
    // The frame counts fit floor((n - 400) / 160) + 1: 16000 samples give 98 frames and 400 give
    // 1, while 399 samples, too few for one frame, are refused.
    EXPECT_EQ(frames, 98);
    // Silence yields the same value in every output cell.
    for (float v : out) ASSERT_NEAR(v, -20.7232666f, 1e-5f);
    ASSERT_EQ(fe.compute(silence.data(), 400, out, frames, 1), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(fe.compute(silence.data(), 399, out, frames, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(fe.compute(nullptr, 400, out, frames, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

    // An even, an odd and a larger FFT size, with the window capped at 400 so it never exceeds
    // n_fft; one and five threads must give bit-identical features.
    for (const int n_fft : {400, 399, 512}) {
        const gg::GigaamMelFrontend f = frontend(n_fft, std::min(n_fft, 400), 160, 4);
        const std::vector<float> audio = gigaam_test::noise(12345, 9);
        std::vector<float> one, many;
        int a = 0, b = 0;
        ASSERT_EQ(f.compute(audio.data(), audio.size(), one, a, 1), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(f.compute(audio.data(), audio.size(), many, b, 5), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(a, b);
        ASSERT_EQ(one.size(), many.size());
        EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0) << n_fft;
    }
}

// A head whose logits are the encoder frame itself: frame values pick the classes.
gg::GigaamHParams ctc_params(int classes) {
    gg::GigaamHParams hp;
    hp.is_ctc = true;
    hp.d_model = classes;
    hp.ctc_classes = classes;
    return hp;
}

// An identity weight matrix and zero bias, packed for the host decoder, make each class's logit
// the matching frame value.
gg::HostDecoderWeights identity_ctc(int classes) {
    gg::HostDecoderWeights w;
    w.ctc_w.assign(size_t(classes * classes), 0.0f);
    for (int i = 0; i < classes; ++i) w.ctc_w[size_t(i * classes + i)] = 1.0f;
    w.ctc_b.assign(size_t(classes), 0.0f);
    gg::pack_host_heads(w, ctc_params(classes));
    return w;
}

// One frame per listed class, with 3.0 at that class and 0 elsewhere, so the decoder picks exactly
// the listed class.
std::vector<float> one_hot_frames(const std::vector<int>& classes, int width) {
    std::vector<float> enc(classes.size() * size_t(width), 0.0f);
    for (size_t f = 0; f < classes.size(); ++f) enc[f * size_t(width) + size_t(classes[f])] = 3.0f;
    return enc;
}

TEST(GigaamHost, CtcCollapse) {
    // Five classes, with the last, 4, as the blank; the expected tokens are the first frame of
    // each run of a non-blank class, so {a, a, blank, a} gives a at 0 and a again at 3, and class
    // 0 counts as an ordinary token.
    const int c = 5, blank = 4, a = 1, b = 2;
    struct Case {
        std::vector<int> frames;
        std::vector<int32_t> tokens, at;
    };
    const Case cases[] = {
        {{a, a, blank, a}, {a, a}, {0, 3}},
        {{a, a, a}, {a}, {0}},
        {{blank, b, a, a, blank, blank, b}, {b, a, b}, {1, 2, 6}},
        {{blank, blank}, {}, {}},
        {{0, 0, 3}, {0, 3}, {0, 2}},
    };
    const gg::GigaamHParams hp = ctc_params(c);
    const gg::HostDecoderWeights w = identity_ctc(c);
    for (const Case& k : cases) {
        const std::vector<float> enc = one_hot_frames(k.frames, c);
        std::vector<int32_t> tokens, frames;
        ASSERT_EQ(gg::decode_ctc_greedy(w, hp, enc.data(), int(k.frames.size()), tokens, frames), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(tokens, k.tokens);
        EXPECT_EQ(frames, k.at);
    }
    // Equal logits: the lower class wins; one class is the blank alone.
    std::vector<float> tie(size_t(c), 0.0f);
    tie[3] = tie[2] = 1.0f;
    std::vector<int32_t> tokens, frames;
    ASSERT_EQ(gg::decode_ctc_greedy(w, hp, tie.data(), 1, tokens, frames), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(tokens, std::vector<int32_t>{2});
    // With a single class, that class is the blank, so even the winning class emits nothing; only
    // the first tie value is read at width 1.
    const gg::HostDecoderWeights single = identity_ctc(1);
    ASSERT_EQ(gg::decode_ctc_greedy(single, ctc_params(1), tie.data(), 1, tokens, frames), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(tokens.empty());

    transcribe::testkit::LogCapture log;
    // Dropping one bias entry leaves 4 against the 5 expected, so the decoder refuses and logs
    // both sizes; ctc_w's 25 is 5 * 5.
    gg::HostDecoderWeights bad = w;
    bad.ctc_b.pop_back();
    EXPECT_EQ(gg::decode_ctc_greedy(bad, hp, tie.data(), 1, tokens, frames), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.contains("gigaam decoder (ctc): host head shape mismatch (ctc_w=25 expected=25, ctc_b=4 expected=5)"))
        << log.all();
}

// An RNN-T head whose joint ignores its inputs and always prefers `favourite`.
struct Rnnt {
    gg::GigaamHParams hp;
    gg::HostDecoderWeights w;
    // All joint weights are zero, so the output logits equal joint_out_b: 5.0 for favourite and 0
    // for the other three classes, whatever the encoder and predictor give.
    explicit Rnnt(int favourite) {
        hp.d_model = 3;
        hp.pred_hidden = 2;
        hp.joint_hidden = 2;
        hp.joint_classes = hp.pred_vocab = 4;
        const size_t c = 4, h = 2, j = 2, d = 3;
        w.embed.assign(c * h, 0.1f);
        // Each predictor matrix holds 4 * h * h values, and each bias holds 4 * h.
        w.wx = {std::vector<float>(4 * h * h, 0.2f)};
        w.wh = {std::vector<float>(4 * h * h, -0.1f)};
        w.bias = {std::vector<float>(4 * h, 0.0f)};
        w.joint_enc_w.assign(j * d, 0.0f);
        w.joint_enc_b.assign(j, 0.0f);
        w.joint_pred_w.assign(j * h, 0.0f);
        w.joint_pred_b.assign(j, 0.0f);
        w.joint_out_w.assign(c * j, 0.0f);
        w.joint_out_b.assign(c, 0.0f);
        w.joint_out_b[size_t(favourite)] = 5.0f;
        gg::pack_host_heads(w, hp);
    }
};

TEST(GigaamHost, RnntSymbolLimitsAndBlanks) {
    const int frames = 40; // more than one scan chunk
    const std::vector<float> enc(size_t(frames) * 3, 0.5f);
    struct Case {
        int favourite, max_symbols;
        size_t tokens;
    };
    // With four classes the last, 3, acts as the blank and yields nothing; otherwise every frame
    // emits max_symbols tokens, so 40 frames give 400, 40 or 120, and token i sits at frame i /
    // max_symbols.
    const Case cases[] = {{3, 10, 0}, {1, 10, size_t(frames) * 10}, {1, 1, size_t(frames)}, {2, 3, size_t(frames) * 3}};
    for (const Case& c : cases) {
        Rnnt r(c.favourite);
        std::vector<int32_t> tokens, at;
        ASSERT_EQ(gg::decode_rnnt_greedy(r.w, r.hp, enc.data(), frames, c.max_symbols, tokens, at),
                  TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(tokens.size(), c.tokens) << c.favourite << " " << c.max_symbols;
        for (size_t i = 0; i < tokens.size(); ++i) {
            EXPECT_EQ(tokens[i], c.favourite);
            EXPECT_EQ(at[i], int(i) / c.max_symbols);
        }
    }
    transcribe::testkit::LogCapture log;
    Rnnt bad(1);
    // Shortening joint_out_w by one value gives the head a wrong shape, which the decoder refuses
    // before decoding.
    bad.w.joint_out_w.pop_back();
    std::vector<int32_t> tokens, at;
    EXPECT_EQ(gg::decode_rnnt_greedy(bad.w, bad.hp, enc.data(), frames, 10, tokens, at),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("gigaam decoder (rnnt): host head shape mismatch")) << log.all();
}

} // namespace
