// A single-utterance run: log-mel features, 30-second windows, each encoded once and decoded
// with temperature fallback, committed into segments and the result text.
#include <cstring>
#include <random>

#include "arch/whisper/decode_rules.h"
#include "arch/whisper/run_context.h"
#include "debug/debug_dump.h"
#include "api/env.h"
#include "debug/log.h"

namespace transcribe::whisper {
namespace {

// Input of at most n_samples samples is zero-padded to exactly n_samples and must then give
// exactly nb_max_frames mel columns; longer input is passed as is. The abort flag is polled
// through the callback, and a stop becomes TRANSCRIBE_STATUS_ABORTED. run_windows reads the stored
// s.mel_frames as consecutive frames of enc_num_mel_bins floats each.
transcribe_status compute_mel(WhisperSession& s, const WhisperModel& m, const float* samples, int n) {
    const int64_t t0 = ggml_time_us();
    const int32_t n_samples = m.hparams.n_samples();
    std::vector<float> padded;
    const bool short_form = n <= n_samples;
    if (short_form) {
        padded.assign(size_t(n_samples), 0.0f);
        std::memcpy(padded.data(), samples, size_t(n) * sizeof(float));
    }
    const float* src = short_form ? padded.data() : samples;
    const size_t count = short_form ? padded.size() : size_t(n);
    std::vector<float> mel;
    int rows = 0, cols = 0;
    const int st = m.mel->compute(src, count, mel, rows, cols, s.n_threads, 0, [&s] { return s.abort_requested(); });
    if (st == MelFrontend::k_stopped) return TRANSCRIBE_STATUS_ABORTED;
    if (st != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: MelFrontend::compute failed (%d)", st);
        return transcribe_status(st);
    }
    const int n_mels = m.hparams.enc_num_mel_bins;
    if (rows != n_mels) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: mel n_mels %d != expected %d", rows, n_mels);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (short_form && cols != m.hparams.nb_max_frames()) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: short-form mel has %d frames, expected %d", cols,
                m.hparams.nb_max_frames());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (cols < 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    mel_to_frames(mel, rows, cols, s.mel_frames);
    s.t_frontend_us = ggml_time_us() - t0;
    return TRANSCRIBE_STATUS_OK;
}

// A seed of 0 asks std::random_device for a fresh one, so only a non-zero seed fixes the
// generator's starting state.
uint32_t seed_of(const transcribe_whisper_run_ext& ext) {
    if (ext.seed != 0) return ext.seed;
    std::random_device rd;
    return rd();
}

// Decoder input of a window; every id must be one the decoder can embed.
transcribe_status decoder_input(const RunContext& rc, bool first_window, std::vector<int32_t>& input,
                                int& no_speech_row) {
    // The ids go in this order: window prompt part, decoder start token, language and task tokens
    // for multilingual models, the no-timestamps token when timestamps are off, and the prefix on
    // the first window only. no_speech_row is the index of the start token, so a 5-id prompt part
    // gives 5. The input must be shorter than n_text_ctx, which leaves room for at least one
    // generated id.
    const WhisperHParams& hp = rc.m.hparams;
    input = window_prompt_part(rc.prompts, first_window, rc.cls.timestamp_begin, rc.cls.n_vocab);
    no_speech_row = int(input.size());
    input.push_back(hp.decoder_start_token_id);
    if (rc.m.multilingual()) {
        input.push_back(rc.lang_token);
        input.push_back(rc.task_token);
    }
    if (!rc.want_ts) input.push_back(hp.no_timestamps_token_id);
    if (first_window) input.insert(input.end(), rc.prompts.prefix.begin(), rc.prompts.prefix.end());
    if (int64_t(input.size()) >= rc.n_text_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
                int(input.size()), static_cast<long long>(rc.n_text_ctx));
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    return check_decoder_ids(input.data(), input.size(), rc.cls.n_vocab);
}

// Token lists gathered over all windows. text_tokens holds only committed text-class ids for the
// result text. raw_tokens starts as the prefix and gets every committed id, timestamps included.
struct RunLists {
    std::vector<int32_t> text_tokens;
    std::vector<int32_t> raw_tokens;
    bool decoder_started = false;
    int64_t decoder_start_us = 0;
};

// Also runs after an abort, so a partial transcript is kept. Without timestamps the whole text
// becomes one segment; with them, the segments were added window by window. last_generated skips
// the prefix ids that whisper_run placed at the front of raw_tokens.
void finish(RunContext& rc, RunLists& lists) {
    WhisperSession& s = rc.s;
    s.t_decoder_us = lists.decoder_started ? ggml_time_us() - lists.decoder_start_us : 0;
    const std::string text = decode_trimmed(rc.m.tok, lists.text_tokens);
    if (!rc.want_ts) {
        transcribe_session::SegmentEntry e;
        e.text = text;
        s.segments.push_back(e);
    }
    s.raw_text = whisper_decode_raw(rc.m.tok, lists.raw_tokens, rc.cls.timestamp_begin);
    s.last_generated.assign(lists.raw_tokens.begin() + long(rc.prompts.prefix.size()), lists.raw_tokens.end());
    s.text = text;
    s.result_timestamps = rc.want_ts ? TRANSCRIBE_TIMESTAMPS_SEGMENT : 0;
    s.has_result = true;
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) log_perf(s);
}

// Runs the temperature schedule in order, each attempt replacing the kept one, and stops at the
// first attempt judged silence or good; if none is, the last attempt is kept. An abort is reported
// through aborted with an OK status, so run_windows can return ABORTED and whisper_run still
// reaches finish.
transcribe_status decode_window(RunContext& rc, RunLists& lists, int64_t seek, int window_frames, int n_audio_ctx,
                                bool first_window, int32_t& advance, bool& aborted) {
    WhisperSession& s = rc.s;
    std::vector<int32_t> input;
    int no_speech_row = 0;
    transcribe_status st = decoder_input(rc, first_window, input, no_speech_row);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = prepare_window_cache(rc, n_audio_ctx);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    float no_speech = 0.0f;
    Attempt kept;
    size_t kept_index = 0;
    for (size_t i = 0; i < rc.temperatures.size(); ++i) {
        Attempt a;
        const bool dump = rc.dumps && first_window && i == 0;
        st = run_attempt(rc, input, no_speech_row, n_audio_ctx, rc.temperatures[i], i == 0, dump, no_speech, a);
        if (st == TRANSCRIBE_STATUS_ABORTED) {
            aborted = true;
            return TRANSCRIBE_STATUS_OK;
        }
        if (st != TRANSCRIBE_STATUS_OK) return st;
        kept = std::move(a);
        kept_index = i;
        if (kept.verdict.silence || kept.verdict.good) break;
    }
    const bool silence = kept.verdict.silence;
    if (silence) kept.generated.clear();
    transcribe_whisper_chunk_trace trace;
    transcribe_whisper_chunk_trace_init(&trace);
    // Each frame counts as 10 ms here, so a window at seek 3000 with 3000 frames covers 30000 to
    // 60000 ms.
    trace.start_ms = seek * 10;
    trace.end_ms = (seek + window_frames) * 10;
    trace.temperature = kept.temperature;
    trace.compression_ratio = kept.compression_ratio;
    trace.avg_logprob = kept.verdict.avg_logprob;
    trace.no_speech_prob = no_speech;
    trace.silence = silence;
    trace.fallback_index = int32_t(kept_index);
    s.chunk_traces.push_back(trace);
    // Conditioning for the next window stays on only when the kept attempt's temperature was below
    // 0.5 and the extension asks for it.
    rc.prompts.conditioning = kept.temperature < 0.5f && rc.ext.condition_on_prev_tokens;
    WhisperSegmentResult seg = whisper_retrieve_segment(kept.generated, rc.m.tok, seek * 10, window_frames, rc.want_ts,
                                                        rc.cls.timestamp_begin, rc.cls.n_vocab);
    for (auto& e : seg.segments) s.segments.push_back(std::move(e));
    // A silent window adds nothing to previous_text, and its generated ids were cleared above, so
    // none of it reaches the token lists.
    if (!silence)
        for (auto& l : seg.token_lists) rc.prompts.previous_text.push_back(std::move(l));
    // The tail after the window's last complete segment is decoded again by the next window, so
    // only what the segments hold reaches the text.
    const auto committed_end = kept.generated.begin() + long(seg.committed);
    for (auto t = kept.generated.begin(); t != committed_end; ++t)
        if (rc.cls.is_text(*t)) lists.text_tokens.push_back(*t);
    lists.raw_tokens.insert(lists.raw_tokens.end(), kept.generated.begin(), committed_end);
    // The next window starts at the end of the last complete segment; when there is no segment
    // advance, or on silence, seek skips the whole window. Both choices are at least 1, so seek
    // always moves forward and the loop ends.
    advance = (seg.advance > 0 && !silence) ? seg.advance : window_frames;
    return TRANSCRIBE_STATUS_OK;
}

// Slides over the mel frames. Each window copies up to nb_max frames into a zeroed buffer, so a
// short last window is padded with zeros, and is then encoded and decoded. Language detection runs
// once, on the first window's encoder output copied to the host, and only for a multilingual model
// with no language given and a non-empty language token table.
transcribe_status run_windows(RunContext& rc, const transcribe_run_params* params, RunLists& lists) {
    WhisperSession& s = rc.s;
    const WhisperModel& m = rc.m;
    const int n_mels = m.hparams.enc_num_mel_bins;
    const int nb_max = m.hparams.nb_max_frames();
    // Whole frames only: the count of mel floats divided by n_mels.
    const int64_t n_frames = int64_t(s.mel_frames.size()) / n_mels;
    std::vector<float> window(size_t(nb_max) * size_t(n_mels));
    int64_t seek = 0;
    bool first = true;
    const bool detect = m.multilingual() && (params == nullptr || params->language == nullptr ||
                                             params->language[0] == '\0') && !m.lang_token_ids.empty();
    while (seek < n_frames) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        s.n_chunks += 1;
        const int64_t take = std::min<int64_t>(nb_max, n_frames - seek);
        std::fill(window.begin(), window.end(), 0.0f);
        std::memcpy(window.data(), s.mel_frames.data() + size_t(seek) * size_t(n_mels),
                    size_t(take) * size_t(n_mels) * sizeof(float));
        const int64_t t_enc = ggml_time_us();
        int n_audio_ctx = 0;
        transcribe_status st = run_whisper_encoder_on_window(s, m, window.data(), n_mels, nb_max, first, n_audio_ctx);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        if (first) {
            s.t_encoder_us = ggml_time_us() - t_enc;
            lists.decoder_started = true;
            lists.decoder_start_us = ggml_time_us();
            if (detect) {
                s.enc_out_host.resize(size_t(ggml_nelements(s.enc_out.tensor)));
                ggml_backend_tensor_get(s.enc_out.tensor, s.enc_out_host.data(), 0, ggml_nbytes(s.enc_out.tensor));
                std::string code;
                st = detect_language(s, m, s.enc_out_host, n_audio_ctx, rc.lang_token, code);
                if (st != TRANSCRIBE_STATUS_OK) return st;
                s.detected_language = code;
            }
        }
        // Checked every window, because the language may have been neither given nor detected,
        // leaving no token.
        if (m.multilingual() && rc.lang_token < 0) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: could not resolve a decoder language token");
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        int32_t advance = 0;
        bool aborted = false;
        st = decode_window(rc, lists, seek, int(take), n_audio_ctx, first, advance, aborted);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        if (aborted) return TRANSCRIBE_STATUS_ABORTED;
        seek += advance;
        first = false;
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// The mel features are computed before the timestamp and language checks, and the previous result
// is cleared only after those pass. want_ts needs non-null params: SEGMENT turns timestamps on,
// and AUTO turns them on only when there is no prefix; WORD is refused. finish runs on success and
// on abort alike.
transcribe_status whisper_run(transcribe_session* session, const float* samples, int n,
                              const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || n < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = dynamic_cast<WhisperSession*>(session);
    const auto* m = s ? dynamic_cast<const WhisperModel*>(s->model) : nullptr;
    if (m == nullptr || m->plan.primary == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    RunContext rc{*s, *m};
    rc.dumps = debug::init();
    s->perf_timers = {};
    s->n_chunks = 0;
    if (!m->mel) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    transcribe_status st = compute_mel(*s, *m, samples, n);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int timestamps = params ? params->timestamps : TRANSCRIBE_TIMESTAMPS_NONE;
    if (timestamps == TRANSCRIBE_TIMESTAMPS_WORD) return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY;
    const bool has_prefix = params && params->prefix && params->prefix[0] != '\0';
    rc.want_ts = params != nullptr && (timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT ||
                                       (timestamps == TRANSCRIBE_TIMESTAMPS_AUTO && !has_prefix));
    st = resolve_task_and_language(rc, params, true);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    s->clear_result();
    s->chunk_traces.clear();
    if (params != nullptr) {
        st = transcribe_ext_check(params->ext, TRANSCRIBE_EXT_KIND_WHISPER_RUN, sizeof(transcribe_whisper_run_ext));
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    rc.ext = read_run_ext(params);
    st = check_ext_numbers(rc.ext);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    rc.gen.seed(seed_of(rc.ext));
    rc.eot = m->eot();
    rc.cls = run_token_classes(*m);
    rc.n_text_ctx = m->hparams.dec_max_target_positions;
    rc.max_initial = max_initial_timestamp_index(rc.ext.max_initial_timestamp);
    rc.temperatures = temperature_schedule(rc.ext.temperature, rc.ext.temperature_increment);
    st = setup_prompts(*m, params, rc.ext, rc.prompts);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    RunLists lists;
    lists.text_tokens.reserve(256);
    lists.raw_tokens.reserve(256);
    // raw_tokens begins with the prefix so the raw text includes it; finish drops that many ids
    // again for last_generated.
    lists.raw_tokens = rc.prompts.prefix;
    st = run_windows(rc, params, lists);
    if (st == TRANSCRIBE_STATUS_ABORTED || st == TRANSCRIBE_STATUS_OK) finish(rc, lists);
    return st;
}

} // namespace transcribe::whisper

namespace transcribe::whisper {

// For a multilingual model the task token is chosen first, and a missing one fails. A
// non-multilingual model refuses translate and accepts only "en" or no language. A language is
// looked up in lang_codes, and its token is taken from lang_token_ids at the same index. That list
// is empty when language detection was off at load, so the language is then refused. With no
// language, rc.lang_token is left for detection to set.
transcribe_status resolve_task_and_language(RunContext& rc, const transcribe_run_params* p, bool log) {
    const WhisperModel& m = rc.m;
    const WhisperHParams& hp = m.hparams;
    const bool translate = p != nullptr && p->task == TRANSCRIBE_TASK_TRANSLATE;
    if (m.multilingual()) {
        rc.task_token = translate ? hp.translate_token_id : hp.transcribe_token_id;
        if (rc.task_token < 0) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    } else if (translate) {
        if (log) log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const char* lang = p ? p->language : nullptr;
    if (lang == nullptr || *lang == '\0') return TRANSCRIBE_STATUS_OK;
    if (!m.multilingual()) {
        if (std::strcmp(lang, "en") == 0) return TRANSCRIBE_STATUS_OK;
        if (log) log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')", lang);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    for (size_t i = 0; i < m.lang_codes.size(); ++i) {
        if (m.lang_codes[i] != lang) continue;
        if (i < m.lang_token_ids.size() && m.lang_token_ids[i] >= 0) {
            rc.lang_token = m.lang_token_ids[i];
            return TRANSCRIBE_STATUS_OK;
        }
        break;
    }
    if (log) log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
            lang);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
}

// Every id must lie in 0..n_vocab-1; the first id out of range is logged and fails the run.
transcribe_status check_decoder_ids(const int32_t* ids, size_t n, int32_t n_vocab) {
    for (size_t i = 0; i < n; ++i)
        if (ids[i] < 0 || ids[i] >= n_vocab) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: decoder input token %d lies outside the vocabulary (%d)",
                    ids[i], n_vocab);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    return TRANSCRIBE_STATUS_OK;
}

// A session that is not a WhisperSession, including null, gets a shared static empty list, so
// callers always receive a valid reference.
const std::vector<transcribe_whisper_chunk_trace>& chunk_traces(const transcribe_session* session) {
    static const std::vector<transcribe_whisper_chunk_trace> none;
    const auto* s = dynamic_cast<const WhisperSession*>(session);
    return s ? s->chunk_traces : none;
}

} // namespace transcribe::whisper
