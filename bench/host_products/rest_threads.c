/* A program outside the tree, built against an installed transcribe: it rests a second, loads
 * MODEL, rests another second, and prints the threads it held as main began, after the load and
 * at the end, and the CPU it used over the two seconds (getrusage). Anything the library brings
 * that starts threads as a program loads (a threaded BLAS would) shows from main's first line;
 * the library itself starts none before a session computes.
 *   rest_threads MODEL */
#include <dirent.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include "transcribe.h"

static int threads_now(void) {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    int n = 0;
    for (struct dirent* e; (e = readdir(tasks));)
        if (e->d_name[0] != '.') ++n;
    closedir(tasks);
    return n;
}

static double cpu_ms(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

int main(int argc, char** argv) {
    const int at_start = threads_now();
    const double cpu0 = cpu_ms();
    if (argc != 2) {
        fprintf(stderr, "usage: rest_threads MODEL\n");
        return 2;
    }
    transcribe_log_set(NULL, NULL);
    sleep(1);
    transcribe_model* model = NULL;
    if (transcribe_model_load_file(argv[1], NULL, &model) != TRANSCRIBE_STATUS_OK) {
        fprintf(stderr, "rest_threads: cannot load %s\n", argv[1]);
        return 1;
    }
    const int loaded = threads_now();
    sleep(1);
    printf("threads_at_start %d threads_loaded %d threads_at_end %d cpu_ms %.0f\n", at_start, loaded, threads_now(),
           cpu_ms() - cpu0);
    transcribe_model_free(model);
    return 0;
}
