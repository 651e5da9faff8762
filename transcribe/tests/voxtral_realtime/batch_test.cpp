// Batched runs through the operations table: each utterance's result equals its own single
// run, the batched graphs give what the utterance-by-utterance path gives (status-only results
// included), a missing buffer gets a status-only result, and no result carries another's
// segments.
#include <gtest/gtest.h>

#include "arch/arch.h"
#include "arch/voxtral_realtime/model.h"
#include "arch/voxtral_realtime/run.h"
#include "fixture.h"
#include "log_capture.h"

namespace {

using namespace vrt_test;

// Runs each clip alone, then batches them with an empty slot between them; each result must sit at
// its input's index and match its own run.
TEST(VoxtralRealtimeBatch, EachResultEqualsItsOwnRun) {
    const std::string path = make_model("batch", {});
    ASSERT_FALSE(path.empty());
    Loaded l;
    ASSERT_EQ(load(path, l), TRANSCRIBE_STATUS_OK);
    const std::vector<float> a = noise(16000 * 2, 11), b = noise(16000 + 3000, 12);
    std::vector<std::string> single;
    for (const auto* clip : {&a, &b}) {
        ASSERT_EQ(transcribe_run(l.session, clip->data(), int(clip->size()), nullptr), TRANSCRIBE_STATUS_OK);
        // session->text holds the transcript of the most recent run.
        single.push_back(l.session->text);
    }
    // A null buffer with count 0 must get its own INVALID_ARGUMENT result while the other two
    // slots still run.
    const float* samples[] = {a.data(), nullptr, b.data()};
    const int counts[] = {int(a.size()), 0, int(b.size())};
    // run_batch appends to result_sets, so results from the single runs are cleared first so that
    // the size counts only this batch.
    l.session->result_sets.clear();
    ASSERT_EQ(transcribe::voxtral_realtime::arch.run_batch(l.session, samples, counts, 3, nullptr),
              TRANSCRIBE_STATUS_OK);
    const auto& r = l.session->result_sets;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(r[0].text, single[0]);
    EXPECT_EQ(r[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(r[1].text.empty());
    EXPECT_EQ(r[2].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(r[2].text, single[1]);
    // Only the slots that succeeded are expected to carry exactly one segment, whose text is the
    // whole transcript.
    for (size_t i : {size_t(0), size_t(2)}) {
        ASSERT_EQ(r[i].segments.size(), 1u) << i;
        EXPECT_EQ(r[i].segments[0].text, r[i].text);
    }
    // The segment ends at the clip's length in milliseconds: 19000 * 1000 / 16000 = 1187 after
    // integer division.
    EXPECT_EQ(r[2].segments[0].t1_ms, int64_t(b.size()) * 1000 / 16000);
}

// The position cap of 100 makes a two-second clip too long (17) while shorter ones fit.
const std::string& capped_model() {
    // The static lambda builds the model once per process, and both tests that use it share it; a
    // failed build stays an empty path.
    static const std::string path = [] {
        ModelRecipe recipe;
        recipe.sets = {"stt.voxtral_realtime.decoder.max_position_embeddings=100"};
        return make_model("batch_cap", recipe);
    }();
    return path;
}

// Runs the same five slots through the serial path and through the batched graphs, and requires
// the same status, text and first segment in every slot.
TEST(VoxtralRealtimeBatch, BatchedGraphsEqualTheSerialPath) {
    ASSERT_FALSE(capped_model().empty());
    Loaded l;
    ASSERT_EQ(load(capped_model(), l), TRANSCRIBE_STATUS_OK);
    // At 16 kHz these are 0.5 s, 2 s, 0.75 s and 3000 samples; only b is over the position cap.
    const std::vector<float> a = noise(8000, 21), b = noise(16000 * 2, 22), c = noise(12000, 23), d = noise(3000, 24);
    const float* samples[] = {a.data(), nullptr, b.data(), c.data(), d.data()};
    // Slot 1 has a null buffer but a nonzero count, and it is still refused with INVALID_ARGUMENT.
    const int counts[] = {int(a.size()), 100, int(b.size()), int(c.size()), int(d.size())};
    const transcribe_status want[] = {TRANSCRIBE_STATUS_OK, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                                      TRANSCRIBE_STATUS_AUDIO_TOO_LONG, TRANSCRIBE_STATUS_OK, TRANSCRIBE_STATUS_OK};
    l.session->result_sets.clear();
    ASSERT_EQ(transcribe::voxtral_realtime::run_batch_serial(l.session, samples, counts, 5, nullptr),
              TRANSCRIBE_STATUS_OK);
    const auto serial = l.session->result_sets;
    l.session->result_sets.clear();
    // The capture starts after the serial run, so only the batched path's log lines can match.
    transcribe::testkit::LogCapture log;
    ASSERT_EQ(transcribe::voxtral_realtime::arch.run_batch(l.session, samples, counts, 5, nullptr),
              TRANSCRIBE_STATUS_OK);
    // Only the batched path names the utterance it drops.
    EXPECT_TRUE(log.contains("utterance 2 input too long")) << log.all();
    const auto& batched = l.session->result_sets;
    ASSERT_EQ(serial.size(), 5u);
    ASSERT_EQ(batched.size(), 5u);
    // Failed slots are compared too, so their text, raw_text, has_result and segment count must
    // agree as well.
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(serial[i].status, want[i]);
        EXPECT_EQ(batched[i].status, want[i]);
        EXPECT_EQ(batched[i].text, serial[i].text);
        EXPECT_EQ(batched[i].raw_text, serial[i].raw_text);
        EXPECT_EQ(batched[i].has_result, serial[i].has_result);
        ASSERT_EQ(batched[i].segments.size(), serial[i].segments.size());
        if (!serial[i].segments.empty()) {
            EXPECT_EQ(batched[i].segments[0].text, serial[i].segments[0].text);
            EXPECT_EQ(batched[i].segments[0].t1_ms, serial[i].segments[0].t1_ms);
        }
    }
    // The transcripts are not trivially empty.
    EXPECT_FALSE(batched[3].raw_text.empty());
}

// An abort during the batched steps must return ABORTED, set the session flag and leave
// result_sets empty.
TEST(VoxtralRealtimeBatch, AbortDuringStepsAppendsNothing) {
    ASSERT_FALSE(capped_model().empty());
    Loaded l;
    ASSERT_EQ(load(capped_model(), l), TRANSCRIBE_STATUS_OK);
    // The counter is static so that the captureless lambda can reach it; it is reset because a
    // static keeps its value across repeated test runs.
    static int calls = 0;
    calls = 0;
    // The first poll returns false and the second returns true.
    l.session->abort_callback = [](void*) { return ++calls >= 2; };
    const std::vector<float> a = noise(8000, 31), b = noise(12000, 32);
    const float* samples[] = {a.data(), b.data()};
    const int counts[] = {int(a.size()), int(b.size())};
    l.session->result_sets.clear();
    EXPECT_EQ(transcribe::voxtral_realtime::arch.run_batch(l.session, samples, counts, 2, nullptr),
              TRANSCRIBE_STATUS_ABORTED);
    // Exactly two polls show that the callback is not called again once it has asked to stop.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(l.session->aborted);
    // Not even the first utterance's result is kept.
    EXPECT_TRUE(l.session->result_sets.empty());
}

} // namespace
