/* The host products' speed on one thread and their safety from several threads at once, for the
 * CBLAS this program is linked with (bench/blas/blas_figures builds it against each BLAS build
 * installed). Speed: best of 5, each shape as the library calls it (row-major, the weight
 * transposed). Safety: THREADS threads each call the same products again and again on their own
 * outputs, at once, and count the results whose bits differ from one thread's.
 *   blas_calls [THREADS]   (default 8) */
#include <cblas.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

static float* filled(size_t n, unsigned seed) {
    float* p = malloc(n * sizeof(float));
    srand(seed);
    for (size_t i = 0; i < n; ++i) p[i] = rand() / (float)RAND_MAX - 0.5f;
    return p;
}

/* rows x n = (rows x k) times (n x k) transposed; rows 1 is a matrix-vector product. */
typedef struct {
    const char* what;
    int rows, n, k;
} Shape;

static void product(const Shape* s, const float* a, const float* w, float* out) {
    if (s->rows == 1)
        cblas_sgemv(CblasRowMajor, CblasNoTrans, s->n, s->k, 1.0f, w, s->k, a, 1, 0.0f, out, 1);
    else
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, s->rows, s->n, s->k, 1.0f, a, s->k, w, s->k, 0.0f, out,
                    s->n);
}

static const Shape k_shapes[] = {
    {"gigaam v3 joint encoder projection, 60 s", 1500, 320, 768},
    {"parakeet 0.6B CTC logits, 60 s", 750, 1025, 1024},
    {"gigaam v3 blank scan (32 frames)", 32, 1025, 320},
    {"gigaam v3 LSTM gates (one step)", 1, 1280, 320},
    {"gigaam v3 joint output (one step)", 1, 1025, 320},
    {"gigaam v3 CTC logits (one frame)", 1, 1025, 768},
    {"a small product", 64, 64, 128},
};
enum { k_n_shapes = sizeof k_shapes / sizeof k_shapes[0] };

static float *g_a[k_n_shapes], *g_w[k_n_shapes], *g_want[k_n_shapes];
static int g_calls = 400;

static void* hammer(void* arg) {
    long wrong = 0;
    for (int s = 0; s < k_n_shapes; ++s) {
        const Shape* sh = &k_shapes[s];
        const size_t n = (size_t)sh->rows * sh->n;
        float* out = malloc(n * sizeof(float));
        const int calls = sh->rows * (long)sh->n * sh->k > 50000000 ? g_calls / 20 : g_calls;
        for (int i = 0; i < calls; ++i) {
            product(sh, g_a[s], g_w[s], out);
            wrong += memcmp(out, g_want[s], n * sizeof(float)) != 0;
        }
        free(out);
    }
    *(long*)arg = wrong;
    return NULL;
}

int main(int argc, char** argv) {
    const int threads = argc > 1 ? atoi(argv[1]) : 8;
    for (int s = 0; s < k_n_shapes; ++s) {
        const Shape* sh = &k_shapes[s];
        g_a[s] = filled((size_t)sh->rows * sh->k, 1 + s);
        g_w[s] = filled((size_t)sh->n * sh->k, 100 + s);
        g_want[s] = malloc((size_t)sh->rows * sh->n * sizeof(float));
        double best = 1e30;
        for (int rep = 0; rep < 5; ++rep) {
            const double t0 = now();
            const int inner = sh->rows == 1 ? 100 : 1;
            for (int i = 0; i < inner; ++i) product(sh, g_a[s], g_w[s], g_want[s]);
            const double t = (now() - t0) / inner;
            if (t < best) best = t;
        }
        printf("%-44s %9.3f ms %6.1f GFLOP/s\n", sh->what, best * 1e3, 2.0 * sh->rows * sh->n * sh->k / best * 1e-9);
    }
    pthread_t t[64];
    long wrong[64] = {0}, total = 0, calls = 0;
    for (int i = 0; i < threads && i < 64; ++i) pthread_create(&t[i], NULL, hammer, &wrong[i]);
    for (int i = 0; i < threads && i < 64; ++i) {
        pthread_join(t[i], NULL);
        total += wrong[i];
    }
    for (int s = 0; s < k_n_shapes; ++s)
        calls += k_shapes[s].rows * (long)k_shapes[s].n * k_shapes[s].k > 50000000 ? g_calls / 20 : g_calls;
    printf("%d threads at once: %ld wrong products of %ld\n", threads, total, calls * threads);
    return 0;
}
