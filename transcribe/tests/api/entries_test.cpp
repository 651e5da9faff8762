// Every computing slot of a family's table keeps what transcribe_run keeps, whoever calls it: the
// family is called inside its session's entry, on the session's pool; it never sees input it cannot
// read (a missing buffer, a negative or overflowing length, a non-finite sample: 1); a thrown
// bad_alloc answers 7 and anything else 8, logged under the slot's name with the scratch released;
// a run, a batch and the end of a stream release the scratch; and a slot called inside
// transcribe_run adds nothing, so the run answers and logs under its own name. A session holds one
// stream or none: a run or a batch waits for its end, and a feed or a finalize needs its begin.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "fake_families.h"
#include "transcribe.h"

namespace {

using namespace transcribe;

// Every test starts from one fake model holding all four roles and one session of each kind. The
// ASR and VAD sessions come through the C API; the langid and diarize sessions come straight from
// the family's ops tables. The log is caught and cleared and the fakes' script and record are
// reset, so no test sees counts or failures left by another.
class Entries : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::capture_log();
        testkit::clear_log();
        test::reset_fakes();
        model_ = test::make_model(&test::fake_entries_arch, TRANSCRIBE_ROLE_ASR | TRANSCRIBE_ROLE_VAD |
                                                                TRANSCRIBE_ROLE_LANGID | TRANSCRIBE_ROLE_DIARIZE);
        ASSERT_EQ(transcribe_session_init(model_, nullptr, &session_), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(transcribe_vad_session_init(model_, nullptr, &vad_), TRANSCRIBE_STATUS_OK);
        // The ops table builds this session directly, so the model it works on is attached here by
        // hand.
        langid_.reset(test::fake_entries_arch.langid_ops->langid_new_session());
        langid_->model = model_;
        diarize_.reset(test::fake_entries_arch.diarize_ops->diarize_new_session());
        diarize_->model = model_;
    }
    void TearDown() override {
        // The langid and diarize sessions point at model_, so they are dropped before the model is
        // freed.
        langid_.reset();
        diarize_.reset();
        transcribe_vad_session_free(vad_);
        transcribe_session_free(session_);
        transcribe_model_free(model_);
    }

    const Arch& arch() const { return test::fake_entries_arch; }

    // Opens a stream on the session without counting the call.
    void open_stream() {
        const transcribe_stream_params p{sizeof(transcribe_stream_params), nullptr};
        // stream_begin reaches the family and bumps entry_calls. Restoring the count means a later
        // "did the family see the call" comparison counts only the slot under test.
        const int calls = test::record().entry_calls;
        ASSERT_EQ(arch().stream_begin(session_, nullptr, &p), TRANSCRIBE_STATUS_OK);
        test::record().entry_calls = calls;
    }

    // A slot called through the table on `samples`, what it needs first, the session it enters,
    // and whether a call that went well keeps the session's scratch.
    struct Slot {
        const char* name;
        std::function<transcribe_status(const std::vector<float>& samples)> call;
        // Each session type converts to SessionCore, whose compute_ctx is the scratch the tests
        // expect to be kept or released.
        SessionCore* session;
        bool reads_samples;
        bool keeps_scratch;
        // Set for feed, finalize and reset, which are refused unless a stream is open, so call()
        // opens one first.
        bool needs_stream = false;
    };

    // The lambdas reach the sessions through this, so they always act on the fixture's current
    // sessions. The keeps_scratch flags encode which calls release the scratch: run, batch,
    // finalize and reset release it; begin, feed and the other roles' calls keep it.
    std::vector<Slot> slots() {
        const Arch& a = arch();
        std::vector<Slot> out;
        out.push_back({"run",
                       [=, this](const std::vector<float>& x) {
                           return a.run(session_, x.data(), int(x.size()), nullptr);
                       },
                       session_, true, false});
        out.push_back({"run_batch",
                       [=, this](const std::vector<float>& x) {
                           const float* const samples[] = {x.data(), x.data()};
                           // Two utterances read from one buffer. With 1536 samples the first is
                           // the first 768 and the second is all 1536, so a bad sample at index 5
                           // lies in both, and one at 1535 only in the second.
                           const int counts[] = {int(x.size()) / 2, int(x.size())};
                           return a.run_batch(session_, samples, counts, 2, nullptr);
                       },
                       session_, true, false});
        out.push_back({"stream_begin",
                       [=, this](const std::vector<float>&) {
                           const transcribe_stream_params p{sizeof(transcribe_stream_params), nullptr};
                           return a.stream_begin(session_, nullptr, &p);
                       },
                       session_, false, true});
        out.push_back({"stream_feed",
                       [=, this](const std::vector<float>& x) {
                           return a.stream_feed(session_, x.data(), int(x.size()), nullptr);
                       },
                       session_, true, true, true});
        out.push_back({"stream_finalize",
                       [=, this](const std::vector<float>&) { return a.stream_finalize(session_, nullptr); },
                       session_, false, false, true});
        out.push_back({"stream_reset", [=, this](const std::vector<float>&) { return a.stream_reset(session_); },
                       session_, false, false, true});
        out.push_back({"vad_score",
                       [=, this](const std::vector<float>& x) {
                           // The score takes a count of 512-sample frames, not samples: 1536
                           // samples give 3 frames and 3 answers.
                           std::vector<float> probs(x.size() / 512);
                           return a.vad_ops->vad_score(vad_, x.data(), int64_t(probs.size()), probs.data());
                       },
                       vad_, true, true});
        out.push_back({"vad_reset", [=, this](const std::vector<float>&) { return a.vad_ops->vad_reset(vad_); },
                       vad_, false, true});
        out.push_back({"langid_run",
                       [=, this](const std::vector<float>& x) {
                           std::vector<float> scores;
                           return a.langid_ops->langid_run(langid_.get(), x.data(), int(x.size()), scores);
                       },
                       langid_.get(), true, true});
        out.push_back({"diarize_run",
                       [=, this](const std::vector<float>& x) {
                           const transcribe_diarize_params p{sizeof(transcribe_diarize_params), nullptr};
                           DiarizeProbs probs;
                           return a.diarize_ops->diarize_run(diarize_.get(), x.data(), int(x.size()), &p, probs);
                       },
                       diarize_.get(), true, true});
        return out;
    }

    // Calls `slot` on `x` after what it needs, and whether the family saw the call.
    transcribe_status call(const Slot& slot, const std::vector<float>& x, bool* reached = nullptr) {
        if (slot.needs_stream) open_stream();
        const int before = test::record().entry_calls;
        const transcribe_status st = slot.call(x);
        if (reached != nullptr) *reached = test::record().entry_calls != before;
        return st;
    }

    test::FakeModel* model_ = nullptr;
    transcribe_session* session_ = nullptr;
    transcribe_vad_session* vad_ = nullptr;
    std::unique_ptr<transcribe_langid_session> langid_;
    std::unique_ptr<transcribe_diarize_session> diarize_;
    // Three frames of the fake's 512 samples.
    std::vector<float> samples_ = std::vector<float>(1536, 0.0f);
};

TEST_F(Entries, EverySlotComputesInsideItsSessionAndReleasesTheScratchOfARunABatchAndAStreamsEnd) {
    // Also asserts entry_outside stays 0: the family is never entered outside its session's entry.
    // The scratch must be present after a call exactly when keeps_scratch is set.
    for (const Slot& slot : slots()) {
        SCOPED_TRACE(slot.name);
        bool reached = false;
        EXPECT_EQ(call(slot, samples_, &reached), TRANSCRIBE_STATUS_OK);
        EXPECT_TRUE(reached);
        EXPECT_EQ(test::record().entry_outside, 0);
        EXPECT_EQ(slot.session->compute_ctx != nullptr, slot.keeps_scratch);
    }
}

TEST_F(Entries, NonFiniteSamplesAreRefusedBeforeTheFamilySeesThem) {
    for (const Slot& slot : slots()) {
        // Slots that take no samples (begin, finalize, reset) have nothing to corrupt and are
        // skipped.
        if (!slot.reads_samples) continue;
        SCOPED_TRACE(slot.name);
        // In the last frame a voice-activity score reads, and in the first half a batch's first
        // utterance reads.
        for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
            for (const size_t at : {size_t(5), samples_.size() - 1}) {
                std::vector<float> x = samples_;
                x[at] = bad;
                bool reached = true;
                // For the feed slot, call() reopens the stream each time, so every refusal is
                // judged on an open stream rather than on one a refusal might have closed.
                EXPECT_EQ(call(slot, x, &reached), TRANSCRIBE_STATUS_INVALID_ARGUMENT) << at;
                EXPECT_FALSE(reached) << at;
            }
        }
        // A clean call afterwards must still succeed and reach the family, so the refusals left
        // the session usable.
        bool reached = false;
        EXPECT_EQ(call(slot, samples_, &reached), TRANSCRIBE_STATUS_OK);
        EXPECT_TRUE(reached);
    }
}

// Samples of zero that end where a page no one may read begins: a check that read past them would
// stop the test there, not run on until it met some non-finite bits in what lies beyond.
class SamplesBeforeAHole {
public:
    // Rounds the sample bytes up to whole pages, maps one extra page and makes that page
    // unreadable. data_ is then placed so the last sample ends right at the hole. For example,
    // 1536 samples are 6144 bytes; with 4096-byte pages readable_ is 8192, and data_ starts 2048
    // bytes into the map. The anonymous mapping is zero-filled. If mmap or mprotect fails, data_
    // stays null for the caller to check.
    explicit SamplesBeforeAHole(size_t n_samples) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        readable_ = (n_samples * sizeof(float) + page - 1) / page * page;
        void* map = mmap(nullptr, readable_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        map_ = static_cast<char*>(map);
        if (mprotect(map_ + readable_, page, PROT_NONE) != 0) return;
        data_ = reinterpret_cast<float*>(map_ + readable_) - n_samples;
    }
    ~SamplesBeforeAHole() {
        // The page size is asked again because only the readable length is kept. The hole page is
        // part of the same mapping and is unmapped with it.
        if (map_ != nullptr) munmap(map_, readable_ + size_t(sysconf(_SC_PAGESIZE)));
    }
    SamplesBeforeAHole(const SamplesBeforeAHole&) = delete;
    SamplesBeforeAHole& operator=(const SamplesBeforeAHole&) = delete;

    const float* data() const { return data_; }

private:
    char* map_ = nullptr;
    size_t readable_ = 0;
    const float* data_ = nullptr;
};

TEST_F(Entries, InputTheFamilyCannotReadIsRefusedBeforeItSeesIt) {
    const Arch& a = arch();
    const float* none = nullptr;
    float probs[4] = {};
    // Three frames of the fake's 512 samples, then nothing: a count of frames whose samples the
    // entry took for fewer than they are would read on into the hole.
    const SamplesBeforeAHole three_frames(3 * 512);
    // Without the guard mapping the overflow cases would have nothing to fault on, so the test
    // stops here.
    ASSERT_NE(three_frames.data(), nullptr);
    // Samples that fit in 64 bits but not their 4 bytes each; and 2^55 + 3 frames, 2^64 + 1536
    // samples, which a 64-bit product wraps to the three frames there are.
    const int64_t frames_past_memory = std::numeric_limits<int64_t>::max() / 512;
    const int64_t frames_wrapping_to_three = (int64_t(1) << 55) + 3;
    // This session never gets a model; it exists only for the case that expects a session with no
    // model to be refused.
    const std::unique_ptr<transcribe_langid_session> no_model(a.langid_ops->langid_new_session());
    const transcribe_diarize_params dp{sizeof(transcribe_diarize_params), nullptr};
    const struct {
        const char* what;
        bool needs_stream;
        std::function<transcribe_status()> call;
    } cases[] = {
        {"run without samples", false, [&] { return a.run(session_, none, 512, nullptr); }},
        {"run of no samples", false, [&] { return a.run(session_, samples_.data(), 0, nullptr); }},
        {"run without a session", false, [&] { return a.run(nullptr, samples_.data(), 512, nullptr); }},
        {"run of a negative count", false, [&] { return a.run(session_, samples_.data(), -1, nullptr); }},
        {"feed without samples", true, [&] { return a.stream_feed(session_, none, 512, nullptr); }},
        {"feed of a negative count", true, [&] { return a.stream_feed(session_, samples_.data(), -1, nullptr); }},
        {"score without samples", false, [&] { return a.vad_ops->vad_score(vad_, none, 2, probs); }},
        {"score without room for its answers", false,
         [&] { return a.vad_ops->vad_score(vad_, samples_.data(), 2, nullptr); }},
        {"score of negative frames", false, [&] { return a.vad_ops->vad_score(vad_, samples_.data(), -1, probs); }},
        {"score of frames whose samples overflow", false,
         [&] { return a.vad_ops->vad_score(vad_, three_frames.data(), frames_wrapping_to_three, probs); }},
        {"score past the address space", false,
         [&] { return a.vad_ops->vad_score(vad_, three_frames.data(), frames_past_memory, probs); }},
        {"language of missing samples", false,
         [&] {
             std::vector<float> scores;
             return a.langid_ops->langid_run(langid_.get(), none, 512, scores);
         }},
        {"language on a session of no model", false,
         [&] {
             std::vector<float> scores;
             return a.langid_ops->langid_run(no_model.get(), samples_.data(), 512, scores);
         }},
        {"language of a negative count", false,
         [&] {
             std::vector<float> scores;
             return a.langid_ops->langid_run(langid_.get(), samples_.data(), -1, scores);
         }},
        {"speakers of missing samples", false,
         [&] {
             DiarizeProbs out;
             return a.diarize_ops->diarize_run(diarize_.get(), none, 512, &dp, out);
         }},
        {"speakers of a negative count", false,
         [&] {
             DiarizeProbs out;
             return a.diarize_ops->diarize_run(diarize_.get(), samples_.data(), -1, &dp, out);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the feed cases open a stream first, so their refusal comes from the bad input and
        // not from a missing stream.
        if (c.needs_stream) open_stream();
        const int before = test::record().entry_calls;
        EXPECT_EQ(c.call(), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        // Every case must be refused before the family is entered, so the call count stays where
        // it was.
        EXPECT_EQ(test::record().entry_calls, before);
    }
}

// More than 2^31 samples without the memory: two small buffers of zeros, the first mapped over
// and over up to sample 2^31 into one stretch of address space, the second after it, so that what
// is written to the second is only past sample 2^31.
class SamplesPastTwoToTheThirtyFirst {
public:
    // The first sample index past the largest 32-bit signed int. An index or count kept in an int
    // would wrap before reaching it.
    static constexpr size_t k_first_past = size_t(1) << 31;

    // Reserves address space for every sample without backing, then maps a 4 MiB piece file over
    // each piece-sized window with MAP_FIXED. Every window before byte 2^33 shows the same head
    // file; every window after shows the tail file. The whole range therefore costs two pieces of
    // memory, and all of it reads as zero. If any window fails to map, the range is released, the
    // loop stops, and data() returns null.
    explicit SamplesPastTwoToTheThirtyFirst(size_t n_samples) {
        const size_t piece = k_piece_samples * sizeof(float);
        bytes_ = (n_samples * sizeof(float) + piece - 1) / piece * piece;
        const int head = piece_file(), tail = piece_file();
        void* range = mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (head >= 0 && tail >= 0 && range != MAP_FAILED) {
            map_ = static_cast<char*>(range);
            for (size_t at = 0; at < bytes_ && map_ != nullptr; at += piece) {
                const int fd = at < k_first_past * sizeof(float) ? head : tail;
                // MAP_SHARED makes a write land in the piece file itself. A NaN written past
                // sample 2^31 is therefore seen in the tail windows and never in any head window.
                if (mmap(map_ + at, piece, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) ==
                    MAP_FAILED)
                    release();
            }
        } else if (range != MAP_FAILED) {
            munmap(range, bytes_);
        }
        // The mappings keep the files alive, so the descriptors can be closed once mapping is
        // done.
        if (head >= 0) close(head);
        if (tail >= 0) close(tail);
    }
    ~SamplesPastTwoToTheThirtyFirst() { release(); }
    SamplesPastTwoToTheThirtyFirst(const SamplesPastTwoToTheThirtyFirst&) = delete;
    SamplesPastTwoToTheThirtyFirst& operator=(const SamplesPastTwoToTheThirtyFirst&) = delete;

    float* data() const { return reinterpret_cast<float*>(map_); }

private:
    static constexpr size_t k_piece_samples = size_t(1) << 20;
    static_assert(k_first_past % k_piece_samples == 0);

    // Returns a memory-backed file of one zero-filled piece, or -1 if it cannot be created or
    // sized.
    static int piece_file() {
        const int fd = memfd_create("samples", 0);
        if (fd >= 0 && ftruncate(fd, off_t(k_piece_samples * sizeof(float))) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    void release() {
        // Unmapping the whole reserved range also drops every fixed piece mapped inside it.
        if (map_ != nullptr) munmap(map_, bytes_);
        map_ = nullptr;
    }
    char* map_ = nullptr;
    size_t bytes_ = 0;
};

// A score over more than 2^31 samples is checked to its end: a NaN past sample 2^31 never reaches
// the family.
TEST_F(Entries, ANonFiniteSamplePastTwoToTheThirtyFirstIsRefused) {
    const size_t first_past = SamplesPastTwoToTheThirtyFirst::k_first_past;
    // 2^31 / 512 is 4194304 frames. Four more make 2^31 + 2048 samples, so the last four frames
    // lie wholly past sample 2^31.
    const int64_t frames = int64_t(first_past / 512) + 4;
    const SamplesPastTwoToTheThirtyFirst samples(size_t(frames) * 512);
    if (samples.data() == nullptr) GTEST_SKIP() << "no room in the address space for 2^31 samples";
    std::vector<float> probs(static_cast<size_t>(frames));
    const int before = test::record().entry_calls;
    // An all-zero score must pass and reach the family exactly once, so the later refusal is
    // caused by the NaN alone.
    EXPECT_EQ(arch().vad_ops->vad_score(vad_, samples.data(), frames, probs.data()), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(test::record().entry_calls, before + 1);
    // Sample 2^31 + 700 lies in frame 4194305, the second frame past the boundary, inside the one
    // tail piece.
    samples.data()[first_past + 700] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(arch().vad_ops->vad_score(vad_, samples.data(), frames, probs.data()),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(test::record().entry_calls, before + 1);
}

// Each slot is made to throw each scripted kind in turn. Kind 1 must answer out of memory. Kinds 2
// and 3 must answer backend error, with or without the exception's message. The log line starts
// with the slot's name, and the scratch is gone even for slots that keep it after a success.
TEST_F(Entries, WhatASlotThrowsBecomesAStatusUnderItsNameWithTheScratchReleased) {
    const struct {
        int kind;
        transcribe_status status;
        const char* line;
    } throws[] = {
        {1, TRANSCRIBE_STATUS_OUT_OF_MEMORY, ": out of memory"},
        {2, TRANSCRIBE_STATUS_BACKEND_ERROR, ": caught backend exception: scripted failure"},
        {3, TRANSCRIBE_STATUS_BACKEND_ERROR, ": caught unknown backend exception"},
    };
    for (const Slot& slot : slots()) {
        for (const auto& t : throws) {
            SCOPED_TRACE(std::string(slot.name) + t.line);
            if (slot.needs_stream) open_stream();
            // The throw is armed only around this one call and disarmed before the checks. This
            // lets the session's next call run without it.
            test::script().entry_throws = t.kind;
            testkit::clear_log();
            EXPECT_EQ(slot.call(samples_), t.status);
            test::script().entry_throws = 0;
            EXPECT_TRUE(testkit::logged(slot.name + std::string(t.line), 3)) << testkit::log_text();
            EXPECT_EQ(slot.session->compute_ctx, nullptr);
        }
        // The session answers on.
        EXPECT_EQ(call(slot, samples_), TRANSCRIBE_STATUS_OK) << slot.name;
    }
}

TEST_F(Entries, ASlotInsideTranscribeRunAnswersAndLogsAsTheRun) {
    // With this set, the fake's run calls the batch slot from inside transcribe_run. The entry
    // kinds below then act in the nested slot, yet everything must come back under the run's name.
    test::script().run_nests_batch = true;
    const struct {
        int kind;
        transcribe_status status;
        const char* line;
    } throws[] = {
        {0, TRANSCRIBE_STATUS_OK, nullptr},
        {1, TRANSCRIBE_STATUS_OUT_OF_MEMORY, "transcribe_run: out of memory"},
        {2, TRANSCRIBE_STATUS_BACKEND_ERROR, "transcribe_run: caught backend exception: scripted failure"},
    };
    for (const auto& t : throws) {
        test::script().entry_throws = t.kind;
        // Zeroing the counter lets the check below prove the nested batch added no second entry:
        // the run counts once.
        test::record().entry_calls = 0;
        testkit::clear_log();
        EXPECT_EQ(transcribe_run(session_, samples_.data(), int(samples_.size()), nullptr), t.status);
        EXPECT_EQ(test::record().entry_calls, 1);
        if (t.line != nullptr) {
            EXPECT_TRUE(testkit::logged(t.line, 3)) << testkit::log_text();
        }
        // Nothing may be logged under the nested slot's own name, even when it throws.
        EXPECT_FALSE(testkit::logged("run_batch:")) << testkit::log_text();
        EXPECT_EQ(session_->compute_ctx, nullptr);
    }
}

// What a caller of the stream slots can rely on, step by step: one stream or none per session.
TEST_F(Entries, ASessionHoldsOneStreamOrNone) {
    enum class Do {
        Begin, BeginFails, BeginThrows, Feed, Finalize, FinalizeFails, FinalizeThrows,
        Reset, ResetThrows, Run, RunSlot, Batch
    };
    struct Step {
        Do what;
        transcribe_status status;
        bool reaches_family;
    };
    // Failures are scripted as backend errors; refusals of a step made in the wrong stream state
    // are invalid-argument answers.
    const transcribe_status ok = TRANSCRIBE_STATUS_OK, refused = TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                            failed = TRANSCRIBE_STATUS_BACKEND_ERROR;
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"an open stream keeps runs and batches out",
         {{Do::Begin, ok, true},
          {Do::Run, refused, false},
          {Do::RunSlot, refused, false},
          {Do::Batch, refused, false},
          {Do::Feed, ok, true},
          {Do::Finalize, ok, true},
          {Do::Run, ok, true},
          {Do::Batch, ok, true}}},
        {"after its end a stream needs a new begin",
         {{Do::Begin, ok, true},
          {Do::Finalize, ok, true},
          {Do::Feed, refused, false},
          {Do::Finalize, refused, false},
          {Do::Begin, ok, true},
          {Do::Feed, ok, true}}},
        {"a reset ends the stream",
         {{Do::Begin, ok, true}, {Do::Reset, ok, true}, {Do::Feed, refused, false}, {Do::Run, ok, true}}},
        {"a reset that fails ends it too and says so",
         {{Do::Begin, ok, true}, {Do::ResetThrows, failed, true}, {Do::Feed, refused, false}, {Do::Run, ok, true}}},
        {"a finalize that fails ends the stream",
         {{Do::Begin, ok, true}, {Do::FinalizeFails, failed, true}, {Do::Feed, refused, false}, {Do::Run, ok, true}}},
        {"a finalize that throws ends the stream",
         {{Do::Begin, ok, true}, {Do::FinalizeThrows, failed, true}, {Do::Finalize, refused, false},
          {Do::Batch, ok, true}}},
        {"a begin that fails leaves no stream",
         {{Do::BeginFails, failed, true}, {Do::Feed, refused, false}, {Do::Run, ok, true}}},
        {"a begin that throws leaves no stream",
         {{Do::BeginThrows, failed, true}, {Do::Feed, refused, false}, {Do::Run, ok, true}}},
        {"a begin starts an open stream over",
         {{Do::Begin, ok, true}, {Do::Feed, ok, true}, {Do::Begin, ok, true}, {Do::Feed, ok, true},
          {Do::Run, refused, false}}},
        {"a failed begin ends the open stream",
         {{Do::Begin, ok, true}, {Do::BeginFails, failed, true}, {Do::Feed, refused, false}, {Do::Run, ok, true}}},
    };
    const Arch& a = arch();
    const transcribe_stream_params sp{sizeof(transcribe_stream_params), nullptr};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no stream, whatever the previous case left open. The script is
        // already cleared at this point, so this reset cannot fail.
        a.stream_reset(session_);
        int n = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(n++));
            // The Fails steps make the family return a failure; the Throws steps make it throw
            // kind 2. Every other step runs with no script.
            test::script().entry_status = step.what == Do::BeginFails || step.what == Do::FinalizeFails ? failed : ok;
            test::script().entry_throws =
                step.what == Do::BeginThrows || step.what == Do::FinalizeThrows || step.what == Do::ResetThrows ? 2 : 0;
            const int before = test::record().entry_calls;
            transcribe_status st = ok;
            switch (step.what) {
            case Do::Begin:
            case Do::BeginFails:
            case Do::BeginThrows: st = a.stream_begin(session_, nullptr, &sp); break;
            case Do::Feed: st = a.stream_feed(session_, samples_.data(), int(samples_.size()), nullptr); break;
            case Do::Finalize:
            case Do::FinalizeFails:
            case Do::FinalizeThrows: st = a.stream_finalize(session_, nullptr); break;
            case Do::Reset:
            case Do::ResetThrows: st = a.stream_reset(session_); break;
            case Do::Run: st = transcribe_run(session_, samples_.data(), int(samples_.size()), nullptr); break;
            // RunSlot calls the table's run directly, while Run goes through transcribe_run. Both
            // must be kept out while a stream is open.
            case Do::RunSlot: st = a.run(session_, samples_.data(), int(samples_.size()), nullptr); break;
            case Do::Batch: {
                const float* const batch[] = {samples_.data()};
                const int counts[] = {int(samples_.size())};
                st = a.run_batch(session_, batch, counts, 1, nullptr);
                break;
            }
            }
            // The script is cleared after every step, so a scripted failure never leaks into the
            // next step or the next case's opening reset.
            test::script() = {};
            EXPECT_EQ(st, step.status);
            // A refused step must not enter the family. A failing or throwing step must have
            // entered it, and still the stream it touched is over.
            EXPECT_EQ(test::record().entry_calls != before, step.reaches_family);
        }
    }
}

// A run refused while a stream is open leaves the stream's graphs where they were.
TEST_F(Entries, ARunRefusedDuringAStreamLeavesItsScratch) {
    // stream_begin keeps its scratch, so a stream is open here and its graphs exist.
    open_stream();
    ASSERT_NE(session_->compute_ctx, nullptr);
    EXPECT_EQ(transcribe_run(session_, samples_.data(), int(samples_.size()), nullptr),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_NE(session_->compute_ctx, nullptr);
    // The feed succeeding shows the stream itself was also left open by the refused run.
    EXPECT_EQ(arch().stream_feed(session_, samples_.data(), int(samples_.size()), nullptr), TRANSCRIBE_STATUS_OK);
}

} // namespace
