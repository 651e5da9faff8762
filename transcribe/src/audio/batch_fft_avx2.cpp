// The kernels of batch_fft.h on 256-bit vectors, with glibc's vector logarithms.
typedef double k_m256d __attribute__((vector_size(32)));
typedef float k_m256 __attribute__((vector_size(32)));
extern "C" k_m256d _ZGVdN4v_log(k_m256d);
extern "C" k_m256 _ZGVdN8v_logf(k_m256);
#define K_BYTES 32
#define K_NAME "avx2"
#define K_TABLE batch_kernels_avx2
#define K_LOG64(v) _ZGVdN4v_log(v)
#define K_LOG32(v) _ZGVdN8v_logf(v)
#include "audio/batch_fft_kernels.inc"
