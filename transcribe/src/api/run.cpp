// transcribe_run: checks the caller's parameters against the model, then hands the run to
// the family.
#include <cstddef>

#include "arch/arch.h"
#include "api/c_records.h"
#include "api/entries.h"
#include "api/model.h"
#include "api/run_validation.h"

namespace transcribe {
namespace {

transcribe_status run_inner(transcribe_session* session, const float* samples, int count,
                            const transcribe_run_params* params, bool& started) {
    if (session == nullptr || samples == nullptr || count <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    if (params != nullptr) {
        if (params->struct_size < TRANSCRIBE_RUN_PARAMS_MIN_SIZE) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
        copy_record_prefix(p, params, params->struct_size);
        p.keep_special_tokens = normalised_bool(&p, offsetof(transcribe_run_params, keep_special_tokens));
    }
    // An empty language is no language: the family detects one where it can, else uses its default.
    if (p.language != nullptr && p.language[0] == '\0') p.language = nullptr;
    if (session->streaming == 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_model* model = session->model;
    if (p.ext != nullptr && model != nullptr && model->arch != nullptr) {
        const transcribe_ext_header header = ext_header_of(p.ext);
        if (header.struct_size < 16) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
        if (!transcribe_model_accepts_ext_kind(model, TRANSCRIBE_EXT_SLOT_RUN, header.kind))
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (model != nullptr) {
        transcribe_status st = validate_common(*model, p);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        warn_unsupported_controls(*model, p);
        if (p.task == TRANSCRIBE_TASK_TRANSLATE && !model->caps.translate) return TRANSCRIBE_STATUS_UNSUPPORTED_TASK;
        st = prepare_prompting(*model, p);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        if (model->arch != nullptr && model->arch->run_validate != nullptr) {
            st = model->arch->run_validate(session, &p);
            if (st != TRANSCRIBE_STATUS_OK) return st;
        }
    }
    started = true;
    session->clear_result();
    session->aborted = false;
    session->truncated = false;
    session->repetition_stopped = false;
    session->streaming = 0;
    session->t_frontend_us = 0;
    session->t_encoder_us = 0;
    session->t_decoder_us = 0;
    if (model == nullptr || model->arch == nullptr || model->arch->run == nullptr)
        return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    return model->arch->run(session, samples, count, &p);
}

} // namespace
} // namespace transcribe

extern "C" transcribe_status transcribe_run(transcribe_session* session, const float* samples, int count,
                                            const transcribe_run_params* params) {
    using namespace transcribe;
    const bool has_samples = samples != nullptr && count > 0;
    // A run releases its scratch once it has started, also when the family threw; one refused
    // before it started leaves the session as it was (an open stream's graphs included).
    bool started = false;
    return enter(
        session, "transcribe_run", [&] { return !has_samples || all_finite(samples, count); },
        [&] {
            // Only a call with audio to run drops an earlier batch's results.
            if (has_samples) session->result_sets.clear();
            return run_inner(session, samples, count, params, started);
        },
        [&](bool) { return started; });
}
