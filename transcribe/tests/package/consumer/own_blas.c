/* A program outside the tree that computes its own products on a BLAS of its choosing (OpenBLAS's
 * threaded build) while it transcribes: `own_blas MODEL SAMPLES.f32 RUNS`. Four threads call
 * cblas_sgemm and cblas_sgemv on their own matrices, each product checked against a
 * double-precision one; beside them two threads transcribe the samples (16 kHz mono, raw native
 * floats) RUNS times each, on sessions of two threads, each transcript checked against the one a
 * session alone gave before any product started. It prints what its BLAS is and the counts, and
 * exits 1 on a wrong product or a differing transcript.
 *
 * Linking the library must leave the program's BLAS as the program chose it: a BLAS handed on by
 * the library would take the place of the program's (the same library name) and, if it is not
 * safe from several threads at once, spoil the program's products. */
#include <cblas.h>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <transcribe.h>

#define BLAS_THREADS 4
#define SESSIONS 2
#define SESSION_THREADS 2
/* Each product thread goes on until the sessions are done, and for at least this many rounds. */
#define MIN_ROUNDS 4
/* A float product of K terms is within a few K float epsilons of the sum of its terms' magnitudes;
 * a product computed on the wrong data, or half overwritten, is far outside. */
#define RELATIVE_BOUND 1e-4

/* One product thread's matrices: C = A B with A M x K and B K x N (row major), and y = A x with x
 * B's first column. `exact` and `scale` hold C in double precision and the sums of its terms'
 * magnitudes. */
typedef struct {
    int m, n, k;
    float *a, *b, *c, *y;
    double *exact, *scale;
    long products, wrong;
} blas_work;

typedef struct {
    transcribe_model* model;
    const float* samples;
    int count, runs;
    const char* alone;
    long same, different, failed;
} session_work;

static atomic_int sessions_running = SESSIONS;
static atomic_int blas_started = 0;

static float next_value(unsigned* state) {
    *state = *state * 1664525u + 1013904223u;
    return (float)(*state >> 8) / (float)(1u << 23) - 1.0f;
}

static int blas_work_init(blas_work* w, int index) {
    memset(w, 0, sizeof *w);
    w->m = 256 + 16 * index;
    w->n = 192;
    w->k = 320;
    const size_t mk = (size_t)w->m * w->k, kn = (size_t)w->k * w->n, mn = (size_t)w->m * w->n;
    w->a = malloc(mk * sizeof *w->a);
    w->b = malloc(kn * sizeof *w->b);
    w->c = malloc(mn * sizeof *w->c);
    w->y = malloc((size_t)w->m * sizeof *w->y);
    w->exact = malloc(mn * sizeof *w->exact);
    w->scale = malloc(mn * sizeof *w->scale);
    if (!w->a || !w->b || !w->c || !w->y || !w->exact || !w->scale) return 0;
    unsigned state = 12345u + (unsigned)index;
    for (size_t i = 0; i < mk; ++i) w->a[i] = next_value(&state);
    for (size_t i = 0; i < kn; ++i) w->b[i] = next_value(&state);
    for (int i = 0; i < w->m; ++i) {
        for (int j = 0; j < w->n; ++j) {
            double sum = 0, magnitude = 0;
            for (int p = 0; p < w->k; ++p) {
                const double term = (double)w->a[(size_t)i * w->k + p] * w->b[(size_t)p * w->n + j];
                sum += term;
                magnitude += fabs(term);
            }
            w->exact[(size_t)i * w->n + j] = sum;
            w->scale[(size_t)i * w->n + j] = magnitude;
        }
    }
    return 1;
}

static void blas_work_free(blas_work* w) {
    free(w->a);
    free(w->b);
    free(w->c);
    free(w->y);
    free(w->exact);
    free(w->scale);
}

/* Whether `got` (rows x columns, rows `stride` apart) is within the bound of C's first columns. */
static int close_to_exact(const blas_work* w, const float* got, int columns, int stride) {
    for (int i = 0; i < w->m; ++i) {
        for (int j = 0; j < columns; ++j) {
            const size_t at = (size_t)i * w->n + (size_t)j;
            const double error = fabs((double)got[(size_t)i * stride + j] - w->exact[at]);
            if (!(error <= RELATIVE_BOUND * w->scale[at])) return 0;
        }
    }
    return 1;
}

static void* products(void* arg) {
    blas_work* w = arg;
    atomic_fetch_add(&blas_started, 1);
    for (long round = 0; round < MIN_ROUNDS || atomic_load(&sessions_running) > 0; ++round) {
        memset(w->c, 0, (size_t)w->m * w->n * sizeof *w->c);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, w->m, w->n, w->k, 1.0f, w->a, w->k, w->b, w->n, 0.0f,
                    w->c, w->n);
        w->wrong += !close_to_exact(w, w->c, w->n, w->n);
        memset(w->y, 0, (size_t)w->m * sizeof *w->y);
        cblas_sgemv(CblasRowMajor, CblasNoTrans, w->m, w->k, 1.0f, w->a, w->k, w->b, w->n, 0.0f, w->y, 1);
        w->wrong += !close_to_exact(w, w->y, 1, 1);
        w->products += 2;
    }
    return NULL;
}

/* The text of one run on `session`, copied (caller frees), or NULL when the run failed. */
static char* transcript(transcribe_session* session, const float* samples, int count) {
    transcribe_run_params run;
    transcribe_run_params_init(&run);
    run.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    if (transcribe_run(session, samples, count, &run) != TRANSCRIBE_STATUS_OK) return NULL;
    return strdup(transcribe_full_text(session));
}

static transcribe_session* open_session(transcribe_model* model) {
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = SESSION_THREADS;
    transcribe_session* session = NULL;
    return transcribe_session_init(model, &params, &session) == TRANSCRIBE_STATUS_OK ? session : NULL;
}

static void* transcribe_runs(void* arg) {
    session_work* s = arg;
    transcribe_session* session = open_session(s->model);
    s->failed = session == NULL ? s->runs : 0;
    for (int r = 0; session && r < s->runs; ++r) {
        char* text = transcript(session, s->samples, s->count);
        if (text == NULL) ++s->failed;
        else if (strcmp(text, s->alone) == 0) ++s->same;
        else {
            ++s->different;
            fprintf(stderr, "own_blas: a transcript beside the products differs:\n  alone:  %s\n  beside: %s\n", s->alone,
                    text);
        }
        free(text);
    }
    transcribe_session_free(session);
    atomic_fetch_sub(&sessions_running, 1);
    return NULL;
}

static float* read_samples(const char* path, int* count) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    float* samples = NULL;
    long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    if (size >= (long)sizeof(float) && fseek(f, 0, SEEK_SET) == 0) {
        *count = (int)(size / (long)sizeof(float));
        samples = malloc((size_t)*count * sizeof *samples);
        if (samples && fread(samples, sizeof *samples, (size_t)*count, f) != (size_t)*count) {
            free(samples);
            samples = NULL;
        }
    }
    fclose(f);
    return samples;
}

/* Runs the products and the sessions side by side; the exit status. */
static int side_by_side(transcribe_model* model, const float* samples, int count, int runs, const char* alone) {
    blas_work blas[BLAS_THREADS];
    session_work sessions[SESSIONS];
    pthread_t blas_threads[BLAS_THREADS], session_threads[SESSIONS];
    for (int t = 0; t < BLAS_THREADS; ++t) {
        if (!blas_work_init(&blas[t], t)) {
            fprintf(stderr, "own_blas: out of memory\n");
            return 1;
        }
    }
    for (int t = 0; t < BLAS_THREADS; ++t) {
        if (pthread_create(&blas_threads[t], NULL, products, &blas[t]) != 0) {
            fprintf(stderr, "own_blas: cannot start a thread\n");
            exit(1);
        }
    }
    /* The sessions start once every product thread is computing. */
    while (atomic_load(&blas_started) < BLAS_THREADS) sched_yield();
    for (int t = 0; t < SESSIONS; ++t) {
        sessions[t] = (session_work){model, samples, count, runs, alone, 0, 0, 0};
        if (pthread_create(&session_threads[t], NULL, transcribe_runs, &sessions[t]) != 0) {
            fprintf(stderr, "own_blas: cannot start a thread\n");
            exit(1);
        }
    }
    long same = 0, different = 0, failed = 0, made = 0, wrong = 0;
    for (int t = 0; t < SESSIONS; ++t) {
        pthread_join(session_threads[t], NULL);
        same += sessions[t].same;
        different += sessions[t].different;
        failed += sessions[t].failed;
    }
    for (int t = 0; t < BLAS_THREADS; ++t) {
        pthread_join(blas_threads[t], NULL);
        made += blas[t].products;
        wrong += blas[t].wrong;
        blas_work_free(&blas[t]);
    }
    printf("products: %ld right, %ld wrong\n", made - wrong, wrong);
    printf("transcripts: %ld same, %ld different, %ld failed\n", same, different, failed);
    return wrong == 0 && different == 0 && failed == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc != 4 || atoi(argv[3]) < 1) {
        fprintf(stderr, "usage: %s MODEL SAMPLES.f32 RUNS\n", argv[0]);
        return 2;
    }
    int count = 0;
    float* samples = read_samples(argv[2], &count);
    if (!samples) {
        fprintf(stderr, "own_blas: %s: cannot read the samples\n", argv[2]);
        return 1;
    }
    /* openblas_get_parallel: 0 for the serial build, 1 for the threaded one. */
    printf("blas: parallel %d, %d threads\n", openblas_get_parallel(), openblas_get_num_threads());
    transcribe_log_set(NULL, NULL);
    transcribe_model* model = NULL;
    int status = 1;
    if (transcribe_model_load_file(argv[1], NULL, &model) != TRANSCRIBE_STATUS_OK) {
        fprintf(stderr, "own_blas: %s: cannot load the model\n", argv[1]);
    } else {
        transcribe_session* session = open_session(model);
        char* alone = session ? transcript(session, samples, count) : NULL;
        transcribe_session_free(session);
        if (alone == NULL || alone[0] == '\0') {
            fprintf(stderr, "own_blas: a session alone gave no transcript to compare with\n");
        } else {
            printf("alone: %zu characters\n", strlen(alone));
            status = side_by_side(model, samples, count, atoi(argv[3]), alone);
        }
        free(alone);
    }
    transcribe_model_free(model);
    free(samples);
    return status;
}
