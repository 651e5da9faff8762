#pragma once
// The slots of a family's table that compute. A slot holds the family's function and is called
// like one, but every call passes through the session's entry (api/entries.cpp), whoever makes it:
// the C interface, another part of the library, a benchmark or a test. The entry keeps what a
// session promises: its thread pool for the call (resting again as the call returns), input
// that is all finite, a status for every failure with no exception leaving, and the scratch
// released, so the session runs on as before; and a session holds one stream or none (a run or a
// batch waits for its end, a feed or a finalize needs its begin). A slot called inside another
// entry on the same session and thread (the C interface around it, a family's batch through its
// own table) is the family's function alone: the outer entry keeps the promises once.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "transcribe.h"

struct transcribe_stream_params;
struct transcribe_stream_update;
struct transcribe_diarize_params;
struct transcribe_vad_session;
struct transcribe_langid_session;
struct transcribe_diarize_session;

namespace transcribe {

struct DiarizeProbs;

// One slot: `Entry` says what the function looks like and how a call enters the session.
template <typename Entry> class Slot {
public:
    using Fn = typename Entry::Fn;
    constexpr Slot() = default;
    constexpr Slot(std::nullptr_t) {}
    constexpr Slot(Fn fn) : fn_(fn) {}

    template <typename... Args> auto operator()(Args&&... args) const {
        return Entry::call(fn_, std::forward<Args>(args)...);
    }
    constexpr explicit operator bool() const { return fn_ != nullptr; }
    constexpr bool operator==(std::nullptr_t) const { return fn_ == nullptr; }

private:
    Fn fn_ = nullptr;
};

// The entries, one per kind of slot.
struct RunEntry {
    using Fn = transcribe_status (*)(transcribe_session*, const float*, int, const transcribe_run_params*);
    static transcribe_status call(Fn fn, transcribe_session* session, const float* samples, int count,
                                  const transcribe_run_params* params);
};

struct BatchEntry {
    using Fn = transcribe_status (*)(transcribe_session*, const float* const*, const int*, int,
                                     const transcribe_run_params*);
    static transcribe_status call(Fn fn, transcribe_session* session, const float* const* samples, const int* counts,
                                  int n, const transcribe_run_params* params);
};

struct StreamBeginEntry {
    using Fn = transcribe_status (*)(transcribe_session*, const transcribe_run_params*,
                                     const transcribe_stream_params*);
    static transcribe_status call(Fn fn, transcribe_session* session, const transcribe_run_params* params,
                                  const transcribe_stream_params* stream);
};

struct StreamFeedEntry {
    using Fn = transcribe_status (*)(transcribe_session*, const float*, int, transcribe_stream_update*);
    static transcribe_status call(Fn fn, transcribe_session* session, const float* samples, int count,
                                  transcribe_stream_update* update);
};

struct StreamFinalizeEntry {
    using Fn = transcribe_status (*)(transcribe_session*, transcribe_stream_update*);
    static transcribe_status call(Fn fn, transcribe_session* session, transcribe_stream_update* update);
};

// Ends the stream whatever the family's reset does. The family's reset returns nothing; the slot
// answers 0, or the status of what it threw.
struct StreamResetEntry {
    using Fn = void (*)(transcribe_session*);
    static transcribe_status call(Fn fn, transcribe_session* session);
};

struct VadScoreEntry {
    using Fn = transcribe_status (*)(transcribe_vad_session*, const float*, int64_t, float*);
    static transcribe_status call(Fn fn, transcribe_vad_session* session, const float* samples, int64_t n_frames,
                                  float* probs);
};

// The family's reset returns nothing; the slot answers 0, or the status of what it threw.
struct VadResetEntry {
    using Fn = void (*)(transcribe_vad_session*);
    static transcribe_status call(Fn fn, transcribe_vad_session* session);
};

struct LangidRunEntry {
    using Fn = transcribe_status (*)(transcribe_langid_session*, const float*, int, std::vector<float>&);
    static transcribe_status call(Fn fn, transcribe_langid_session* session, const float* samples, int count,
                                  std::vector<float>& scores);
};

struct DiarizeRunEntry {
    using Fn = transcribe_status (*)(transcribe_diarize_session*, const float*, int, const transcribe_diarize_params*,
                                     DiarizeProbs&);
    static transcribe_status call(Fn fn, transcribe_diarize_session* session, const float* samples, int count,
                                  const transcribe_diarize_params* params, DiarizeProbs& out);
};

} // namespace transcribe
