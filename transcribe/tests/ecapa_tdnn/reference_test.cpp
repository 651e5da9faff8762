// Every dump point and the logits against the PyTorch reference of the network, computed
// in one reference process for all cases: F32 weights tightly, F16 weights loosely, and
// recordings of two lengths on one session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <iostream>

#include "ecapa_fixture.h"
#include "gguf_fixture.h"
#include "reference.h"

namespace {

namespace fs = std::filesystem;
namespace tk = transcribe::testkit;

// Set before the library first reads it, so the binary dumps when run on its own too.
const bool g_dump_dir_set = ::setenv("TRANSCRIBE_DUMP_DIR", ECAPA_DUMP_DIR, 1) == 0;

const char* const k_stages[] = {"fe.mel",        "enc.blk.0.out", "enc.blk.1.tdnn1.out", "enc.blk.1.res2.out",
                                "enc.blk.1.se.out", "enc.blk.1.out", "enc.blk.2.out",    "enc.blk.3.out",
                                "enc.mfa.out",   "enc.asp.attn_logits", "enc.asp.out",   "enc.emb",
                                "cls.hidden",    "cls.logits_raw"};

struct Case {
    const char* what;
    ecapa_test::ToolArgs tool;
    std::vector<size_t> lengths; // samples of each run, on one session
    float tolerance;            // relative to the stage's largest magnitude
    bool silent_middle = false; // a stretch of zeros, whose frames hold no power at all
};

const Case k_cases[] = {
    {"f32", {"--seed", "3"}, {16000, 9120}, 2e-5f},
    {"f16", {"--seed", "4", "--f16"}, {12000}, 2e-2f},
    // Without a log floor or a dB range the silent frames show the front end's own floor.
    {"no_log_floor",
     {"--seed", "5", "--set", R"(stt.frontend.log_clamp_min={"f32": 0})", "--set", R"(stt.frontend.top_db={"f32": 0})"},
     {16000},
     2e-5f,
     true},
};

std::vector<float> case_audio(const Case& c, size_t run) {
    std::vector<float> a = ecapa_test::test_audio(c.lengths[run], 11 + run);
    if (c.silent_middle) std::fill(a.begin() + long(a.size() / 4), a.begin() + long(a.size() * 3 / 4), 0.0f);
    return a;
}

struct Prepared {
    std::vector<std::string> models;
    std::vector<std::vector<std::string>> audio, expected; // per case, per run
    bool ok = false;
};

// Models, audio and the reference's stages for every case, with one reference process.
const Prepared& prepared() {
    static const Prepared p = [] {
        Prepared r;
        std::vector<std::string> jobs;
        for (const Case& c : k_cases) {
            r.models.push_back(ecapa_test::make_model(std::string("ref_") + c.what, c.tool));
            if (r.models.back().empty()) return r;
            r.audio.emplace_back();
            r.expected.emplace_back();
            for (size_t i = 0; i < c.lengths.size(); ++i) {
                const std::string stem = std::string("ref_") + c.what + "_" + std::to_string(i);
                r.audio.back().push_back(tk::temp_path(stem + ".f32"));
                r.expected.back().push_back(tk::temp_path(stem + ".out"));
                tk::write_f32_file(r.audio.back().back(), case_audio(c, i));
                jobs.insert(jobs.end(), {r.models.back(), r.audio.back().back(), r.expected.back().back()});
            }
        }
        r.ok = tk::run_reference(ECAPA_TEST_DIR "/reference_ecapa.py", jobs) == 0;
        return r;
    }();
    return p;
}

float largest(const std::vector<float>& v) {
    float m = 0.0f;
    for (float x : v) m = std::max(m, std::fabs(x));
    return m;
}

class EcapaReference : public ::testing::TestWithParam<size_t> {};

TEST_P(EcapaReference, EveryStageMatchesTheTorchReference) {
    const Case& c = k_cases[GetParam()];
    const Prepared& p = prepared();
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(g_dump_dir_set);
    ecapa_test::Loaded l(p.models[GetParam()], 2);
    ASSERT_NE(l.m, nullptr);
    for (size_t run = 0; run < c.lengths.size(); ++run) {
        fs::remove_all(ECAPA_DUMP_DIR);
        fs::create_directories(ECAPA_DUMP_DIR);
        const std::vector<float> audio = tk::read_f32_file(p.audio[GetParam()][run]);
        std::vector<float> scores;
        ASSERT_EQ(l.run(audio, scores), TRANSCRIBE_STATUS_OK);
        const std::string want_dir = p.expected[GetParam()][run];
        for (const char* stage : k_stages) {
            const std::vector<float> want = tk::read_f32_file(want_dir + "/" + stage + ".f32");
            const std::vector<float> got = tk::read_f32_file(std::string(ECAPA_DUMP_DIR) + "/" + stage + ".f32");
            const float scale = std::max(largest(want), 1e-3f);
            const float diff = tk::max_abs_diff(got, want);
            EXPECT_LE(diff, c.tolerance * scale) << c.what << " run " << run << " " << stage << " (scale " << scale << ")";
            if (std::string(stage) == "cls.logits_raw") {
                EXPECT_EQ(got, scores);
                std::cout << c.what << " run " << run << ": logits differ by at most " << diff << " (largest "
                          << scale << ")\n";
                // A reference that does not move would hide errors.
                const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
                EXPECT_GT(*hi - *lo, 0.05f * scale);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Weights, EcapaReference, ::testing::Range<size_t>(0, std::size(k_cases)),
                         [](const ::testing::TestParamInfo<size_t>& i) { return std::string(k_cases[i.param].what); });

} // namespace
