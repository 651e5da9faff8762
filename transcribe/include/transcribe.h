/* The transcribe speech recognition library: its whole C interface.
 *
 * Records passed in by the caller begin with their own byte size (`struct_size`). Fill a
 * record with its `_init` function, change the fields you need, and pass a pointer; the
 * library copies what you give it, so an older, shorter record gets defaults for the
 * fields it lacks. Every fallible call returns a transcribe_status; no C++ exception ever
 * leaves this interface.
 *
 * NULL: a NULL parameter record (`params` of the load, session, voice-activity session and run
 * calls) stands for the defaults its _init function sets; the _init and _free functions do
 * nothing with NULL; for every other pointer each call below says what NULL does. */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TRANSCRIBE_API __attribute__((visibility("default")))
#else
#define TRANSCRIBE_API
#endif

/* ---- status ---------------------------------------------------------------------- */

typedef enum transcribe_status {
    TRANSCRIBE_STATUS_OK = 0,
    TRANSCRIBE_STATUS_INVALID_ARGUMENT = 1,
    TRANSCRIBE_STATUS_NOT_IMPLEMENTED = 2,
    TRANSCRIBE_STATUS_FILE_NOT_FOUND = 3,
    TRANSCRIBE_STATUS_GGUF_LOAD_ERROR = 4,
    TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE = 5,
    TRANSCRIBE_STATUS_UNSUPPORTED_VARIANT = 6,
    TRANSCRIBE_STATUS_OUT_OF_MEMORY = 7,
    TRANSCRIBE_STATUS_BACKEND_ERROR = 8,
    TRANSCRIBE_STATUS_SAMPLE_RATE_MISMATCH = 9,
    TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE = 10,
    TRANSCRIBE_STATUS_UNSUPPORTED_TASK = 11,
    TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY = 12,
    TRANSCRIBE_STATUS_ABORTED = 13,
    TRANSCRIBE_STATUS_BAD_STRUCT_SIZE = 14,
    TRANSCRIBE_STATUS_PNC_UNSUPPORTED = 15, /* reserved; never returned */
    TRANSCRIBE_STATUS_ITN_UNSUPPORTED = 16, /* reserved; never returned */
    TRANSCRIBE_STATUS_AUDIO_TOO_LONG = 17,
    TRANSCRIBE_STATUS_OUTPUT_TRUNCATED = 18,
    TRANSCRIBE_STATUS_OUTPUT_REPETITION = 19,
    TRANSCRIBE_STATUS_ROLE_NOT_SERVED = 20,
    TRANSCRIBE_STATUS_AUDIO_TOO_SHORT = 21
} transcribe_status;

/* The fixed English text of a status; "unknown status" above 21. Never NULL. */
TRANSCRIBE_API const char* transcribe_status_string(unsigned int status);

/* ---- logging ----------------------------------------------------------------------- */

typedef enum transcribe_log_level {
    TRANSCRIBE_LOG_LEVEL_NONE = 0, /* only tensor-library lines whose own level is "none" */
    TRANSCRIBE_LOG_LEVEL_INFO = 1,
    TRANSCRIBE_LOG_LEVEL_WARN = 2,
    TRANSCRIBE_LOG_LEVEL_ERROR = 3,
    TRANSCRIBE_LOG_LEVEL_DEBUG = 4,
    TRANSCRIBE_LOG_LEVEL_CONT = 5 /* continuation of the previous line */
} transcribe_log_level;

typedef void (*transcribe_log_callback)(transcribe_log_level level, const char* text, void* user_data);

/* Routes every log line of the library, and from then on of the tensor library under it,
 * to `callback` (NULL silences both). Without any call lines go to standard error. Set it
 * once, before any other call; the callback may run on worker threads. */
TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void* user_data);

/* ---- handles ------------------------------------------------------------------------ */

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;
typedef struct transcribe_vad_session transcribe_vad_session;
typedef struct ggml_backend_device transcribe_device; /* a tensor-library device */

/* ---- records ------------------------------------------------------------------------ */

typedef enum transcribe_backend_request {
    TRANSCRIBE_BACKEND_AUTO = 0,
    TRANSCRIBE_BACKEND_CPU = 1,
    TRANSCRIBE_BACKEND_METAL = 2,
    TRANSCRIBE_BACKEND_VULKAN = 3,
    TRANSCRIBE_BACKEND_CPU_ACCEL = 4,
    TRANSCRIBE_BACKEND_CUDA = 5,
    TRANSCRIBE_BACKEND_ROCM = 6
} transcribe_backend_request;

#define TRANSCRIBE_MODEL_LOAD_PARAMS_MIN_SIZE 24
typedef struct transcribe_model_load_params {
    uint64_t struct_size;       /* 32 */
    int32_t backend;            /* a transcribe_backend_request */
    transcribe_device* device;  /* explicit device for the back-end plan, or NULL */
    bool no_mmap;               /* copy weights instead of mapping the file */
} transcribe_model_load_params;

typedef enum transcribe_kv_type {
    TRANSCRIBE_KV_AUTO = 0,
    TRANSCRIBE_KV_F32 = 1,
    TRANSCRIBE_KV_F16 = 2
} transcribe_kv_type;

#define TRANSCRIBE_SESSION_PARAMS_MIN_SIZE 16
typedef struct transcribe_session_params {
    uint64_t struct_size; /* 24 */
    int32_t n_threads;    /* >= 0; 0 = library default; never more than the CPUs the process may use */
    int32_t kv_type;      /* a transcribe_kv_type */
    int32_t n_ctx;        /* >= 0; 0 = family default; read only when struct_size >= 20 */
} transcribe_session_params;

typedef enum transcribe_task {
    TRANSCRIBE_TASK_TRANSCRIBE = 0,
    TRANSCRIBE_TASK_TRANSLATE = 1,
    TRANSCRIBE_TASK_INSTRUCT = 2
} transcribe_task;

typedef enum transcribe_timestamps {
    TRANSCRIBE_TIMESTAMPS_NONE = 0,
    TRANSCRIBE_TIMESTAMPS_AUTO = 1,
    TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
    TRANSCRIBE_TIMESTAMPS_WORD = 3,
    TRANSCRIBE_TIMESTAMPS_TOKEN = 4
} transcribe_timestamps;

/* pnc, itn and diarize: 0 model default, 1 off, 2 on. */
#define TRANSCRIBE_RUN_PARAMS_MIN_SIZE 68
typedef struct transcribe_run_params {
    uint64_t struct_size;        /* 104 */
    int32_t task;                /* a transcribe_task */
    int32_t timestamps;          /* a transcribe_timestamps; default AUTO */
    int32_t pnc;
    int32_t itn;
    int32_t diarize;
    const char* language;        /* source language code; NULL or "" = detect or default */
    const char* target_language; /* translation target (task TRANSLATE) */
    bool keep_special_tokens;
    const void* ext;             /* family extension record (slot TRANSCRIBE_EXT_SLOT_RUN), or NULL */
    int32_t speculative_tokens;  /* family option; < 0 = the family's default */
    const char* const* vocabulary; /* NULL only when n_vocabulary is 0; no entry may be NULL */
    int32_t n_vocabulary;
    const char* prompt;          /* context prompt, or the instruction for task INSTRUCT; NULL or "" = none */
    const char* prefix;          /* transcript prefix the output must start with; NULL or "" = none */
} transcribe_run_params;

#define TRANSCRIBE_CAPABILITIES_MIN_SIZE 31
typedef struct transcribe_capabilities {
    uint64_t struct_size; /* 56 */
    int32_t sample_rate;
    int32_t n_languages;
    const char* const* languages; /* NULL when empty; owned by the model */
    int32_t timestamps;           /* finest granularity: 0 none, 2 segment, 3 word, 4 token */
    bool lang_detect;
    bool translate;
    bool streaming;
    bool realtime;
    int64_t max_audio_ms;         /* 0 = no stated limit */
    int32_t n_translate_targets;
    const char* const* translate_targets; /* NULL when empty; owned by the model */
} transcribe_capabilities;

/* Each sets the defaults and the record's own struct_size; NULL is ignored. */
TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* params);
TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* params);
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* params);
TRANSCRIBE_API void transcribe_capabilities_init(transcribe_capabilities* caps);

/* ---- extension records -------------------------------------------------------------- */

/* Every extension record begins with this header: its size (at least 16) and a kind made
 * of four ASCII characters in memory order. */
typedef struct transcribe_ext_header {
    uint64_t struct_size;
    uint32_t kind;
} transcribe_ext_header;

#define TRANSCRIBE_EXT_KIND(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))

typedef enum transcribe_ext_slot {
    TRANSCRIBE_EXT_SLOT_RUN = 0,
    TRANSCRIBE_EXT_SLOT_STREAM = 1,
    TRANSCRIBE_EXT_SLOT_DIARIZE = 2
} transcribe_ext_slot;

/* 0 for a NULL extension; 14 when struct_size < 16; 1 when the kind differs; 14 when
 * struct_size < min_size; else 0. */
TRANSCRIBE_API transcribe_status transcribe_ext_check(const void* ext, uint32_t kind, uint64_t min_size);

/* ---- models ------------------------------------------------------------------------- */

/* Feature bit numbers for transcribe_model_supports. */
#define TRANSCRIBE_FEATURE_INITIAL_PROMPT 0
#define TRANSCRIBE_FEATURE_LONG_FORM 2
#define TRANSCRIBE_FEATURE_PNC 4
#define TRANSCRIBE_FEATURE_ITN 5
#define TRANSCRIBE_FEATURE_DIARIZATION 6
#define TRANSCRIBE_FEATURE_VOCABULARY 7
#define TRANSCRIBE_FEATURE_CONTEXT_PROMPT 8
#define TRANSCRIBE_FEATURE_INSTRUCT 9
#define TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX 10

/* Role bits of a model. */
#define TRANSCRIBE_ROLE_ASR 1u
#define TRANSCRIBE_ROLE_DIARIZE 2u
#define TRANSCRIBE_ROLE_LANGID 4u
#define TRANSCRIBE_ROLE_VAD 8u

/* Loads a GGUF model (or a legacy .bin file). On 0 `*out` is a model the caller frees with
 * transcribe_model_free; otherwise `*out` is NULL. `params` may be NULL for the defaults (back-end
 * AUTO, no explicit device, weights mapped); a NULL `path` or `out` is INVALID_ARGUMENT. */
TRANSCRIBE_API transcribe_status transcribe_model_load_file(const char* path,
                                                            const transcribe_model_load_params* params,
                                                            transcribe_model** out);
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model); /* NULL: nothing happens */
/* false for a NULL model. */
TRANSCRIBE_API bool transcribe_model_accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot,
                                                      uint32_t kind);
/* Whether the model has feature bit `feature` (a TRANSCRIBE_FEATURE_* number); false for NULL. */
TRANSCRIBE_API bool transcribe_model_supports(const transcribe_model* model, unsigned int feature);
/* Copies at most caps->struct_size bytes of the model's capabilities into `caps`. Neither may be
 * NULL (INVALID_ARGUMENT). */
TRANSCRIBE_API transcribe_status transcribe_model_get_capabilities(const transcribe_model* model,
                                                                   transcribe_capabilities* caps);

/* ---- recognition sessions ----------------------------------------------------------- */

/* A model may serve several sessions, each used by one thread at a time, on different threads
 * at once. A model must outlive every session made from it (and every voice-activity session):
 * free the sessions first, then the model. */

/* On 0 `*out` is a session the caller frees with transcribe_session_free; otherwise `*out` is
 * NULL. `params` may be NULL for the defaults (the library's thread count, kv_type AUTO, the
 * family's context length); a NULL `model` or `out` is INVALID_ARGUMENT. */
TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model,
                                                         const transcribe_session_params* params,
                                                         transcribe_session** out);
TRANSCRIBE_API void transcribe_session_free(transcribe_session* session); /* NULL: nothing happens */
/* Transcribes mono float samples at the model's sample rate (16000 Hz). `params` may be NULL for
 * the defaults of transcribe_run_params_init (transcribe, timestamps AUTO, the language detected
 * or the model's default); a NULL `session` or `samples`, or a `count` below 1, is
 * INVALID_ARGUMENT. */
TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* session, const float* samples, int count,
                                                const transcribe_run_params* params);
/* The transcript of the last run, or "" when there is none (or `session` is NULL). Valid until
 * the next run or until the session is freed. Never NULL. */
TRANSCRIBE_API const char* transcribe_full_text(const transcribe_session* session);

/* ---- voice activity ------------------------------------------------------------------- */

#define TRANSCRIBE_VAD_SESSION_PARAMS_MIN_SIZE 12
typedef struct transcribe_vad_session_params {
    uint64_t struct_size; /* 16 */
    int32_t n_threads;    /* >= 0; 0 = the family's default; never more than the CPUs the process may use */
} transcribe_vad_session_params;

#define TRANSCRIBE_VAD_RESULT_MIN_SIZE 28
typedef struct transcribe_vad_result {
    uint64_t struct_size; /* 32 */
    int32_t n_probs;      /* probabilities produced by the last feed */
    int64_t first_frame;  /* stream index of the first frame the last feed scored */
    int32_t n_entries;
} transcribe_vad_result;

TRANSCRIBE_API void transcribe_vad_session_params_init(transcribe_vad_session_params* params);
TRANSCRIBE_API void transcribe_vad_result_init(transcribe_vad_result* result);
/* `params` may be NULL for the family's default thread count; a NULL `model` or `out` is
 * INVALID_ARGUMENT. On failure `*out` is NULL. */
TRANSCRIBE_API transcribe_status transcribe_vad_session_init(transcribe_model* model,
                                                             const transcribe_vad_session_params* params,
                                                             transcribe_vad_session** out);
TRANSCRIBE_API void transcribe_vad_session_free(transcribe_vad_session* session); /* NULL: nothing happens */
/* Feeds samples of any length; every whole frame completed by this feed is scored. `samples`
 * may be NULL only with `count` 0; a NULL `session` is INVALID_ARGUMENT. */
TRANSCRIBE_API transcribe_status transcribe_vad_stream_feed(transcribe_vad_session* session, const float* samples,
                                                            int count);
TRANSCRIBE_API void transcribe_vad_stream_reset(transcribe_vad_session* session); /* NULL: nothing happens */
/* Neither may be NULL (INVALID_ARGUMENT). */
TRANSCRIBE_API transcribe_status transcribe_vad_get_result(const transcribe_vad_session* session,
                                                           transcribe_vad_result* out);
/* The last feed's probabilities (n_probs of them), or NULL when it produced none (or `session`
 * is NULL). */
TRANSCRIBE_API const float* transcribe_vad_probs(const transcribe_vad_session* session);

/* ---- whisper run extension (kind "WHRN", slot TRANSCRIBE_EXT_SLOT_RUN) ----------------- */

#define TRANSCRIBE_EXT_KIND_WHISPER_RUN TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N')

typedef enum transcribe_whisper_prompt_condition {
    TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT = 0,
    TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS = 1
} transcribe_whisper_prompt_condition;

typedef struct transcribe_whisper_run_ext {
    uint64_t struct_size; /* 80 */
    uint32_t kind;        /* TRANSCRIBE_EXT_KIND_WHISPER_RUN */
    uint32_t reserved;
    const char* initial_prompt;
    const int32_t* prompt_tokens;
    uint64_t n_prompt_tokens;
    int32_t prompt_condition;
    bool condition_on_prev_tokens;
    int32_t max_prompt_tokens;
    float temperature;
    float temperature_increment;
    float compression_ratio_threshold;
    float logprob_threshold;
    float no_speech_threshold;
    uint32_t seed;
    float max_initial_timestamp;
} transcribe_whisper_run_ext;

typedef struct transcribe_whisper_chunk_trace {
    uint64_t struct_size; /* 48 */
    int64_t start_ms;
    int64_t end_ms;
    float temperature;
    float compression_ratio;
    float avg_logprob;
    float no_speech_prob;
    bool silence;
    int32_t fallback_index;
} transcribe_whisper_chunk_trace;

/* Provided by the whisper family; NULL is ignored. */
TRANSCRIBE_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext);
TRANSCRIBE_API void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
