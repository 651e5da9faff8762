// Loading parakeet models: the keys and tensors a file must get right, capabilities and
// feature bits, and the host form of the decoder heads.
#include <gtest/gtest.h>

#include <iterator>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "arch/parakeet/parakeet_model.h"
#include "byte_mutation.h"
#include "log_capture.h"
#include "parakeet_fixture.h"

namespace {

using namespace parakeet_test;
using transcribe::parakeet::ParakeetModel;

// One case of RefusesBrokenFiles: a damaged file and the refusal it must produce.
struct Refusal {
    std::vector<std::string> args; // the tool's arguments on top of a TDT model
    const char* message;           // a part of the logged refusal
};

// Each file is built from a TDT model plus the case's arguments and loaded through the public API.
// The load must fail with a GGUF load error, write no model, and log the expected fragment.
TEST(ParakeetLoad, RefusesBrokenFiles) {
    // The cases cover KVs that are missing, of the wrong type (i32 where u32 is read, and the
    // reverse), and out of range (2147483647 above the 1048576 bound). They also cover shapes that
    // break a rule, such as 3 heads not dividing d_model, a 3-entry duration table, or a kernel of
    // 4 with padding 2, as well as damaged tensors and options that need a particular head,
    // attention style or VAD.
    const std::vector<Refusal> cases = {
        {{"--del", "stt.parakeet.encoder.d_model"}, "required KV \"stt.parakeet.encoder.d_model\" missing"},
        {{"--set", "stt.parakeet.encoder.n_heads=i32:2"}, "required KV \"stt.parakeet.encoder.n_heads\""},
        {{"--set", "stt.parakeet.encoder.n_heads=u32:3"}, "not divisible by n_heads (3)"},
        {{"--set", "stt.parakeet.encoder.n_layers=u32:2147483648"}, "stt.parakeet.encoder.n_layers"},
        // Layer counts are held to the file's tensors before any per-layer array is made: the
        // count check's line, not a missing tensor, refuses five million layers.
        {{"--set", "stt.parakeet.encoder.n_layers=u32:5000000"},
         "\"stt.parakeet.encoder.n_layers\" (5000000) must be at least 1 and at most the file's"},
        {{"--set", "stt.parakeet.encoder.n_layers=u32:0"}, "\"stt.parakeet.encoder.n_layers\" (0) must be at least 1"},
        {{"--head", "rnnt", "--set", "stt.parakeet.predictor.n_layers=u32:5000000"},
         "\"stt.parakeet.predictor.n_layers\" (5000000) must be at least 1"},
        // Sizes the graph is built from: a padding that keeps the length, frame counts that
        // stay far from overflow (the subsampling factor: ParakeetRun.HostileLengthsAndFactors).
        {{"--set", "stt.parakeet.encoder.conv_kernel=u32:4"}, "conv_kernel (4) does not fit its padding (2)"},
        {{"--set", "stt.parakeet.encoder.conv_context_left=i32:9", "--set",
          "stt.parakeet.encoder.conv_context_right=i32:0"},
         "\"stt.parakeet.encoder.conv_context_left\" (9) must be in [-1, 8]"},
        {{"--set", "stt.parakeet.encoder.conv_context_left=i32:4", "--set",
          "stt.parakeet.encoder.conv_context_right=i32:0"},
         "conv_kernel (9) does not fit its padding (4)"},
        {{"--att", "2147483647", "4"}, "\"stt.parakeet.encoder.att_context_left\" (2147483647) must be in [-1, 1048576]"},
        {{"--set", "stt.parakeet.encoder.streaming.drop_extra_pre_encoded=i32:-2"},
         "\"stt.parakeet.encoder.streaming.drop_extra_pre_encoded\" (-2) must be in [0, 1048576]"},
        {{"--set", "stt.parakeet.encoder.use_bias=u32:1"}, "optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
        {{"--set", "stt.parakeet.encoder.att_context_size_choices=i32s:[]"}, "has odd length 0"},
        {{"--att", "70", "13", "--set", "stt.parakeet.encoder.att_context_size_choices=i32s:[70,12]"},
         "att_context_size_choices[0] = (70, 12)"},
        {{"--set", "stt.parakeet.encoder.att_context_style=str:sliding"}, "unsupported att_context_style \"sliding\""},
        {{"--style", "chunked_limited_with_rc"}, "got 0/0/0 entries"},
        {{"--style", "chunked_limited", "--att", "70", "-1"}, "requires att_context_right >= 0"},
        {{"--set", "stt.parakeet.head_kind=str:lstm"}, "unsupported head_kind \"lstm\""},
        {{"--head", "rnnt", "--del", "stt.parakeet.predictor.hidden"}, "stt.parakeet.predictor.hidden"},
        {{"--set", "stt.parakeet.tdt.max_symbols=i32:10"}, "\"stt.parakeet.tdt.max_symbols\" has wrong type"},
        {{"--set", "stt.parakeet.tdt.durations=i32s:[0,1,2]"}, "durations length (3) must equal"},
        {{"--set", "stt.parakeet.tdt.durations=i32s:[0,1,-2,3,4]"}, "contains negative value -2"},
        {{"--set", "stt.parakeet.joint.activation=str:gelu"}, "unsupported joint activation \"gelu\""},
        {{"--head", "rnnt", "--set", "stt.parakeet.joint.num_extra_outputs=u32:2"}, "requires joint.num_extra_outputs=0"},
        {{"--set", "stt.frontend.n_fft=u32:400"}, "n_fft (400) must be a power of 2"},
        {{"--set", "stt.frontend.n_fft=u32:256"}, "win_length (400) > n_fft (256)"},
        {{"--set", "stt.frontend.sample_rate=u32:8000"}, "sample rate 8000 is not 16000"},
        {{"--set", "stt.frontend.window=str:hamming"}, "unsupported frontend window \"hamming\""},
        {{"--set", "stt.parakeet.tdt.symbol_budget=str:global", "--head", "rnnt"}, "requires a TDT head"},
        {{"--vad", "--set", "stt.parakeet.vad.context_kernel=u32:4"}, "unsupported vad/segmenter config"},
        {{"--vad", "--set", "stt.parakeet.segmenter.max_segment_seconds=f32:5"}, "unsupported vad/segmenter config"},
        {{"--vad", "--set", "stt.parakeet.segmenter.min_pause_seconds=f32:0"}, "must be finite and positive"},
        {{"--vad", "--set", "stt.parakeet.vad.min_gap_seconds=f32:nan"}, "must be finite and positive"},
        {{"--vad", "--style", "chunked_limited", "--att", "4", "1"}, "require regular attention"},
        {{"--prompt", "--set", "stt.parakeet.prompt.dictionary.indices=i32s:[1,3]"}, "index 3 out of range [0, 3)"},
        {{"--prompt", "--set", "stt.parakeet.prompt.auto_id=u32:3"}, "prompt.auto_id 3 out of range [0, 3)"},
        {{"--prompt", "--del", "stt.parakeet.prompt.dictionary.locales"}, "locales is required"},
        {{"--set", "stt.parakeet.encoder.spk_kernel_layers=i32s:[1]", "--set",
          "stt.parakeet.encoder.spk_kernel_type=str:ff"},
         "spk_kernel_layers entry 1 unsupported"},
        {{"--set", "stt.parakeet.diarizer.embedded=u32:1"}, "stt.parakeet.diarizer.embedded"},
        {{"--del-tensor", "enc.blocks.1.conv.depthwise.bias"}, "missing tensor \"enc.blocks.1.conv.depthwise.bias\""},
        {{"--tensor-type", "enc.blocks.0.attn.pos_bias_u=f16"}, "tensor \"enc.blocks.0.attn.pos_bias_u\" type mismatch"},
        {{"--tensor-shape", "enc.pre_encode.out.weight=88,32"}, "shape mismatch"},
        {{"--tensor-shape", "joint.out.weight=24,21,2"}, "rank too high"},
        {{"--head", "ctc", "--tensor-shape", "head.ctc.weight=1,32,1"}, "head.ctc.weight vocab+1 (=1) must be > 1"},
        {{"--style", "chunked_limited", "--att", "4", "1", "--tensor-shape", "enc.pre_encode.out.weight=80,32"},
         "expected ne[0]=88"},
    };
    // All the files are built in a single make_models call, so paths[i] belongs to cases[i].
    std::vector<std::vector<std::string>> args;
    for (const Refusal& c : cases) args.push_back(c.args);
    const std::vector<std::string> paths = make_models("refuse", args);
    ASSERT_EQ(paths.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        transcribe::testkit::LogCapture log;
        // The pointer starts null, so the check after the load shows whether the failed load still
        // wrote a model.
        transcribe_model* m = nullptr;
        EXPECT_EQ(transcribe_model_load_file(paths[i].c_str(), nullptr, &m), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR)
            << cases[i].message;
        EXPECT_EQ(m, nullptr);
        // Only a fragment has to match, so the case strings stay valid if the rest of the logged
        // line changes.
        EXPECT_TRUE(log.contains(cases[i].message)) << cases[i].message << "\n" << log.all();
    }
}

// Successful loads, each checked for its feature mask, streaming capability, resolved attention
// context and the extension kinds its stream slot accepts.
TEST(ParakeetLoad, DefaultsCapabilitiesAndFeatures) {
    // features is the expected mask, and left/right the resolved att_context pair. pkst and pkbs
    // tell whether the stream slot accepts 0x54534b50u and 0x53424b50u respectively.
    struct Case {
        std::vector<std::string> args;
        uint64_t features;
        bool streaming;
        int left, right;
        bool pkst, pkbs;
    };
    // The plain case gives 0x8 and adding --vad gives 0xC. A full-attention file falls back to
    // [256, 256], and length masking resolves to -1/-1. Only the two chunked styles stream, and
    // each accepts a different stream kind.
    const std::vector<Case> cases = {
        {{}, 0x8, false, 256, 256, false, false},
        {{"--vad"}, 0xC, false, 256, 256, false, false},
        {{"--length-masking", "duzezuz"}, 0x8, false, -1, -1, false, false},
        {{"--style", "chunked_limited", "--att", "70", "13"}, 0x8, true, 70, 13, true, false},
        {{"--style", "chunked_limited_with_rc", "--att", "8", "2", "--set",
          "stt.parakeet.encoder.att_chunk_left_choices=i32s:[8]", "--set",
          "stt.parakeet.encoder.att_chunk_chunk_choices=i32s:[4]", "--set",
          "stt.parakeet.encoder.att_chunk_right_choices=i32s:[2]"},
         0x8, true, 8, 2, false, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        transcribe::testkit::LogCapture log;
        // Each case gets its own file name (caps0, caps1, ...) so no build overwrites another.
        const std::string path = make_model("caps" + std::to_string(i), c.args);
        Loaded m;
        ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK) << i;
        // The dynamic_cast both checks that a parakeet model was made and gives access to its
        // fields.
        const auto* pm = dynamic_cast<const ParakeetModel*>(m.model);
        ASSERT_NE(pm, nullptr);
        EXPECT_EQ(pm->variant, "tdt-0.6b-v2");
        EXPECT_EQ(pm->features, c.features) << i;
        EXPECT_EQ(pm->caps.streaming, c.streaming) << i;
        EXPECT_EQ(pm->caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
        EXPECT_EQ(pm->hparams.encoder.att_context_left, c.left) << i;
        EXPECT_EQ(pm->hparams.encoder.att_context_right, c.right) << i;
        // Exactly one context choice is kept, and its left side matches the resolved left context.
        ASSERT_EQ(pm->hparams.encoder.att_context_size_choices.size(), 1u);
        EXPECT_EQ(pm->hparams.encoder.att_context_size_choices[0].first, c.left);
        // The fallback notice is logged once, and only when the left context resolved to 256 (the
        // first two cases).
        EXPECT_EQ(log.count("full-attention checkpoint; using local attention [256, 256]"), c.left == 256 ? 1 : 0);
        EXPECT_EQ(transcribe_model_accepts_ext_kind(m.model, TRANSCRIBE_EXT_SLOT_STREAM, 0x54534b50u), c.pkst) << i;
        EXPECT_EQ(transcribe_model_accepts_ext_kind(m.model, TRANSCRIBE_EXT_SLOT_STREAM, 0x53424b50u), c.pkbs) << i;
        // The run slot never accepts the stream kind, whatever the attention style.
        EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.model, TRANSCRIBE_EXT_SLOT_RUN, 0x54534b50u));
    }
}

TEST(ParakeetLoad, HostDecoderHeads) {
    {
        // A CTC head with a 16-entry vocabulary: the blank is the last index (15), and the host
        // copy of the CTC weight holds 16 × 32 floats.
        const std::string path = make_model("host_ctc", {"--head", "ctc"});
        Loaded m;
        ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
        const auto* pm = dynamic_cast<const ParakeetModel*>(m.model);
        EXPECT_EQ(pm->hparams.ctc_vocab, 16);
        EXPECT_EQ(pm->decoder.ctc_blank, 15);
        EXPECT_EQ(pm->decoder.ctc_weight.size(), 16u * 32u);
        // With a CTC head, neither the predictor nor the joint is prepared on the host, and
        // max_symbols reads 0.
        EXPECT_FALSE(pm->decoder.predictor.ready);
        EXPECT_FALSE(pm->decoder.joint.ready);
        EXPECT_EQ(pm->hparams.tdt.max_symbols, 0);
    }
    {
        // F16 matrices are widened on the host; a layer-norm model needs no running statistics.
        const std::string path = make_model("host_rnnt", {"--head", "rnnt", "--f16", "--layer-norm", "--set",
                                                          "stt.parakeet.tdt.max_symbols=u32:3"});
        // An RNNT head stored in F16 with layer norm: the predictor and joint are prepared on the
        // host, and the embedding holds 16 × 16 floats.
        Loaded m;
        ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
        const auto* pm = dynamic_cast<const ParakeetModel*>(m.model);
        EXPECT_TRUE(pm->decoder.predictor.ready);
        EXPECT_TRUE(pm->decoder.joint.ready);
        // The loaded max_symbols is 10, although the file sets 3.
        EXPECT_EQ(pm->decoder.blank_id, 15);
        EXPECT_EQ(pm->hparams.tdt.max_symbols, 10);
        EXPECT_EQ(pm->decoder.predictor.embed.size(), 16u * 16u);
        // Layer-norm blocks keep no folded batch-norm scale, so bn_scale stays null.
        EXPECT_EQ(pm->weights.enc.blocks[0].bn_scale, nullptr);
        // On the CPU the F16 pointwise kernels become F32.
        EXPECT_EQ(pm->weights.enc.blocks[0].pointwise1_w->type, GGML_TYPE_F32);
    }
}

// Seeded damage to a small model: every load returns, and a model that still loads runs.
TEST(ParakeetLoad, MutatedFilesNeverCrash) {
    // A one-layer model with VAD keeps the seed file small and still reaches the VAD keys.
    const std::string path = make_model("mutation_seed", {"--layers", "1", "--vad"});
    std::ifstream in(path, std::ios::binary);
    const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(seed.empty());
    // A fixed seed makes every mutated file, and so any failure, reproducible.
    std::mt19937 rng(20261213);
    // Every mutated copy overwrites the same file, which is removed after the loop.
    const std::string target = work_dir() + "/mutation_case.gguf";
    const std::vector<float> audio = noise(8000, 1, 0.3f);
    int loaded = 0;
    transcribe::testkit::LogCapture log;
    // 300 independently damaged copies, each made from a fresh copy of the seed bytes.
    for (int i = 0; i < 300; ++i) {
        std::string bytes = seed;
        transcribe::testkit::mutate_bytes(bytes, rng);
        std::ofstream(target, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
        Loaded m;
        // Loads are made with the arguments 0 and 1, the same for every mutated file.
        const transcribe_status st = load(target, m, 0, 1);
        // Whatever the damage, a session exists exactly when the load reports OK.
        EXPECT_EQ(st == TRANSCRIBE_STATUS_OK, m.session != nullptr) << "case " << i;
        if (!m.session) continue;
        ++loaded;
        // The run's status is ignored: a damaged model that loads only has to return from a run.
        transcribe_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr);
    }
    std::remove(target.c_str());
    // At least one mutated file must still load, so the run path above is exercised.
    EXPECT_GT(loaded, 0);
}

} // namespace
