// Host steps around the language-model pass: the draft from the BPE head's window ids, the
// slots the model fills, and the transcript read back from its predictions.
#include <algorithm>

#include "arch/granite_nar/granite_nar_model.h"

namespace transcribe::granite_nar {

// Host helpers around the language-model pass. Here a window whose mass is at most 1e-9 counts as
// blank; repeated ids collapse, blanks drop, and with blank 0 each kept id shifts down by one.
// Example: ids [0, 5, 5, 0, 5] give the draft [4, 4]. Mismatched sizes return false with an empty
// draft.
bool collapse_bpe_window_ids(const std::vector<int32_t>& ids, const std::vector<float>& masses, int32_t blank,
                             std::vector<int32_t>& draft) {
    draft.clear();
    if (ids.size() != masses.size()) return false;
    int32_t prev = -1;
    for (size_t i = 0; i < ids.size(); ++i) {
        const int32_t id = masses[i] <= 1e-9f ? blank : ids[i];
        if (id != blank && id != prev) draft.push_back(blank == 0 ? id - 1 : id);
        prev = id;
    }
    return true;
}

void add_insertion_slots(const std::vector<int32_t>& draft, int32_t eos, std::vector<int32_t>& slots) {
    // Draft ids sit at odd positions between eos slots, and the list is padded with eos to at
    // least 8 entries; a draft [a, b] gives [eos, a, eos, b, eos, eos, eos, eos].
    slots.assign(std::max<size_t>(2 * draft.size() + 1, 8), eos);
    for (size_t i = 0; i < draft.size(); ++i) slots[2 * i + 1] = draft[i];
}

void collapse_drop_eos(const std::vector<int32_t>& ids, int32_t eos, std::vector<int32_t>& out) {
    out.clear();
    int32_t prev = -1;
    for (int32_t id : ids) {
        if (id != eos && id != prev) out.push_back(id);
        prev = id;
    }
}

void argmax_collapse_drop_eos(const float* logits, int vocab, int positions, int32_t eos, std::vector<int32_t>& out) {
    // With a vocab below 2, every position keeps id 0.
    std::vector<int32_t> ids(size_t(std::max(positions, 0)), 0);
    if (vocab >= 2)
        for (int p = 0; p < positions; ++p) {
            const float* row = logits + size_t(p) * size_t(vocab);
            ids[size_t(p)] = int32_t(std::max_element(row, row + vocab) - row);
        }
    collapse_drop_eos(ids, eos, out);
}

} // namespace transcribe::granite_nar
