// The entries of a family's table that transcribe_run does not pass through compute on the
// session's threads and answer what one thread answers: every recogniser's batched run, the streams
// (parakeet's cache-aware and buffered modes, voxtral_realtime, moonshine_streaming), and the other
// roles' calls (language identification, diarization, voice-activity scores), each called straight
// through its table as a family's own caller would. A session of four threads must compute some
// graph on more than one (the graph observer is told each graph's thread count) and give the
// statuses, texts, tokens with their times and confidences, and numbers a session of one thread
// gives. On a machine of one CPU the four-thread session computes on one too: the cases still run
// and compare, the count is not checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/model.h"
#include "api/vad.h"
#include "arch/arch.h"
#include "result_bits.h"
#include "idle_cpus.h"
#include "role_run.h"
#include "runtime/cpu_load.h"
#include "runtime/cpus/allowed_cpus.h"
#include "runtime/threads.h"
#include "scratch_dir.h"
#include "tiny_model.h"
#include "transcribe.h"

namespace {

namespace tk = transcribe::testkit;

// The most threads any graph of a call computed on, and how many graphs there were.
struct Seen {
    std::mutex mutex;
    int max_threads = 0;
    int graphs = 0;
};

void note_graph(ggml_cgraph*, bool, int n_threads, void* user) {
    Seen& seen = *static_cast<Seen*>(user);
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.max_threads = std::max(seen.max_threads, n_threads);
    ++seen.graphs;
}

struct Observed {
    explicit Observed(Seen& seen) { transcribe::seam::observe_graphs(&note_graph, &seen); }
    ~Observed() { transcribe::seam::observe_graphs(nullptr, nullptr); }
};

using transcribe::testkit::IdleCpus;

// What a call answered, written out whole, and the threads it computed on.
struct Outcome {
    std::string answer;
    std::vector<int> statuses; // every call's, in order
    int max_threads = 0;
    int graphs = 0;
};

std::string bits_of(const std::vector<float>& numbers) {
    std::string s;
    for (float v : numbers) s += std::to_string(std::bit_cast<uint32_t>(v)) + ' ';
    return s;
}

using tk::first_difference;

// A call's status, kept and written out.
std::string status(std::vector<int>& st, int status) {
    st.push_back(status);
    return std::to_string(status);
}

enum class Entry { Batch, Stream, Langid, Diarize, VadScore };

const char* entry_name(Entry e) {
    switch (e) {
    case Entry::Batch: return "run_batch";
    case Entry::Stream: return "stream";
    case Entry::Langid: return "langid_run";
    case Entry::Diarize: return "diarize_run";
    case Entry::VadScore: return "vad_score";
    }
    return "?";
}

// Two utterances of different lengths through the family's batched run.
std::string batch(transcribe_model* model, int n_threads, std::vector<int>& st) {
    tk::RoleSession session(model, n_threads);
    transcribe_session* s = session.recognition();
    if (s == nullptr) return "no session " + status(st, session.status());
    const std::vector<float> a = tk::signal_of(1.0), b = tk::signal_of(0.5);
    const float* samples[] = {a.data(), b.data()};
    const int counts[] = {int(a.size()), int(b.size())};
    std::string out = status(st, model->arch->run_batch(s, samples, counts, 2, nullptr)) + '\n';
    for (const auto& r : s->result_sets) out += status(st, r.status) + ' ' + r.text + " | " + tk::result_bits(r);
    return out;
}

// A stream of 1.5 s fed in pieces of 0.25 s, then finalized: every call's status and update, and
// the result left in the session, every token with its times and confidence. `halfway` is called
// on the session after the feeds of the first half.
std::string stream(transcribe_model* model, int n_threads, std::vector<int>& st,
                   const std::function<void(transcribe_session*)>& halfway = nullptr) {
    tk::RoleSession session(model, n_threads);
    transcribe_session* s = session.recognition();
    if (s == nullptr) return "no session " + status(st, session.status());
    const transcribe::Arch& ops = *model->arch;
    const transcribe_stream_params params{sizeof(transcribe_stream_params), nullptr};
    std::string out = "begin " + status(st, ops.stream_begin(s, nullptr, &params)) + '\n';
    const std::vector<float> audio = tk::signal_of(1.5);
    const int piece = 4000;
    auto describe = [](const transcribe_stream_update& u) {
        return ' ' + std::to_string(u.changed) + ' ' + std::to_string(u.revision) + ' ' + std::to_string(u.received_ms) +
               ' ' + std::to_string(u.committed_ms) + '\n';
    };
    for (size_t at = 0; at < audio.size(); at += piece) {
        if (halfway && at == audio.size() / piece / 2 * piece) halfway(s);
        transcribe_stream_update u{sizeof u, 0, 0, 0, 0, 0};
        const int n = int(std::min(audio.size() - at, size_t(piece)));
        out += "feed " + status(st, ops.stream_feed(s, audio.data() + at, n, &u)) + describe(u);
    }
    transcribe_stream_update u{sizeof u, 0, 0, 0, 0, 0};
    out += "finalize " + status(st, ops.stream_finalize(s, &u)) + describe(u);
    return out + s->text + " | " + tk::result_bits(*s);
}

// The other roles' table entries, on a session made as a family's caller makes one.
template <typename SessionType> std::unique_ptr<SessionType> role_session(SessionType* made, transcribe_model* model,
                                                                         int n_threads) {
    std::unique_ptr<SessionType> s(made);
    s->model = model;
    s->n_threads = n_threads;
    return s;
}

std::string langid(transcribe_model* model, int n_threads, std::vector<int>& st) {
    const auto s = role_session(model->arch->langid_ops->langid_new_session(), model, n_threads);
    const std::vector<float> audio = tk::signal_of(2.0);
    std::vector<float> scores;
    const transcribe_status ran = model->arch->langid_ops->langid_run(s.get(), audio.data(), int(audio.size()), scores);
    return status(st, ran) + ' ' + bits_of(scores);
}

std::string diarize(transcribe_model* model, int n_threads, std::vector<int>& st) {
    const auto s = role_session(model->arch->diarize_ops->diarize_new_session(), model, n_threads);
    const std::vector<float> audio = tk::signal_of(2.0);
    const transcribe_diarize_params params{sizeof(transcribe_diarize_params), nullptr};
    transcribe::DiarizeProbs probs;
    const transcribe_status ran =
        model->arch->diarize_ops->diarize_run(s.get(), audio.data(), int(audio.size()), &params, probs);
    return status(st, ran) + ' ' + std::to_string(probs.n_frames) + ' ' + std::to_string(probs.n_speakers) + ' ' +
           bits_of(probs.probs);
}

std::string vad_score(transcribe_model* model, int n_threads, std::vector<int>& st) {
    transcribe_vad_session_params vp;
    transcribe_vad_session_params_init(&vp);
    vp.n_threads = n_threads;
    transcribe_vad_session* s = nullptr;
    const transcribe_status made = transcribe_vad_session_init(model, &vp, &s);
    if (made != TRANSCRIBE_STATUS_OK) return "no session " + status(st, made);
    const transcribe::VadOps& ops = *model->arch->vad_ops;
    const int frame = ops.vad_frame_samples(model);
    const std::vector<float> audio = tk::signal_of(1.0);
    const int64_t n_frames = int64_t(audio.size()) / frame;
    // Two calls, the second going on from the state the first left, then a reset and one more.
    std::vector<float> probs(size_t(n_frames) * 2 + size_t(n_frames / 2));
    const int64_t half = n_frames / 2;
    std::string out = status(st, ops.vad_score(s, audio.data(), half, probs.data())) + ' ';
    out += status(st, ops.vad_score(s, audio.data() + half * frame, n_frames - half, probs.data() + half)) + ' ';
    out += status(st, ops.vad_reset(s)) + ' ';
    out += status(st, ops.vad_score(s, audio.data(), n_frames, probs.data() + n_frames)) + ' ';
    transcribe_vad_session_free(s);
    return out + bits_of(probs);
}

Outcome call(Entry entry, transcribe_model* model, int n_threads) {
    Seen seen;
    Outcome o;
    {
        const Observed observed(seen);
        switch (entry) {
        case Entry::Batch: o.answer = batch(model, n_threads, o.statuses); break;
        case Entry::Stream: o.answer = stream(model, n_threads, o.statuses); break;
        case Entry::Langid: o.answer = langid(model, n_threads, o.statuses); break;
        case Entry::Diarize: o.answer = diarize(model, n_threads, o.statuses); break;
        case Entry::VadScore: o.answer = vad_score(model, n_threads, o.statuses); break;
        }
    }
    o.max_threads = seen.max_threads;
    o.graphs = seen.graphs;
    return o;
}

// One entry of one model: a seed of fuzz/corpus/load_run, or a tiny model written for the case.
struct Case {
    std::string name;
    std::string path;
    Entry entry;
};

std::string seed_path(const std::string& seed) { return std::string(ENTRY_THREADS_SEED_DIR) + "/" + seed + ".gguf"; }

// Parakeet's seed has no streaming mode: a cache-aware model and a buffered one (chunks with
// right context), written by its tool in one call.
std::vector<Case> parakeet_stream_cases() {
    const std::vector<std::vector<std::string>> variants = {
        {"--style", "chunked_limited", "--head", "rnnt", "--att", "14", "6", "--set",
         "stt.parakeet.encoder.conv_context_left=i32:8", "--set", "stt.parakeet.encoder.conv_context_right=i32:0"},
        {"--style", "chunked_limited_with_rc", "--head", "rnnt", "--att", "4", "2", "--set",
         "stt.parakeet.encoder.att_chunk_left_choices=i32s:[0,4]", "--set",
         "stt.parakeet.encoder.att_chunk_chunk_choices=i32s:[1,2]", "--set",
         "stt.parakeet.encoder.att_chunk_right_choices=i32s:[0,2]"},
    };
    const std::string dir = tk::scratch_dir();
    if (tk::write_tiny_model(PARAKEET_TOOL, dir, "entry_parakeet", {}, variants).empty()) return {};
    return {{"parakeet cache-aware", tk::tiny_variant_path(dir, "entry_parakeet", 0), Entry::Stream},
            {"parakeet buffered", tk::tiny_variant_path(dir, "entry_parakeet", 1), Entry::Stream}};
}

// Every seed's batched run and other roles' entry, the seeds' streams, and parakeet's two
// streaming modes.
std::vector<Case> cases() {
    std::vector<std::string> seeds;
    for (const auto& e : std::filesystem::directory_iterator(ENTRY_THREADS_SEED_DIR))
        if (e.path().extension() == ".gguf") seeds.push_back(e.path().stem().string());
    std::sort(seeds.begin(), seeds.end());
    std::vector<Case> out;
    for (const std::string& seed : seeds) {
        transcribe_model* model = tk::load_on_cpu(seed_path(seed));
        if (model == nullptr) {
            ADD_FAILURE() << seed << " does not load";
            continue;
        }
        const transcribe::Arch& a = *model->arch;
        const std::string path = seed_path(seed);
        if (a.run_batch && (model->roles & TRANSCRIBE_ROLE_ASR)) out.push_back({seed, path, Entry::Batch});
        // Parakeet's seed answers "not implemented" to a stream; its tiny models below stream.
        if (a.stream_begin && seed != "parakeet") out.push_back({seed, path, Entry::Stream});
        if (model->roles & TRANSCRIBE_ROLE_LANGID) out.push_back({seed, path, Entry::Langid});
        if (model->roles & TRANSCRIBE_ROLE_DIARIZE) out.push_back({seed, path, Entry::Diarize});
        if (model->roles & TRANSCRIBE_ROLE_VAD) out.push_back({seed, path, Entry::VadScore});
        transcribe_model_free(model);
    }
    for (Case& c : parakeet_stream_cases()) out.push_back(std::move(c));
    return out;
}

TEST(EntryThreads, EveryEntryComputesOnTheSessionsThreadsAndAnswersAsOneThread) {
    const IdleCpus idle;
    const bool several_cpus = transcribe::allowed_cpus() >= 2;
    if (!several_cpus)
        std::printf("one CPU: four threads compute on one, so only the answers are compared\n");
    const std::vector<Case> table = cases();
    int counts[5] = {};
    for (const Case& c : table) {
        SCOPED_TRACE(c.name + " " + entry_name(c.entry));
        ++counts[int(c.entry)];
        transcribe_model* model = tk::load_on_cpu(c.path);
        ASSERT_NE(model, nullptr);
        const Outcome four = call(c.entry, model, 4);
        const Outcome one = call(c.entry, model, 1);
        transcribe_model_free(model);
        EXPECT_GT(four.graphs, 0) << "nothing computed was seen";
        EXPECT_EQ(one.max_threads, 1);
        if (several_cpus) {
            EXPECT_GT(four.max_threads, 1) << "every graph of a four-thread session computed on one";
        }
        EXPECT_EQ(first_difference(four.answer, one.answer), "") << "four threads vs one";
        // Failures would compare equal too: every call must have gone well.
        EXPECT_FALSE(four.statuses.empty());
        std::string statuses;
        for (int s : four.statuses) statuses += std::to_string(s) + ' ';
        // A random model's decoder may stop for its length or its repetition: answers all the same.
        EXPECT_TRUE(std::all_of(four.statuses.begin(), four.statuses.end(), [](int s) {
            return s == TRANSCRIBE_STATUS_OK || s == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                   s == TRANSCRIBE_STATUS_OUTPUT_REPETITION;
        })) << "statuses " << statuses;
    }
    // Every recogniser with a batched run, four streams and the three other roles.
    EXPECT_EQ(counts[int(Entry::Batch)], 17);
    EXPECT_EQ(counts[int(Entry::Stream)], 4);
    EXPECT_EQ(counts[int(Entry::Langid)], 1);
    EXPECT_EQ(counts[int(Entry::Diarize)], 1);
    EXPECT_EQ(counts[int(Entry::VadScore)], 1);
}

// A session holds one stream or none: a run or a batch asked for halfway through a stream is
// refused and the stream goes on as if it had not been asked; once the stream has ended a run is
// accepted and a feed needs a new begin.
TEST(EntryThreads, RunsAndBatchesWaitForAnOpenStream) {
    const IdleCpus idle;
    int streams = 0;
    for (const Case& c : cases()) {
        if (c.entry != Entry::Stream) continue;
        SCOPED_TRACE(c.name);
        ++streams;
        transcribe_model* model = tk::load_on_cpu(c.path);
        ASSERT_NE(model, nullptr);
        const std::vector<float> other = tk::signal_of(0.75);
        std::vector<int> st_alone, st_asked;
        const std::string alone = stream(model, 2, st_alone);
        int asked = 0;
        const std::string interrupted = stream(model, 2, st_asked, [&](transcribe_session* s) {
            ++asked;
            EXPECT_EQ(transcribe_run(s, other.data(), int(other.size()), nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
            const float* samples[] = {other.data()};
            const int counts[] = {int(other.size())};
            EXPECT_EQ(model->arch->run_batch(s, samples, counts, 1, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        });
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(first_difference(interrupted, alone), "") << "the stream with a run asked for halfway vs alone";

        tk::RoleSession session(model, 2);
        transcribe_session* s = session.recognition();
        ASSERT_NE(s, nullptr);
        const transcribe_stream_params params{sizeof(transcribe_stream_params), nullptr};
        ASSERT_EQ(model->arch->stream_begin(s, nullptr, &params), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(model->arch->stream_feed(s, other.data(), int(other.size()), nullptr), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(model->arch->stream_finalize(s, nullptr), TRANSCRIBE_STATUS_OK);
        const transcribe_status ran = transcribe_run(s, other.data(), int(other.size()), nullptr);
        EXPECT_TRUE(ran == TRANSCRIBE_STATUS_OK || ran == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                    ran == TRANSCRIBE_STATUS_OUTPUT_REPETITION)
            << ran;
        EXPECT_EQ(model->arch->stream_feed(s, other.data(), int(other.size()), nullptr),
                  TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        transcribe_model_free(model);
    }
    EXPECT_EQ(streams, 4);
}

} // namespace
