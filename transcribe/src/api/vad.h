#pragma once
// The voice-activity session base: buffering of partial frames between feeds.
#include <cstdint>
#include <vector>

#include "api/model.h"

struct transcribe_vad_session : transcribe::SessionCore {
    // One 16-byte record per stored entry; no scorer in this library adds any.
    struct Entry {
        int64_t a = 0;
        int64_t b = 0;
    };

    std::vector<float> pending;
    int64_t frames_scored = 0;
    bool reset_pending = false;
    std::vector<float> probs;
    int64_t first_frame = 0;
    std::vector<Entry> entries;
};
