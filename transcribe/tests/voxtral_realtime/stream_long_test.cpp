// Long streams: the encoder ring is compacted without changing the transcript, and once the
// decoder has ended its text, ten minutes more of audio leave the process's memory flat.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "arch/arch.h"
#include "arch/voxtral_realtime/model.h"
#include "fixture.h"

namespace {

using namespace vrt_test;
using transcribe::voxtral_realtime::Session;
const transcribe::Arch& ops = transcribe::voxtral_realtime::arch;

transcribe_voxtral_realtime_stream_ext ext(int delay, int interval) {
    return {24, transcribe::voxtral_realtime::k_stream_ext_kind, 0, delay, interval};
}

std::vector<int32_t> whole_clip_tokens(transcribe_session* session, const std::vector<float>& audio) {
    transcribe_run_params plain;
    transcribe_run_params_init(&plain);
    plain.speculative_tokens = 0;
    if (transcribe_run(session, audio.data(), int(audio.size()), &plain) != TRANSCRIBE_STATUS_OK) return {};
    return static_cast<Session*>(session)->last_tokens;
}

int64_t resident_bytes() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    const bool ok = std::fscanf(f, "%ld %ld", &pages, &resident) == 2;
    std::fclose(f);
    return ok ? int64_t(resident) * sysconf(_SC_PAGESIZE) : -1;
}

TEST(VoxtralRealtimeStreamLong, RingCompactionKeepsTheTranscript) {
    // A decoder ring wider than the clip's positions, so the stream sees what the whole run sees;
    // 35 s make about 1800 encoder frames, more than the 1536-slot ring holds.
    ModelRecipe recipe;
    recipe.sets = {"stt.voxtral_realtime.decoder.sliding_window=1024"};
    const std::string path = make_model("stream_ring", recipe);
    ASSERT_FALSE(path.empty());
    Loaded l;
    ASSERT_EQ(load(path, l), TRANSCRIBE_STATUS_OK);
    auto& s = *static_cast<Session*>(l.session);
    const std::vector<float> audio = noise(16000 * 35, 51);
    const std::vector<int32_t> whole = whole_clip_tokens(l.session, audio);
    ASSERT_GE(whole.size(), 100u);
    const auto e = ext(30, -1);
    const transcribe_stream_params sp{sizeof(transcribe_stream_params), &e};
    ASSERT_EQ(ops.stream_begin(l.session, nullptr, &sp), TRANSCRIBE_STATUS_OK);
    const int W = 24; // the tiny model's encoder window
    for (size_t at = 0; at < audio.size(); at += 16000) {
        ASSERT_EQ(ops.stream_feed(l.session, audio.data() + at, 16000, nullptr), TRANSCRIBE_STATUS_OK);
        // Slot i holds absolute frame ring_base + i, and the window is always in the ring.
        EXPECT_EQ(s.stream.ring_base + s.stream.ring_fill, s.stream.frames_done);
        EXPECT_GE(s.stream.ring_fill, std::min<int64_t>(W, s.stream.frames_done));
        EXPECT_LE(s.stream.ring_fill, 1536);
    }
    ASSERT_EQ(ops.stream_finalize(l.session, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_GT(s.stream.ring_base, 0) << "the ring was never compacted";
    EXPECT_EQ(s.stream.tokens, whole);
}

TEST(VoxtralRealtimeStreamLong, MemoryStaysFlatOnceTheDecoderEnds) {
    ModelRecipe recipe;
    recipe.sets = {"stt.voxtral_realtime.decoder.sliding_window=512"};
    const std::vector<float> start = noise(16000 * 3, 61);
    // The end token is planted to win where the plain model writes its fifth token.
    int32_t fifth = -1;
    {
        const std::string plain = make_model("stream_end_plain", recipe);
        ASSERT_FALSE(plain.empty());
        Loaded l;
        ASSERT_EQ(load(plain, l), TRANSCRIBE_STATUS_OK);
        const std::vector<int32_t> tokens = whole_clip_tokens(l.session, start);
        ASSERT_GE(tokens.size(), 5u);
        fifth = tokens[4];
    }
    recipe.end_like = fifth;
    const std::string path = make_model("stream_end", recipe);
    ASSERT_FALSE(path.empty());
    Loaded l;
    ASSERT_EQ(load(path, l), TRANSCRIBE_STATUS_OK);
    auto& s = *static_cast<Session*>(l.session);
    const auto e = ext(30, -1);
    const transcribe_stream_params sp{sizeof(transcribe_stream_params), &e};
    ASSERT_EQ(ops.stream_begin(l.session, nullptr, &sp), TRANSCRIBE_STATUS_OK);
    const int rate = 16000, minutes = 10;
    int64_t rss_after_end = -1;
    size_t tokens_at_end = 0;
    for (int second = 0; second < minutes * 60; ++second) {
        const std::vector<float> one =
            second < 3 ? std::vector<float>(start.begin() + second * rate, start.begin() + (second + 1) * rate)
                       : noise(rate, 1000 + uint64_t(second));
        ASSERT_EQ(ops.stream_feed(l.session, one.data(), rate, nullptr), TRANSCRIBE_STATUS_OK);
        if (second == 59) {
            ASSERT_TRUE(s.stream.eos) << "the planted end token never won";
            ASSERT_GE(s.stream.tokens.size(), 1u);
            rss_after_end = resident_bytes();
            tokens_at_end = s.stream.tokens.size();
        }
        if (second >= 59) {
            // Held: at most the mel window's samples, no audio tokens.
            EXPECT_LE(s.stream.pcm.size(), size_t(2 * rate)) << second;
            EXPECT_TRUE(s.stream.emb.empty()) << second;
        }
    }
    ASSERT_EQ(ops.stream_finalize(l.session, nullptr), TRANSCRIBE_STATUS_OK);
    const int64_t rss_end = resident_bytes();
    ASSERT_GT(rss_after_end, 0);
    // Nine more minutes would pile up 33 MiB of samples and 3.3 MiB of audio tokens.
    EXPECT_LT(rss_end - rss_after_end, int64_t(1) << 20)
        << "resident " << rss_after_end << " -> " << rss_end << " bytes";
    EXPECT_EQ(s.stream.tokens.size(), tokens_at_end);
    EXPECT_EQ(s.stream.tokens_produced, s.stream.tokens_dropped);
    EXPECT_GE(s.stream.tokens_produced, int64_t(minutes) * 60 * 25);
}

} // namespace
