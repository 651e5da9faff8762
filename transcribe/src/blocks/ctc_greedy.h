#pragma once
// Greedy CTC on the host: per-frame arg-max (the first index wins ties), repeats collapsed,
// blanks dropped. A repeat separated by a blank is emitted again.
#include <cstdint>
#include <vector>

namespace transcribe::ctc {

// Index of the first largest of n values; 0 when n < 2.
int first_argmax(const float* values, int64_t n);

// rows: n_rows x n_classes, row-major. Appends each emitted class to `ids` and, when given,
// its row index to `frames`.
void greedy_collapse(const float* rows, int64_t n_rows, int64_t n_classes, int blank, std::vector<int32_t>& ids,
                     std::vector<int32_t>* frames = nullptr);

} // namespace transcribe::ctc
