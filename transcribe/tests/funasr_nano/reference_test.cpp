// Encoder, adaptor and decoder against a PyTorch reference computed in the same run from the same
// model files and the runs' own dumps; greedy tokens compared up to the first near tie.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/model.h"
#include "arch/funasr_nano/funasr_model.h"
#include "funasr_fixture.h"
#include "reference.h"

namespace {

using namespace funasr_test;
namespace fs = std::filesystem;
namespace fn = transcribe::funasr_nano;

const std::string k_work = FUNASR_WORK_DIR;
const std::string k_dump_dir = k_work + "/dumps";
// Runs during static initialization, before any test. The dump directory is emptied and recreated
// before the variable names it.
const bool g_dump_dir_set = [] {
    fs::remove_all(k_dump_dir);
    fs::create_directories(k_dump_dir);
    // The reference has no repetition guard; the switch is read once per process.
    return ::setenv("TRANSCRIBE_DUMP_DIR", k_dump_dir.c_str(), 1) == 0 &&
           ::setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1) == 0;
}();

// One reference job: the model recipe, the run's language (null uses the default), the tolerance
// passed to the reference, and the session's KV cache type.
struct Job {
    const char* stem;
    ModelRecipe recipe;
    const char* language;
    double tolerance;
    int kv_type;
};

// Each job builds its model and runs it once, keeps the text, and rebuilds the prompt from the
// dumped frame count. Its dumps move to their own directory and an entry goes into jobs.json. A
// single reference process then handles every job, and each run's text is checked against the
// decoded reference tokens.
TEST(FunAsrNanoReference, EncoderAdaptorAndDecoder) {
    ASSERT_TRUE(g_dump_dir_set);
    ModelRecipe f32;
    f32.seed = 61;
    ModelRecipe f16;
    f16.seed = 62;
    f16.f16 = true;
    const Job jobs[] = {{"ref_f32", f32, "English", 2e-4, TRANSCRIBE_KV_F32},
                        {"ref_f16", f16, nullptr, 3e-2, TRANSCRIBE_KV_F16}};
    const std::string list_path = k_work + "/jobs.json";
    std::vector<std::string> texts, token_files, models;
    std::ofstream list(list_path);
    list << "[";
    for (size_t i = 0; i < std::size(jobs); ++i) {
        const Job& j = jobs[i];
        const std::string path = make_model(j.stem, j.recipe);
        ASSERT_FALSE(path.empty());
        models.push_back(path);
        transcribe_model* model = nullptr;
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 1;
        sp.kv_type = j.kv_type;
        transcribe_session* session = nullptr;
        ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
        // 20800 samples with seed 70 for the first job, and 20960 with seed 71 for the second.
        const std::vector<float> audio = noise(20800 + 160 * int(i), 70 + i);
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = j.language;
        const transcribe_status st = transcribe_run(session, audio.data(), int(audio.size()), &p);
        // Truncated output is accepted alongside OK.
        EXPECT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
        texts.push_back(session->text);
        // The prompt the run built, from its own frame count.
        const auto* fm = dynamic_cast<const fn::FunAsrNanoModel*>(model);
        // Frames are the dumped LFR features' float count divided by d_input. The count is then
        // turned into audio tokens just as in the run.
        const size_t frames =
            transcribe::testkit::read_f32_file(k_dump_dir + "/frontend.fbank.lfr.cmvn.out.f32").size() /
            size_t(fm->hparams.encoder.dims.d_input);
        const int n_audio = fn::compute_fake_token_len(int(frames), true);
        std::vector<int32_t> prompt;
        int offset = 0;
        ASSERT_EQ(fn::build_funasr_nano_prompt(fm->tok, fm->chat, "", j.language, fn::resolve_use_itn(*fm, &p), n_audio,
                                               prompt, offset),
                  TRANSCRIBE_STATUS_OK);
        transcribe_session_free(session);
        transcribe_model_free(model);
        // The dump directory is shared by every run, so it is copied aside and emptied. The next
        // job's dumps then cannot mix with this one's.
        const std::string kept = k_work + "/dumps_" + j.stem;
        fs::remove_all(kept);
        fs::copy(k_dump_dir, kept);
        for (const auto& e : fs::directory_iterator(k_dump_dir)) fs::remove(e.path());
        std::ofstream ids(kept + "/prompt.txt");
        for (int32_t id : prompt) ids << id << " ";
        token_files.push_back(kept + "/reference_tokens.txt");
        list << (i ? ", " : "") << "{\"model\": \"" << path << "\", \"dumps\": \"" << kept << "\", \"prompt\": \""
             << kept << "/prompt.txt\", \"offset\": " << offset << ", \"n_audio\": " << n_audio
             << ", \"tol\": " << j.tolerance << ", \"max_tokens\": 24, \"out_tokens\": \"" << token_files.back()
             << "\"}";
    }
    list << "]";
    list.close();
    ASSERT_EQ(transcribe::testkit::run_reference(std::string(FUNASR_TEST_DIR) + "/reference_funasr.py", {list_path}),
              0);
    for (size_t i = 0; i < models.size(); ++i) {
        transcribe_model* model = nullptr;
        ASSERT_EQ(transcribe_model_load_file(models[i].c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
        std::ifstream in(token_files[i]);
        std::vector<int32_t> ids;
        for (int32_t v; in >> v;) ids.push_back(v);
        // A final im_end is dropped before decoding, so the prefix holds only text tokens.
        if (!ids.empty() && ids.back() == k_im_end) ids.pop_back();
        const std::string prefix = model->tokenizer()->decode(ids.data(), int(ids.size()));
        // At least 4 tokens are required, so the prefix comparison has substance.
        EXPECT_GE(ids.size(), 4u) << "too few tokens compared";
        // The run's text must begin with the reference tokens' decoded text.
        EXPECT_EQ(texts[i].substr(0, prefix.size()), prefix) << jobs[i].stem;
        transcribe_model_free(model);
    }
}

} // namespace
