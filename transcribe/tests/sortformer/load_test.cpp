// Loading a diarizer: what a valid file gives, and one table of hostile or malformed files,
// each refused with its status and log line.
#include <gtest/gtest.h>

#include "arch/arch.h"
#include "log_capture.h"
#include "sortformer_fixture.h"

namespace {

using namespace sortformer_test;
using transcribe::sortformer::k_diarize_ext_kind;
using transcribe::sortformer::transcribe_sortformer_diarize_ext;

// One malformed variant of the fixture model: the fixture arguments that break it, the status the
// load must return, and a fragment the load's log must contain.
struct Refusal {
    Args args;
    transcribe_status status;
    const char* message; // null: the status is enough
};

// All variants are built in one make_models call, and each case is then loaded and must be
// refused.
TEST(SortformerLoad, RefusesMalformedFiles) {
    const std::vector<Refusal> cases = {
        {{"--del", "stt.sortformer.max_speakers"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: missing KV stt.sortformer.max_speakers"},
        {{"--del", "stt.sortformer.stream.spkcache_update_period"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: missing KV stt.sortformer.stream.spkcache_update_period"},
        {{"--set", "stt.sortformer.frame_hop=str:1280"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: KV stt.sortformer.frame_hop has the wrong type"},
        {{"--set", "stt.sortformer.stream.chunk_len=i32:-1"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: KV stt.sortformer.stream.chunk_len has the wrong type"},
        {{"--set", "stt.sortformer.encoder.d_model=u32:4294967295"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: KV stt.sortformer.encoder.d_model has the wrong type"},
        {{"--set", "stt.frontend.dither=str:0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: KV stt.frontend.dither has the wrong type"},
        {{"--set", "stt.sortformer.transformer.n_heads=u32:0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: tf_d_model 24 not divisible by tf_n_heads 0"},
        {{"--set", "stt.sortformer.transformer.n_heads=u32:5"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: tf_d_model 24 not divisible by tf_n_heads 5"},
        {{"--set", "stt.sortformer.transformer.pre_ln=bool:true"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: pre_ln=true transformer not supported (post-LN only)"},
        {{"--set", "stt.sortformer.transformer.pre_ln=u32:0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, nullptr},
        {{"--set", "stt.sortformer.max_speakers=u32:0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: max_speakers must be positive (got 0)"},
        {{"--set", "stt.frontend.sample_rate=u32:0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: front-end sample rate 0 is not 16000"},
        {{"--set", "stt.frontend.sample_rate=u32:8000"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: front-end sample rate 8000 is not 16000"},
        {{"--set", "stt.sortformer.frame_hop=u32:0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: frame_hop must be positive (got 0)"},
        {{"--set", "stt.sortformer.encoder.n_heads=u32:0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: encoder and transformer widths must be positive"},
        {{"--set", "stt.sortformer.encoder.n_heads=u32:3"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: encoder d_model 32 not divisible by n_heads 3"},
        {{"--set", "stt.frontend.n_fft=u32:0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, nullptr},
        // An encoder without layers loaded and then aborted at the first run; a count the file
        // cannot back is refused before any per-layer array is made.
        {{"--set", "stt.sortformer.encoder.n_layers=u32:0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: \"stt.sortformer.encoder.n_layers\" (0) must be at least 1"},
        {{"--set", "stt.sortformer.encoder.n_layers=u32:5000000"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: \"stt.sortformer.encoder.n_layers\" (5000000) must be at least 1 and at most the file's"},
        {{"--set", "stt.sortformer.transformer.n_layers=u32:5000000"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: \"stt.sortformer.transformer.n_layers\" (5000000) must be at least 0"},
        {{"--set", "stt.sortformer.encoder.subsampling_factor=u32:4"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: \"stt.sortformer.encoder.subsampling_factor\" (4) must be in [8, 8]"},
        // The subsampling output then has another width than the file's projection.
        {{"--set", "stt.frontend.num_mels=u32:64"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: tensor \"enc.pre_encode.out.weight\" shape mismatch"},
        {{"--del-tensor", "enc.blocks.1.conv.bn.running_var"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
        // Statistics are checked before the batch-norm fold reads d_model floats of them.
        {{"--tensor-shape", "enc.blocks.0.conv.bn.running_mean=31"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: tensor \"enc.blocks.0.conv.bn.running_mean\" shape mismatch"},
        {{"--tensor-type", "enc.blocks.0.conv.bn.weight=f16"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: tensor \"enc.blocks.0.conv.bn.weight\" type mismatch"},
        {{"--del-tensor", "diar.fc1.bias"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "sortformer: missing tensor diar.fc1.bias"},
        {{"--del-tensor", "tf.blocks.1.ff.out.bias"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: missing tensor tf.blocks.1.ff.out.bias"},
        {{"--set", "stt.sortformer.transformer.n_layers=u32:3"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: missing tensor tf.blocks.2.norm_1.weight"},
        // The second head is never computed, yet a wrong one marks a broken file.
        {{"--tensor-shape", "diar.spk_head.weight=24,4"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: tensor diar.spk_head.weight shape mismatch: have [24,4] want [48,4]"},
        {{"--tensor-shape", "diar.encoder_proj.bias=25"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: tensor diar.encoder_proj.bias shape mismatch: have [25,1] want [24,-1]"},
        {{"--tensor-shape", "diar.fc1.weight=24,24,2"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: tensor diar.fc1.weight shape mismatch: have [24,24] want [24,24]"},
        {{"--tensor-type", "diar.fc1.bias=f16"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "sortformer: tensor diar.fc1.bias has unsupported type f16"},
    };
    // Arguments are collected in case order so that paths[i] is the model file for cases[i].
    std::vector<Args> variants;
    for (const Refusal& c : cases) variants.push_back(c.args);
    const std::vector<std::string> paths = make_models("refuse", {}, variants);
    // Guards the indexing below if the fixture built fewer files than there are cases.
    ASSERT_EQ(paths.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // Prints the case's fixture arguments with any failure, since the cases have no names of
        // their own.
        SCOPED_TRACE(testing::PrintToString(cases[i].args));
        // A fresh capture for each case, so a message logged by an earlier refusal cannot satisfy
        // this one.
        transcribe::testkit::LogCapture log;
        // Starting from OK means a load that never writes the status fails the status check.
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        transcribe_model* m = load(paths[i], &st);
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(st, cases[i].status);
        // A substring match against the captured log; the whole log is printed when the fragment
        // is missing.
        if (cases[i].message) EXPECT_TRUE(log.contains(cases[i].message)) << log.all();
        // Releases the model if a load unexpectedly succeeded, so a failing case does not leak it.
        transcribe_model_free(m);
    }
}

// Three files: the fixture as built, one with no transformer layers, and one with an explicit
// pre_ln=false and its own variant string.
TEST(SortformerLoad, ValidFileGivesADiarizer) {
    const std::vector<std::string> paths =
        make_models("valid", {}, {{}, {"--set", "stt.sortformer.transformer.n_layers=u32:0"},
                                  {"--set", "stt.sortformer.transformer.pre_ln=bool:false", "--set", "stt.variant=str:x"}});
    ASSERT_EQ(paths.size(), 3u);
    transcribe_model* m = nullptr;
    // Loads with a null parameters pointer, which must still succeed.
    ASSERT_EQ(transcribe_model_load_file(paths[0].c_str(), nullptr, &m), TRANSCRIBE_STATUS_OK); // null parameters
    // The cast depends on a sortformer file being loaded into a SortformerModel, which lets the
    // test read the hyperparameters and encoder weights.
    const auto& sm = *static_cast<const transcribe::sortformer::SortformerModel*>(m);
    EXPECT_EQ(m->roles, TRANSCRIBE_ROLE_DIARIZE);
    // The features mask must be exactly bit 3, with no other bit set.
    EXPECT_EQ(m->features, uint64_t(1) << 3);
    EXPECT_EQ(m->tokenizer(), nullptr);
    EXPECT_EQ(m->variant, "diar_streaming_sortformer_4spk-v2.1");
    // 80 ms per output row: a 160-sample mel hop at 16000 Hz is 10 ms, times the encoder's
    // subsampling factor of 8.
    EXPECT_DOUBLE_EQ(sm.hparams.frame_ms(), 80.0);
    EXPECT_EQ(sm.enc_weights.blocks.size(), 2u);
    // The last of the two encoder blocks must have its folded batch-norm scale.
    EXPECT_NE(sm.enc_weights.blocks[1].bn_scale, nullptr);
    const transcribe::Arch& a = *m->arch;
    EXPECT_STREQ(a.name, "sortformer");
    // The architecture has no transcription run entry; diarization goes only through diarize_ops.
    EXPECT_EQ(a.run, nullptr);
    EXPECT_EQ(a.diarize_ops->diarize_max_speakers(m), 4);
    // The diarize extension kind is accepted only in the diarize slot and only when a model is
    // given.
    EXPECT_TRUE(a.accepts_ext_kind(m, TRANSCRIBE_EXT_SLOT_DIARIZE, k_diarize_ext_kind));
    EXPECT_FALSE(a.accepts_ext_kind(m, TRANSCRIBE_EXT_SLOT_RUN, k_diarize_ext_kind));
    EXPECT_FALSE(a.accepts_ext_kind(m, TRANSCRIBE_EXT_SLOT_STREAM, k_diarize_ext_kind));
    EXPECT_FALSE(a.accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_DIARIZE, k_diarize_ext_kind));

    // One extension record to validate: the size it claims, its kind tag, the preset and the
    // status expected.
    struct Check {
        uint64_t size;
        uint32_t kind;
        int32_t preset;
        transcribe_status status;
    };
    // Preset 3 passes while 4 and -1 are out of range, a record claiming 16 bytes fails the size
    // check, and a foreign kind is refused as an invalid argument.
    const Check checks[] = {
        {24, k_diarize_ext_kind, 3, TRANSCRIBE_STATUS_OK},
        {24, k_diarize_ext_kind, 4, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {24, k_diarize_ext_kind, -1, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {16, k_diarize_ext_kind, 0, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
        {24, TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N'), 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
    };
    // Parameters without an extension must validate.
    transcribe_diarize_params none{sizeof(transcribe_diarize_params), nullptr};
    EXPECT_EQ(a.diarize_ops->diarize_run_validate(&none), TRANSCRIBE_STATUS_OK);
    for (const Check& c : checks) {
        transcribe_sortformer_diarize_ext ext{c.size, c.kind, 0, c.preset};
        transcribe_diarize_params p{sizeof(p), &ext};
        EXPECT_EQ(a.diarize_ops->diarize_run_validate(&p), c.status) << c.size << " " << c.preset;
    }
    transcribe_model_free(m);

    // The other two variants must load; the second one's variant key overrides the fixture's
    // default.
    for (size_t i = 1; i < paths.size(); ++i) {
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        transcribe_model* v = load(paths[i], &st);
        EXPECT_EQ(st, TRANSCRIBE_STATUS_OK) << i;
        if (i == 2) EXPECT_EQ(v->variant, "x");
        transcribe_model_free(v);
    }
}

} // namespace
