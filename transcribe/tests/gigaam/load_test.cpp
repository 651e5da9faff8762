// Loading gigaam files: what a file of either head must get right, defaults, session buffers.
#include <gtest/gtest.h>

#include <iterator>

#include "arch/arch.h"
#include "arch/gigaam/gigaam_model.h"
#include "gigaam_fixture.h"
#include "log_capture.h"
#include "mutation_run.h"

namespace {

using namespace gigaam_test;

// change is one edit the tool applies to a variant of the file; line is text the refusal must log.
struct Case {
    const char* change;
    const char* line;
};

// Makes one file with a variant per case, in case order, so variant i carries change i; every
// variant must fail with GGUF_LOAD_ERROR, leave the model pointer null and log its line.
void expect_refused(const std::string& head, const std::string& stem, const std::vector<Case>& cases) {
    ModelRecipe recipe;
    recipe.head = head;
    for (const Case& c : cases) recipe.variants.push_back({c.change});
    const std::string path = make_model(stem, recipe);
    ASSERT_FALSE(path.empty());
    for (size_t i = 0; i < cases.size(); ++i) {
        // A fresh capture per variant keeps a line logged by an earlier variant from satisfying
        // the check.
        transcribe::testkit::LogCapture log;
        transcribe_model* m = nullptr;
        EXPECT_EQ(transcribe_model_load_file(variant_path(path, i).c_str(), nullptr, &m),
                  TRANSCRIBE_STATUS_GGUF_LOAD_ERROR)
            << cases[i].change;
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(cases[i].line)) << cases[i].change << "\n" << log.all();
    }
}

// Plain key edits set a value, edits starting with tensor: change a tensor, and =null removes the
// key or tensor; the messages show the base file's sizes, such as d_model 16, 8 mels, n_fft 400
// and 20 joint classes.
TEST(GigaamLoad, RefusesBrokenRnntFiles) {
    expect_refused(
        "rnnt", "refuse_rnnt",
        {
            {"stt.gigaam.head_kind=\"RNNT\"", "gigaam: unsupported stt.gigaam.head_kind=RNNT"},
            {"stt.gigaam.encoder.n_heads=0", "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
            {"stt.gigaam.encoder.n_heads=3", "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=3)"},
            {"stt.gigaam.encoder.self_attention_model=\"rel_pos\"",
             "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
            {"stt.gigaam.encoder.conv_norm_type=\"batch_norm\"",
             "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
            {"stt.gigaam.predictor.vocab=21", "gigaam: pred_vocab (21) != joint_n_classes (20)"},
            {"stt.gigaam.predictor.n_layers=0", "gigaam: rnnt predictor needs at least one layer"},
            // Layer counts are held to the file's tensors before any per-layer array is made.
            {"stt.gigaam.predictor.n_layers=5000000", "gigaam: \"stt.gigaam.predictor.n_layers\" (5000000) must be"},
            {"stt.gigaam.encoder.n_layers=5000000",
             "gigaam: \"stt.gigaam.encoder.n_layers\" (5000000) must be at least 1 and at most the file's"},
            {"stt.gigaam.encoder.n_layers=0", "gigaam: \"stt.gigaam.encoder.n_layers\" (0) must be at least 1"},
            {"stt.gigaam.encoder.d_model=0", "gigaam: \"stt.gigaam.encoder.d_model\" (0) must be in [1,"},
            {"stt.gigaam.encoder.conv_kernel=4", "gigaam: encoder sizes invalid"},
            {"stt.gigaam.encoder.subs_kernel_size=0", "gigaam: encoder sizes invalid"},
            {"stt.frontend.hop_length=0", "gigaam: frontend sizes invalid"},
            {"stt.frontend.win_length=401", "gigaam: frontend sizes invalid (n_fft=400 win_length=401"},
            {"stt.frontend.n_fft=0", "gigaam: frontend sizes invalid (n_fft=0"},
            {"stt.frontend.sample_rate=8000", "gigaam: frontend sample_rate 8000 is not 16000"},
            {"stt.gigaam.encoder.feat_in=9", "gigaam: encoder.feat_in (9) != frontend.num_mels (8)"},
            {"stt.frontend.center=3", "stt.frontend.center"},
            {"stt.frontend.mel_norm=null", "stt.frontend.mel_norm"},
            {"stt.gigaam.joint.hidden=2147483648", "stt.gigaam.joint.hidden"},
            {"tensor:joint.out.weight=[21, 14]", "tensor \"joint.out.weight\" shape mismatch"},
            {"tensor:pred.lstm.0.Wh=null", "missing tensor \"pred.lstm.0.Wh\""},
            {"tensor:enc.blocks.1.conv.ln.bias=null", "missing tensor \"enc.blocks.1.conv.ln.bias\""},
            {"tensor:frontend.window=[399]", "tensor \"frontend.window\" shape mismatch"},
        });
}

// The CTC head's feat_in must match the encoder's d_model of 16, and its class count and bias
// tensor are required.
TEST(GigaamLoad, RefusesBrokenCtcFiles) {
    expect_refused("ctc", "refuse_ctc",
                   {
                       {"stt.gigaam.head.feat_in=15", "gigaam: ctc head.feat_in (15) != encoder.d_model (16)"},
                       {"stt.gigaam.head.num_classes=null", "stt.gigaam.head.num_classes"},
                       {"tensor:head.ctc.bias=null", "missing tensor \"head.ctc.bias\""},
                   });
}

TEST(GigaamLoad, EachHeadNeedsOnlyItsOwnKeysAndTensors) {
    for (const char* head : {"rnnt", "ctc"}) {
        ModelRecipe recipe;
        recipe.head = head;
        // With the center key removed, the file loads with center false, as checked below.
        recipe.sets = {"stt.frontend.center=null"};
        const std::string path = make_model(std::string("head_") + head, recipe);
        ASSERT_FALSE(path.empty());
        Loaded m;
        ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK) << head;
        const auto* g = dynamic_cast<const transcribe::gigaam::GigaamModel*>(m.model);
        ASSERT_NE(g, nullptr);
        // Both heads report the same variant name.
        EXPECT_EQ(g->variant, "gigaam-v3-e2e-rnnt");
        EXPECT_FALSE(g->hparams.fe.center);
        EXPECT_EQ(g->hparams.is_ctc, std::string(head) == "ctc");
        // Only the host arrays of the file's own head are filled: ctc_w for CTC, joint_out_w for
        // RNN-T.
        EXPECT_EQ(g->host.ctc_w.empty(), !g->hparams.is_ctc);
        EXPECT_EQ(g->host.joint_out_w.empty(), g->hparams.is_ctc);
        EXPECT_EQ(m.model->features & 0xC, 0xCu);
        transcribe_capabilities caps;
        transcribe_capabilities_init(&caps);
        ASSERT_EQ(transcribe_model_get_capabilities(m.model, &caps), TRANSCRIBE_STATUS_OK);
        // Both heads report token timestamps, a max_audio_ms of 0 and a 16000 Hz sample rate.
        EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
        EXPECT_EQ(caps.max_audio_ms, 0);
        EXPECT_EQ(caps.sample_rate, 16000);
    }
}

// The band edges, pre-emphasis, dither and log clamps are kept but nothing reads them: whatever
// they hold, the file loads and runs.
TEST(GigaamLoad, KeysNothingReadsLoadWhateverTheyHold) {
    ModelRecipe recipe;
    recipe.head = "ctc";
    recipe.sets = {"stt.frontend.f_min=NaN", "stt.frontend.f_max=-1.0", "stt.frontend.pre_emphasis=Infinity",
                   "stt.frontend.dither=NaN", "stt.frontend.log_clamp_min=-1.0"};
    const std::string path = make_model("unread_keys", recipe);
    ASSERT_FALSE(path.empty());
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    // Half a second of audio must run to OK despite the NaN, negative and infinite settings.
    const std::vector<float> audio = noise(8000, 1);
    EXPECT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
}

TEST(GigaamLoad, SessionsOnlyOnTheFamilysOwnModelsAndLargeBuffersGoAfterARun) {
    transcribe_model other;
    other.arch = &transcribe::whisper::arch;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    transcribe_session* s = nullptr;
    // A model whose arch is whisper's is refused with INVALID_ARGUMENT, and no session is handed
    // back.
    EXPECT_EQ(transcribe::gigaam::init_context(&other, &sp, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);

    transcribe::gigaam::GigaamSession session;
    // mel gets one float more than 4 MiB and slice exactly 4 MiB (1048576 floats); release_scratch
    // frees the first and keeps the second, so only buffers above 4 MiB go.
    session.mel.resize(4 * 1024 * 1024 / sizeof(float) + 1);
    session.slice.resize(4 * 1024 * 1024 / sizeof(float));
    session.release_scratch();
    EXPECT_EQ(session.mel.capacity(), 0u);
    EXPECT_EQ(session.slice.capacity(), 4 * 1024 * 1024 / sizeof(float));
}

} // namespace

namespace {

// Runs for each head, since the two files hold different keys and tensors.
TEST(GigaamLoad, MutatedFilesNeverCrash) {
    for (const char* head : {"rnnt", "ctc"}) {
        gigaam_test::ModelRecipe recipe;
        recipe.head = head;
        const std::string path = gigaam_test::make_model(std::string("mutation_") + head, recipe);
        ASSERT_FALSE(path.empty());
        // Clears the log callback before the seeded mutation run.
        transcribe_log_set(nullptr, nullptr);
        // Runs 120 seeded mutations of the file, each on half a second of audio; none may give a
        // mismatch, and at least one mutated file must still load.
        const auto r = transcribe::testkit::run_seeded_mutations(path, 120, 20261214, gigaam_test::noise(8000, 1));
        EXPECT_EQ(r.mismatched, 0) << head;
        EXPECT_GT(r.loaded, 0) << head;
    }
}

} // namespace
