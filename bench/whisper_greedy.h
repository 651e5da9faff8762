#pragma once
// The run parameters of the whisper benchmarks: English, no timestamps, greedy decoding without
// temperature fallback, so a tiny model's planted text decodes step by step the same every run.
#include "transcribe.h"

namespace bench_whisper {

struct GreedyEnglish {
    transcribe_whisper_run_ext ext;
    transcribe_run_params run;
    GreedyEnglish() {
        transcribe_whisper_run_ext_init(&ext);
        ext.temperature_increment = 0.0f;
        transcribe_run_params_init(&run);
        run.language = "en";
        run.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
        run.ext = &ext;
    }
    // `run` points at `ext`.
    GreedyEnglish(const GreedyEnglish&) = delete;
    GreedyEnglish& operator=(const GreedyEnglish&) = delete;
};

} // namespace bench_whisper
