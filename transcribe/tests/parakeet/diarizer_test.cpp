// The sortformer diarizer a parakeet file may embed: bound under its prefix at load (feature
// bit 6), refused with the file when broken, and runnable through the diarizer's streaming run.
#include <gtest/gtest.h>

#include "arch/parakeet/parakeet_model.h"
#include "log_capture.h"
#include "parakeet_fixture.h"

namespace {

using namespace parakeet_test;
using transcribe::parakeet::ParakeetModel;
namespace sf = transcribe::sortformer;

// Three files are built: one with an embedded diarizer, one whose diarizer carries
// stt.parakeet.diarizer.embedded=false, and one without the diarizer flag; only the first may bind
// a diarizer.
TEST(ParakeetDiarizer, EmbeddedDiarizerIsBoundAndRuns) {
    const std::vector<std::string> paths =
        make_models("diar", {{"--diarizer"}, {"--diarizer", "--set", "stt.parakeet.diarizer.embedded=bool:false"}, {}});
    ASSERT_EQ(paths.size(), 3u);
    Loaded l;
    ASSERT_EQ(load(paths[0], l, 1, 1), TRANSCRIBE_STATUS_OK);
    auto& m = *static_cast<ParakeetModel*>(l.model);
    // A plain model already carries bit 3 (0x8 in the load tests), so a bound diarizer must add
    // exactly the diarization bit on top of it.
    EXPECT_EQ(m.features, (uint64_t(1) << 3) | (uint64_t(1) << TRANSCRIBE_FEATURE_DIARIZATION));
    ASSERT_NE(m.diarizer, nullptr);
    ASSERT_TRUE(m.diar_frontend.has_value());
    const sf::SortformerEmbedded& d = *m.diarizer;
    EXPECT_EQ(d.hparams.max_speakers, 4);
    // Diarizer tensors are looked up under their own "sortformer." prefix, so their names differ
    // from the recogniser's tensors of the same role.
    EXPECT_STREQ(ggml_get_name(d.weights.fc1_w), "sortformer.diar.fc1.weight");
    EXPECT_STREQ(ggml_get_name(d.enc_weights.blocks[1].norm_out_b), "sortformer.enc.blocks.1.norm_out.bias");
    // A non-null bn_scale shows the encoder's batch norms were folded at load, as the recogniser's
    // are.
    EXPECT_NE(d.enc_weights.blocks[1].bn_scale, nullptr) << "batch norms folded";
    // The diarizer's encoder has weights of its own; sharing the recogniser's would make the two
    // pointers equal.
    EXPECT_NE(d.enc_weights.blocks[0].bn_scale, m.weights.enc.blocks[0].bn_scale);

    // The recogniser still runs, and the diarizer runs over the same recording.
    const std::vector<float> audio = noise(32000, 3, 0.3f);
    ASSERT_EQ(transcribe_run(l.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    std::vector<float> mel;
    int bands = 0, frames = 0;
    // The diarizer's own frontend turns the same audio into mel bands; 32000 samples giving 200
    // frames means 160 samples per frame.
    ASSERT_EQ(m.diar_frontend->compute(audio.data(), audio.size(), mel, bands, frames, 1, 0), 0);
    EXPECT_EQ(frames, 200) << "ceil(samples / hop) frames";
    std::vector<ggml_backend_t> backends = m.plan.backends;
    // A scheduler of the test's own over the model's backends, with a graph size of 8192; it must
    // be freed after the streaming run.
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), 8192, false, true);
    sf::DiarStreamScratch scratch;
    const sf::SortformerStreamParams p = sf::resolve_stream_params(d.hparams, 0);
    EXPECT_EQ(sf::run_diar_streaming_core(scratch, d.hparams, d.enc_hparams, d.enc_weights, d.weights,
                                          m.backend_name.c_str(), sched, 1, p, mel.data(), bands, frames, nullptr),
              TRANSCRIBE_STATUS_OK);
    // The 200 mel frames come out as 25 prediction frames, one for every 8 input frames.
    EXPECT_EQ(scratch.state.out_frames, 25);
    // Every prediction must lie strictly between 0 and 1.
    for (float v : scratch.state.out_preds) EXPECT_TRUE(v > 0.0f && v < 1.0f);
    ggml_backend_sched_free(sched);

    // Paths 1 and 2 (diarizer switched off, and no diarizer at all) must both load, with no
    // diarizer and no diarization bit.
    for (size_t i = 1; i < paths.size(); ++i) {
        Loaded plain;
        ASSERT_EQ(load(paths[i], plain, 1, 1), TRANSCRIBE_STATUS_OK) << i;
        const auto& pm = *static_cast<const ParakeetModel*>(plain.model);
        EXPECT_EQ(pm.diarizer, nullptr);
        EXPECT_FALSE(pm.has_feature(TRANSCRIBE_FEATURE_DIARIZATION));
    }
}

// A damaged diarizer section makes the whole file fail to load, not just the diarizer, and the log
// names what was wrong.
TEST(ParakeetDiarizer, BrokenDiarizerRefusesTheFile) {
    // Each case pairs the tool's arguments that damage the file with a fragment of the refusal
    // that must be logged.
    const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
        {{"--set", "stt.parakeet.diarizer.tensor_prefix=str:diar/"},
         "sortformer: missing tensor \"diar/enc.pre_encode.conv.0.weight\""},
        {{"--set", "stt.parakeet.diarizer.tensor_prefix=u32:1"},
         "parakeet: stt.parakeet.diarizer.tensor_prefix has wrong type"},
        {{"--del", "stt.sortformer.max_speakers"}, "sortformer: missing KV stt.sortformer.max_speakers"},
        {{"--set", "stt.sortformer.max_speakers=u32:0"}, "sortformer: max_speakers must be positive (got 0)"},
        {{"--tensor-shape", "sortformer.diar.single_spk_head.bias=5"},
         "sortformer: tensor sortformer.diar.single_spk_head.bias shape mismatch: have [5,1] want [4,-1]"},
        {{"--tensor-shape", "sortformer.enc.blocks.0.conv.bn.running_var=16"},
         "sortformer: tensor \"sortformer.enc.blocks.0.conv.bn.running_var\" shape mismatch"},
    };
    std::vector<std::vector<std::string>> args;
    for (const auto& c : cases) {
        // Every file starts from --diarizer so the section exists, and the case's damage is
        // appended after it.
        args.push_back({"--diarizer"});
        args.back().insert(args.back().end(), c.first.begin(), c.first.end());
    }
    const std::vector<std::string> paths = make_models("diar_bad", args);
    ASSERT_EQ(paths.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        transcribe::testkit::LogCapture log;
        Loaded l;
        // The refusal is a GGUF load error and leaves no model behind.
        EXPECT_EQ(load(paths[i], l), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR) << i;
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(log.contains(cases[i].second)) << log.all();
    }
}

} // namespace
