// A computation whose work buffer cannot grow costs a status, never the session. For each seed
// model in the table, on one thread: a one-second run sizes the back-end's work buffer; a 20-second
// run whose first array allocation above anything the one-second run asked for is refused answers
// "out of memory"; a one-second run on the same session then gives what a lone one-second run on a
// fresh session gives; and freeing the session is clean. Each case runs in a child process of its
// own, so a crash or an abort fails its row rather than the program. The voice-activity model
// fails differently (see k_cases).
//   work_buffer_oom_check SEED_DIR [SEED]
// Built with AddressSanitizer where it can be (the library itself need not be instrumented: its
// interceptors still catch a second free of the same block).
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/model.h"
#include "api/vad.h"
#include "arch/arch.h"
#include "child_run.h"
#include "transcribe.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVIK_CHECK_LEAKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVIK_CHECK_LEAKS 1
#endif
#endif
#ifdef ORVIK_CHECK_LEAKS
#include <sanitizer/lsan_interface.h>
#endif

// ggml's CPU back-end grows its work buffer with new[], and the library's own containers allocate
// through plain new: refusing arrays only lands the failure on the work buffer. ggml's other
// buffers come from malloc, and their failures are answered without an exception.
namespace {

enum class Refused {
    larger_array, // the first array larger than any the one-second run asked for
    first_any,    // the first allocation of any kind
};

std::atomic<bool> g_armed{false};
std::atomic<size_t> g_refuse_above{0};
std::atomic<bool> g_refuse_plain{false};
std::atomic<int> g_refused{0};
std::atomic<bool> g_recording{false};
std::atomic<size_t> g_largest{0};

void* checked_new(size_t n, bool array) {
    // Refused once: the first request refused disarms.
    if ((array || g_refuse_plain.load()) && n > g_refuse_above.load() && g_armed.exchange(false)) {
        g_refused.fetch_add(1);
        throw std::bad_alloc();
    }
    if (g_recording.load() && array) {
        size_t seen = g_largest.load();
        while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
        }
    }
    void* p = std::malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(size_t n) { return checked_new(n, false); }
void* operator new[](size_t n) { return checked_new(n, true); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return checked_new(n, false);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return checked_new(n, true);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// What a role's run leaves behind, compared between the lone run and the run after the failure.
struct Outcome {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::string text;
    std::vector<float> values;
    bool operator==(const Outcome& o) const { return status == o.status && text == o.text && values == o.values; }
};

// A run that gave its transcript, perhaps cut short (a tiny model of random weights repeats itself).
bool finished(transcribe_status st) {
    return st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
           st == TRANSCRIBE_STATUS_OUTPUT_REPETITION;
}

std::vector<float> signal(double seconds) {
    std::vector<float> a(size_t(seconds * 16000.0));
    uint32_t x = 12345;
    for (size_t i = 0; i < a.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        a[i] = 0.3f * std::sin(float(i % 16000) * 0.07f) + 0.05f * (float(x >> 8) / 16777216.0f - 0.5f);
    }
    return a;
}

// One session of whichever role the model serves; run() gives its outcome on `audio`.
class RoleSession {
public:
    virtual ~RoleSession() = default;
    virtual Outcome run(const std::vector<float>& audio) = 0;
};

class Recognition : public RoleSession {
public:
    explicit Recognition(transcribe_model* model) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 1;
        if (transcribe_session_init(model, &sp, &s_) != TRANSCRIBE_STATUS_OK) s_ = nullptr;
    }
    ~Recognition() override { transcribe_session_free(s_); }
    Outcome run(const std::vector<float>& audio) override {
        Outcome o;
        if (s_ == nullptr) return {TRANSCRIBE_STATUS_BACKEND_ERROR, {}, {}};
        o.status = transcribe_run(s_, audio.data(), int(audio.size()), nullptr);
        if (finished(o.status)) o.text = transcribe_full_text(s_);
        return o;
    }

private:
    transcribe_session* s_ = nullptr;
};

class VoiceActivity : public RoleSession {
public:
    explicit VoiceActivity(transcribe_model* model) {
        transcribe_vad_session_params vp;
        transcribe_vad_session_params_init(&vp);
        vp.n_threads = 1;
        if (transcribe_vad_session_init(model, &vp, &s_) != TRANSCRIBE_STATUS_OK) s_ = nullptr;
    }
    ~VoiceActivity() override { transcribe_vad_session_free(s_); }
    Outcome run(const std::vector<float>& audio) override {
        Outcome o;
        if (s_ == nullptr) return {TRANSCRIBE_STATUS_BACKEND_ERROR, {}, {}};
        transcribe_vad_stream_reset(s_);
        o.status = transcribe_vad_stream_feed(s_, audio.data(), int(audio.size()));
        transcribe_vad_result r;
        transcribe_vad_result_init(&r);
        if (o.status == TRANSCRIBE_STATUS_OK && transcribe_vad_get_result(s_, &r) == TRANSCRIBE_STATUS_OK &&
            r.n_probs > 0)
            o.values.assign(transcribe_vad_probs(s_), transcribe_vad_probs(s_) + r.n_probs);
        return o;
    }

private:
    transcribe_vad_session* s_ = nullptr;
};

// Language identification has no C entry point yet: reached through the family's operations.
class LanguageId : public RoleSession {
public:
    explicit LanguageId(transcribe_model* model) : ops_(*model->arch->langid_ops), s_(ops_.langid_new_session()) {
        s_->model = model;
        s_->n_threads = 1;
    }
    Outcome run(const std::vector<float>& audio) override {
        Outcome o;
        o.status = ops_.langid_run(s_.get(), audio.data(), int(audio.size()), o.values);
        return o;
    }

private:
    const transcribe::LangidOps& ops_;
    std::unique_ptr<transcribe_langid_session> s_;
};

std::unique_ptr<RoleSession> open_session(transcribe_model* model) {
    if (model->roles & TRANSCRIBE_ROLE_ASR) return std::make_unique<Recognition>(model);
    if (model->roles & TRANSCRIBE_ROLE_VAD) return std::make_unique<VoiceActivity>(model);
    if (model->roles & TRANSCRIBE_ROLE_LANGID) return std::make_unique<LanguageId>(model);
    return nullptr;
}

// The case's exit codes, each naming the step that went wrong.
enum Failure {
    k_passed = 0,
    k_no_model = 10,
    k_lone_run_failed,
    k_first_run_differs,
    k_nothing_to_refuse,
    k_long_run_not_refused,
    k_long_run_not_out_of_memory,
    k_run_after_differs,
    k_leaks,
};

int run_case(const std::string& path, double long_seconds, Refused refused) {
    g_refuse_plain = refused == Refused::first_any;
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(path.c_str(), &lp, &model) != TRANSCRIBE_STATUS_OK) return k_no_model;
    const std::vector<float> second = signal(1.0);
    Outcome lone;
    {
        std::unique_ptr<RoleSession> fresh = open_session(model);
        if (!fresh) {
            transcribe_model_free(model);
            return k_no_model;
        }
        lone = fresh->run(second);
    }
    if (!finished(lone.status)) {
        transcribe_model_free(model);
        return k_lone_run_failed;
    }
    int failure = k_passed;
    {
        std::unique_ptr<RoleSession> s = open_session(model);
        g_recording = true;
        const Outcome first = s->run(second);
        g_recording = false;
        const std::vector<float> long_audio = signal(long_seconds);
        if (!(first == lone)) failure = k_first_run_differs;
        else if (refused == Refused::larger_array && g_largest.load() == 0) failure = k_nothing_to_refuse;
        if (failure == k_passed) {
            g_refuse_above = refused == Refused::larger_array ? g_largest.load() : 0;
            g_armed = true;
            const transcribe_status st = s->run(long_audio).status;
            g_armed = false;
            if (g_refused.load() != 1) failure = k_long_run_not_refused;
            else if (st != TRANSCRIBE_STATUS_OUT_OF_MEMORY) failure = k_long_run_not_out_of_memory;
            else if (!(s->run(second) == lone)) failure = k_run_after_differs;
        }
    }
    transcribe_model_free(model);
#ifdef ORVIK_CHECK_LEAKS
    if (failure == k_passed && __lsan_do_recoverable_leak_check() != 0) failure = k_leaks;
#endif
    return failure;
}

const char* describe_failure(int code) {
    switch (code) {
    case k_no_model: return "the model did not load or serves no role here";
    case k_lone_run_failed: return "the lone one-second run failed";
    case k_first_run_differs: return "the session's first one-second run differs from the lone run";
    case k_nothing_to_refuse: return "the one-second run made no array allocation";
    case k_long_run_not_refused: return "the long run asked for no larger allocation";
    case k_long_run_not_out_of_memory: return "the long run did not answer out of memory";
    case k_run_after_differs: return "the one-second run after the failure differs from the lone run";
    case k_leaks: return "leaks";
    default: return "";
    }
}

struct Case {
    const char* seed;
    double long_seconds;
    Refused refused;
};

// The recognisers the failure was found on and the language identifier. The voice-activity graph
// needs no work buffer (no operation of it asks for scratch, at any thread count), so nothing in
// its computation can throw on the CPU: its feed fails on its first allocation instead, for the
// same answer and recovery.
const Case k_cases[] = {
    {"granite_speech.gguf", 20.0, Refused::larger_array},
    {"granite_speech5_ctc.gguf", 20.0, Refused::larger_array},
    {"ecapa_tdnn.gguf", 20.0, Refused::larger_array},
    {"silero.gguf", 20.0, Refused::first_any},
};

} // namespace

int main(int argc, char** argv) {
    if (argc == 3) {
        // One case in this process, the library's log on standard error: for reading a failure by hand.
        for (const Case& c : k_cases)
            if (std::string(argv[2]) == c.seed) {
                const int code = run_case(std::string(argv[1]) + "/" + c.seed, c.long_seconds, c.refused);
                std::printf("%s: exit %d %s (largest array of the one-second run: %zu bytes)\n", c.seed, code,
                            describe_failure(code), g_largest.load());
                return code;
            }
        return 2;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEED_DIR [SEED]\n", argv[0]);
        return 2;
    }
    transcribe_log_set(nullptr, nullptr);
    transcribe::testkit::ChildLimits limits;
    limits.address_space_bytes = ~size_t(0); // the sanitizer's shadow memory takes terabytes
    limits.wall_seconds = 300.0;
    int failed = 0;
    for (const Case& c : k_cases) {
        const std::string path = std::string(argv[1]) + "/" + c.seed;
        const transcribe::testkit::ChildResult r =
            transcribe::testkit::run_forked([&] { return run_case(path, c.long_seconds, c.refused); }, limits);
        const bool ok = r.end == transcribe::testkit::ChildResult::Exited && r.code == k_passed;
        if (!ok) ++failed;
        const std::string why =
            r.end == transcribe::testkit::ChildResult::Exited ? describe_failure(r.code) : std::string();
        std::printf("%-28s %s  %s%s%s\n", c.seed, ok ? "ok    " : "FAILED", r.describe().c_str(),
                    why.empty() ? "" : ": ", why.c_str());
    }
    std::printf("%d of %zu cases failed\n", failed, std::size(k_cases));
    return failed == 0 ? 0 : 1;
}
