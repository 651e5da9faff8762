// The encoder, stage by stage through the debug dumps, against a PyTorch FastConformer written
// from the model description; and the TDT, RNN-T and CTC decoders token for token against an
// independent replay of their loops on the same encoder output. One reference process checks
// every case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "arch/arch.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/stream.h"
#include "debug/debug_dump.h"
#include "parakeet_fixture.h"
#include "reference.h"
#include "scoped_env.h"

namespace {

using namespace parakeet_test;

// One encoder-and-decoder comparison case. Its model is written by the shared make_models call,
// and it becomes one manifest entry.
struct Case {
    const char* name;
    std::vector<std::string> args;
    double seconds;
    int kv_type;     // 1 F32 attention, 0 the weights' choice (F16 with F16 weights)
    bool flash;
    // Largest difference allowed on the encoder stages, relative to their scale. The
    // subsampling's pointwise convolutions take F16 patches, so F32 models agree to ~3e-4.
    double tolerance;
    // This is set only for the prompt case. When it is set, the manifest gives prompt_id 2, and
    // otherwise -1.
    const char* language = nullptr;
};

// A buffered stream fed in uneven pieces with its dumps on; the reference replays its windows.
std::string buffered_stream_case() {
    // Sets the choice lists the buffered stream draws its window sizes from. Inside this function
    // EXPECT is used instead of ASSERT because the function returns a string.
    const std::string model = make_model(
        "ref_buffered", {"--style", "chunked_limited_with_rc", "--head", "rnnt", "--att", "4", "2", "--seed", "12",
                         "--set", "stt.parakeet.encoder.att_chunk_left_choices=i32s:[0,4]",
                         "--set", "stt.parakeet.encoder.att_chunk_chunk_choices=i32s:[1,2]",
                         "--set", "stt.parakeet.encoder.att_chunk_right_choices=i32s:[0,2]"});
    EXPECT_FALSE(model.empty());
    Loaded m;
    EXPECT_EQ(load(model, m, 1, 1), TRANSCRIBE_STATUS_OK);
    // Two seconds plus 700 samples, which is 32700 samples.
    const std::vector<float> audio = noise(16000 * 2 + 700, 300, 0.3f);
    const std::string audio_path = work_dir() + "/buffered.audio.f32";
    std::ofstream(audio_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(audio.data()), std::streamsize(audio.size() * sizeof(float)));
    // The uneven pieces include a single sample and add up to 25200. The remaining 7500 samples
    // are fed at the end.
    const std::vector<int> pieces = {3000, 1, 2559, 7000, 640, 12000};
    int fed = 0;
    std::string list;
    EXPECT_EQ(transcribe::parakeet::arch.stream_begin(m.session, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    for (int p : pieces) {
        // This clamp keeps a piece from reading past the audio.
        const int n = std::min<int>(p, static_cast<int>(audio.size()) - fed);
        EXPECT_EQ(transcribe::parakeet::arch.stream_feed(m.session, audio.data() + fed, n, nullptr),
                  TRANSCRIBE_STATUS_OK);
        // The manifest gets the sizes actually fed, so the reference replays the same windows.
        list += (list.empty() ? "" : ", ") + std::to_string(n);
        fed += n;
    }
    if (fed < static_cast<int>(audio.size())) {
        const int n = static_cast<int>(audio.size()) - fed;
        EXPECT_EQ(transcribe::parakeet::arch.stream_feed(m.session, audio.data() + fed, n, nullptr),
                  TRANSCRIBE_STATUS_OK);
        list += ", " + std::to_string(n);
    }
    EXPECT_EQ(transcribe::parakeet::arch.stream_finalize(m.session, nullptr), TRANSCRIBE_STATUS_OK);
    const auto* s = static_cast<const transcribe::parakeet::ParakeetSession*>(m.session);
    const std::string tokens = work_dir() + "/buffered.tokens.txt";
    std::ofstream out(tokens);
    // Writes one line per decoded token: id, frame, duration and confidence.
    for (const auto& t : s->raw_tokens) out << t.id << " " << t.frame << " " << t.duration << " " << t.confidence << "\n";
    // Returns a manifest entry to be appended after the one-shot cases.
    return "{\"name\": \"buffered\", \"kind\": \"buffered\", \"model\": \"" + model + "\", \"audio\": \"" +
           audio_path + "\", \"tokens\": \"" + tokens + "\", \"pieces\": [" + list +
           "], \"frame_samples\": 1280, \"lcr\": [4, 2, 2], \"d_model\": 32}";
}

// With dumps on, a cache-aware stream keeps no graph and carries its attention history as
// normalised block inputs instead of keys and values; it still equals the one-shot run.
TEST(ParakeetReference, RebuiltChannelCacheStreamEqualsOneShot) {
    // Dumps are written only after debug::init succeeds.
    ASSERT_TRUE(transcribe::debug::init());
    const std::string model = make_model(
        "ref_cache_aware", {"--style", "chunked_limited", "--head", "rnnt", "--att", "28", "6", "--seed", "13",
                            "--set", "stt.parakeet.encoder.conv_context_left=i32:8",
                            "--set", "stt.parakeet.encoder.conv_context_right=i32:0",
                            "--set", "stt.parakeet.encoder.streaming.sampling_frames_first=i32:1",
                            "--set", "stt.frontend.normalize=str:none", "--set", "stt.frontend.dither=f32:0"});
    Loaded m;
    ASSERT_EQ(load(model, m, 1, 1), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000 + 3000, 400, 0.3f);
    const auto* s = static_cast<const transcribe::parakeet::ParakeetSession*>(m.session);
    std::vector<transcribe::parakeet::TdtToken> one_shot;
    {
        transcribe::testkit::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
        // The prefix keeps the one-shot run's dump names apart from the stream's.
        transcribe::debug::push_name_prefix("ca_oneshot.");
        ASSERT_EQ(transcribe_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr),
                  TRANSCRIBE_STATUS_OK);
        transcribe::debug::pop_name_prefix();
        // The tokens are copied here because the stream below overwrites raw_tokens.
        one_shot = s->raw_tokens;
    }
    const auto& arch = transcribe::parakeet::arch;
    ASSERT_EQ(arch.stream_begin(m.session, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    // Feeds 19000 samples in 2500-sample pieces, so seven full pieces are followed by one of 1500.
    for (size_t at = 0; at < audio.size(); at += 2500)
        ASSERT_EQ(arch.stream_feed(m.session, audio.data() + at, static_cast<int>(std::min<size_t>(2500, audio.size() - at)),
                                   nullptr),
                  TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(arch.stream_finalize(m.session, nullptr), TRANSCRIBE_STATUS_OK);
    // Confirms the stream ran without a kept graph.
    EXPECT_FALSE(s->stream->chunk_graph.valid);
    ASSERT_FALSE(one_shot.empty());
    // Only id and frame are compared; duration and confidence are not.
    ASSERT_EQ(s->raw_tokens.size(), one_shot.size());
    for (size_t i = 0; i < one_shot.size(); ++i) {
        EXPECT_EQ(s->raw_tokens[i].id, one_shot[i].id) << i;
        EXPECT_EQ(s->raw_tokens[i].frame, one_shot[i].frame) << i;
    }
}

TEST(ParakeetReference, EncoderStagesAndDecodersMatch) {
    ASSERT_TRUE(transcribe::debug::init());
    const std::vector<Case> cases = {
        {"tdt_full", {}, 1.0, 1, true, 1e-3},
        {"tdt_full_noflash", {}, 1.0, 1, false, 1e-3},
        {"tdt_band", {"--att", "4", "4"}, 1.0, 1, true, 1e-3},
        {"tdt_band_right", {"--att", "1", "3", "--seed", "3"}, 1.0, 1, false, 1e-3},
        {"tdt_window", {"--att", "2", "2", "--seed", "4"}, 2.0, 1, true, 1e-3},
        {"cl_square", {"--style", "chunked_limited", "--att", "4", "1", "--head", "rnnt"}, 1.0, 1, true, 1e-3},
        {"cl_window", {"--style", "chunked_limited", "--att", "4", "1", "--head", "rnnt", "--seed", "5"}, 6.0, 1, false,
         1e-3},
        {"rnnt_layernorm", {"--head", "rnnt", "--layer-norm", "--layers", "3", "--seed", "6"}, 1.5, 1, true, 1e-3},
        {"ctc", {"--head", "ctc", "--seed", "7"}, 1.0, 1, true, 1e-3},
        {"prompt", {"--prompt", "--seed", "8"}, 1.0, 1, true, 1e-3, "de-DE"},
        {"f16_flash", {"--f16", "--seed", "9"}, 1.0, 0, true, 3e-2},
    };
    const std::string manifest = work_dir() + "/reference_cases.json";
    std::filesystem::create_directories(work_dir());
    std::filesystem::create_directories(PARAKEET_DUMP_DIR);
    std::vector<std::vector<std::string>> args;
    for (const Case& c : cases) args.push_back(c.args);
    // One tool process writes every case's model, in the same order as the cases.
    const std::vector<std::string> models = make_models("ref", args);
    ASSERT_EQ(models.size(), cases.size());
    std::ofstream list(manifest);
    list << "[";
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string& model = models[i];
        Loaded m;
        ASSERT_EQ(load(model, m, c.kv_type, 1), TRANSCRIBE_STATUS_OK);
        // The seed differs per case, and the length is seconds times 16000 samples.
        const std::vector<float> audio = noise(static_cast<int>(c.seconds * 16000), 100 + i, 0.3f);
        transcribe_run_params rp;
        transcribe_run_params_init(&rp);
        rp.language = c.language;
        const std::string prefix = std::string(c.name) + ".";
        {
            // Cases with flash off set the variable to "1". Flash cases pass nullptr instead.
            transcribe::testkit::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", c.flash ? nullptr : "1");
            transcribe::debug::push_name_prefix(prefix.c_str());
            const transcribe_status st = transcribe_run(m.session, audio.data(), static_cast<int>(audio.size()), &rp);
            // The prefix is popped before the ASSERT, so a failed run cannot leave it pushed for
            // the next case.
            transcribe::debug::pop_name_prefix();
            ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
        }
        const auto* s = static_cast<const transcribe::parakeet::ParakeetSession*>(m.session);
        const std::string tokens = work_dir() + "/" + c.name + ".tokens.txt";
        std::ofstream out(tokens);
        for (const auto& t : s->raw_tokens) out << t.id << " " << t.frame << " " << t.duration << " " << t.confidence << "\n";
        list << (i ? ",\n" : "") << "{\"name\": \"" << c.name << "\", \"model\": \"" << model << "\", \"tokens\": \""
             << tokens << "\", \"tolerance\": " << c.tolerance << ", \"prompt_id\": " << (c.language ? 2 : -1) << "}";
    }
    // The buffered stream case is appended after the loop, as the manifest's last entry.
    list << ",\n" << buffered_stream_case();
    list << "]";
    // The manifest is closed so it is flushed before the Python reference reads it.
    list.close();
    // The reference process checks every entry in the manifest against the dumps, and a zero exit
    // means every case matched.
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(PARAKEET_TEST_DIR) + "/reference_parakeet.py",
                                                 {manifest, PARAKEET_DUMP_DIR}),
              0);
}

} // namespace
