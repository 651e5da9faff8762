// Loading: every refusal of a hostile or malformed file as one table, what a good file
// gives (variant, roles, labels and aliases), and the widening of Q8_0 matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "arch/arch.h"
#include "ecapa_fixture.h"
#include "ggml.h"
#include "gguf.h"
#include "log_capture.h"
#include "random_weights.h"

namespace {

using ecapa_test::Variant;
namespace ecapa = transcribe::ecapa_tdnn;

// One malformed file per row: the change applied to the good weights, the status load must return,
// and text that must appear somewhere in the log.
struct Refusal {
    const char* what;
    Variant change;
    transcribe_status status;
    const char* message;
};

const std::string k_channels = "stt.ecapa_tdnn.channels";

// Rows start from the good file, whose defaults show in the messages: n_fft 400, hop 160, kernels
// 5,3,3,3,1, dilations 1,2,3,4,1 and channels 16,16,16,16,48. 2147483648 is one past the int32
// range, so it counts as the wrong type, and 48 is 3 × 16. 4020 is 20 mel bands × 201 bins of a
// 400-point FFT, which the 20 × 200 replacement misses. The squeeze row also shrinks its tensors
// to zero width, so the key check refuses it rather than a shape check. Six codes against five
// classifier outputs fail on cls.out.weight.
const Refusal k_refusals[] = {
    {"missing key", {{}, {"stt.frontend.n_fft"}, {}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: required KV \"stt.frontend.n_fft\" missing or wrong type"},
    {"string key of another type", {{{"stt.frontend.window", R"({"u32": 1})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: required KV \"stt.frontend.window\" missing or wrong type"},
    {"unsigned key at 2^31", {{{"stt.ecapa_tdnn.se_channels", R"({"u32": 2147483648})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: required KV \"stt.ecapa_tdnn.se_channels\" missing or wrong type"},
    {"sample rate", {{{"stt.frontend.sample_rate", R"({"u32": 22050})"}}, {}, {}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: stt.frontend.sample_rate is 22050; only 16000 is supported"},
    {"no mel bands", {{{"stt.frontend.num_mels", R"({"u32": 0})"}}, {}, {}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: frontend dimensions must be positive (n_fft=400 hop_length=160 win_length=400 num_mels=0)"},
    {"window longer than the FFT", {{{"stt.frontend.win_length", R"({"u32": 512})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: frontend win_length (512) > n_fft (400)"},
    {"other window", {{{"stt.frontend.window", R"({"str": "hann_periodic"})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: unsupported front end (window=hann_periodic pad_mode=constant normalize=sentence_mean)"},
    {"odd FFT size", {{{"stt.frontend.n_fft", R"({"u32": 401})"}}, {}, {}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: unusable log-mel front-end configuration: n_fft must be even"},
    {"list of four", {{{k_channels, R"({"i32[]": [16, 16, 16, 48]})"}}, {}, {}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: KV \"stt.ecapa_tdnn.channels\" has 4 entries, expected 5"},
    {"list of floats", {{{k_channels, R"({"f32[]": [16, 16, 16, 16, 48]})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: required KV \"stt.ecapa_tdnn.channels\" missing or not an int32 array"},
    {"even kernel", {{{"stt.ecapa_tdnn.kernel_sizes", R"({"i32[]": [5, 3, 4, 3, 1]})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: stage 2 needs an odd kernel and positive dilation (k=4 d=3)"},
    {"zero dilation", {{{"stt.ecapa_tdnn.dilations", R"({"i32[]": [0, 2, 3, 4, 1]})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: stage 0 needs an odd kernel and positive dilation (k=5 d=0)"},
    {"dilated aggregation", {{{"stt.ecapa_tdnn.dilations", R"({"i32[]": [1, 2, 3, 4, 2]})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: MFA stage must be k=1 d=1, got k=1 d=2"},
    {"uneven blocks", {{{k_channels, R"({"i32[]": [16, 16, 24, 16, 48]})"}}, {}, {}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: channels[2] = 24 differs from channels[0] = 16"},
    {"aggregation width", {{{k_channels, R"({"i32[]": [16, 16, 16, 16, 32]})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: MFA channels 32 must equal 3 x block channels 16"},
    {"res2 scale", {{{"stt.ecapa_tdnn.res2net_scale", R"({"u32": 4})"}}, {}, {}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 4, 16)"},
    {"channels not a multiple of 8", {{{k_channels, R"({"i32[]": [12, 12, 12, 12, 36]})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 8, 12)"},
    // Floors and scales every run uses: numbers, and a pooling floor of at least zero.
    {"negative pooling epsilon", {{{"stt.ecapa_tdnn.asp_eps", R"({"f32": -1e-12})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: \"stt.ecapa_tdnn.asp_eps\" (-1e-12) must be a finite number in [0, 3.40282e+38]"},
    {"NaN log floor", {{{"stt.frontend.log_clamp_min", R"({"f32": NaN})"}}, {}, {}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: \"stt.frontend.log_clamp_min\" (nan) must be a number in [-inf, 3.40282e+38]"},
    {"infinite log floor", {{{"stt.frontend.log_clamp_min", R"({"f32": Infinity})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: \"stt.frontend.log_clamp_min\" (inf) must be a number in [-inf, 3.40282e+38]"},
    {"NaN dB range", {{{"stt.frontend.top_db", R"({"f32": NaN})"}}, {}, {}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: \"stt.frontend.top_db\" (nan) must be a number in [-inf, inf]"},
    {"infinite slope", {{{"stt.ecapa_tdnn.classifier_leaky_slope", R"({"f32": Infinity})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: \"stt.ecapa_tdnn.classifier_leaky_slope\" (inf) must be a finite number"},
    {"kernels too wide for the graph", {{{"stt.ecapa_tdnn.kernel_sizes", R"({"i32[]": [5, 33, 33, 33, 1]})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: Res2 kernel sizes 33, 33, 33 need a graph of"},
    {"no squeeze channels",
     {{{"stt.ecapa_tdnn.se_channels", R"({"u32": 0})"}},
      {},
      {{"blk.1.se.c1.weight", R"({"type": "f32", "shape": [0, 16]})"},
       {"blk.1.se.c1.bias", R"({"type": "f32", "shape": [0]})"},
       {"blk.1.se.c2.weight", R"({"type": "f32", "shape": [16, 0]})"},
       {"blk.2.se.c1.weight", R"({"type": "f32", "shape": [0, 16]})"},
       {"blk.2.se.c1.bias", R"({"type": "f32", "shape": [0]})"},
       {"blk.2.se.c2.weight", R"({"type": "f32", "shape": [16, 0]})"},
       {"blk.3.se.c1.weight", R"({"type": "f32", "shape": [0, 16]})"},
       {"blk.3.se.c1.bias", R"({"type": "f32", "shape": [0]})"},
       {"blk.3.se.c2.weight", R"({"type": "f32", "shape": [16, 0]})"}}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: se_channels, attention_channels, embedding_dim and classifier_hidden must be positive (got 0, 8, "
     "12, 10)"},
    {"no codes", {{}, {"stt.langid.labels.codes"}, {}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
    {"numeric aliases", {{{"stt.langid.labels.aliases", R"({"i32[]": [1, 2]})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
    {"repeated code", {{{"stt.langid.labels.codes", R"({"str[]": ["en", "de", "en", "es", "it"]})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: label table: duplicate code 'en'"},
    {"alias of no code", {{{"stt.langid.labels.aliases", R"({"str[]": ["klingon=tlh"]})"}}, {}, {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: label table: alias names an unknown code 'klingon=tlh'"},
    {"more labels than outputs",
     {{{"stt.langid.labels.codes", R"({"str[]": ["en", "de", "fr", "es", "it", "nl"]})"},
       {"stt.langid.labels.names", R"({"str[]": ["a", "b", "c", "d", "e", "f"]})"}},
      {},
      {}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: tensor \"cls.out.weight\" shape mismatch: expected ne[1]=6, got 5"},
    {"filterbank of another size", {{}, {}, {{"frontend.mel_filterbank", R"({"type": "f32", "shape": [20, 200]})"}}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: frontend.mel_filterbank missing or unreadable (expected 4020 f32 values)"},
    {"missing tensor", {{}, {"blk.2.res2.3.conv.weight"}, {}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: missing tensor \"blk.2.res2.3.conv.weight\""},
    {"half-precision bias", {{}, {}, {{"mfa.bias", R"({"type": "f16", "shape": [48]})"}}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: tensor \"mfa.bias\" type mismatch"},
    {"squeeze width", {{}, {}, {{"blk.1.se.c1.weight", R"({"type": "f32", "shape": [4, 16]})"}}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: tensor \"blk.1.se.c1.weight\" shape mismatch: expected ne[1]=8, got 4"},
    {"res2 taps", {{}, {}, {{"blk.3.res2.0.conv.weight", R"({"type": "f32", "shape": [5, 2, 2]})"}}},
     TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
     "ecapa_tdnn: tensor \"blk.3.res2.0.conv.weight\" shape mismatch: expected ne[2]=3, got 5"},
};

// Values the checks above must let through. A log floor or dB range of 0 or below means none;
// a pooling floor of 0 still keeps the square roots real.
struct Acceptance {
    const char* what;
    Variant change;
};

// Each row must load and run; these values sit at the edges of the ranges the refusals enforce,
// such as asp_eps of exactly 0 against the refused -1e-12.
const Acceptance k_acceptances[] = {
    {"no log floor and no dB range",
     {{{"stt.frontend.log_clamp_min", R"({"f32": 0})"}, {"stt.frontend.top_db", R"({"f32": 0})"}}, {}, {}}},
    {"floors of minus infinity",
     {{{"stt.frontend.log_clamp_min", R"({"f32": -Infinity})"}, {"stt.frontend.top_db", R"({"f32": -Infinity})"}},
      {},
      {}}},
    {"unbounded dB range", {{{"stt.frontend.top_db", R"({"f32": Infinity})"}}, {}, {}}},
    {"pooling floor of zero", {{{"stt.ecapa_tdnn.asp_eps", R"({"f32": 0})"}}, {}, {}}},
};

// Order matters: files() puts the good model first, so refusal i is file i + 1 and acceptance j is
// file 1 + number of refusals + j.
std::vector<Variant> table_variants() {
    std::vector<Variant> v;
    for (const Refusal& r : k_refusals) v.push_back(r.change);
    for (const Acceptance& a : k_acceptances) v.push_back(a.change);
    return v;
}

// The good model first, then one file per refusal and one per acceptance, with one run of the tool.
const std::vector<std::string>& files() {
    // Static, so the tool runs once per process however many tests ask, and every test shares
    // these files.
    static const std::vector<std::string> paths = ecapa_test::make_models("load", {}, table_variants());
    return paths;
}

std::string name_of(const char* what) {
    std::string n = what;
    // Test names may hold only letters, digits and underscores, so "unsigned key at 2^31" becomes
    // "unsigned_key_at_2_31".
    for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

class EcapaRefusal : public ::testing::TestWithParam<size_t> {};

TEST_P(EcapaRefusal, RefusedWithItsStatusAndMessage) {
    const Refusal& r = k_refusals[GetParam()];
    // Stops the test instead of indexing past an empty or short list when the tool failed.
    ASSERT_EQ(files().size(), std::size(k_refusals) + std::size(k_acceptances) + 1);
    transcribe::testkit::LogCapture log;
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    // The + 1 skips the good model at index 0.
    transcribe_model* m = ecapa_test::load(files()[GetParam() + 1], &st);
    EXPECT_EQ(m, nullptr);
    transcribe_model_free(m);
    EXPECT_EQ(st, r.status);
    // The message only needs to appear within the log; all() prints the whole capture on failure.
    EXPECT_TRUE(log.contains(r.message)) << log.all();
}

INSTANTIATE_TEST_SUITE_P(Files, EcapaRefusal, ::testing::Range<size_t>(0, std::size(k_refusals)),
                         [](const ::testing::TestParamInfo<size_t>& i) { return name_of(k_refusals[i.param].what); });

class EcapaAcceptance : public ::testing::TestWithParam<size_t> {};

// Loads and runs to finite scores on audio with a silent stretch, whose frames hold no power:
// there a missing floor would take the logarithm of zero.
TEST_P(EcapaAcceptance, LoadsAndRunsToFiniteScores) {
    ASSERT_EQ(files().size(), std::size(k_refusals) + std::size(k_acceptances) + 1);
    // Acceptance files come after the good model and all refusal files.
    ecapa_test::Loaded l(files()[1 + std::size(k_refusals) + GetParam()]);
    ASSERT_NE(l.m, nullptr);
    std::vector<float> audio = ecapa_test::test_audio(16000, 3);
    // Samples 4000 to 9999 are zeroed, 0.375 s at 16 kHz, giving the silent frames described
    // above.
    std::fill(audio.begin() + 4000, audio.begin() + 10000, 0.0f);
    std::vector<float> scores;
    ASSERT_EQ(l.run(audio, scores), TRANSCRIBE_STATUS_OK);
    // One score for each of the five labels.
    ASSERT_EQ(scores.size(), 5u);
    for (float s : scores) EXPECT_TRUE(std::isfinite(s)) << s;
}

INSTANTIATE_TEST_SUITE_P(Files, EcapaAcceptance, ::testing::Range<size_t>(0, std::size(k_acceptances)),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                             return name_of(k_acceptances[i.param].what);
                         });

// The good file must load as a language identifier with the five labels the tool writes, names
// readable by index, and a lookup table of codes and aliases.
TEST(EcapaLoad, GoodFileServesLanguageIdentificationWithItsLabels) {
    ASSERT_FALSE(files().empty());
    ecapa_test::Loaded l(files()[0]);
    ASSERT_NE(l.m, nullptr);
    // The file serves language identification alone, so roles hold just that flag.
    EXPECT_EQ(l.m->roles, uint32_t(TRANSCRIBE_ROLE_LANGID));
    EXPECT_TRUE(l.m->has_feature(3));
    EXPECT_EQ(l.m->variant, "lang-id-voxlingua107-ecapa"); // the tool writes no stt.variant
    // A language identifier carries no tokenizer.
    EXPECT_EQ(l.m->tokenizer(), nullptr);
    EXPECT_EQ(l.m->arch, &ecapa::arch);
    const transcribe::LangidLabels& labels = l.m->arch->langid_ops->langid_labels(l.m);
    EXPECT_EQ(labels.codes, (std::vector<std::string>{"en", "de", "fr", "es", "it"}));
    EXPECT_EQ(labels.names[2], "Language fr");
    EXPECT_EQ(l.model().hparams.n_labels, 5);
    struct Lookup {
        const char* key;
        int32_t index;
    };
    // Codes and the aliases english and deutsch both resolve to label indices.
    for (const Lookup& k : {Lookup{"en", 0}, Lookup{"english", 0}, Lookup{"deutsch", 1}, Lookup{"it", 4}}) {
        ASSERT_EQ(labels.index.count(k.key), 1u) << k.key;
        EXPECT_EQ(labels.index.at(k.key), k.index) << k.key;
    }
    EXPECT_EQ(labels.index.count("German"), 0u); // names are not lookup keys
    // Seven keys: the five codes plus two aliases. The next test drops the aliases and gets five.
    EXPECT_EQ(labels.index.size(), 7u);
}

TEST(EcapaLoad, VariantKeyAndMissingAliasesAreHonoured) {
    const std::vector<std::string> paths = ecapa_test::make_models(
        "variant", {"--set", R"(stt.variant={"str": "lang-id-small"})", "--drop", "stt.langid.labels.aliases"});
    ASSERT_EQ(paths.size(), 1u);
    ecapa_test::Loaded l(paths[0]);
    ASSERT_NE(l.m, nullptr);
    EXPECT_EQ(l.m->variant, "lang-id-small");
    EXPECT_EQ(l.m->arch->langid_ops->langid_labels(l.m).index.size(), 5u);
}

// The first convolution's weights are kept a second time as rows, one per output channel, holding
// all taps and bands side by side.
TEST(EcapaLoad, FirstConvolutionIsUnfoldedIntoRowsOf32AlignedWidth) {
    ecapa::HParams hp;
    hp.num_mels = 60;
    hp.kernel_sizes = {5, 3, 3, 3, 1};
    // 60 bands × 5 taps = 300 values per row, padded up to the next multiple of 32.
    EXPECT_EQ(ecapa::im2col_width(hp), 320); // 300 rounded up

    ASSERT_FALSE(files().empty());
    ecapa_test::Loaded l(files()[0]);
    ASSERT_NE(l.m, nullptr);
    const ecapa::Weights& w = l.model().weights;
    // ne[0] counts bands, ne[1] output channels and ne[2] taps.
    const int64_t mels = w.blk0_weight->ne[0], c = w.blk0_weight->ne[1], k0 = w.blk0_weight->ne[2];
    const int64_t kp = w.blk0_weight_im2col->ne[0];
    ASSERT_EQ(kp, 128); // 20 bands x 5 taps = 100
    ASSERT_EQ(w.blk0_weight_im2col->ne[1], c);
    std::vector<float> taps(size_t(ggml_nelements(w.blk0_weight))), rows(size_t(kp * c));
    ggml_backend_tensor_get(w.blk0_weight, taps.data(), 0, ggml_nbytes(w.blk0_weight));
    ggml_backend_tensor_get(w.blk0_weight_im2col, rows.data(), 0, ggml_nbytes(w.blk0_weight_im2col));
    for (int64_t ch = 0; ch < c; ++ch)
        for (int64_t col = 0; col < kp; ++col) {
            // Column col holds tap col / mels at band col % mels. For example, with 20 bands
            // column 45 is tap 2, band 5, and columns from 100 on are zero padding.
            const int64_t t = col / mels, m = col % mels;
            const float want = t < k0 ? taps[size_t((t * c + ch) * mels + m)] : 0.0f;
            // Exact equality holds because the unfolding only copies values and does no
            // arithmetic.
            ASSERT_EQ(rows[size_t(ch * kp + col)], want) << "channel " << ch << " column " << col;
        }
}

// ggml's own conversion of Q8_0 values, then the rounding to half precision.
std::vector<ggml_fp16_t> ggml_widened(const std::vector<uint8_t>& blocks, int64_t n) {
    std::vector<float> f(static_cast<size_t>(n));
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(blocks.data(), f.data(), n);
    std::vector<ggml_fp16_t> h(static_cast<size_t>(n));
    ggml_fp32_to_fp16_row(f.data(), h.data(), n);
    return h;
}

TEST(EcapaQ8, HandMadeBlocksWidenAsGgmlConvertsThem) {
    // Few blocks convert on the calling thread, many on workers; both must agree with ggml.
    for (const int64_t n_blocks : {int64_t(3), int64_t(1000)}) {
        // A Q8_0 block is a half-precision scale followed by 32 signed bytes, as the writes below
        // lay out.
        const size_t block_bytes = ggml_type_size(GGML_TYPE_Q8_0);
        std::vector<uint8_t> blocks(size_t(n_blocks) * block_bytes);
        const std::vector<float> scales = transcribe::testkit::random_uniform(size_t(n_blocks), 5, -2.0f, 2.0f);
        for (int64_t b = 0; b < n_blocks; ++b) {
            uint8_t* p = &blocks[size_t(b) * block_bytes];
            // Block 0 has scale 0, so all its values must come out as zero.
            const ggml_fp16_t d = ggml_fp32_to_fp16(b == 0 ? 0.0f : scales[size_t(b)]);
            std::memcpy(p, &d, sizeof d);
            // Each block holds the extremes -128 and 127. The rest walk through -127..127; for
            // example, block 1 with i = 2 gives (31 + 14) % 255 - 127 = -82.
            for (int i = 0; i < 32; ++i) p[2 + i] = uint8_t(int8_t(i == 0 ? -128 : i == 1 ? 127 : (b * 31 + i * 7) % 255 - 127));
        }
        const int64_t n = n_blocks * 32;
        std::vector<ggml_fp16_t> got(static_cast<size_t>(n));
        ecapa::q8_0_to_f16(blocks.data(), n, got.data());
        const std::vector<ggml_fp16_t> want = ggml_widened(blocks, n);
        // A byte-for-byte match, so the widening must round exactly as ggml does on either thread
        // path.
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(ggml_fp16_t)), 0) << n_blocks << " blocks";
    }
}

TEST(EcapaQ8, Q8MatricesAreWidenedAtLoadAndRun) {
    const std::string path = ecapa_test::make_model("q8", {"--dims", "tiny32", "--q8"});
    ASSERT_FALSE(path.empty());
    transcribe::testkit::LogCapture log;
    ecapa_test::Loaded l(path);
    ASSERT_NE(l.m, nullptr);
    // Every 1×1 and dense matrix: four per block, three aggregation, four pooling, three dense.
    EXPECT_TRUE(log.contains("ecapa_tdnn: 22 Q8_0 weights widened to F16 at load")) << log.all();

    // With no_alloc set, only the metadata is read, so the raw Q8_0 bytes are read by hand at the
    // data offset plus the tensor's offset.
    gguf_init_params gp{true, nullptr};
    gguf_context* file = gguf_init_from_file(path.c_str(), gp);
    ASSERT_NE(file, nullptr);
    const ggml_tensor* t = l.model().weights.mfa_w2;
    // In memory the matrix is F16, though the file stores it as Q8_0.
    ASSERT_EQ(t->type, GGML_TYPE_F16);
    const int64_t id = gguf_find_tensor(file, "mfa.w2.weight");
    ASSERT_EQ(gguf_get_tensor_type(file, id), GGML_TYPE_Q8_0);
    std::vector<uint8_t> blocks(gguf_get_tensor_size(file, id));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, long(gguf_get_data_offset(file) + gguf_get_tensor_offset(file, id)), SEEK_SET), 0);
    ASSERT_EQ(std::fread(blocks.data(), 1, blocks.size(), f), blocks.size());
    std::fclose(f);
    gguf_free(file);
    std::vector<ggml_fp16_t> loaded(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, loaded.data(), 0, ggml_nbytes(t));
    const std::vector<ggml_fp16_t> want = ggml_widened(blocks, ggml_nelements(t));
    // The loaded F16 values must equal ggml's widening of the file's own blocks, bit for bit.
    EXPECT_EQ(std::memcmp(loaded.data(), want.data(), ggml_nbytes(t)), 0);

    std::vector<float> scores;
    // Half a second of audio must still give five finite scores from the widened weights.
    ASSERT_EQ(l.run(ecapa_test::test_audio(8000, 3), scores), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(scores.size(), 5u);
    for (float s : scores) EXPECT_TRUE(std::isfinite(s));
}

} // namespace
