/*
 * Implements the scripted families declared in the header. Each table slot takes its answer, or an
 * exception, from the shared script(). It counts what the core handed it in record(). reset_fakes
 * restores both and installs six of the tables, plus two legacy loaders, into the dispatch seam,
 * so a test must call it before loading a file. A file load goes through load_as to fake_load,
 * which builds a FakeModel. Sessions, runs and voice-activity calls then go through each table's
 * slots, and every destructor counts itself so tests can check who freed what.
 */
#include "fake_families.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "weights/gguf_kv.h"
#include "api/entries.h"
#include "api/langid_labels.h"
#include "api/loader.h"

namespace transcribe::test {
namespace {

// Turns the script's throw code into an exception: 1 throws std::bad_alloc, 2 throws
// std::runtime_error, 3 throws a bare int and any other value throws nothing. This lets the core's
// handling of each kind be exercised.
void maybe_throw(int kind) {
    if (kind == 1) throw std::bad_alloc();
    if (kind == 2) throw std::runtime_error("scripted failure");
    if (kind == 3) throw 42;
}

// Fields shared by fake_load, the legacy loaders and make_model; features, timestamps and
// translate are copied from the script at this moment, so a test must script them before the model
// is built.
void fill_model(FakeModel& m, const Arch* arch, uint32_t roles) {
    m.arch = arch;
    m.roles = roles;
    m.features = script().features;
    m.caps.struct_size = sizeof m.caps;
    m.caps.sample_rate = 16000;
    m.caps.timestamps = script().timestamps;
    m.caps.translate = script().translate;
}

// The call is counted and its arguments kept before any scripted throw or failure, so a test sees
// the load even when it fails. Failure order is: throw, then a bare status with *out untouched,
// then a failing status without a model unless load_makes_model_on_failure is set.
transcribe_status fake_load(const Arch* arch, Loader& loader, const transcribe_model_load_params* params,
                            transcribe_model** out) {
    FakeRecord& r = record();
    ++r.loads;
    // A null params leaves the previous load's params in the record.
    if (params) r.load_params = *params;
    r.loaded_variant = loader.variant;
    maybe_throw(script().load_throws);
    if (script().load_returns_no_model) return script().load_status;
    if (script().load_status != TRANSCRIBE_STATUS_OK && !script().load_makes_model_on_failure)
        return script().load_status;
    uint32_t roles = script().roles;
    // A "fake.roles" key in the file replaces the scripted roles; without the key the scripted
    // value stays.
    read_uint32_kv(loader.ctx, "fake.roles", roles);
    // Touch every reader so that hostile files reach them all.
    std::vector<int32_t> ints;
    std::vector<std::string> list;
    float f = 0;
    int32_t id = 0;
    std::string text;
    read_int32_array_kv(loader.ctx, "fake.ints", ints);
    read_string_array_kv(loader.ctx, "fake.list", list);
    read_float32_kv(loader.ctx, "fake.f", f);
    read_token_id_kv(loader.ctx, "fake.id", id);
    read_string_kv(loader.ctx, "fake.text", text);
    auto* m = new FakeModel;
    *out = m;
    fill_model(*m, arch, roles);
    // An empty loader variant becomes "default".
    m->variant = loader.variant.empty() ? "default" : loader.variant;
    m->string_kvs["family.own"] = "replaced by the file's keys";
    // With load_makes_model_on_failure, the failing status returns here, after the model exists
    // but before capability and language keys are read.
    if (script().load_status != TRANSCRIBE_STATUS_OK) return script().load_status;
    // Capability keys may override the scripted caps; languages are read only when the
    // capabilities succeed.
    transcribe_status st = read_capability_kv(loader.ctx, m->caps);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    return read_languages_kv(loader.ctx, *m);
}

// The template argument is the address of the table whose load slot this is, so fake_load learns
// which Arch built the model without an extra parameter.
template <const Arch* A>
transcribe_status load_as(Loader& l, const transcribe_model_load_params* p, transcribe_model** out) {
    return fake_load(A, l, p, out);
}

// Keeps the caller's pointer, not a copy, so the record's init_params is only meaningful while
// that struct lives.
transcribe_status fake_init(transcribe_model* model, const transcribe_session_params* params,
                            transcribe_session** out) {
    record().init_params = params;
    maybe_throw(script().init_throws);
    if (script().init_status != TRANSCRIBE_STATUS_OK && !script().init_makes_session_on_failure)
        return script().init_status;
    auto* s = new FakeSession;
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // n_ctx is read only when struct_size shows the caller's struct reaches it (at least 20
    // bytes); a shorter struct gets 0.
    s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    *out = s;
    // With init_makes_session_on_failure this returns a failing status after *out already holds a
    // session the caller must free.
    return script().init_status;
}

// Params and vocabulary strings are copied into the record before any throw, so they outlive the
// call; run_vocabulary is cleared first and holds only the latest run's words.
transcribe_status fake_run(transcribe_session* session, const float*, int count, const transcribe_run_params* p) {
    FakeRecord& r = record();
    ++r.runs;
    r.run_params = *p;
    r.run_count = count;
    r.run_vocabulary.clear();
    for (int i = 0; i < p->n_vocabulary; ++i) r.run_vocabulary.emplace_back(p->vocabulary[i]);
    // A family keeps scratch memory during its run; the core must release it afterwards.
    session->compute_ctx = ggml_init({1024, nullptr, true});
    // The throw comes after the scratch context is set, so a test can check that the core releases
    // it on the exception path too.
    maybe_throw(script().run_throws);
    session->text = script().run_text;
    // has_result is set even when run_status is a failure.
    session->has_result = true;
    return script().run_status;
}

transcribe_status fake_validate(const transcribe_session*, const transcribe_run_params*) {
    ++record().validates;
    return script().validate_status;
}

// Only the run slot accepts extension kinds, and only those listed in accepted_run_kinds; an empty
// list refuses every kind.
bool fake_accepts(const transcribe_model*, transcribe_ext_slot slot, uint32_t kind) {
    if (slot != TRANSCRIBE_EXT_SLOT_RUN) return false;
    for (uint32_t k : script().accepted_run_kinds)
        if (k == kind) return true;
    return false;
}

int vad_frame(const transcribe_model*) { return script().frame_samples; }
transcribe_vad_session* vad_new() { return new FakeVadSession; }
void vad_reset(transcribe_vad_session*) {
    ++record().vad_resets;
    if (script().reset_throws) throw std::runtime_error("reset failed");
}
// samples[0] is read unconditionally, so at least one sample must be passed. Probabilities
// alternate 0.25 on even frames and 0.75 on odd ones, e.g. n_frames 3 gives 0.25, 0.75, 0.25. They
// are written after any throw but before the status, so a failing status still leaves them filled.
transcribe_status vad_score(transcribe_vad_session*, const float* samples, int64_t n_frames, float* probs) {
    FakeRecord& r = record();
    r.scored_frames.push_back(n_frames);
    r.first_scored_samples.push_back(samples[0]);
    maybe_throw(script().score_throws);
    for (int64_t i = 0; i < n_frames; ++i) probs[i] = 0.25f + 0.5f * float(i % 2);
    return script().score_status;
}

const VadOps k_vad_ops{vad_frame, vad_new, vad_reset, vad_score};

// One empty label set, built on first use, shared by every model.
const LangidLabels& no_labels(const transcribe_model*) {
    static const LangidLabels labels;
    return labels;
}
// Role tables with null function slots: fake_langid and fake_diar advertise a role with no
// computing entry behind it.
const LangidOps k_langid_ops{no_labels, nullptr, nullptr};
const DiarizeOps k_diarize_ops{nullptr, nullptr, nullptr, nullptr};

// The slots of "fake_entries".
transcribe_status entry_slot(SessionCore* s) {
    ++record().entry_calls;
    // A call counts as outside when there is no session, when entered(*s) is false, or when
    // SessionPool::current() is not this session's pool.
    if (s == nullptr || !entered(*s) || SessionPool::current() != &s->pool) ++record().entry_outside;
    // Scratch is created only if none exists, so a nested call from run into run_batch keeps the
    // outer call's context.
    if (s != nullptr && s->compute_ctx == nullptr) s->compute_ctx = ggml_init({1024, nullptr, true});
    maybe_throw(script().entry_throws);
    return script().entry_status;
}

transcribe_status entries_run(transcribe_session* s, const float* samples, int count, const transcribe_run_params* p) {
    // With run_nests_batch, the run re-enters through the model's table as a batch of one, so a
    // test can check that the nested slot still sees the same entry.
    if (!script().run_nests_batch) return entry_slot(s);
    const float* const batch[] = {samples};
    const int counts[] = {count};
    return s->model->arch->run_batch(s, batch, counts, 1, p);
}
transcribe_status entries_batch(transcribe_session* s, const float* const*, const int*, int,
                                const transcribe_run_params*) {
    return entry_slot(s);
}
transcribe_status entries_begin(transcribe_session* s, const transcribe_run_params*, const transcribe_stream_params*) {
    return entry_slot(s);
}
transcribe_status entries_feed(transcribe_session* s, const float*, int, transcribe_stream_update*) {
    return entry_slot(s);
}
transcribe_status entries_finalize(transcribe_session* s, transcribe_stream_update*) { return entry_slot(s); }
void entries_reset(transcribe_session* s) { (void)entry_slot(s); }
// Writes no probabilities: a call the entry should have refused (a frame count whose samples
// overflow) shows as a call, not as a write past the caller's buffer.
transcribe_status entries_vad_score(transcribe_vad_session* s, const float*, int64_t, float*) {
    return entry_slot(s);
}
void entries_vad_reset(transcribe_vad_session* s) { (void)entry_slot(s); }
// These roles keep no state of their own, so the base session types are allocated directly.
transcribe_langid_session* entries_langid_new() { return new transcribe_langid_session; }
transcribe_status entries_langid(transcribe_langid_session* s, const float*, int, std::vector<float>& scores) {
    // The single score of 1.0 is written before entry_slot, so it is in place even when the script
    // throws or fails.
    scores.assign(1, 1.0f);
    return entry_slot(s);
}
int entries_max_speakers(const transcribe_model*) { return 4; }
transcribe_diarize_session* entries_diarize_new() { return new transcribe_diarize_session; }
transcribe_status entries_diarize_validate(const transcribe_diarize_params*) { return TRANSCRIBE_STATUS_OK; }
transcribe_status entries_diarize(transcribe_diarize_session* s, const float*, int, const transcribe_diarize_params*,
                                  DiarizeProbs&) {
    return entry_slot(s);
}
const VadOps k_entries_vad{vad_frame, vad_new, entries_vad_reset, entries_vad_score};
const LangidOps k_entries_langid{no_labels, entries_langid_new, entries_langid};
const DiarizeOps k_entries_diarize{entries_max_speakers, entries_diarize_new, entries_diarize_validate,
                                   entries_diarize};

// Counts the call and builds a model on the fake_asr table with no roles, without reading the path
// or the params.
transcribe_status legacy_whisper(const char*, const transcribe_model_load_params*, transcribe_model** out) {
    ++record().legacy_whisper;
    auto* m = new FakeModel;
    fill_model(*m, &fake_asr_arch, 0);
    *out = m;
    return TRANSCRIBE_STATUS_OK;
}

// Like legacy_whisper, but on the fake_vad table with the VAD role.
transcribe_status legacy_silero(const char*, const transcribe_model_load_params*, transcribe_model** out) {
    ++record().legacy_silero;
    auto* m = new FakeModel;
    fill_model(*m, &fake_vad_arch, TRANSCRIBE_ROLE_VAD);
    *out = m;
    return TRANSCRIBE_STATUS_OK;
}

// fake_entries_arch is absent from the list handed to the override.
const Arch* const k_tables[] = {&fake_asr_arch,  &fake_vad_arch,    &fake_bare_arch,
                                &fake_noload_arch, &fake_langid_arch, &fake_diar_arch};
// The element count comes from the array itself, six here, so adding a table needs no other
// change.
const DispatchOverride k_override{k_tables, sizeof k_tables / sizeof k_tables[0], legacy_whisper, legacy_silero};

} // namespace

const Arch fake_asr_arch{"fake_asr", load_as<&fake_asr_arch>, fake_init, fake_run, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, fake_accepts, fake_validate, nullptr, nullptr, nullptr};
const Arch fake_vad_arch{"fake_vad", load_as<&fake_vad_arch>, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &k_vad_ops};
const Arch fake_bare_arch{"fake_bare", load_as<&fake_bare_arch>, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const Arch fake_noload_arch{"fake_noload", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const Arch fake_langid_arch{"fake_langid", load_as<&fake_langid_arch>, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &k_langid_ops, nullptr};
const Arch fake_entries_arch{"fake_entries", load_as<&fake_entries_arch>, fake_init, entries_run, entries_batch,
                             nullptr, entries_begin, entries_feed, entries_finalize, entries_reset, nullptr, nullptr,
                             &k_entries_diarize, &k_entries_langid, &k_entries_vad};
const Arch fake_diar_arch{"fake_diar", load_as<&fake_diar_arch>, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, &k_diarize_ops, nullptr, nullptr};

// Function-local statics: created on first use and shared by every test in the process until
// reset_fakes replaces them.
FakeScript& script() {
    static FakeScript s;
    return s;
}

FakeRecord& record() {
    static FakeRecord r;
    return r;
}

// Assigning fresh defaults drops every earlier record, vectors included, before the override is
// installed again.
void reset_fakes() {
    script() = FakeScript{};
    record() = FakeRecord{};
    seam::set_dispatch_override(&k_override);
}

FakeModel::~FakeModel() { ++record().models_destroyed; }
FakeSession::~FakeSession() { ++record().sessions_destroyed; }
void FakeSession::on_scratch_released() { ++record().scratch_released; }
// VAD sessions add to the same counter as transcription sessions, so sessions_destroyed counts
// both kinds.
FakeVadSession::~FakeVadSession() { ++record().sessions_destroyed; }

// Builds a model without a file or loader: no key is read and the variant is always "default".
FakeModel* make_model(const Arch* arch, uint32_t roles) {
    auto* m = new FakeModel;
    fill_model(*m, arch, roles);
    m->variant = "default";
    return m;
}

} // namespace transcribe::test
