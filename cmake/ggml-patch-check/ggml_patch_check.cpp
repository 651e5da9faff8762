#include "ggml-cpu.h"

int main() {
    ggml_threadpool_params params = ggml_threadpool_params_default(1);
    ggml_threadpool* pool = ggml_threadpool_new(&params);
    const int started = pool ? ggml_threadpool_get_n_threads(pool) : 0;
    ggml_threadpool_free(pool);
    return started == 1 ? 0 : 1;
}
