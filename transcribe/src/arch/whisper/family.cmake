# The whisper encoder-decoder family: GGUF and legacy .bin models, single and batched runs.
set(whisper_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_whisper SOURCES
  ${whisper_dir}/arch.cpp
  ${whisper_dir}/hparams.cpp
  ${whisper_dir}/weights.cpp
  ${whisper_dir}/load.cpp
  ${whisper_dir}/buffers.cpp
  ${whisper_dir}/legacy_bin.cpp
  ${whisper_dir}/graph_parts.cpp
  ${whisper_dir}/graph_encoder.cpp
  ${whisper_dir}/graph_decoder.cpp
  ${whisper_dir}/graph_batched.cpp
  ${whisper_dir}/decode_rules.cpp
  ${whisper_dir}/segments.cpp
  ${whisper_dir}/prompts.cpp
  ${whisper_dir}/run_encoder.cpp
  ${whisper_dir}/run_decode.cpp
  ${whisper_dir}/run.cpp
  ${whisper_dir}/batch.cpp
)
