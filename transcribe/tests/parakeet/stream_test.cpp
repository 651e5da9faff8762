// Streaming through the dispatch table: the extension records and refusals, cache-aware streams
// equal to the one-shot run at several chunk sizes, and the bookkeeping of feeds, finalize and
// reset.
#include <gtest/gtest.h>

#include <cstring>

#include "arch/arch.h"
#include "arch/parakeet/stream.h"
#include "log_capture.h"
#include "parakeet_fixture.h"
#include "scoped_env.h"

namespace {

using namespace parakeet_test;
using transcribe::parakeet::ParakeetSession;
using transcribe::parakeet::arch;

const ParakeetSession& session_of(const Loaded& m) { return *static_cast<const ParakeetSession*>(m.session); }

// A cache-aware model whose one-shot run sees exactly what a stream sees: causal convolutions,
// no feature normalisation or dither, first chunks of 1 + 8R mel frames.
std::vector<std::string> cache_aware_args(int left, int right, const char* seed) {
    return {"--style", "chunked_limited", "--head", "rnnt", "--att", std::to_string(left), std::to_string(right),
            "--seed", seed,
            "--set", "stt.parakeet.encoder.conv_context_left=i32:8",
            "--set", "stt.parakeet.encoder.conv_context_right=i32:0",
            "--set", "stt.parakeet.encoder.streaming.sampling_frames_first=i32:1",
            "--set", "stt.parakeet.encoder.att_context_size_choices=i32s:[" + std::to_string(left) + "," +
                         std::to_string(right) + ",14,6,14,1,14,0]",
            "--set", "stt.frontend.normalize=str:none",
            "--set", "stt.frontend.dither=f32:0"};
}

std::vector<std::string> buffered_args() {
    return {"--style", "chunked_limited_with_rc", "--head", "rnnt", "--att", "4", "2",
            "--set", "stt.parakeet.encoder.att_chunk_left_choices=i32s:[0,4]",
            "--set", "stt.parakeet.encoder.att_chunk_chunk_choices=i32s:[1,2]",
            "--set", "stt.parakeet.encoder.att_chunk_right_choices=i32s:[0,2]",
            "--set", "stt.frontend.normalize=str:none",
            "--set", "stt.frontend.dither=f32:0"};
}

struct Stream {
    transcribe_session* s;
    transcribe_status begin(const void* ext = nullptr, const transcribe_run_params* rp = nullptr) {
        transcribe_stream_params sp{sizeof(transcribe_stream_params), ext};
        return arch.stream_begin(s, rp, &sp);
    }
    transcribe_status validate(const void* ext) {
        transcribe_stream_params sp{sizeof(transcribe_stream_params), ext};
        return arch.stream_validate(s, nullptr, &sp);
    }
    transcribe_status feed(const float* x, int n, transcribe_stream_update* u = nullptr) {
        return arch.stream_feed(s, x, n, u);
    }
    transcribe_status finalize(transcribe_stream_update* u = nullptr) { return arch.stream_finalize(s, u); }
};

// Feeds `audio` in pieces of `piece` samples, looks at the session, then finalizes.
template <class Look = void (*)()> void stream_all(Stream st, const std::vector<float>& audio, size_t piece,
                                                   Look before_finalize = [] {}) {
    for (size_t at = 0; at < audio.size(); at += piece) {
        const int n = static_cast<int>(std::min(piece, audio.size() - at));
        ASSERT_EQ(st.feed(audio.data() + at, n), TRANSCRIBE_STATUS_OK);
    }
    before_finalize();
    ASSERT_EQ(st.finalize(), TRANSCRIBE_STATUS_OK);
}

struct Snapshot {
    std::vector<transcribe::parakeet::TdtToken> raw;
    std::vector<transcribe_session::TokenEntry> tokens;
    std::string text;
};

Snapshot snapshot(const ParakeetSession& s) { return {s.raw_tokens, s.tokens, s.text}; }

void expect_same_tokens(const Snapshot& stream, const Snapshot& one_shot) {
    ASSERT_EQ(stream.raw.size(), one_shot.raw.size());
    for (size_t i = 0; i < stream.raw.size(); ++i) {
        EXPECT_EQ(stream.raw[i].id, one_shot.raw[i].id) << i;
        EXPECT_EQ(stream.raw[i].frame, one_shot.raw[i].frame) << i;
        EXPECT_NEAR(stream.raw[i].confidence, one_shot.raw[i].confidence, 1e-4) << i;
    }
    ASSERT_EQ(stream.tokens.size(), one_shot.tokens.size());
    for (size_t i = 0; i < stream.tokens.size(); ++i) {
        EXPECT_EQ(stream.tokens[i].t0_ms, one_shot.tokens[i].t0_ms);
        EXPECT_EQ(stream.tokens[i].t1_ms, one_shot.tokens[i].t1_ms);
        EXPECT_EQ(stream.tokens[i].text, one_shot.tokens[i].text);
    }
    EXPECT_EQ(stream.text, one_shot.text);
}

TEST(ParakeetStream, CacheAwareStreamEqualsOneShot) {
    // Chunks of 14, 7 and 2 encoder frames over 70 frames of history. (With chunks of one frame
    // the second chunk's pre-encode history reaches before the audio, where the one-shot
    // subsampling pads instead, so its first frames differ slightly.)
    const int rights[] = {13, 6, 1};
    std::vector<std::vector<std::string>> args;
    for (int r : rights) args.push_back(cache_aware_args(70, r, "31"));
    const std::vector<std::string> paths = make_models("stream_ca", args);
    ASSERT_EQ(paths.size(), 3u);
    const std::vector<float> audio = noise(16000 * 2 + 1234, 5, 0.4f);
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        Loaded m;
        ASSERT_EQ(load(paths[i], m, 1, 1), TRANSCRIBE_STATUS_OK);
        Snapshot one_shot;
        {
            // Flash attention rounds the one-shot scores through F16; the stream never uses it.
            transcribe::testkit::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
            ASSERT_EQ(transcribe_run(m.session, audio.data(), static_cast<int>(audio.size()), nullptr),
                      TRANSCRIBE_STATUS_OK);
            one_shot = snapshot(session_of(m));
        }
        ASSERT_FALSE(one_shot.raw.empty());
        Stream st{m.session};
        // Odd piece sizes and (once) one piece of everything give the same tokens.
        std::vector<size_t> pieces = {3001};
        if (i == 0) pieces.push_back(audio.size());
        for (size_t piece : pieces) {
            ASSERT_EQ(st.begin(), TRANSCRIBE_STATUS_OK);
            stream_all(st, audio, piece, [&] {
                // Equal chunks past the first two reuse one kept graph over the memoised
                // positions (the shorter final chunk builds its own).
                const auto& ss = *session_of(m).stream;
                if (i == 0) return; // 2 s hold one chunk of 14 frames before the final one
                EXPECT_GE(ss.caches.chunk_index, 3);
                EXPECT_TRUE(ss.chunk_graph.valid) << ss.caches.chunk_index;
                EXPECT_EQ(ss.caches.pos_proj_len, 70 + 2 * (rights[i] + 1) - 1);
            });
            expect_same_tokens(snapshot(session_of(m)), one_shot);
        }
    }
}

TEST(ParakeetStream, MenuPickMatchesTheModelWithThatDefault) {
    const std::vector<std::string> paths =
        make_models("stream_menu", {cache_aware_args(70, 13, "32"), cache_aware_args(14, 6, "32")});
    ASSERT_EQ(paths.size(), 2u);
    const std::vector<float> audio = noise(16000 * 3, 6, 0.4f);
    Loaded a, b;
    ASSERT_EQ(load(paths[0], a, 1, 1), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(load(paths[1], b, 1, 1), TRANSCRIBE_STATUS_OK);
    transcribe::parakeet::transcribe_parakeet_stream_ext ext{24, transcribe::parakeet::k_stream_ext_kind, 0, 6, 0};
    ASSERT_EQ(Stream{a.session}.begin(&ext), TRANSCRIBE_STATUS_OK);
    stream_all(Stream{a.session}, audio, 4000);
    // The other model streams with its own default (14, 6), read from a larger record.
    unsigned char big[40] = {};
    const uint64_t size = 40;
    std::memcpy(big, &size, 8);
    std::memcpy(big + 8, &transcribe::parakeet::k_stream_ext_kind, 4);
    const int32_t dflt = -1;
    std::memcpy(big + 16, &dflt, 4);
    ASSERT_EQ(Stream{b.session}.begin(big), TRANSCRIBE_STATUS_OK);
    stream_all(Stream{b.session}, audio, 4000);
    // The caches are sized by the model (70 vs 14 frames) but only the picked left context is
    // ever open, so both see the same attention.
    expect_same_tokens(snapshot(session_of(a)), snapshot(session_of(b)));
}

TEST(ParakeetStream, RecordsAndRefusals) {
    const std::vector<std::string> paths =
        make_models("stream_records", {cache_aware_args(70, 13, "33"), buffered_args(), {"--head", "rnnt"}});
    ASSERT_EQ(paths.size(), 3u);
    Loaded ca, buf, reg;
    ASSERT_EQ(load(paths[0], ca), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(load(paths[1], buf), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(load(paths[2], reg), TRANSCRIBE_STATUS_OK);
    using transcribe::parakeet::k_buffered_stream_ext_kind;
    using transcribe::parakeet::k_stream_ext_kind;
    struct Row {
        const char* what;
        transcribe_session* session;
        uint64_t size;
        uint32_t kind;
        int32_t f0, f1, f2;
        transcribe_status want;
        const char* message;
    };
    const Row rows[] = {
        {"null extension", ca.session, 0, 0, 0, 0, 0, TRANSCRIBE_STATUS_OK, nullptr},
        {"default right", ca.session, 24, k_stream_ext_kind, -1, 0, 0, TRANSCRIBE_STATUS_OK, nullptr},
        {"menu right", ca.session, 24, k_stream_ext_kind, 1, 0, 0, TRANSCRIBE_STATUS_OK, nullptr},
        {"below -1", ca.session, 24, k_stream_ext_kind, -2, 0, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "parakeet: att_context_right=-2 is invalid"},
        {"not in menu", ca.session, 24, k_stream_ext_kind, 5, 0, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "not in model's training menu; available: 13 6 1 0 "},
        {"short record", ca.session, 20, k_stream_ext_kind, -1, 0, 0, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, nullptr},
        {"below header", ca.session, 8, k_stream_ext_kind, -1, 0, 0, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, nullptr},
        {"wrong magic", ca.session, 32, k_buffered_stream_ext_kind, -1, -1, -1, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         nullptr},
        {"buffered defaults", buf.session, 32, k_buffered_stream_ext_kind, -1, -1, -1, TRANSCRIBE_STATUS_OK, nullptr},
        {"buffered ms", buf.session, 32, k_buffered_stream_ext_kind, 320, 80, 0, TRANSCRIBE_STATUS_OK, nullptr},
        {"not a frame multiple", buf.session, 32, k_buffered_stream_ext_kind, -1, 100, -1,
         TRANSCRIBE_STATUS_INVALID_ARGUMENT, "is invalid. Use -1 on any field to select the model default; otherwise "
                                             "the value must be 0 or a positive exact multiple of the 80 ms"},
        {"not in menus", buf.session, 32, k_buffered_stream_ext_kind, 80, -1, -1, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "parakeet buffered: requested (L, C, R) = (1, 2, 2) encoder frames not in model menu. Allowed L=0,4, C=1,2, "
         "R=0,2,"},
        {"short buffered", buf.session, 24, k_buffered_stream_ext_kind, -1, -1, -1, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE,
         nullptr},
        {"PKST on buffered", buf.session, 32, k_stream_ext_kind, -1, -1, -1, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
        {"regular model", reg.session, 0, 0, 0, 0, 0, TRANSCRIBE_STATUS_NOT_IMPLEMENTED, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        unsigned char rec[32] = {};
        std::memcpy(rec, &r.size, 8);
        std::memcpy(rec + 8, &r.kind, 4);
        std::memcpy(rec + 16, &r.f0, 4);
        std::memcpy(rec + 20, &r.f1, 4);
        std::memcpy(rec + 24, &r.f2, 4);
        const void* ext = r.size ? rec : nullptr;
        transcribe::testkit::LogCapture log;
        EXPECT_EQ(Stream{r.session}.validate(ext), r.want);
        EXPECT_EQ(Stream{r.session}.begin(ext), r.want);
        if (r.message) {
            EXPECT_TRUE(log.contains(r.message)) << log.all();
        }
    }
    // The zero-chunk buffered plan is refused without a message; the dispatch table admits
    // each record only on its own kind of model.
    {
        const int32_t v[3] = {-1, 0, -1};
        unsigned char rec[32] = {};
        const uint64_t size = 32;
        std::memcpy(rec, &size, 8);
        std::memcpy(rec + 8, &k_buffered_stream_ext_kind, 4);
        std::memcpy(rec + 16, v, 12);
        EXPECT_EQ(Stream{buf.session}.begin(rec), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    }
    EXPECT_TRUE(arch.accepts_ext_kind(ca.model, TRANSCRIBE_EXT_SLOT_STREAM, k_stream_ext_kind));
    EXPECT_FALSE(arch.accepts_ext_kind(ca.model, TRANSCRIBE_EXT_SLOT_STREAM, k_buffered_stream_ext_kind));
    EXPECT_TRUE(arch.accepts_ext_kind(buf.model, TRANSCRIBE_EXT_SLOT_STREAM, k_buffered_stream_ext_kind));

    // Feeding hostile arguments touches nothing.
    Stream st{ca.session};
    ASSERT_EQ(st.begin(), TRANSCRIBE_STATUS_OK);
    const float one = 0.0f;
    EXPECT_EQ(st.feed(&one, -1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(st.feed(nullptr, 10), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session_of(ca).received_us, 0);

    // A run-parameter record is copied by its own size: a short one keeps the defaults.
    transcribe_run_params small;
    transcribe_run_params_init(&small);
    small.struct_size = 16;
    small.timestamps = 0;
    EXPECT_EQ(st.begin(nullptr, &small), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(session_of(ca).stream->run_params.timestamps, 0);
    EXPECT_EQ(session_of(ca).stream->run_params.language, nullptr);
}

TEST(ParakeetStream, ZeroFrameChunkPlanIsRefused) {
    // No right context: the first chunk would consume 8 * -1 + 8 = 0 mel frames forever.
    const std::string path =
        make_model("stream_zero", {"--style", "chunked_limited", "--head", "rnnt", "--att", "70", "13", "--set",
                                   "stt.parakeet.encoder.att_context_size_choices=i32s:[70,13,70,-1]"});
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    // The menu's -1 right context can only be reached through the default; the model's
    // default is fine.
    EXPECT_EQ(Stream{m.session}.begin(), TRANSCRIBE_STATUS_OK);
    transcribe::parakeet::ParakeetModel& pm = *static_cast<transcribe::parakeet::ParakeetModel*>(m.model);
    pm.hparams.encoder.att_context_right = -1;
    transcribe::testkit::LogCapture log;
    EXPECT_EQ(Stream{m.session}.begin(), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("cache-aware stream needs att_context_right >= 0")) << log.all();
    pm.hparams.encoder.att_context_right = 13;
}

TEST(ParakeetStream, FeedBookkeepingFinalizeAndReset) {
    const std::string path = make_model("stream_book", cache_aware_args(70, 13, "34"));
    Loaded m;
    ASSERT_EQ(load(path, m, 1, 1), TRANSCRIBE_STATUS_OK);
    const ParakeetSession& s = session_of(m);
    Stream st{m.session};
    ASSERT_EQ(st.begin(), TRANSCRIBE_STATUS_OK);
    transcribe_stream_update u{sizeof u};
    // Finalize without audio runs nothing and reports whether the session holds a result.
    ASSERT_EQ(st.finalize(&u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.changed, s.has_result ? 1 : 0);
    EXPECT_EQ(u.lag_ms, 0);
    ASSERT_EQ(st.begin(), TRANSCRIBE_STATUS_OK);
    // Too short for one mel frame: nothing happens but the received time.
    const std::vector<float> audio = noise(16000 * 3, 7, 0.4f);
    ASSERT_EQ(st.feed(audio.data(), 100, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_FALSE(u.changed);
    EXPECT_EQ(u.received_ms, 6);
    EXPECT_EQ(u.committed_ms, 0);
    // The first chunk (105 mel frames with the first-chunk key) runs once 105 + 2 lookahead
    // frames exist: 106 hops of audio give 107 frames.
    ASSERT_EQ(st.feed(audio.data() + 100, 160 * 106 - 100 - 1, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.stream->caches.consumed_frames, 0);
    ASSERT_EQ(st.feed(audio.data() + 160 * 106 - 1, 1, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.stream->caches.consumed_frames, 105);
    EXPECT_EQ(u.committed_ms, 1050);
    EXPECT_EQ(u.received_ms, 1060);
    EXPECT_EQ(u.lag_ms, 10);
    EXPECT_EQ(s.stream->caches.channel_len, 14);
    // Feed the rest: 1.5 s is reported as 1500 ms whatever is decoded.
    ASSERT_EQ(st.feed(audio.data() + 160 * 106, 24000 - 160 * 106, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.received_ms, 1500);
    EXPECT_GE(u.lag_ms, 0);
    const int rev = s.revision;
    ASSERT_EQ(st.finalize(&u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.committed_ms, 1500);
    EXPECT_EQ(u.lag_ms, 0);
    EXPECT_EQ(u.revision, rev + 1);
    EXPECT_EQ(s.result_timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    // The finalize ended the stream: a second one, or a feed, would continue it over whatever the
    // session ran since, so they wait for a new begin and leave the result alone.
    const std::string text = s.text;
    EXPECT_EQ(st.finalize(&u), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(st.feed(audio.data(), 8000, &u), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s.revision, rev + 1);
    EXPECT_EQ(s.text, text);

    // A reset drops the audio and its counters and ends the stream; the next begin starts over:
    // new audio is not counted as consumed and the lag never goes negative.
    ASSERT_EQ(st.begin(), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(st.feed(audio.data(), 8000, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(arch.stream_reset(m.session), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.stream->caches.consumed_frames, 0);
    EXPECT_EQ(s.stream->caches.dropped_samples, 0);
    EXPECT_EQ(st.feed(audio.data(), 8000, &u), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(st.begin(), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(st.feed(audio.data(), 8000, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.received_ms, 500);
    EXPECT_EQ(u.committed_ms, 0);
    EXPECT_EQ(u.lag_ms, 500);

    // Abort before anything is appended.
    m.session->abort_callback = [](void*) { return true; };
    EXPECT_EQ(st.feed(audio.data(), 100, &u), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(m.session->aborted);
    m.session->abort_callback = nullptr;
}

TEST(ParakeetStream, FailedChunkLeavesTheStreamUnshifted) {
    // A TDT head fails the streaming decoder; the caches and counters stay where they were, so
    // a retry sees the same state.
    const std::string path =
        make_model("stream_tdt", {"--style", "chunked_limited", "--att", "70", "13", "--set",
                                  "stt.parakeet.encoder.conv_context_left=i32:8", "--set",
                                  "stt.parakeet.encoder.conv_context_right=i32:0"});
    Loaded m;
    ASSERT_EQ(load(path, m, 1, 1), TRANSCRIBE_STATUS_OK);
    Stream st{m.session};
    ASSERT_EQ(st.begin(), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000 * 2, 8, 0.4f);
    const transcribe_status first = st.feed(audio.data(), static_cast<int>(audio.size()));
    ASSERT_NE(first, TRANSCRIBE_STATUS_OK);
    const auto& c = session_of(m).stream->caches;
    EXPECT_EQ(c.consumed_frames, 0);
    EXPECT_EQ(c.channel_len, 0);
    EXPECT_EQ(c.chunk_index, 0);
    EXPECT_EQ(session_of(m).stream->decoder.frames_decoded, 0);
    EXPECT_EQ(st.feed(nullptr, 0), first);
}

TEST(ParakeetStream, PromptLanguageOfTheStream) {
    std::vector<std::string> args = cache_aware_args(70, 13, "35");
    args.push_back("--prompt");
    const std::string path = make_model("stream_prompt", args);
    Loaded m;
    ASSERT_EQ(load(path, m, 1, 1), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000 * 2, 9, 0.4f);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = "xx";
    Stream st{m.session};
    ASSERT_EQ(st.begin(nullptr, &rp), TRANSCRIBE_STATUS_OK);
    transcribe::testkit::LogCapture log;
    EXPECT_EQ(st.feed(audio.data(), static_cast<int>(audio.size())), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("parakeet stream: language \"xx\" not in prompt dictionary")) << log.all();
    rp.language = "de-DE";
    ASSERT_EQ(st.begin(nullptr, &rp), TRANSCRIBE_STATUS_OK);
    stream_all(st, audio, 5000);
}

TEST(ParakeetStream, BufferedStreamBookkeeping) {
    const std::string path = make_model("stream_buf", buffered_args());
    Loaded m;
    ASSERT_EQ(load(path, m, 1, 1), TRANSCRIBE_STATUS_OK);
    const ParakeetSession& s = session_of(m);
    Stream st{m.session};
    ASSERT_EQ(st.begin(), TRANSCRIBE_STATUS_OK);
    // Defaults (4, 2, 2) frames of 1280 samples: the first window needs centre + right.
    const std::vector<float> audio = noise(16000 * 2, 10, 0.4f);
    transcribe_stream_update u{sizeof u};
    ASSERT_EQ(st.feed(audio.data(), 4 * 1280 - 1, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.stream->caches.chunk_index, 0);
    ASSERT_EQ(st.feed(audio.data() + 4 * 1280 - 1, 1, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.stream->caches.chunk_index, 1);
    EXPECT_EQ(u.committed_ms, 160); // the end of the first centre
    ASSERT_EQ(st.feed(audio.data() + 4 * 1280, 2 * 1280, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.stream->caches.chunk_index, 2);
    EXPECT_EQ(s.stream->ctx_left, 2 * 1280);
    ASSERT_EQ(st.feed(audio.data() + 6 * 1280, static_cast<int>(audio.size()) - 6 * 1280, &u), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(st.finalize(&u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.committed_ms, 2000);
    // Every frame, the final window's padding of 2 frames and its last partial mel frame.
    EXPECT_EQ(s.stream->decoder.frames_decoded, 25 + 2 + 1);
    for (const auto& t : s.tokens) EXPECT_LE(t.t1_ms, 2000);

    // Audio that stops before the first window is full: finalize decodes all of it in one
    // window (no left context, the audio and 2 frames of zeros as the centre).
    ASSERT_EQ(st.begin(), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(st.feed(audio.data(), 3000, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.stream->caches.chunk_index, 0);
    ASSERT_EQ(st.finalize(&u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.stream->caches.chunk_index, 1);
    EXPECT_EQ(s.stream->ctx_left, 0);
    EXPECT_EQ(s.stream->ctx_centre, 3000 + 2 * 1280);
    EXPECT_GE(s.stream->decoder.frames_decoded, 4);
    for (const auto& t : s.tokens) EXPECT_LE(t.t1_ms, 187);
}

} // namespace

namespace {

TEST(ParakeetStream, RightContextMaskKeepsOneKeyOnPaddingRows) {
    // T 6, left 2, chunk 2, right 1, 5 valid frames: row 3 (chunk start 2) sees 0..4; the
    // padding row 5 keeps column 0 open, so its softmax stays finite.
    std::vector<float> mask(36);
    transcribe::fastconformer::compute_chunked_limited_with_rc_mask(mask.data(), 6, 2, 2, 1, 5);
    const auto open = [&](int row) {
        std::string s;
        for (int j = 0; j < 6; ++j) s += mask[size_t(row * 6 + j)] == 0.0f ? '1' : '0';
        return s;
    };
    EXPECT_EQ(open(0), "111000");
    EXPECT_EQ(open(3), "111110");
    EXPECT_EQ(open(4), "001110");
    EXPECT_EQ(open(5), "100000");
}

} // namespace
