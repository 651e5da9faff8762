#pragma once
// Running a PyTorch peer at its best beside this library, and the figures to judge both by.
// The peer gets OpenBLAS kernels for this CPU (OpenBLAS may otherwise fall back to older ones),
// OpenMP workers that sleep when idle, a malloc that keeps large tensors instead of returning them to the system between layers, and
// the same cores as the library: pin_cores() narrows this process (and so every peer it starts)
// to the first n cores of ORVIK_BENCH_CPUS (a taskset-style list; default: the cores this
// process may use). fma_peak_gflops() is one core's measured single-precision FMA peak.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace peer {

// The cores the benchmarks may use, in order.
inline std::vector<int> bench_cpus() {
    std::vector<int> cpus;
    if (const char* list = std::getenv("ORVIK_BENCH_CPUS"); list && *list) {
        std::string s(list);
        size_t i = 0;
        while (i < s.size()) {
            const size_t comma = s.find(',', i);
            const std::string part = s.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
            const size_t dash = part.find('-');
            const int a = std::atoi(part.c_str());
            const int b = dash == std::string::npos ? a : std::atoi(part.c_str() + dash + 1);
            for (int c = a; c <= b && c < CPU_SETSIZE; ++c)
                if (c >= 0) cpus.push_back(c);
            if (comma == std::string::npos) break;
            i = comma + 1;
        }
        return cpus;
    }
    static std::vector<int> initial;
    if (initial.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set)) initial.push_back(c);
    }
    return initial;
}

// "a,b,c" of the cores pin_cores(n) uses.
inline std::string cpu_list(int n) {
    const std::vector<int> cpus = bench_cpus();
    std::string s;
    for (int i = 0; i < n && i < int(cpus.size()); ++i) {
        if (i > 0) s += ',';
        s += std::to_string(cpus[size_t(i)]);
    }
    return s;
}

// Pins this process's threads created from now on (and its children) to the first n bench cores.
inline bool pin_cores(int n) {
    const std::vector<int> cpus = bench_cpus();
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < n && i < int(cpus.size()); ++i) CPU_SET(cpus[size_t(i)], &set);
    return CPU_COUNT(&set) > 0 && sched_setaffinity(0, sizeof set, &set) == 0;
}

// OpenBLAS's name for the newest kernel set this CPU runs.
inline std::string openblas_coretype() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bf16")) return "COOPERLAKE";
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq"))
        return "SKYLAKEX";
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return "HASWELL";
#endif
    return {};
}

// The environment a peer command runs under (a prefix for a shell command line).
inline std::string environment(int threads) {
    std::string env = "MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=4000000000 MALLOC_TOP_PAD_=1000000000 ";
    // Set even when inherited: a CORETYPE from the surroundings may name older kernels.
    if (const std::string core = openblas_coretype(); !core.empty()) env += "OPENBLAS_CORETYPE=" + core + " ";
    if (threads > 0) {
        const std::string n = std::to_string(threads);
        env += "OMP_NUM_THREADS=" + n + " OPENBLAS_NUM_THREADS=" + n + " ";
        // Idle OpenMP workers sleep instead of spinning against OpenBLAS's own threads (and
        // against everything else on a shared machine): several times faster under load.
        if (threads > 1) env += "OMP_WAIT_POLICY=PASSIVE ";
    }
    return env;
}

#if defined(__x86_64__)
// Ten independent chains of FMAs hide the instruction's latency.
#define ORVIK_FMA_PEAK_LOOP(V, SET, FMA, LANES)                                                        \
    V a0 = SET(1.0f), a1 = SET(1.1f), a2 = SET(1.2f), a3 = SET(1.3f), a4 = SET(1.4f), a5 = SET(1.5f),  \
      a6 = SET(1.6f), a7 = SET(1.7f), a8 = SET(1.8f), a9 = SET(1.9f);                                  \
    const V m = SET(0.999999f), c = SET(1e-7f);                                                        \
    const long n = 20000000;                                                                           \
    const auto t0 = std::chrono::steady_clock::now();                                                  \
    for (long i = 0; i < n; ++i) {                                                                     \
        a0 = FMA(a0, m, c); a1 = FMA(a1, m, c); a2 = FMA(a2, m, c); a3 = FMA(a3, m, c);                \
        a4 = FMA(a4, m, c); a5 = FMA(a5, m, c); a6 = FMA(a6, m, c); a7 = FMA(a7, m, c);                \
        a8 = FMA(a8, m, c); a9 = FMA(a9, m, c);                                                        \
        __asm__ volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4));                       \
    }                                                                                                  \
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();     \
    float sink[LANES];                                                                                 \
    V sum = a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9;                                           \
    std::memcpy(sink, &sum, sizeof sink);                                                              \
    volatile float keep = sink[0];                                                                     \
    (void)keep;                                                                                        \
    return 10.0 * 2.0 * LANES * double(n) / s / 1e9;

__attribute__((target("avx512f"))) inline double fma_peak_512() {
    ORVIK_FMA_PEAK_LOOP(__m512, _mm512_set1_ps, _mm512_fmadd_ps, 16)
}
__attribute__((target("avx2,fma"))) inline double fma_peak_256() {
    ORVIK_FMA_PEAK_LOOP(__m256, _mm256_set1_ps, _mm256_fmadd_ps, 8)
}
#undef ORVIK_FMA_PEAK_LOOP
#endif

// GFLOP/s of one core doing nothing but single-precision FMAs, best of three; 0 when unknown.
inline double fma_peak_gflops() {
    static double peak = -1;
    if (peak >= 0) return peak;
    peak = 0;
#if defined(__x86_64__)
    __builtin_cpu_init();
    for (int i = 0; i < 3; ++i) {
        if (__builtin_cpu_supports("avx512f"))
            peak = std::max(peak, fma_peak_512());
        else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
            peak = std::max(peak, fma_peak_256());
    }
#endif
    return peak;
}

// The 1-minute load average, to say how busy the machine was.
inline double load_average() {
    double l = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &l) != 1) l = -1;
        std::fclose(f);
    }
    return l;
}

} // namespace peer
