// Streams through the operations table: the streamed transcript equals the whole-clip run for
// several feed sizes and intervals, the extension and update records, the stream's states, and a
// stream after a run that grew the decoder cache computing what it computes on a new session.
#include <gtest/gtest.h>

#include "arch/arch.h"
#include "arch/voxtral_realtime/model.h"
#include "blocks/kv_cache.h"
#include "fixture.h"
#include "ggml-backend.h"
#include "log_capture.h"
#include "runtime/threads.h"

#include <cstdlib>
#include <cstring>

namespace {

using namespace vrt_test;
using transcribe::voxtral_realtime::Session;
const transcribe::Arch& ops = transcribe::voxtral_realtime::arch;

// A decoder ring wider than any test clip, so that a stream sees what the whole run sees.
const std::string& model_path() {
    static const std::string path = [] {
        ModelRecipe recipe;
        recipe.sets = {"stt.voxtral_realtime.decoder.sliding_window=512"};
        return make_model("stream", recipe);
    }();
    return path;
}

transcribe_voxtral_realtime_stream_ext ext(int delay, int interval) {
    return {24, transcribe::voxtral_realtime::k_stream_ext_kind, 0, delay, interval};
}

transcribe_stream_update update() {
    transcribe_stream_update u{};
    u.struct_size = sizeof u;
    return u;
}

TEST(VoxtralRealtimeStream, StreamedTextEqualsTheWholeClipRun) {
    ASSERT_FALSE(model_path().empty());
    Loaded l;
    ASSERT_EQ(load(model_path(), l), TRANSCRIBE_STATUS_OK);
    auto& s = *static_cast<Session*>(l.session);
    const std::vector<float> audio = noise(16000 * 2 + 777, 31);
    transcribe_run_params plain;
    transcribe_run_params_init(&plain);
    plain.speculative_tokens = 0;
    ASSERT_EQ(transcribe_run(l.session, audio.data(), int(audio.size()), &plain), TRANSCRIBE_STATUS_OK);
    const std::vector<int32_t> whole = s.last_tokens;
    const std::string text = s.text;
    ASSERT_GE(whole.size(), 10u);
    struct Case {
        int feed;
        int interval_ms;
    };
    for (const Case c : {Case{1600, 0}, Case{4999, 100}, Case{16000, -1}, Case{int(audio.size()), 0}}) {
        const auto e = ext(30, c.interval_ms);
        const transcribe_stream_params sp{sizeof(transcribe_stream_params), &e};
        ASSERT_EQ(ops.stream_begin(l.session, nullptr, &sp), TRANSCRIBE_STATUS_OK);
        for (size_t at = 0; at < audio.size(); at += size_t(c.feed)) {
            const int n = int(std::min(audio.size() - at, size_t(c.feed)));
            transcribe_stream_update u = update();
            ASSERT_EQ(ops.stream_feed(l.session, audio.data() + at, n, &u), TRANSCRIBE_STATUS_OK);
            EXPECT_EQ(u.received_ms, int64_t(at + size_t(n)) * 1000 / 16000);
            EXPECT_EQ(u.lag_ms, 0);
        }
        transcribe_stream_update u = update();
        ASSERT_EQ(ops.stream_finalize(l.session, &u), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(s.stream.tokens, whole) << "feed " << c.feed;
        EXPECT_EQ(s.text, text) << "feed " << c.feed;
        EXPECT_TRUE(u.changed);
        EXPECT_EQ(u.received_ms, u.committed_ms);
        EXPECT_EQ(u.received_ms, int64_t(audio.size()) * 1000 / 16000);
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].t1_ms, int64_t(audio.size()) * 1000 / 16000);
        // Nothing before the decoder's position is kept.
        EXPECT_LE(s.stream.emb.size(), size_t(s.stream.tokens_produced - s.stream.cur + 1) * 64);
    }
}

TEST(VoxtralRealtimeStream, StaysSilentUntilThePromptIsCovered) {
    ASSERT_FALSE(model_path().empty());
    Loaded l;
    ASSERT_EQ(load(model_path(), l), TRANSCRIBE_STATUS_OK);
    auto& s = *static_cast<Session*>(l.session);
    const auto e = ext(2, 0);
    const transcribe_stream_params sp{sizeof(transcribe_stream_params), &e};
    ASSERT_EQ(ops.stream_begin(l.session, nullptr, &sp), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000, 8);
    // Too little audio for five stable mel frames: nothing happens.
    transcribe_stream_update u = update();
    ASSERT_EQ(ops.stream_feed(l.session, audio.data(), 100, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_FALSE(u.changed);
    EXPECT_LT(s.stream.tokens_produced, 35);
    EXPECT_FALSE(s.stream.prefilled);
    // 35 tokens (1 + 32 + 2) need 3 tokens of audio beyond the padding.
    ASSERT_EQ(ops.stream_feed(l.session, audio.data() + 100, 4000, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(s.stream.prefilled);
    EXPECT_FALSE(s.stream.tokens.empty());
}

TEST(VoxtralRealtimeStream, ExtensionAndUpdateRecords) {
    ASSERT_FALSE(model_path().empty());
    Loaded l;
    ASSERT_EQ(load(model_path(), l), TRANSCRIBE_STATUS_OK);
    auto& s = *static_cast<Session*>(l.session);
    struct Case {
        int delay, interval;
        transcribe_status want;
        int32_t delay_used;
    };
    const Case cases[] = {
        {-1, -1, TRANSCRIBE_STATUS_OK, 6},  {1, 0, TRANSCRIBE_STATUS_OK, 1},
        {15, 5, TRANSCRIBE_STATUS_OK, 15},  {30, 0, TRANSCRIBE_STATUS_OK, 30},
        {0, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0}, {16, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
        {29, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0}, {5, -2, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        const auto e = ext(c.delay, c.interval);
        const transcribe_stream_params sp{sizeof(transcribe_stream_params), &e};
        EXPECT_EQ(ops.stream_validate(l.session, nullptr, &sp), c.want) << c.delay << " " << c.interval;
        EXPECT_EQ(ops.stream_begin(l.session, nullptr, &sp), c.want) << c.delay << " " << c.interval;
        if (c.want == TRANSCRIBE_STATUS_OK) {
            EXPECT_EQ(s.stream.delay, c.delay_used);
            EXPECT_EQ(s.ada.delay, c.delay_used);
        }
    }
    auto short_ext = ext(5, 0);
    short_ext.struct_size = 16;
    const transcribe_stream_params sp_short{sizeof(transcribe_stream_params), &short_ext};
    EXPECT_EQ(ops.stream_validate(l.session, nullptr, &sp_short), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    // No parameters, or no extension: the model's delay and one step a second.
    const transcribe_stream_params none{sizeof(transcribe_stream_params), nullptr};
    ASSERT_EQ(ops.stream_begin(l.session, nullptr, &none), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.stream.delay, 6);
    EXPECT_EQ(s.stream.interval_ms, 1000);
    ASSERT_EQ(ops.stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    // An update record is written only as far as the caller's size reaches.
    const std::vector<float> audio = noise(1600, 3);
    transcribe_stream_update u{};
    u.struct_size = 24;
    u.committed_ms = 777;
    u.lag_ms = 888;
    ASSERT_EQ(ops.stream_feed(l.session, audio.data(), int(audio.size()), &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.received_ms, 100);
    EXPECT_EQ(u.committed_ms, 777);
    EXPECT_EQ(u.lag_ms, 888);
    u.struct_size = 8;
    EXPECT_EQ(ops.stream_feed(l.session, audio.data(), int(audio.size()), &u), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    // The refused feed took nothing; a feed without a record still appends.
    EXPECT_EQ(ops.stream_feed(l.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.stream.samples_dropped + int64_t(s.stream.pcm.size()), 2 * 1600);
}

TEST(VoxtralRealtimeStream, TimingLinesOnlyAtTheClosingStep) {
    ASSERT_FALSE(model_path().empty());
    Loaded l;
    ASSERT_EQ(load(model_path(), l), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000 * 3, 6);
    const auto e = ext(5, 0);
    const transcribe_stream_params sp{sizeof(transcribe_stream_params), &e};
    for (bool on : {false, true}) {
        if (on) {
            ASSERT_EQ(::setenv("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING", "1", 1), 0);
        }
        transcribe::testkit::LogCapture log;
        ASSERT_EQ(ops.stream_begin(l.session, nullptr, &sp), TRANSCRIBE_STATUS_OK);
        for (size_t at = 0; at < audio.size(); at += 8000)
            ASSERT_EQ(ops.stream_feed(l.session, audio.data() + at, 8000, nullptr), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(log.count("[stream-timing]"), 0);
        ASSERT_EQ(ops.stream_finalize(l.session, nullptr), TRANSCRIBE_STATUS_OK);
        ::unsetenv("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING");
        EXPECT_EQ(log.count("[stream-timing] mel="), on ? 1 : 0) << log.all();
        EXPECT_EQ(log.count("[stream-mem] retained PCM="), on ? 1 : 0) << log.all();
        if (on) {
            const auto& st = static_cast<Session*>(l.session)->stream;
            EXPECT_TRUE(log.contains("(vs " + std::to_string(st.tokens_produced) + " total tokens)")) << log.all();
            EXPECT_GT(st.t_enc_us, 0);
            EXPECT_GE(st.t_enc_us, st.t_enc_compute_us);
        }
    }
}

TEST(VoxtralRealtimeStream, ResetDropsTheStream) {
    ASSERT_FALSE(model_path().empty());
    Loaded l;
    ASSERT_EQ(load(model_path(), l), TRANSCRIBE_STATUS_OK);
    auto& s = *static_cast<Session*>(l.session);
    const auto e = ext(5, 0);
    const transcribe_stream_params sp{sizeof(transcribe_stream_params), &e};
    ASSERT_EQ(ops.stream_begin(l.session, nullptr, &sp), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000, 4);
    ASSERT_EQ(ops.stream_feed(l.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(ops.stream_reset(l.session), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.stream.delay, -1);
    EXPECT_TRUE(s.stream.pcm.empty());
    EXPECT_TRUE(s.stream.tokens.empty());
    EXPECT_EQ(s.stream.enc_ring.k, nullptr);
    // The stream has ended: a feed needs a new begin.
    EXPECT_EQ(ops.stream_feed(l.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(ops.stream_begin(l.session, nullptr, &sp), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(ops.stream_feed(l.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
}

// The graph of the feed-forward norm scales for a delay: the session keeps them, so only the first
// stream with that delay computes it.
bool computes_ada_scales(ggml_cgraph* graph) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i)
        for (const ggml_tensor* src : ggml_graph_node(graph, i)->src)
            if (src != nullptr && std::strstr(ggml_get_name(src), ".ada.linear_") != nullptr) return true;
    return false;
}

// The bits of every output of every graph a stream computes, graph after graph.
void hash_outputs(ggml_cgraph* graph, bool, int, void* user) {
    if (computes_ada_scales(graph)) return;
    auto& hashes = *static_cast<std::vector<uint64_t>*>(user);
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* t = ggml_graph_node(graph, i);
        if (!(t->flags & GGML_TENSOR_FLAG_OUTPUT) || t->data == nullptr || !ggml_is_contiguous(t)) continue;
        std::vector<unsigned char> bytes(ggml_nbytes(t));
        ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
        uint64_t h = 0xcbf29ce484222325ull;
        for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
        hashes.push_back(h);
    }
}

std::vector<uint64_t> stream_bits(transcribe_session* session, const std::vector<float>& audio) {
    std::vector<uint64_t> hashes;
    transcribe::seam::observe_graphs(&hash_outputs, &hashes);
    const auto e = ext(30, 0);
    const transcribe_stream_params sp{sizeof(transcribe_stream_params), &e};
    bool ok = ops.stream_begin(session, nullptr, &sp) == TRANSCRIBE_STATUS_OK;
    for (size_t at = 0; ok && at < audio.size(); at += 4000)
        ok = ops.stream_feed(session, audio.data() + at, int(std::min<size_t>(4000, audio.size() - at)), nullptr) ==
             TRANSCRIBE_STATUS_OK;
    ok = ok && ops.stream_finalize(session, nullptr) == TRANSCRIBE_STATUS_OK;
    transcribe::seam::observe_graphs(nullptr, nullptr);
    return ok ? hashes : std::vector<uint64_t>{};
}

// A run over more than the 2048 positions a new session's decoder cache holds makes the cache
// again, twice as long, and the session keeps it. A stream after it must compute what it computes
// on a new session: its decoder ring does not follow the cache's length.
TEST(VoxtralRealtimeStream, ACacheGrownByARunLeavesTheStreamAsOnANewSession) {
    ASSERT_FALSE(model_path().empty());
    // Some 170 positions: more than the first of the sixteen chunks the attention over the new
    // session's 2048-row ring sums apart.
    const std::vector<float> audio = noise(16000 * 4, 61);
    Loaded fresh;
    ASSERT_EQ(load(model_path(), fresh), TRANSCRIBE_STATUS_OK);
    const std::vector<uint64_t> expected = stream_bits(fresh.session, audio);
    ASSERT_FALSE(expected.empty());

    Loaded grown;
    ASSERT_EQ(load(model_path(), grown), TRANSCRIBE_STATUS_OK);
    auto& s = *static_cast<Session*>(grown.session);
    const auto& m = *static_cast<const transcribe::voxtral_realtime::Model*>(s.model);
    const auto& hp = m.hparams;
    // What such a run leaves (a run that long would take this test minutes).
    s.kv.free();
    const int type = transcribe::voxtral_realtime::kv_cache_type(s.kv_type);
    ASSERT_TRUE(transcribe::causal_lm::kv_init(s.kv, m.plan.primary, 4096, hp.dec_head_dim, hp.dec_n_kv_heads,
                                               hp.dec_n_layers, type));
    EXPECT_EQ(stream_bits(grown.session, audio), expected);
    // And a second stream on the same session as well.
    EXPECT_EQ(stream_bits(grown.session, audio), expected);
}

} // namespace
