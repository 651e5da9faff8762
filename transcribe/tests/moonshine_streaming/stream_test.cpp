// The streaming slots: commits, partial decodes, updates, the frame limit, and the promise that a
// streamed transcript ends where a single run over the same audio does.
#include <cstdio>

#include <gtest/gtest.h>

#include "arch/arch.h"
#include "arch/moonshine_streaming/graphs.h"
#include "harness.h"
#include "reference.h"

namespace {

using namespace streaming_test;
namespace ms = transcribe::moonshine_streaming;
namespace tk = transcribe::testkit;

// Wraps the architecture's stream calls on one loaded session. begin must come before feed and
// finalize, and each call's status is checked in place.
struct Stream {
    Loaded& l;
    const transcribe::Arch& a;
    explicit Stream(Loaded& loaded) : l(loaded), a(*loaded.model->arch) {}

    transcribe_status begin(const ms::transcribe_moonshine_streaming_stream_ext* ext = nullptr) {
        // The size field goes first; a null extension means default stream settings.
        transcribe_stream_params p{sizeof(transcribe_stream_params), ext};
        return a.stream_begin(l.session, nullptr, &p);
    }
    transcribe_stream_update feed(const float* x, int n, transcribe_status expect = TRANSCRIBE_STATUS_OK) {
        // The update starts zeroed except for its size, so every field the test reads was written
        // by the call.
        transcribe_stream_update u{sizeof(transcribe_stream_update), 0, 0, 0, 0, 0};
        EXPECT_EQ(a.stream_feed(l.session, x, n, &u), expect);
        return u;
    }
    transcribe_stream_update finalize() {
        transcribe_stream_update u{sizeof(transcribe_stream_update), 0, 0, 0, 0, 0};
        EXPECT_EQ(a.stream_finalize(l.session, &u), TRANSCRIBE_STATUS_OK);
        return u;
    }
    // Feeds the audio in uneven pieces.
    void feed_all(const std::vector<float>& audio) {
        // The piece sizes add up to 284 and cycle, so feeds cross frame boundaries at changing
        // offsets.
        const int pieces[] = {7, 50, 33, 100, 1, 64, 29};
        size_t at = 0;
        for (int i = 0; at < audio.size(); ++i) {
            // The last piece is clipped to the samples that remain.
            const int n = std::min<int>(pieces[i % 7], int(audio.size() - at));
            feed(audio.data() + at, n);
            at += size_t(n);
        }
    }
};

// A size of 24 is accepted; tests pass 16 to get a struct-size refusal.
ms::transcribe_moonshine_streaming_stream_ext ext_of(int32_t ms_value, uint64_t size = 24) {
    ms::transcribe_moonshine_streaming_stream_ext e{};
    e.struct_size = size;
    e.kind = ms::k_stream_ext_kind;
    e.partial_update_ms = ms_value;
    return e;
}

TEST(StreamingStream, FinalTextEqualsRunAndCrossKvEqualsWholeEncoding) {
    TinyConfig cfg;
    const std::string path = write_model_file(cfg, "streaming_stream");
    // 480 samples at 32 samples per frame make 15 encoder frames.
    const std::vector<float> audio = tiny_audio(480, 51); // 15 whole encoder frames
    std::string run_text;
    {
        Loaded l(path);
        l.run(audio);
        run_text = l.text();
    }
    for (int32_t cadence : {0, -1}) {
        Loaded l(path);
        Stream s(l);
        const auto ext = ext_of(cadence);
        ASSERT_EQ(s.begin(&ext), TRANSCRIBE_STATUS_OK);
        // A cadence of 0 decodes after every committed frame; -1 gives a stride of 120 frames.
        EXPECT_EQ(l.ss().update_stride, cadence == 0 ? 1 : 120);
        s.feed_all(audio);
        EXPECT_EQ(l.ss().committed_frames, 14); // the last frame waits for its lookahead
        if (cadence == 0) {
            // With stride 1, partial decodes have already run over all 14 committed frames.
            EXPECT_GT(l.ss().revision, 0);
            EXPECT_EQ(l.ss().decoded_frames, 14);
        }
        const int revision = l.ss().revision;
        const auto u = s.finalize();
        EXPECT_EQ(l.ss().committed_frames, 15);
        EXPECT_EQ(l.text(), run_text) << cadence;
        // finalize advances the revision by exactly one.
        EXPECT_EQ(u.revision, revision + 1);
        EXPECT_EQ(u.changed, l.ss().has_result ? 1 : 0);
        EXPECT_EQ(u.received_ms, l.ss().received_us / 1000);
        EXPECT_EQ(u.received_ms, 29); // 62 or 62.5 us per sample, truncated in every call
        EXPECT_EQ(u.committed_ms, u.received_ms);
        EXPECT_EQ(u.lag_ms, 0);
        // After finalize every token counts as stable.
        EXPECT_EQ(l.ss().stable_tokens, int(l.ss().tokens.size()));

        // The committed cross K/V equal a projection of the whole input's encoding.
        Loaded w(path);
        Stream ws(w);
        ASSERT_EQ(ws.begin(), TRANSCRIBE_STATUS_OK);
        std::vector<float> frames, adapted;
        int T = 0;
        ASSERT_EQ(ms::encode_pcm_to_host(w.ss(), w.sm(), audio.data(), 480, false, frames, T), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(ms::apply_adapter_window(w.ss(), w.sm(), frames.data(), T, 0, false, adapted), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(ms::project_cross_kv_window(w.ss(), w.sm(), adapted, T), TRANSCRIBE_STATUS_OK);
        for (size_t layer = 0; layer < 2; ++layer) {
            EXPECT_LT(tk::max_abs_diff(l.ss().cross_k_host[layer], w.ss().cross_k_host[layer]), 1e-4f) << layer;
            EXPECT_LT(tk::max_abs_diff(l.ss().cross_v_host[layer], w.ss().cross_v_host[layer]), 1e-4f) << layer;
        }
    }
    std::remove(path.c_str());
}

TEST(StreamingStream, UpdatesBeforeAnyCommit) {
    TinyConfig cfg;
    const std::string path = write_model_file(cfg, "streaming_updates");
    Loaded l(path);
    Stream s(l);
    ASSERT_EQ(s.begin(), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = tiny_audio(200, 52);
    // One frame plus its one frame of lookahead (64 samples) is needed before anything commits.
    auto u = s.feed(audio.data(), 63);
    // 63 samples are one short of the 64 needed, so nothing commits and the whole received time
    // counts as lag. 63 x 1000000 / 16000 = 3937 µs.
    EXPECT_EQ(u.committed_ms, 0);
    EXPECT_EQ(u.lag_ms, u.received_ms);
    EXPECT_EQ(l.ss().received_us, 63 * 1000000 / 16000);
    s.feed(audio.data(), 1);
    EXPECT_EQ(l.ss().received_us, 3937 + 62); // integer division per call
    EXPECT_EQ(l.ss().committed_frames, 1);
    // One committed frame is 32 samples, which is 2000 µs.
    EXPECT_EQ(l.ss().committed_us, 2000);
    std::remove(path.c_str());
}

TEST(StreamingStream, ExtensionChecks) {
    TinyConfig cfg;
    const std::string path = write_model_file(cfg, "streaming_ext");
    Loaded l(path);
    const auto& a = *l.model->arch;
    // Validation and begin must agree on the status for every extension.
    auto check = [&](const void* ext) {
        transcribe_stream_params p{sizeof(transcribe_stream_params), ext};
        const transcribe_status v = a.stream_validate(l.session, nullptr, &p);
        EXPECT_EQ(a.stream_begin(l.session, nullptr, &p), v);
        return v;
    };
    // A size of 16 is too small, -2 is below the lowest allowed cadence of -1, and a foreign kind
    // is refused.
    const auto small = ext_of(-1, 16);
    const auto below = ext_of(-2);
    const auto fine = ext_of(500);
    ms::transcribe_moonshine_streaming_stream_ext other = ext_of(0);
    other.kind = TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N');
    EXPECT_EQ(check(&small), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(check(&below), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(check(&other), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(check(&fine), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(l.ss().update_stride, 250); // 500 ms of 2 ms frames
    // A null extension is accepted by begin, and null params are accepted by validate.
    EXPECT_EQ(check(nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(a.stream_validate(l.session, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    std::remove(path.c_str());
}

TEST(StreamingStream, ShortAndEmptyStreams) {
    TinyConfig cfg;
    const std::string path = write_model_file(cfg, "streaming_short");
    Loaded l(path);
    Stream s(l);
    // No audio at all.
    ASSERT_EQ(s.begin(), TRANSCRIBE_STATUS_OK);
    // finalize on an empty stream changes nothing but still advances the revision.
    auto u = s.finalize();
    EXPECT_EQ(u.changed, 0);
    EXPECT_EQ(u.revision, 1);
    // Less than one encoder frame, even after padding to whole input frames.
    ASSERT_EQ(s.begin(), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = tiny_audio(20, 53);
    s.feed(audio.data(), 20);
    u = s.finalize();
    EXPECT_EQ(u.changed, 0);
    EXPECT_EQ(u.revision, 2);
    EXPECT_STREQ(transcribe_full_text(l.session), "");
    // A reset between streams keeps the counters of the shared result.
    const int64_t received = l.ss().received_us;
    l.model->arch->stream_reset(l.session);
    ASSERT_EQ(s.begin(), TRANSCRIBE_STATUS_OK);
    s.feed(audio.data(), 16);
    EXPECT_EQ(l.ss().received_us, received + 1000);
    EXPECT_EQ(l.ss().revision, 2);
    std::remove(path.c_str());
}

// Finalising pads the tail to whole input frames before counting encoder frames, so a stream
// decodes once its padded length reaches one encoder frame (4 x frame_len samples): up to
// 3 x frame_len samples give no text, one sample more already commits a frame.
TEST(StreamingStream, FinalizePadsTheTailToWholeInputFrames) {
    TinyConfig cfg;
    const std::string path = write_model_file(cfg, "streaming_tail");
    const std::vector<float> audio = tiny_audio(4 * cfg.frame_len, 56);
    struct Case {
        int n;
        int frames;
    };
    for (const Case c : {Case{3 * cfg.frame_len, 0}, Case{3 * cfg.frame_len + 1, 1}, Case{4 * cfg.frame_len, 1}}) {
        Loaded l(path);
        Stream s(l);
        ASSERT_EQ(s.begin(), TRANSCRIBE_STATUS_OK);
        s.feed(audio.data(), c.n);
        // Even at 4 x frame_len no frame commits while feeding, because its lookahead has not
        // arrived.
        EXPECT_EQ(l.ss().committed_frames, 0) << c.n; // no lookahead yet
        const auto u = s.finalize();
        EXPECT_EQ(l.ss().committed_frames, c.frames) << c.n;
        EXPECT_EQ(l.ss().decoded_frames, c.frames) << c.n;
        EXPECT_EQ(u.revision, 1) << c.n;
        EXPECT_EQ(u.changed, l.ss().has_result ? 1 : 0) << c.n;
        if (c.frames == 0) {
            EXPECT_STREQ(transcribe_full_text(l.session), "") << c.n;
        }
    }
    std::remove(path.c_str());
}

TEST(StreamingStream, FrameLimitCapsTheStream) {
    TinyConfig cfg;
    const std::string path = write_model_file(cfg, "streaming_cap");
    Loaded l(path);
    Stream s(l);
    LogCapture log;
    ASSERT_EQ(s.begin(), TRANSCRIBE_STATUS_OK);
    // 800 samples make 25 frames, more than the 16-frame table.
    const std::vector<float> audio = tiny_audio(800, 54); // 25 frames for a 16-frame table
    s.feed_all(audio);
    EXPECT_TRUE(l.ss().input_capped);
    EXPECT_TRUE(l.ss().truncated);
    EXPECT_EQ(l.ss().committed_frames, 16);
    // Once capped, the stream holds no pending samples.
    EXPECT_TRUE(l.ss().pcm.empty());
    const int64_t before = l.ss().received_us;
    // Feeds after the cap still add to the received time (160 samples = 10000 µs) but change
    // nothing and leave no lag.
    const auto later = s.feed(audio.data(), 160);
    EXPECT_EQ(later.changed, 0);
    EXPECT_EQ(later.lag_ms, 0);
    EXPECT_EQ(l.ss().received_us, before + 10000);
    EXPECT_EQ(later.received_ms, l.ss().received_us / 1000);
    const auto u = s.finalize();
    EXPECT_EQ(u.lag_ms, 0);
    EXPECT_TRUE(l.ss().truncated);
    EXPECT_TRUE(l.ss().has_result);
    // The cap is logged only once, however many feeds follow it.
    EXPECT_EQ(log.count("input reached the model's 16-frame limit"), 1);
    std::remove(path.c_str());
}

TEST(StreamingStream, FeedBeforeBeginIsRefused) {
    TinyConfig cfg;
    const std::string path = write_model_file(cfg, "streaming_order");
    Loaded l(path);
    const float x[4] = {};
    // Feeding or finalising before begin is refused.
    EXPECT_EQ(l.model->arch->stream_feed(l.session, x, 4, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(l.model->arch->stream_finalize(l.session, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    std::remove(path.c_str());
}

} // namespace

namespace {

TEST(StreamingStream, AbortStopsFeedAndRun) {
    const std::string path = streaming_test::write_model_file({}, "streaming_abort");
    streaming_test::Loaded l(path);
    Stream s(l);
    ASSERT_EQ(s.begin(), TRANSCRIBE_STATUS_OK);
    // The callback asks to abort on every check, so the feed stops before counting any received
    // time.
    l.ss().abort_callback = [](void*) { return true; };
    const std::vector<float> audio = streaming_test::tiny_audio(200, 55);
    s.feed(audio.data(), 200, TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(l.ss().aborted);
    EXPECT_EQ(l.ss().received_us, 0);
    // A run waits for the stream's end.
    EXPECT_EQ(l.run(audio), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(l.model->arch->stream_reset(l.session), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(l.run(audio), TRANSCRIBE_STATUS_ABORTED);
    std::remove(path.c_str());
}

} // namespace
