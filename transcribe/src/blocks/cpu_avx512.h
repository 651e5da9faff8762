#pragma once
// Whether the encoder nodes' AVX-512 kernels can run on this processor.

namespace transcribe::blocks {

// AVX-512F with FMA and F16C (every such processor has both; the kernels use all three).
bool cpu_has_avx512();

} // namespace transcribe::blocks
