// The host steps around the language model, and whole runs: result fields, the empty draft, the
// context limit, aborts, very long audio, and self-conditioning that ignores the file's layer.
#include <gtest/gtest.h>

#include "api/model.h"
#include "arch/granite_nar/granite_nar_model.h"
#include "fixture.h"
#include "log_capture.h"
#include "random_weights.h"
#include "runtime/graph_session.h"

namespace {

using namespace granite_nar_test;
using transcribe::testkit::LogCapture;
namespace gn = transcribe::granite_nar;
using Ids = std::vector<int32_t>;

// Each case is traced through gn::collapse_bpe_window_ids. For example, ids {5, 5, 9} with blank 0
// merge the repeated 5, then keep 9, and come out as {4, 8}. With blank 3 the same ids come out as
// {5, 9}. The empty case must still succeed and give an empty draft.
TEST(GraniteNarDraft, WindowIdsCollapseIntoADraft) {
    struct Case {
        Ids ids;
        std::vector<float> masses;
        int32_t blank;
        Ids want;
    };
    const Case cases[] = {
        {{5, 5, 9}, {0.5f, 0.5f, 0.5f}, 0, {4, 8}},
        {{5, 5, 9}, {0.5f, 0.5f, 0.5f}, 3, {5, 9}},
        {{5, 5, 5}, {0.5f, 1e-10f, 0.5f}, 0, {4, 4}},   // a blank window separates repeats
        {{0, 7, 0, 7}, {1.f, 1.f, 1.f, 1.f}, 0, {6, 6}}, // so does a blank class
        {{3, 3}, {1e-9f, 2e-9f}, 0, {2}},                // a mass of exactly 1e-9 is blank
        {{}, {}, 0, {}},
    };
    for (const Case& c : cases) {
        // The draft starts non-empty, so an exact match against c.want shows the call replaces the
        // draft's contents rather than appending to them.
        Ids draft = {99};
        EXPECT_TRUE(gn::collapse_bpe_window_ids(c.ids, c.masses, c.blank, draft));
        EXPECT_EQ(draft, c.want);
    }
    Ids draft = {1};
    // Two ids but only one mass: the call reports failure and still leaves the draft empty.
    EXPECT_FALSE(gn::collapse_bpe_window_ids({1, 2}, {0.5f}, 0, draft));
    EXPECT_TRUE(draft.empty());
}

// add_insertion_slots puts the slot id before, between and after the tokens. Three tokens give 7
// entries, padded here with one more 9 to reach 8. Four tokens give 9 entries and get no padding.
// No tokens gives one entry, padded to 8.
TEST(GraniteNarDraft, SlotsAndTheirCollapse) {
    Ids slots;
    gn::add_insertion_slots({1, 2, 3}, 9, slots);
    EXPECT_EQ(slots, (Ids{9, 1, 9, 2, 9, 3, 9, 9}));
    gn::add_insertion_slots({1, 2, 3, 4}, 9, slots);
    EXPECT_EQ(slots, (Ids{9, 1, 9, 2, 9, 3, 9, 4, 9}));
    gn::add_insertion_slots({}, 9, slots);
    EXPECT_EQ(slots, Ids(8, 9));
    Ids out;
    // Repeats collapse and eos entries are dropped, but an eos still separates repeats.
    // 9,7,7,9,7,8 becomes 7 (from the 7,7 run), then 7 (after the eos), then 8.
    gn::collapse_drop_eos({9, 7, 7, 9, 7, 8}, 9, out);
    EXPECT_EQ(out, (Ids{7, 7, 8}));
    // Arg-max per position: the lowest id wins ties; one-entry vocabularies give id 0.
    const float logits[] = {1, 3, 3, /**/ 5, 0, 0, /**/ 0, 0, 0, /**/ 0, 2, 1};
    // Three classes, four positions. Row {1,3,3} gives 1 on a tie, {5,0,0} gives 0, {0,0,0} gives
    // 0, and {0,2,1} gives 1. The two zeros are eos and are dropped, but they keep the two 1s
    // apart, which gives {1, 1}.
    gn::argmax_collapse_drop_eos(logits, 3, 4, 0, out);
    EXPECT_EQ(out, (Ids{1, 1}));
    // With one class, the first four floats are read as four rows of one, so every position is id
    // 0. Eos 5 never matches, and the four zeros collapse into a single 0.
    gn::argmax_collapse_drop_eos(logits, 1, 4, 5, out);
    EXPECT_EQ(out, (Ids{0}));
}

// Both model files are written once for the whole suite. Each test then loads its own session from
// them.
class GraniteNarRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The variant edit writes a second file, variant 0 of "run", with self_cond_layer set to
        // 1. The base file path_ keeps the tool's own value.
        path_ = make_model("run", {}, {{"set:stt.granite_nar.encoder.self_cond_layer=u32:1"}});
        // The blank bias of 200 is what the empty-text test depends on to make every window blank.
        silent_ = make_model("silent", {"--blank-bias", "200"});
    }
    // An empty path means the tool failed to write the file, so every test stops here instead of
    // failing later in load.
    void SetUp() override { ASSERT_FALSE(path_.empty() || silent_.empty()); }
    static std::string path_, silent_;
};
std::string GraniteNarRun::path_, GraniteNarRun::silent_;

TEST_F(GraniteNarRun, RefinesTheDraftIntoOneSegment) {
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
    // The audio is 16000 samples, which is one second at 16 kHz. That is why the single segment
    // spans 0 to 1000 ms.
    const std::vector<float> a = audio(16000, 3);
    ASSERT_EQ(transcribe_run(l.session, a.data(), int(a.size()), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(l.session->has_result);
    EXPECT_FALSE(l.session->text.empty());
    // Raw text and text match, so this family's result gets no text post-processing. Tokens and
    // words stay empty because only a segment is produced.
    EXPECT_EQ(l.session->text, l.session->raw_text);
    EXPECT_TRUE(l.session->tokens.empty());
    EXPECT_TRUE(l.session->words.empty());
    ASSERT_EQ(l.session->segments.size(), 1u);
    EXPECT_EQ(l.session->segments[0].text, l.session->text);
    EXPECT_EQ(l.session->segments[0].t0_ms, 0);
    EXPECT_EQ(l.session->segments[0].t1_ms, 1000);
    const auto& s = static_cast<const gn::GraniteNarSession&>(*l.session);
    EXPECT_EQ(s.n_frames, 50);
    // 50 frames allow at most 50 / 2 = 25 audio positions. The draft could supply 27, so 25 is the
    // smaller value.
    EXPECT_EQ(s.n_audio, 25); // min(9 windows x 3 tokens, 50 / 2)

    // The file's self_cond_layer changes nothing: the graph conditions after block L / 2.
    transcribe::testkit::TinySession other;
    // The variant reads back self_cond_layer 1, yet it must produce the same raw text as the base
    // file on the same audio.
    ASSERT_EQ(other.load(variant_path("run", 0), 1), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(static_cast<const gn::GraniteNarModel&>(*other.model).hparams.self_cond_layer, 1);
    ASSERT_EQ(transcribe_run(other.session, a.data(), int(a.size()), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(other.session->raw_text, l.session->raw_text);
}

// The run reads chunked arg-max outputs; dumping reads full logits. Both must pick the same ids,
// also across the 256-slot chunk boundary.
TEST_F(GraniteNarRun, ChunkedArgmaxEqualsFullLogits) {
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
    auto& s = static_cast<gn::GraniteNarSession&>(*l.session);
    const auto& m = static_cast<const gn::GraniteNarModel&>(*l.model);
    // S is the number of audio positions and n is the number of text slots. With 300 slots, the
    // argmax outputs split into chunks of 256 and 44.
    const int S = 7, n = 300, V = m.hparams.text_vocab_size;
    const std::vector<float> audio_in = transcribe::testkit::random_uniform(size_t(S) * 32, 11, -1.0f, 1.0f);
    Ids slots(n), positions(S + n);
    // Slot ids spread deterministically over the whole vocabulary.
    for (int i = 0; i < n; ++i) slots[size_t(i)] = (i * 37) % V;
    // The positions run through the audio part first and then the text slots, so there are S + n
    // of them.
    for (int i = 0; i < S + n; ++i) positions[size_t(i)] = i;
    // The scheduler must exist before the lambda allocates graphs on the session.
    ASSERT_EQ(transcribe::ensure_session_sched(s, m.plan.backends, 32768, "sched"), TRANSCRIBE_STATUS_OK);
    auto compute = [&](bool full, std::vector<float>& logits, Ids& ids) {
        // The compute context is reset on each call because a new graph is built every time. Both
        // graphs reuse the same session.
        ASSERT_TRUE(transcribe::reset_compute_ctx(s, 128u << 20));
        // The last argument selects between full logits and the chunked argmax outputs. Everything
        // else, including the inputs, is the same for both.
        gn::ForwardGraph g = gn::build_forward_graph(s.compute_ctx, m.weights, m.hparams, S, n, true, full);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(transcribe::alloc_session_graph(s, g.graph, "test"));
        ggml_backend_tensor_set(g.audio_in, audio_in.data(), 0, audio_in.size() * sizeof(float));
        ggml_backend_tensor_set(g.text_ids, slots.data(), 0, slots.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ASSERT_TRUE(transcribe::compute_session_graph(s, g.graph));
        if (full) {
            logits.resize(size_t(ggml_nelements(g.logits)));
            ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
            // The full path ends here. The chunk checks below only apply to the argmax graph.
            return;
        }
        ASSERT_EQ(g.argmax.size(), 2u);
        EXPECT_EQ(ggml_nelements(g.argmax[0]), 256);
        EXPECT_EQ(ggml_nelements(g.argmax[1]), 44);
        // The chunks are concatenated in order, giving one id per slot.
        for (ggml_tensor* t : g.argmax) {
            Ids part(size_t(ggml_nelements(t)));
            ggml_backend_tensor_get(t, part.data(), 0, ggml_nbytes(t));
            ids.insert(ids.end(), part.begin(), part.end());
        }
    };
    std::vector<float> logits, unused;
    Ids ids, none;
    compute(true, logits, none);
    compute(false, unused, ids);
    // The full logits hold one row of V values for each text slot.
    ASSERT_EQ(logits.size(), size_t(n) * size_t(V));
    Ids from_logits, from_ids;
    gn::argmax_collapse_drop_eos(logits.data(), V, n, m.hparams.eos_id, from_logits);
    gn::collapse_drop_eos(ids, m.hparams.eos_id, from_ids);
    EXPECT_EQ(from_logits, from_ids);
    // More than ten surviving ids make sure the equality is not met trivially by two empty
    // results.
    EXPECT_GT(from_ids.size(), 10u);
}

TEST_F(GraniteNarRun, AllBlankWindowsGiveAnEmptyText) {
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(silent_, 1), TRANSCRIBE_STATUS_OK);
    // 12000 samples at 16 kHz is 750 ms. The segment keeps that length even though its text is
    // empty.
    const std::vector<float> a = audio(12000, 4);
    ASSERT_EQ(transcribe_run(l.session, a.data(), int(a.size()), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(l.session->has_result);
    EXPECT_TRUE(l.session->text.empty());
    ASSERT_EQ(l.session->segments.size(), 1u);
    EXPECT_EQ(l.session->segments[0].t1_ms, 750);
}

TEST_F(GraniteNarRun, InputAndContextLimits) {
    const std::vector<float> a = audio(16000, 3);
    {
        transcribe::testkit::TinySession l;
        // The third argument caps the context at 30 tokens. The 25 audio positions plus the
        // draft's text tokens do not fit.
        ASSERT_EQ(l.load(path_, 1, 30), TRANSCRIBE_STATUS_OK);
        LogCapture log;
        EXPECT_EQ(transcribe_run(l.session, a.data(), int(a.size()), nullptr), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains("granite_nar run: input too long \xE2\x80\x94 25 audio + ")) << log.all();
        EXPECT_TRUE(log.contains("text tokens exceed the 30-token context")) << log.all();
    }
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
    // Too little audio for one stacked frame.
    EXPECT_EQ(transcribe_run(l.session, a.data(), 100, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Three minutes on a 512-position model: refused with the limit status, never a crash.
    const std::vector<float> long_audio = audio(16000 * 180, 5);
    // Either status is accepted. What matters is that a refusal status comes back for 180 s of
    // audio.
    const transcribe_status st = transcribe_run(l.session, long_audio.data(), int(long_audio.size()), nullptr);
    EXPECT_TRUE(st == TRANSCRIBE_STATUS_AUDIO_TOO_LONG || st == TRANSCRIBE_STATUS_OUT_OF_MEMORY) << st;
}

TEST_F(GraniteNarRun, AbortIsPolledBetweenStages) {
    // Stopping at the first, second or third poll shows there are at least three polls during one
    // run.
    for (int stop_at = 1; stop_at <= 3; ++stop_at) {
        transcribe::testkit::TinySession l;
        ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
        struct Count {
            int calls = 0, stop_at = 0;
        } count{0, stop_at};
        l.session->abort_user_data = &count;
        l.session->abort_callback = [](void* u) {
            auto* c = static_cast<Count*>(u);
            // The callback returns true on call number stop_at and false before that.
            return ++c->calls >= c->stop_at;
        };
        const std::vector<float> a = audio(8000, 6);
        EXPECT_EQ(transcribe_run(l.session, a.data(), int(a.size()), nullptr), TRANSCRIBE_STATUS_ABORTED) << stop_at;
        // The call count equals stop_at, so the run stops polling as soon as an abort has been
        // seen.
        EXPECT_EQ(count.calls, stop_at);
        EXPECT_TRUE(l.session->aborted);
        // An aborted run leaves no result.
        EXPECT_FALSE(l.session->has_result);
    }
}

} // namespace
