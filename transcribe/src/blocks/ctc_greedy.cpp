/*
 * Greedy CTC decoding: each row's first arg-max is emitted only when it differs from the previous
 * row's and is not blank.
 */
#include "blocks/ctc_greedy.h"

namespace transcribe::ctc {

int first_argmax(const float* values, int64_t n) {
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i)
        if (values[i] > values[best]) best = i;
    return n < 2 ? 0 : int(best);
}

void greedy_collapse(const float* rows, int64_t n_rows, int64_t n_classes, int blank, std::vector<int32_t>& ids,
                     std::vector<int32_t>* frames) {
    int prev = -1;
    for (int64_t r = 0; r < n_rows; ++r) {
        const int k = first_argmax(rows + r * n_classes, n_classes);
        if (k != prev && k != blank) {
            ids.push_back(k);
            if (frames) frames->push_back(int32_t(r));
        }
        // Blank also updates prev: with blank 0, rows scoring 3,3,0,3 emit 3 at rows 0 and 3.
        prev = k;
    }
}

} // namespace transcribe::ctc
