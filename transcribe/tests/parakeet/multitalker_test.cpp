// Multitalker decoding through the C interface, with a planted diarizer whose speakers are
// active at every frame, one whole-utterance pass per speaker: speaker-attributed segments
// merged in start order, the diarization turns as speaker segments, masked mode against the
// plain run, and the failure paths.
#include <gtest/gtest.h>

#include <cmath>

#include "arch/parakeet/multitalker.h"
#include "log_capture.h"
#include "parakeet_fixture.h"
#include "scoped_env.h"

namespace {

using namespace parakeet_test;
using transcribe::parakeet::ParakeetSession;
using transcribe::testkit::ScopedEnv;

// These base arguments are shared by most variants. with() puts a variant's own options after
// them.
const std::vector<std::string> k_base = {"--diarizer", "--spk-kernel", "--style", "chunked_limited", "--att", "4", "1"};

std::vector<std::string> with(std::vector<std::string> extra) {
    std::vector<std::string> a = k_base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Parameters start from their defaults, and only diarize and timestamps are overridden. Because
// timestamps defaults to 1, runs are timed unless TRANSCRIBE_TIMESTAMPS_NONE is passed.
transcribe_status run(Loaded& l, const std::vector<float>& audio, int diarize, int timestamps = 1) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.diarize = diarize;
    rp.timestamps = timestamps;
    return transcribe_run(l.session, audio.data(), int(audio.size()), &rp);
}

// Casts the opaque session so its merged result can be read directly. This is only valid for
// sessions loaded from these parakeet models.
const ParakeetSession& result(const Loaded& l) { return *static_cast<const ParakeetSession*>(l.session); }

class Multitalker : public testing::Test {
protected:
    // All four variants come from one tool process. v0 gives active speakers, v1 gives no active
    // speaker, v2 lacks the speaker kernel and the base style options, and v3 sets a diarizer
    // frame hop that load must reject.
    static void SetUpTestSuite() {
        paths_ = make_models("mt", {with({"--plant-diarizer=9,-9,9,-9"}), with({"--plant-diarizer=-9,-9,-9,-9"}),
                                    {"--diarizer", "--plant-diarizer=9,-9,9,-9"},
                                    with({"--set", "stt.sortformer.frame_hop=u32:640"})});
    }
    // Shared by every test in the suite. It is empty if the tool failed, so each test asserts four
    // paths before using one.
    static std::vector<std::string> paths_;
};
std::vector<std::string> Multitalker::paths_;

TEST_F(Multitalker, SpeakersAreDecodedAndMergedInStartOrder) {
    ASSERT_EQ(paths_.size(), 4u);
    // This switches on whole-utterance passes for as long as the scope lasts. Without it, v0 takes
    // the chunk-by-chunk path, which SilenceAndFailures shows failing.
    ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", "1");
    Loaded l;
    ASSERT_EQ(load(paths_[0], l, 1, 1), TRANSCRIBE_STATUS_OK);
    // 16000 samples, seed 21. That is one second at the 16000 samples per second used throughout
    // these tests.
    const std::vector<float> audio = noise(16000, 21, 0.3f);
    // diarize 2 takes the speaker-attributed path checked below, while diarize 0 further down is
    // the plain run.
    ASSERT_EQ(run(l, audio, 2), TRANSCRIBE_STATUS_OK);
    const ParakeetSession& s = result(l);
    ASSERT_EQ(s.segments.size(), 2u) << s.text;
    // Both speakers talk everywhere: equal starts keep the diarizer's order.
    EXPECT_EQ(s.segments[0].speaker, 1);
    EXPECT_EQ(s.segments[1].speaker, 3);
    EXPECT_EQ(s.segments[0].t0_ms, s.segments[1].t0_ms);
    const auto& a = s.segments[0];
    const auto& b = s.segments[1];
    // Indices are rebased so the second speaker's tokens and words follow the first's with no gap,
    // and the totals are the two counts added.
    EXPECT_EQ(a.first_token, 0);
    EXPECT_EQ(b.first_token, a.n_tokens);
    EXPECT_EQ(b.first_word, a.n_words);
    EXPECT_EQ(int(s.tokens.size()), a.n_tokens + b.n_tokens);
    EXPECT_EQ(int(s.words.size()), a.n_words + b.n_words);
    // Each word of the second segment must point back to segment 1, and its first token must name
    // that word, so the links in both directions survive the rebasing.
    for (int i = 0; i < b.n_words; ++i) {
        const auto& w = s.words[size_t(b.first_word + i)];
        EXPECT_EQ(w.segment, 1);
        EXPECT_GE(w.first_token, b.first_token);
        EXPECT_EQ(s.tokens[size_t(w.first_token)].word, b.first_word + i);
    }
    // The segment texts are joined with one space, in merged order.
    EXPECT_EQ(s.text, a.text + " " + b.text);
    // Gated times snap to whole 80 ms frames.
    for (const auto& t : s.tokens) {
        EXPECT_EQ(t.t0_ms % 80, 0);
        EXPECT_EQ(t.t1_ms % 80, 0);
    }
    ASSERT_EQ(s.speaker_segments.size(), 2u);
    EXPECT_EQ(s.speaker_segments[0].speaker, 1);
    EXPECT_EQ(s.speaker_segments[1].speaker, 3);
    EXPECT_EQ(s.speaker_segments[0].t0_ms, 0);
    // The first speaker's turn spans 13 frames of 80 ms, from 0 to 1040 ms.
    EXPECT_EQ(s.speaker_segments[0].t1_ms, 13 * 80);

    // Without times the speaker labels stay.
    ASSERT_EQ(run(l, audio, 2, TRANSCRIBE_TIMESTAMPS_NONE), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(result(l).tokens.size(), 0u);
    ASSERT_EQ(result(l).segments.size(), 2u);
    EXPECT_EQ(result(l).segments[1].speaker, 3);
    // With times off, the segment end stays at 0 while the speaker labels are kept.
    EXPECT_EQ(result(l).segments[1].t1_ms, 0);
    EXPECT_EQ(result(l).speaker_segments.size(), 2u);

    // Masked mode with speakers active everywhere leaves the features alone: each speaker's
    // transcript is the plain run's.
    ASSERT_EQ(run(l, audio, 0), TRANSCRIBE_STATUS_OK);
    const std::string plain = result(l).text;
    ASSERT_FALSE(plain.empty());
    // This is set on top of the offline variable, which is still in scope.
    ScopedEnv masked("TRANSCRIBE_MULTITALKER_MODE", "masked");
    ASSERT_EQ(run(l, audio, 2), TRANSCRIBE_STATUS_OK);
    // There are two speakers, so the plain transcript appears twice, joined by one space.
    EXPECT_EQ(result(l).text, plain + " " + plain);
}

TEST_F(Multitalker, SilenceAndFailures) {
    ASSERT_EQ(paths_.size(), 4u);
    const std::vector<float> audio = noise(12000, 22, 0.3f);
    {
        Loaded l;
        // No speaker is active here. The run still succeeds, and it yields an empty but present
        // result.
        ASSERT_EQ(load(paths_[1], l, 1, 1), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(run(l, audio, 2), TRANSCRIBE_STATUS_OK);
        const ParakeetSession& s = result(l);
        EXPECT_TRUE(s.has_result);
        // Zero even though the run asked for timestamps.
        EXPECT_EQ(s.result_timestamps, 0);
        EXPECT_TRUE(s.text.empty());
        EXPECT_TRUE(s.segments.empty());
        EXPECT_TRUE(s.speaker_segments.empty());
    }
    {
        // The chunk-by-chunk passes decode with the RNN-T streaming decoder: a TDT model fails
        // there, and the failed run keeps no earlier result.
        Loaded l;
        ASSERT_EQ(load(paths_[0], l, 1, 1), TRANSCRIBE_STATUS_OK);
        // The plain run leaves a result behind, so the checks can show that the failed run cleared
        // it.
        ASSERT_EQ(run(l, audio, 0), TRANSCRIBE_STATUS_OK);
        // Only failure is checked here; the status is not.
        EXPECT_NE(run(l, audio, 2), TRANSCRIBE_STATUS_OK);
        EXPECT_FALSE(result(l).has_result);
        EXPECT_TRUE(result(l).text.empty());
    }
    {
        // Gated decoding needs speaker kernels; the failed run keeps no earlier result.
        ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", "1");
        Loaded l;
        // v2 was built without "--spk-kernel".
        ASSERT_EQ(load(paths_[2], l, 1, 1), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(run(l, audio, 0), TRANSCRIBE_STATUS_OK);
        // The capture starts before the run, so the run's log line is caught.
        transcribe::testkit::LogCapture log;
        EXPECT_EQ(run(l, audio, 2), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains("parakeet run: speaker supervision requested but model has no spk kernel"));
        EXPECT_FALSE(result(l).has_result);
        EXPECT_TRUE(result(l).segments.empty());
        EXPECT_TRUE(result(l).text.empty());
    }
    {
        transcribe::testkit::LogCapture log;
        Loaded l;
        // The mismatch is rejected at load time, so no session is ever made.
        EXPECT_EQ(load(paths_[3], l), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains("parakeet: embedded diarizer frame hop 640 differs from the encoder's frame of 1280"))
            << log.all();
    }
}

// Counts polls through the int behind user. It lets the first two continue and asks to abort from
// the third one on.
bool abort_third(void* user) { return ++*static_cast<int*>(user) >= 3; }

TEST_F(Multitalker, AbortInTheDiarizer) {
    ASSERT_EQ(paths_.size(), 4u);
    Loaded l;
    ASSERT_EQ(load(paths_[0], l, 1, 1), TRANSCRIBE_STATUS_OK);
    // The counter must outlive the run because the callback writes to it.
    int calls = 0;
    l.session->abort_callback = &abort_third;
    l.session->abort_user_data = &calls;
    // There is no offline variable here, so this is the chunk-by-chunk path. The third poll ends
    // the run with ABORTED and leaves no result.
    EXPECT_EQ(run(l, noise(16000, 23, 0.3f), 2), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(l.session->aborted);
    EXPECT_FALSE(result(l).has_result);
}

namespace tp = transcribe::parakeet;

TEST(MultitalkerPieces, GatedFramesFollowTheSpeakersChunks) {
    // T = 7 frames of two speakers, chunks of 2: speaker 0 talks at frame 0, speaker 1 at 6.
    std::vector<float> probs(14, 0.1f);
    // Probabilities are stored frame-major with two speakers, so the index is frame * 2 + speaker.
    // For speaker 0, frame 0 is in chunk 0, so chunks 0 and 1 are taken, giving frames 0 to 3. For
    // speaker 1, frame 6 is in the last chunk, chunk 3.
    probs[0 * 2 + 0] = 0.9f;
    probs[6 * 2 + 1] = 0.9f;
    // A chunk is taken when the speaker talks in it or in the chunk before.
    EXPECT_EQ(tp::gated_frames(probs, 7, 2, 0, 2), (std::vector<int32_t>{0, 1, 2, 3}));
    // Active only in the last chunk: the list ends with frame min(T, C * (m + 1)).
    EXPECT_EQ(tp::gated_frames(probs, 7, 2, 1, 2), (std::vector<int32_t>{6, 7}));
    probs[6 * 2 + 1] = 0.5f; // not above the threshold
    // When no frame is above the threshold, no chunk is taken and the list is empty.
    EXPECT_TRUE(tp::gated_frames(probs, 7, 2, 1, 2).empty());

    tp::SpeakerDecode d;
    d.tokens.resize(3);
    d.tokens[0].t0_ms = 0, d.tokens[0].t1_ms = 80;
    d.tokens[1].t0_ms = 80, d.tokens[1].t1_ms = 200;
    d.tokens[2].t0_ms = -5, d.tokens[2].t1_ms = 0;
    d.segments.resize(1);
    d.segments[0].t0_ms = 0, d.segments[0].t1_ms = 200;
    // Times in the gated timeline map back onto frames 6 and 7. Token 0 goes from 0..80 to
    // 480..560, and token 2's -5..0 lands on the same 480..560. Token 1 ends at 200 ms, past the
    // second gated frame, and lands on 640, the end of frame 7. The segment maps the same way.
    tp::map_gated_times(d, {6, 7}, 80);
    const std::pair<int64_t, int64_t> want[] = {{480, 560}, {560, 640}, {480, 560}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(d.tokens[i].t0_ms, want[i].first) << i;
        EXPECT_EQ(d.tokens[i].t1_ms, want[i].second) << i;
    }
    EXPECT_EQ(d.segments[0].t0_ms, 480);
    EXPECT_EQ(d.segments[0].t1_ms, 640);
}

TEST(MultitalkerPieces, MergeOrdersSpeakersByStartAndRebasesIndices) {
    // Builds one speaker's decode. Each word gets two tokens, the segment spans t0 to t0 + 500,
    // and when there are no words the decode has no segment.
    auto decode = [](int32_t speaker, int64_t t0, std::vector<std::string> words, const char* raw) {
        tp::SpeakerDecode d;
        d.speaker = speaker;
        transcribe_session::SegmentEntry seg;
        seg.t0_ms = t0;
        seg.t1_ms = t0 + 500;
        for (size_t w = 0; w < words.size(); ++w) {
            transcribe_session::WordEntry we;
            we.text = words[w];
            // This is a local index; merge_speakers has to rebase it.
            we.first_token = int32_t(d.tokens.size());
            we.n_tokens = 2;
            for (int k = 0; k < 2; ++k) {
                transcribe_session::TokenEntry t;
                t.word = int32_t(w);
                d.tokens.push_back(t);
            }
            d.words.push_back(we);
            seg.text += (w ? " " : "") + words[w];
        }
        seg.n_words = int32_t(d.words.size());
        seg.n_tokens = int32_t(d.tokens.size());
        d.text = seg.text;
        d.raw_text = raw;
        if (!words.empty()) d.segments.push_back(seg);
        return d;
    };
    std::vector<tp::SpeakerDecode> decodes;
    // These decodes arrive in speaker order 0 to 3, with starts 400, 0, 100 and 400.
    decodes.push_back(decode(0, 400, {"late", "one"}, "RAW0"));
    decodes.push_back(decode(1, 0, {}, "RAW1")); // no tokens: no segment, no text
    decodes.push_back(decode(2, 100, {"early"}, "RAW2"));
    decodes.push_back(decode(3, 400, {"tie"}, "RAW3"));
    ParakeetSession s;
    // The merge must replace any earlier text.
    s.text = "stale";
    tp::merge_speakers(&s, decodes);
    ASSERT_EQ(s.segments.size(), 3u);
    // Each merged label is the decode's speaker plus one. Decode 2 starts first at 100 and becomes
    // 3. Decodes 0 and 3 tie at 400, keep their input order, and become 1 and 4. Decode 1 has no
    // segment, so it adds nothing.
    const int32_t speakers[] = {3, 1, 4};
    // Words run early, late, one, tie, so the segments start at words 0, 1 and 3. At two tokens
    // per word, they start at tokens 0, 2 and 6.
    const int32_t first_word[] = {0, 1, 3}, first_token[] = {0, 2, 6};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.segments[i].speaker, speakers[i]) << i;
        EXPECT_EQ(s.segments[i].first_word, first_word[i]) << i;
        EXPECT_EQ(s.segments[i].first_token, first_token[i]) << i;
    }
    ASSERT_EQ(s.words.size(), 4u);
    ASSERT_EQ(s.tokens.size(), 8u);
    for (size_t w = 0; w < s.words.size(); ++w) {
        EXPECT_EQ(s.words[w].first_token, int32_t(2 * w)) << w;
        EXPECT_EQ(s.tokens[2 * w].word, int32_t(w));
        EXPECT_EQ(s.tokens[2 * w + 1].segment, s.words[w].segment);
    }
    // Word 2 is "one", which belongs to the second segment.
    EXPECT_EQ(s.words[2].segment, 1);
    EXPECT_EQ(s.text, "early late one tie");
    // Raw texts follow the same merged order. RAW1 is left out because decode 1 has no segment.
    EXPECT_EQ(s.raw_text, "RAW2 RAW0 RAW3");
}

} // namespace
