// Batched runs through the operations table: each utterance's result equals its own single
// run, a missing buffer gets a status-only result, and no result carries another's segments.
#include <gtest/gtest.h>

#include "arch/arch.h"
#include "arch/voxtral_realtime/model.h"
#include "fixture.h"

namespace {

using namespace vrt_test;

TEST(VoxtralRealtimeBatch, EachResultEqualsItsOwnRun) {
    const std::string path = make_model("batch", {});
    ASSERT_FALSE(path.empty());
    Loaded l;
    ASSERT_EQ(load(path, l), TRANSCRIBE_STATUS_OK);
    const std::vector<float> a = noise(16000 * 2, 11), b = noise(16000 + 3000, 12);
    std::vector<std::string> single;
    for (const auto* clip : {&a, &b}) {
        ASSERT_EQ(transcribe_run(l.session, clip->data(), int(clip->size()), nullptr), TRANSCRIBE_STATUS_OK);
        single.push_back(l.session->text);
    }
    const float* samples[] = {a.data(), nullptr, b.data()};
    const int counts[] = {int(a.size()), 0, int(b.size())};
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
    for (size_t i : {size_t(0), size_t(2)}) {
        ASSERT_EQ(r[i].segments.size(), 1u) << i;
        EXPECT_EQ(r[i].segments[0].text, r[i].text);
    }
    EXPECT_EQ(r[2].segments[0].t1_ms, int64_t(b.size()) * 1000 / 16000);
}

} // namespace
