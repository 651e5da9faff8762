// The kernels of batch_fft.h on 512-bit vectors, with glibc's vector logarithms.
typedef double k_m512d __attribute__((vector_size(64)));
typedef float k_m512 __attribute__((vector_size(64)));
extern "C" k_m512d _ZGVeN8v_log(k_m512d);
extern "C" k_m512 _ZGVeN16v_logf(k_m512);
#define K_BYTES 64
#define K_NAME "avx512"
#define K_TABLE batch_kernels_avx512
#define K_LOG64(v) _ZGVeN8v_log(v)
#define K_LOG32(v) _ZGVeN16v_logf(v)
#include "audio/batch_fft_kernels.inc"
