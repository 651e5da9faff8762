# The qwen3_asr recogniser: chunked audio encoder and a Qwen3-style decoder behind a chat prompt.
set(qwen3_asr_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_qwen3_asr SOURCES
  ${qwen3_asr_dir}/arch.cpp
  ${qwen3_asr_dir}/hparams.cpp
  ${qwen3_asr_dir}/weights.cpp
  ${qwen3_asr_dir}/load.cpp
  ${qwen3_asr_dir}/encoder.cpp
  ${qwen3_asr_dir}/decoder.cpp
  ${qwen3_asr_dir}/prompt.cpp
  ${qwen3_asr_dir}/run_steps.cpp
  ${qwen3_asr_dir}/run.cpp
  ${qwen3_asr_dir}/run_batch.cpp
)
